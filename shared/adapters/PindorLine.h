#pragma once
// The ASCII-CAN adapter's line protocol at the edge: the adapter's bytes cut into lines, a received
// frame line parsed into a frame, a frame formatted as the line that sends it. Nothing here touches a
// port, a clock or the CAN stack, so the codec is measured and fuzzed on its own.
#include "shared/framework/CanPacket.h"
#include "shared/framework/Parsed.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Pindor {

constexpr char kCr = '\r';
constexpr char kBel = '\x07';

// Cuts the adapter's bytes into lines: a CR ends a line (an empty line stands as the single CR, the
// plain acknowledgement); a BEL is a line of its own and drops the text before it. Unfinished text is
// bounded: a frame line has at most 30 characters, so text that grows beyond kMaxPending without a
// line end is dropped, and so is the rest of it up to the next line end.
class LineCutter {
public:
    static constexpr size_t kMaxPending = 256;

    // Appends the bytes; every line they finish goes to `lines`, in order.
    void feed(const char* bytes, size_t count, std::vector<std::string>& lines);
    // Text of the unfinished line.
    size_t pending() const { return buffer_.size(); }
    // Bytes dropped for the bound since the last call; the flag tells whether a new overflow began.
    size_t takeDropped(bool* overflowBegan = nullptr);
    void clear();

private:
    std::string buffer_;
    bool skipping_ = false;  // inside an overlong line, until its end
    bool began_ = false;
    size_t dropped_ = 0;
};

// What a received line is, by its first character.
enum class LineKind {
    Empty,     // nothing at all
    Ack,       // the single CR: a command was accepted
    Error,     // the single BEL
    TxAck,     // "z...": a frame was sent
    Frame,     // "t...": a received 11-bit frame
    ExtFrame,  // "T...": a received 29-bit frame
    Text,      // anything else: a command's answer ("V1011", an information text)
};
LineKind classify(std::string_view line);
// Frame lines and transmit acknowledgements come unasked; every other line answers a command.
inline bool isUnasked(LineKind kind) {
    return kind == LineKind::Frame || kind == LineKind::ExtFrame || kind == LineKind::TxAck;
}

// "t" + three hex digits of identifier + one length digit 0..8 + the data as hex pairs. Some adapters
// append up to two more pairs (a time stamp); they are ignored. Fewer pairs than the length digit, an
// odd digit, or more than ten pairs: refused, saying what is wrong. The frame's time is left 0.
Plugin::Parsed<Plugin::CanPacket> parseFrameLine(std::string_view line);

// A frame as the line that sends it, or why it cannot be sent. An encoder's answer, not a Parsed:
// nothing in it came from a peer, and a refusal is of the caller's frame.
struct FrameLine {
    std::string text;    // the line, CR included; empty when refused
    std::string refusal; // why no CAN controller could send the frame; empty when it can
    bool ok() const { return refusal.empty(); }
    explicit operator bool() const { return ok(); }
};

// "t%03X%d" (11-bit) or "T%08X%d" (29-bit) and the data as upper-case hex pairs, then CR. A frame no
// CAN controller could send (identifier too wide for its format, more than 8 bytes) is refused.
[[nodiscard]] FrameLine formatFrameLine(const Plugin::CanPacket& frame);
// The same into a caller's FrameLine, kept between calls so that sending allocates nothing.
void formatFrameLine(const Plugin::CanPacket& frame, FrameLine& out);

// The version in an answer line: "V" and four digits at its very end, in a line longer than four
// characters ("xV1011" and "V1011" give "V1011"; "V1011x" and "V101" are refused).
Plugin::Parsed<std::string> versionOf(std::string_view line);

} // namespace Pindor
