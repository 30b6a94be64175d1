#pragma once
// The host's FTDI port (type 1) over a tty: the line work is done by a COM port object of the tty,
// the FTDI record is filled by whoever makes the port (from the device tree, or from the command
// line for a line without one).
#include "shared/framework/Ftdi.h"
#include "shared/serial/ComPortWin32.h"

#include <memory>
#include <string>

namespace host {

class FtdiTtyPort : public zelq::ComPortFtdi {
public:
    explicit FtdiTtyPort(std::unique_ptr<zelq::ComPortWin32> line = std::make_unique<zelq::ComPortWin32>());
    ~FtdiTtyPort() override;

    // Where the tty is: a name in the device folder, or a resolved full path.
    void setTtyName(const std::string& name);
    void setTtyPath(const std::string& path);
    // Opened by the path (a link followed anew at every open), known by the name.
    void setTtyLink(const std::string& path, const std::string& name);

    void open() override;
    void close() override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void setParameters(int32_t baudrate, uint8_t bits, char parityLetter, uint8_t stop, int32_t readTimeout) override;
    void setTimeouts(uint32_t readIntervalMs, uint32_t readMultiplierMs, uint32_t readConstantMs,
                     uint32_t writeMultiplierMs, uint32_t writeConstantMs) override;
    void unusedOption(int32_t value) override;
    int32_t readBaudrate() override;
    void purge() override;
    void clearErrors() override;
    void setBreak() override;
    void clearBreak() override;
    bool isAlive() override;
    std::string description() override;
    bool write(const uint8_t* bytes, int32_t count) override;
    int32_t read(uint8_t* buffer, int32_t max) override;
    void applyBaudrate(int32_t baudrate) override;

    zelq::ComPortWin32& line() { return *line_; }

private:
    // The helpers of the base class read this object's fields: keep them what the line holds.
    void sync();

    std::unique_ptr<zelq::ComPortWin32> line_;
};

} // namespace host
