#pragma once
// The port the K-line machine sees during a session through the Qadro interface: bytes written go
// to the interface as length-prefixed pieces (one byte n + 1, then n bytes) that it sends on the
// K-line; bytes read are what the interface relays from the ECU.
#include "shared/adapters/TunnelPort.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace QadroFrames {

class RawComPort : public DeviceMachine::TunnelPort {
public:
    // The longest piece one prefix byte can announce.
    static constexpr int32_t kMaxPiece = 254;

    explicit RawComPort(zelq::ComPort* port);
    ~RawComPort() override = default;

    // Longer writes go out as several pieces; true when every piece was written.
    bool write(const uint8_t* bytes, int32_t count) override;
    // What the real port has now, after what was put back; -1 when it fails.
    int32_t read(uint8_t* buffer, int32_t max) override;
    // ECU bytes that came in one read with the interface's login answer: read first.
    void putBack(const std::string& bytes);

private:
    zelq::ComPort* port_;
    std::mutex putBackMutex_; // the K-line machine's I/O thread reads
    std::string putBack_;
};

} // namespace QadroFrames
