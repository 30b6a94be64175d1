#pragma once
// One CAN frame, as carried in bus packets.
#include <cstdint>
#include <functional>
#include <string>

namespace Plugin {

struct CanPacket {
    int32_t canId = 0;       // 11-bit or 29-bit identifier
    double time = 0.0;       // ms since the host started; 0 on frames built for sending
    uint8_t extended = 0;    // 1 for a 29-bit identifier
    uint8_t flag2 = 0;       // carried unchanged
    std::string data;        // at most 8 raw bytes

    CanPacket() = default;
    CanPacket(int32_t id, const std::string& bytes, uint8_t ext = 0) : canId(id), extended(ext), data(bytes) {}

    // "(7e8) 03 7f 10 11"
    std::string toString() const;
};

// What became of a frame queued for a bus: the device that took it from the queue wrote it to its
// adapter (true), or could not (false: refused, failed, or the queue was dropped).
using CanWriteOutcome = std::function<void(bool written)>;

} // namespace Plugin
