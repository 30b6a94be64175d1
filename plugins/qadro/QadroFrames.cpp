/*
 * Builds and reads the interface's byte frames: a length byte counting the whole frame, a command
 * code, the payload, and a check byte that is the XOR of every byte before it. Builders take a
 * CommandTable, so the same payloads go out under either table's codes. ReceiveBuffer collects
 * incoming bytes up to a limit. Its next() cuts frames by a FrameRule, skipping bytes that cannot
 * start a frame and moving on one byte whenever a check fails; skipped bytes can be collected for
 * the log. Parsers then turn checked frames into CAN frames, login answers and baud rates.
 */
#include "plugins/qadro/QadroFrames.h"

#include "shared/framework/Protocol.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace QadroFrames {

// The builders below pick their command codes from whichever of these tables they are given.
const CommandTable kTableA{0x0D, 0x0F, 0x0A, 0x03, 0x02, 0x11, 0x00};
const CommandTable kTableB{0x0F, 0x04, 0x05, 0x03, 0x02, 0x16, 0x00};

namespace {
const char* const kDeviceWord = "Qadro";
constexpr int32_t kCountClock = 20000000;
} // namespace

// An empty string gives 0. Because the check byte is the XOR of the bytes before it, a valid frame
// XORs to 0 overall.
uint8_t xorOf(const std::string& bytes) {
    uint8_t x = 0;
    for (char c : bytes)
        x ^= uint8_t(c);
    return x;
}

HwCommand::HwCommand(uint8_t c, const std::string& p) : code(c), payload(p) {
    // An oversized payload throws before any frame is built.
    if (p.size() > kMaxPayload)
        throw std::invalid_argument("Qadro frame payload of " + std::to_string(p.size()) + " bytes, at most " +
                                    std::to_string(kMaxPayload));
    frame.reserve(p.size() + kFrameOverhead);
    // The length byte counts the whole frame, itself and the check byte included.
    frame.push_back(char(uint8_t(p.size() + kFrameOverhead)));
    frame.push_back(char(c));
    frame += p;
    frame.push_back(char(xorOf(frame)));
}

bool frameIsValid(const std::string& frame) {
    if (frame.size() < kFrameOverhead || uint8_t(frame[0]) != frame.size())
        return false;
    return xorOf(frame.substr(0, frame.size() - 1)) == uint8_t(frame.back());
}

std::string payloadOf(const std::string& frame) {
    // An invalid frame and a valid frame with no payload both give an empty string.
    if (!frameIsValid(frame))
        return std::string();
    return frame.substr(2, frame.size() - kFrameOverhead);
}

HwCommand setCanModeCommand(const CommandTable& table) {
    std::string payload("\x01\x03\x00\x00\x01\x01", 6);
    payload.append(35, '\0');
    return HwCommand(table.setCanMode, payload);
}

HwCommand plainCommand(uint8_t code) { return HwCommand(code, std::string()); }

uint8_t loginAddressByte(int32_t ecuAddress) {
    // 0x33 goes out as it is; every other address passes through addParityBit.
    if (ecuAddress == 0x33)
        return 0x33;
    return addParityBit(ecuAddress, true);
}

HwCommand klineLoginCommand(const CommandTable& table, int32_t ecuAddress) {
    const std::string payload{char(loginAddressByte(ecuAddress)), '\x23', '\x0A', '\x00'};
    return HwCommand(table.klineLogin, payload);
}

HwCommand canTransmitCommand(const CommandTable& table, int32_t canId, const std::string& data) {
    if (data.size() > kMaxCanData)
        throw std::invalid_argument("CAN frame of " + std::to_string(data.size()) + " data bytes");
    // Only the low 11 bits of the id are sent, high part first, followed by the data count and the
    // data.
    std::string payload{char((canId >> 8) & 7), char(canId & 0xFF), char(data.size())};
    payload += data;
    return HwCommand(table.canTransmit, payload);
}

FrameRule anyFrame(size_t minLength) {
    FrameRule rule;
    // The minimum length is never below the frame overhead.
    rule.minLength = std::max(minLength, kFrameOverhead);
    return rule;
}

FrameRule receivedCanFrame() {
    FrameRule rule;
    rule.minLength = kMinCanFrame;
    rule.maxLength = kMinCanFrame + kMaxCanData;
    rule.receivedCan = true;
    return rule;
}

FrameRule answerTo(uint8_t code) {
    FrameRule rule;
    rule.answerCode = code;
    return rule;
}

namespace {

// Whether a frame the rule allows may start at `at`, judged from the bytes there so far.
bool mayStart(const std::string& bytes, size_t at, const FrameRule& rule) {
    // The first byte is read as the frame's length and must lie within the rule's limits.
    const size_t length = uint8_t(bytes[at]);
    if (length < std::max(rule.minLength, kFrameOverhead) || length > rule.maxLength)
        return false;
    // A whole frame is judged by its check byte, so that one with a wrong data length is still cut
    // and refused by name; one still arriving only by its shape.
    const size_t there = bytes.size() - at;
    // Only a CAN frame still arriving, with its count byte already there, is checked against its
    // own length.
    if (rule.receivedCan && there < length && there > 4 && size_t(uint8_t(bytes[at + 4])) + kMinCanFrame != length)
        return false;
    return true;
}

bool wholeFrameAt(const std::string& bytes, size_t at, uint8_t code) {
    const size_t length = uint8_t(bytes[at]);
    return length >= kFrameOverhead && bytes.size() - at >= length && uint8_t(bytes[at + 1]) == code &&
           frameIsValid(bytes.substr(at, length));
}

} // namespace

void ReceiveBuffer::append(const std::string& bytes) {
    buffer_ += bytes;
    // Past the limit the oldest bytes are dropped and the newest are kept.
    if (buffer_.size() > kReceiveBufferLimit)
        buffer_.erase(0, buffer_.size() - kReceiveBufferLimit);
}

void ReceiveBuffer::drop(size_t n, std::string* dropped) {
    if (dropped)
        dropped->append(buffer_, 0, n);
    buffer_.erase(0, n);
}

std::optional<std::string> ReceiveBuffer::next(const FrameRule& rule, std::string* dropped) {
    while (!buffer_.empty()) {
        // A byte that cannot start a frame is dropped, and the search moves on one byte.
        if (!mayStart(buffer_, 0, rule)) {
            drop(1, dropped);
            continue;
        }
        const size_t length = uint8_t(buffer_[0]);
        if (buffer_.size() < length) {
            // A length byte running past what came holds the cut. A command's answer that stands
            // whole behind it shows those bytes were no frame: the interface sends its frames one
            // after the other. A head carrying the answer's code is waited for (the answer arriving).
            if (rule.answerCode >= 0 && buffer_.size() > 1 && uint8_t(buffer_[1]) != rule.answerCode)
                for (size_t at = 1; at + kFrameOverhead <= buffer_.size(); ++at)
                    if (wholeFrameAt(buffer_, at, uint8_t(rule.answerCode))) {
                        drop(at, dropped);
                        break;
                    }
            // Still short after any drop means waiting for more bytes; otherwise the loop goes on
            // from the new head.
            if (buffer_.size() < size_t(uint8_t(buffer_[0])))
                return std::nullopt;
            continue;
        }
        std::string frame = buffer_.substr(0, length);
        if (!frameIsValid(frame)) {
            // A complete frame with a bad check byte costs one byte, so a real frame starting
            // inside it is still found.
            drop(1, dropped);
            continue;
        }
        buffer_.erase(0, length);
        return frame;
    }
    return std::nullopt;
}

std::optional<uint8_t> ReceiveBuffer::takeByte() {
    if (buffer_.empty())
        return std::nullopt;
    const uint8_t b = uint8_t(buffer_[0]);
    buffer_.erase(0, 1);
    return b;
}

std::string ReceiveBuffer::takeAll() {
    std::string all;
    // Swapping leaves the buffer empty.
    all.swap(buffer_);
    return all;
}

Plugin::Parsed<CanFrame> parseCanFrame(const std::string& frame) {
    using Result = Plugin::Parsed<CanFrame>;
    if (!frameIsValid(frame))
        return Result::bad("not a valid frame");
    if (frame.size() < kMinCanFrame)
        return Result::bad("CAN frame of " + std::to_string(frame.size()) + " bytes, at least 6");
    const size_t count = uint8_t(frame[4]);
    const size_t there = frame.size() - kMinCanFrame;
    // The count byte must equal the data actually present; both mismatch directions are refused
    // before the 8-byte limit is checked.
    if (count != there)
        return Result::bad("CAN frame says " + std::to_string(count) + " data bytes, " + std::to_string(there) +
                           " there");
    if (count > kMaxCanData)
        return Result::bad("CAN frame of " + std::to_string(count) + " data bytes, at most 8");
    CanFrame out;
    out.canId = int32_t(uint8_t(frame[2])) * 256 + uint8_t(frame[3]);
    out.data = frame.substr(5, count);
    return Result::good(std::move(out));
}

Plugin::Parsed<LoginAnswer> parseLoginAnswer(const std::string& frame) {
    if (frame.size() != kLoginAnswerLength)
        return Plugin::Parsed<LoginAnswer>::bad("login answer of " + std::to_string(frame.size()) +
                                                " bytes, 7 expected");
    LoginAnswer a;
    // The count arrives low byte first: bytes 0x83 then 0x07 give 0x0783, which is 1923.
    a.count = uint16_t(uint8_t(frame[3]) * 256 + uint8_t(frame[2]));
    a.keyByte1 = uint8_t(frame[4]);
    a.keyByte2 = uint8_t(frame[5]);
    return Plugin::Parsed<LoginAnswer>::good(a);
}

int32_t baudFromCount(int32_t count) {
    if (count <= 0)
        return 0;
    // For example, count 1923 gives 10400 and maps to 10400 (the band is 10400 plus or minus 3
    // percent). Count 2083 gives 9601, within 3 percent of 9600. Anything outside every band is
    // returned as computed.
    const int32_t b = kCountClock / count;
    if (b > 10088 && b < 10712)
        return 10400;
    for (int32_t standard : {9600, 4800, 2400, 1200, 250})
        if (b > standard * 0.97 && b < standard * 1.03)
            return standard;
    return b;
}

bool isAdapterIdentity(const std::string& payload) { return payload.compare(0, 5, kDeviceWord) == 0 && payload.size() >= 5; }

std::string withoutTrailingZeros(const std::string& payload) {
    // An empty or all-zero payload gives an empty string.
    const size_t end = payload.find_last_not_of('\0');
    return end == std::string::npos ? std::string() : payload.substr(0, end + 1);
}

std::string revisionOf(const std::string& payload, const std::string& current) {
    const std::string text = withoutTrailingZeros(payload);
    const size_t at = text.find_last_of("Rev");
    // Without a match, or with fewer than two characters after it, the current revision is kept.
    if (at == std::string::npos || text.size() - at - 1 < 2)
        return current;
    return text.substr(at + 2);
}

} // namespace QadroFrames
