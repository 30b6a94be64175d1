#pragma once
// The port the K-line machine sees during a session through the Qadro interface: bytes written go
// to the interface as length-prefixed pieces (one byte n + 1, then n bytes) that it sends on the
// K-line; bytes read are what the interface relays from the ECU. Line control belongs to the
// interface, so every other operation does nothing.
#include "shared/serial/ComPort.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace QadroFrames {

class RawComPort : public zelq::ComPort {
public:
    // The longest piece one prefix byte can announce.
    static constexpr int32_t kMaxPiece = 254;

    explicit RawComPort(zelq::ComPort* port);
    ~RawComPort() override = default;

    void open() override {}
    void close() override {}
    int32_t portType() override { return FtdiDevice; }
    void setDtr(bool) override {}
    void setRts(bool) override {}
    void setParameters(int32_t, uint8_t, char, uint8_t, int32_t) override {}
    void setTimeouts(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void unusedOption(int32_t) override {}
    int32_t readBaudrate() override { return 0; }
    void purge() override {}
    void clearErrors() override {}
    void setBreak() override {}
    void clearBreak() override {}
    bool isAlive() override { return true; }
    std::string description() override { return std::string(); }
    // Longer writes go out as several pieces; true when every piece was written.
    bool write(const uint8_t* bytes, int32_t count) override;
    // What the real port has now, after what was put back; -1 when it fails.
    int32_t read(uint8_t* buffer, int32_t max) override;
    void applyBaudrate(int32_t) override {}
    // ECU bytes that came in one read with the interface's login answer: read first.
    void putBack(const std::string& bytes);

private:
    zelq::ComPort* port_;
    std::mutex putBackMutex_; // the K-line machine's I/O thread reads
    std::string putBack_;
};

} // namespace QadroFrames
