#pragma once
// The Teplo cable's byte frames in CAN mode, both directions: code, payload length n, n payload
// bytes. CAN identifiers travel in four bytes (the acceptance-filter register layout of the
// cable's controller). Frames from the cable are cut and checked here, once, into typed values.
#include "shared/framework/Parsed.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace TeploFrames {

namespace Code {
enum : uint8_t { Preamble = 0x50, GetFilter = 0x52, SetFilter = 0x53, CanTransmit = 0x60, CanReceive = 0x70 };
}

// The fixed commands.
extern const std::string kPreamble;      // 50 00
extern const std::string kGetFilter;     // 52 00
extern const std::string kDefaultFilter; // 53 20 + the open filter
extern const std::string kFilterAck;     // 53 00

constexpr size_t kFilterIds = 6;
constexpr size_t kMaxCanData = 8;
constexpr size_t kIdBytes = 4;
// The longest payload of any frame of this protocol (a filter); a longer length byte cannot start one.
constexpr size_t kMaxPayload = 0x20;
constexpr size_t kReceiveBufferLimit = 4096;

// Four bytes for an 11-bit id: id >> 3, (id & 7) << 2, 00, 00.
std::string encodeCanId(int32_t canId);
// The 11-bit id of four id bytes (bytes 2 and 3 are not used).
int32_t decodeCanId(const std::string& idBytes);

// 53 20, six ids ascending (id 0 fills), the mask FF 1C 00 00 twice. An empty set (the CAN stack
// wants no filtering) would let id 0 alone through, and more than six ids cannot be held (the
// cable would drop the others' answers): both send the open default filter instead.
std::string filterCommand(const std::set<int32_t>& canIds);
// 60, 4 + d, id, data; std::invalid_argument for more than 8 data bytes.
std::string canTransmitFrame(int32_t canId, const std::string& data);

// Bytes as read, whole frames out. A length byte no frame of this protocol carries is dropped
// and the cut starts again at the next byte.
class ReceiveBuffer {
public:
    void append(const std::string& bytes); // bounded: beyond it the oldest bytes go
    std::optional<std::string> next(std::string* dropped = nullptr);
    bool empty() const { return buffer_.empty(); }
    void clear() { buffer_.clear(); }
    const std::string& bytes() const { return buffer_; }

private:
    std::string buffer_;
};

struct CanFrame {
    int32_t canId = 0;
    std::string data;
};
// A received CAN frame (code 70): n from 4 to 12 (an id and up to eight data bytes); refused,
// saying why, otherwise.
Plugin::Parsed<CanFrame> parseCanFrame(const std::string& frame);

} // namespace TeploFrames
