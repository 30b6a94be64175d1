#pragma once
// The port class of the port-check program: a serial port of this machine, opened by its name in
// the device folder, on the platform's serial line. Keeps its historical name.
#include "platform/SerialLine.h"
#include "shared/framework/ComPort.h"

#include <memory>

namespace zelq {

class ComPortWin32 : public ComPort {
public:
    // The line settings last read or written (the system's device-control block).
    struct LineSettings {
        int32_t baudRate = 9600;
        int dataBits = 8;
        platform::SerialParity parity = platform::SerialParity::None;
        int stopBits = 1;             // 1, 2, 15
        bool parityCheck = false;
        bool rtsOn = false;           // RTS held on (Bluetooth) or off
        bool rtsHandshake = false;    // RTS/CTS handshake
        bool ctsOutFlow = false;
        bool dtrOn = false;
    };

    explicit ComPortWin32(std::unique_ptr<platform::SerialLine> line = platform::makeTtyLine());
    ~ComPortWin32() override;

    void open() override;
    // Opens by a full path the user typed (resolved by platform::resolveSerialDevicePath) instead
    // of a name in the device folder; the path is also the port's name. Later opens use it too.
    void openPath(const std::string& path);
    // A name in the device folder again (a path set before is dropped).
    void openByName(const std::string& portName) override {
        devicePath_.clear();
        ComPort::openByName(portName);
    }
    // Sets the path for later opens without opening.
    void setDevicePath(const std::string& path);
    const std::string& devicePath() const { return devicePath_; }
    void close() override;
    int32_t portType() override { return type; }
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void setParameters(int32_t baudrate, uint8_t bits, char parityLetter, uint8_t stop, int32_t readTimeout) override;
    void setTimeouts(uint32_t readIntervalMs, uint32_t readMultiplierMs, uint32_t readConstantMs,
                     uint32_t writeMultiplierMs, uint32_t writeConstantMs) override;
    int32_t readBaudrate() override;
    void purge() override;
    void clearErrors() override;
    void setBreak() override;
    void clearBreak() override;
    bool isAlive() override;
    bool write(const uint8_t* bytes, int32_t count) override;
    int32_t read(uint8_t* buffer, int32_t max) override;
    void applyBaudrate(int32_t baudrate) override;

    LineSettings dcb;
    bool reopenPending = false;

private:
    bool bluetooth() const { return type == BluetoothPort; }
    void writeSettings();
    void requireOpen() const;

    std::unique_ptr<platform::SerialLine> line_;
    std::string devicePath_; // empty: open by name in the device folder
    uint32_t writeMultiplierMs_ = 0;
    uint32_t writeConstantMs_ = 1000;
};

} // namespace zelq
