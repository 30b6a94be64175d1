#pragma once
// The serial line the COM-port classes sit on: a tty opened exclusively, raw, any baud rate.
// Abstract so a port class can be tested over a line that records what it is asked to do.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// Line errors counted by the driver since the line was opened (or the counters were cleared).
struct SerialErrorCounters {
    uint32_t frame = 0;
    uint32_t overrun = 0;
    uint32_t parity = 0;
    uint32_t breaks = 0;
    uint32_t bufferOverrun = 0;
    bool operator==(const SerialErrorCounters& o) const {
        return frame == o.frame && overrun == o.overrun && parity == o.parity && breaks == o.breaks &&
               bufferOverrun == o.bufferOverrun;
    }
    bool any() const { return frame || overrun || parity || breaks || bufferOverrun; }
};

// Parity letters as the COM-port classes pass them on.
enum class SerialParity { None, Even, Odd, Mark, Space };

class SerialLine {
public:
    virtual ~SerialLine() = default;

    // Opens the device `name` in the configured device folder. Throws std::runtime_error whose text
    // says why (the caller builds its own message around it via lastError()).
    virtual void open(const std::string& name) = 0;
    // Opens a device by the full path the user typed, already resolved by resolveSerialDevicePath.
    // Lines that know no paths refuse.
    virtual void openPath(const std::string& resolvedPath) {
        throw std::runtime_error("this line cannot open " + resolvedPath + " by path");
    }
    virtual bool isOpen() const = 0;
    virtual void close() = 0;

    // Throws std::runtime_error when the driver refuses the rate; readBaud answers the rate the
    // driver holds now (0 when closed or unknown).
    virtual void setBaud(int baud) = 0;
    virtual int readBaud() = 0;
    // dataBits 5..8; stopBits 1, 2 or 15 (one and a half: two on this driver model). False when refused.
    virtual bool setFraming(int dataBits, SerialParity parity, int stopBits) = 0;

    // RTS/CTS handshake on or off.
    virtual bool setHardwareFlowControl(bool on) = 0;
    virtual bool setBreak(bool on) = 0;
    virtual bool setDtr(bool on) = 0;
    virtual bool setRts(bool on) = 0;
    virtual bool purge() = 0;

    // Never waits: the count read (0 when nothing is buffered), -1 when the read fails.
    virtual int read(uint8_t* buffer, int max) = 0;
    // Writes all bytes or gives up after timeoutMs without progress; the count written, -1 on error.
    virtual int write(const uint8_t* bytes, int count, int timeoutMs) = 0;

    // Errors counted since the last clearErrors().
    virtual SerialErrorCounters errors() = 0;
    virtual void clearErrors() = 0;

    // Text of the last failed system call ("" when none).
    virtual std::string lastError() const = 0;
};

// The tty line of this machine.
std::unique_ptr<SerialLine> makeTtyLine();

// Folder the port names are looked up in (default "/dev"). Only plain names inside it open.
std::string serialDeviceFolder();
void setSerialDeviceFolder(const std::string& folder);

// Checks a port name for the tty line: no "/", no "..", not empty. Returns "" or why not.
// Names that come from outside the user's own command line (registry values, a socket) go
// through this rule.
std::string checkSerialPortName(const std::string& name);

// A serial device the user named by a full path ("/dev/pts/3", "/dev/serial/by-id/usb-...",
// "/dev/rfcomm0"): links followed, then it must be a character device that is a tty (opened once,
// without becoming the controlling terminal, to ask). Returns the resolved path, or "" and why not
// ("not a tty", "a regular file", "No such file or directory", ...).
std::string resolveSerialDevicePath(const std::string& path, std::string& why);

} // namespace platform
