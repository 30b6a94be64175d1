#pragma once
// The Qadro interface's byte frames, both directions: total length (payload + 3), command code,
// payload, and a check byte that is the XOR of every byte before it. Two firmware generations use
// two code tables; the device starts with table A and falls back to B when A's identify goes
// unanswered. Every frame from the interface is cut and checked here, once, into a typed value.
#include "shared/framework/Parsed.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace QadroFrames {

// One command: its code, payload and the framed bytes, built when the record is made.
struct HwCommand {
    HwCommand() = default;
    // std::invalid_argument when the payload does not fit one frame (over 252 bytes).
    HwCommand(uint8_t code, const std::string& payload);
    uint8_t code = 0;
    std::string payload;
    std::string frame;
};

// The codes of one firmware generation.
struct CommandTable {
    uint8_t setCanMode, identify, getInfoB, getInfoA, getFirmwareRevision, klineLogin, canTransmit;
};
extern const CommandTable kTableA;
extern const CommandTable kTableB;

// Payload sizes and limits.
constexpr size_t kFrameOverhead = 3;                      // length, code, check byte
constexpr size_t kMaxPayload = 255 - kFrameOverhead;
constexpr size_t kMinCanFrame = 6;                        // length, code, id high, id low, count, check
constexpr size_t kMaxCanData = 8;
constexpr size_t kLoginAnswerLength = 7;
constexpr size_t kReceiveBufferLimit = 4096;              // bytes kept that are not yet frames

uint8_t xorOf(const std::string& bytes);
// True for a frame whose length byte is its size (at least 3) and whose last byte is the XOR of the rest.
bool frameIsValid(const std::string& frame);
// The payload of a valid frame; empty otherwise.
std::string payloadOf(const std::string& frame);

// The commands, framed with the table's codes.
HwCommand setCanModeCommand(const CommandTable& table);
HwCommand plainCommand(uint8_t code); // identify and the info queries: no payload
HwCommand klineLoginCommand(const CommandTable& table, int32_t ecuAddress);
// One 11-bit CAN frame; std::invalid_argument for more than 8 data bytes.
HwCommand canTransmitCommand(const CommandTable& table, int32_t canId, const std::string& data);

// The 5-baud address byte: odd parity, except 0x33, which keeps even parity (stays 0x33).
uint8_t loginAddressByte(int32_t ecuAddress);

// What may start a frame where the cut stands.
struct FrameRule {
    size_t minLength = kFrameOverhead;
    size_t maxLength = 0xFF;
    // A received CAN frame: its data-length byte (byte 4) agrees with its length byte.
    bool receivedCan = false;
    // A command waits for the answer with this code (0..255); -1: no command waits.
    int answerCode = -1;
};
FrameRule anyFrame(size_t minLength = kFrameOverhead);
// CAN mode: 6 to 14 bytes, the data length the length byte leaves.
FrameRule receivedCanFrame();
// A command's wait: any frame, and a whole answer with this code behind bytes that hold the cut.
FrameRule answerTo(uint8_t code);

// The code byte of a frame (of at least 2 bytes).
inline uint8_t codeOf(const std::string& frame) { return frame.size() > 1 ? uint8_t(frame[1]) : 0; }

// The receive buffer: bytes as read, whole checked frames out. A byte that cannot start a frame
// (a length the rule does not allow, a received CAN frame whose data-length byte does not fit its
// length, or a frame whose check byte is wrong) is dropped and the cut starts again at the next
// byte, so a valid frame behind garbage is never lost.
class ReceiveBuffer {
public:
    // Appends; beyond the bound the oldest bytes go (they could never complete a frame anyway).
    void append(const std::string& bytes);
    // The first whole valid frame the rule allows, or nothing yet. `dropped` collects the bytes
    // thrown away on the way.
    std::optional<std::string> next(const FrameRule& rule, std::string* dropped = nullptr);
    std::optional<std::string> next(size_t minLength, std::string* dropped = nullptr) {
        return next(anyFrame(minLength), dropped);
    }
    // The byte at the front, taken out.
    std::optional<uint8_t> takeByte();
    // Everything, taken out.
    std::string takeAll();
    const std::string& bytes() const { return buffer_; }
    bool empty() const { return buffer_.empty(); }
    void clear() { buffer_.clear(); }

private:
    void drop(size_t n, std::string* dropped);
    std::string buffer_;
};

// A CAN frame the interface received.
struct CanFrame {
    int32_t canId = 0;
    std::string data;
};
// Cuts a valid frame as a received CAN frame; refused, saying why, when the data-length byte
// disagrees with the bytes there or says more than 8.
Plugin::Parsed<CanFrame> parseCanFrame(const std::string& frame);

// The interface's answer to a K-line login.
struct LoginAnswer {
    uint16_t count = 0; // 20 MHz ticks per bit the interface measured
    uint8_t keyByte1 = 0;
    uint8_t keyByte2 = 0;
};
// Refused, saying why, for a frame that is not exactly 7 bytes.
Plugin::Parsed<LoginAnswer> parseLoginAnswer(const std::string& frame);

// The ECU's baud rate from the measured count, snapped to the standard K-line rates; 0 for a
// count of 0 (nothing measured).
int32_t baudFromCount(int32_t count);

// The identify answer: true when the payload begins with the device word.
bool isAdapterIdentity(const std::string& payload);
// The payload without its trailing zero bytes.
std::string withoutTrailingZeros(const std::string& payload);
// The revision text: what begins two characters after the last R, e or v; `current` when there
// is none or fewer than two characters follow it.
std::string revisionOf(const std::string& payload, const std::string& current);

} // namespace QadroFrames
