/*
 * Builds the cable's outgoing CAN-mode frames and cuts incoming bytes into checked frames.
 * Outgoing frames come from encodeCanId, filterCommand and canTransmitFrame. Incoming bytes go
 * through ReceiveBuffer::append and next, and each whole frame is then checked by parseCanFrame.
 */
#include "plugins/teplo/TeploFrames.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace TeploFrames {

const std::string kPreamble("\x50\x00", 2);
const std::string kGetFilter("\x52\x00", 2);
const std::string kDefaultFilter(
    "\x53\x20"
    "\x00\x00\x00\x00\xFF\xFF\x00\x00\x00\x00\x00\x00\xFF\xFF\x00\x00"
    "\xFF\xFF\x00\x00\xFF\xFF\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
    34);
const std::string kFilterAck("\x53\x00", 2);

namespace {
const std::string kFilterMask("\xFF\x1C\x00\x00", 4);
}

// Example: id 0x123 gives 24 0C 00 00 (0x123 >> 3 = 0x24, and 3 << 2 = 0x0C), and decodeCanId
// turns it back into 0x123. Only the low 11 bits of the id survive.
std::string encodeCanId(int32_t canId) {
    return std::string{char(uint8_t((canId >> 3) & 0xFF)), char(uint8_t((canId & 7) << 2)), '\0', '\0'};
}

int32_t decodeCanId(const std::string& idBytes) {
    if (idBytes.size() < 2)
        return 0;
    return (int32_t(uint8_t(idBytes[0])) << 3) | ((uint8_t(idBytes[1]) >> 2) & 7);
}

std::string filterCommand(const std::set<int32_t>& canIds) {
    // Six ids of four bytes plus two four-byte masks make 32 payload bytes, which matches the 20
    // length byte and the default filter's 34 bytes in all.
    if (canIds.empty() || canIds.size() > kFilterIds)
        return kDefaultFilter;
    std::string out("\x53\x20", 2);
    size_t used = 0;
    for (int32_t id : canIds) { // a std::set is ascending
        out += encodeCanId(id);
        ++used;
    }
    for (; used < kFilterIds; ++used)
        out += encodeCanId(0);
    out += kFilterMask;
    out += kFilterMask;
    return out;
}

std::string canTransmitFrame(int32_t canId, const std::string& data) {
    if (data.size() > kMaxCanData)
        throw std::invalid_argument("CAN frame of " + std::to_string(data.size()) + " data bytes");
    // Example: id 0x7E0 with two data bytes gives 60 06 FC 00 00 00 followed by the two bytes.
    std::string out{char(Code::CanTransmit), char(uint8_t(kIdBytes + data.size()))};
    out += encodeCanId(canId);
    out += data;
    return out;
}

void ReceiveBuffer::append(const std::string& bytes) {
    buffer_ += bytes;
    // Trimming keeps the newest 4096 bytes, so the buffer may then start inside a frame.
    if (buffer_.size() > kReceiveBufferLimit)
        buffer_.erase(0, buffer_.size() - kReceiveBufferLimit);
}

std::optional<std::string> ReceiveBuffer::next(std::string* dropped) {
    // Only the length byte is checked here, not the code. A frame needs n + 2 bytes, so 70 06
    // waits until eight bytes are held. Bytes dropped for a length over 0x20 go to dropped one at
    // a time.
    while (buffer_.size() >= 2) {
        const size_t n = uint8_t(buffer_[1]);
        if (n > kMaxPayload) {
            if (dropped)
                dropped->push_back(buffer_[0]);
            buffer_.erase(0, 1);
            continue;
        }
        if (buffer_.size() < n + 2)
            return std::nullopt;
        std::string frame = buffer_.substr(0, n + 2);
        buffer_.erase(0, n + 2);
        return frame;
    }
    return std::nullopt;
}

Plugin::Parsed<CanFrame> parseCanFrame(const std::string& frame) {
    using Result = Plugin::Parsed<CanFrame>;
    if (frame.size() < 2 || uint8_t(frame[0]) != Code::CanReceive)
        return Result::bad("not a CAN frame");
    const size_t n = uint8_t(frame[1]);
    if (frame.size() != n + 2)
        return Result::bad("CAN frame says " + std::to_string(n) + " bytes, " + std::to_string(frame.size() - 2) +
                           " there");
    if (n < kIdBytes || n > kIdBytes + kMaxCanData)
        return Result::bad("CAN frame of " + std::to_string(n) + " bytes, 4 to 12 expected");
    CanFrame out;
    out.canId = decodeCanId(frame.substr(2, kIdBytes));
    out.data = frame.substr(2 + kIdBytes);
    return Result::good(std::move(out));
}

} // namespace TeploFrames
