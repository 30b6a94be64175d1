/*
 * Implements the adapter's line codec as free functions plus one stateful cutter. LineCutter
 * carries its unfinished text, overflow flag and drop count across feed calls until takeDropped or
 * clear. classify sorts a cut line by its first character. parseFrameLine turns a "t" line into a
 * CanPacket, formatFrameLine does the reverse for 11-bit and 29-bit frames, and versionOf takes
 * "V" and four digits from a line's end.
 */
#include "shared/adapters/PindorLine.h"

#include <cstdint>
#include <utility>

namespace Pindor {

namespace {

// Returns -1 for any other character; every caller treats a negative value as a refusal.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Writes only the lowest digits*4 bits, most significant nibble first: value 0x12A with 3 digits
// gives "12A". Higher bits are cut off silently, so callers check the range first.
void appendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(kUpperHex[(value >> shift) & 0xF]);
}

constexpr size_t kMaxDataPairs = 10; // eight data bytes and an optional two-byte time stamp

} // namespace

void LineCutter::feed(const char* bytes, size_t count, std::vector<std::string>& lines) {
    for (size_t i = 0; i < count; ++i) {
        const char c = bytes[i];
        // A BEL clears the buffer without emitting it, so text received before a BEL is lost.
        if (c == kCr || c == kBel) {
            if (skipping_) {
                // The end of an overlong line: its tail is dropped with it; a BEL still counts.
                skipping_ = false;
                if (c == kBel)
                    lines.emplace_back(1, kBel);
                continue;
            }
            if (c == kBel)
                lines.emplace_back(1, kBel);
            else if (buffer_.empty())
                lines.emplace_back(1, kCr);
            else
                lines.push_back(buffer_);
            buffer_.clear();
            continue;
        }
        if (skipping_) {
            ++dropped_;
            continue;
        }
        // Checked before appending. The byte that would be the 257th counts as dropped with the
        // 256 buffered ones (257 in all), and began_ records that a new overflow started.
        if (buffer_.size() >= kMaxPending) {
            dropped_ += buffer_.size() + 1;
            buffer_.clear();
            skipping_ = true;
            began_ = true;
            continue;
        }
        buffer_.push_back(c);
    }
}

// Reports and resets both the count and the began_ flag, so each overflow is reported once.
size_t LineCutter::takeDropped(bool* overflowBegan) {
    const size_t n = dropped_;
    dropped_ = 0;
    if (overflowBegan)
        *overflowBegan = began_;
    began_ = false;
    return n;
}

void LineCutter::clear() {
    buffer_.clear();
    skipping_ = false;
    began_ = false;
    dropped_ = 0;
}

LineKind classify(std::string_view line) {
    if (line.empty())
        return LineKind::Empty;
    switch (line[0]) {
    // feed emits a leading CR only as the single-CR line, so a longer CR line is Text.
    case kCr: return line.size() == 1 ? LineKind::Ack : LineKind::Text;
    case kBel: return line.size() == 1 ? LineKind::Error : LineKind::Text;
    case 'z': return LineKind::TxAck;
    case 't': return LineKind::Frame;
    case 'T': return LineKind::ExtFrame;
    default: return LineKind::Text;
    }
}

Plugin::Parsed<Plugin::CanPacket> parseFrameLine(std::string_view line) {
    using Result = Plugin::Parsed<Plugin::CanPacket>;
    // Only 11-bit "t" lines are accepted; a "T" line is refused here.
    if (line.size() < 5 || line[0] != 't')
        return Result::bad("not a frame line of at least 5 characters");
    int32_t id = 0;
    for (size_t i = 1; i <= 3; ++i) {
        const int v = hexValue(line[i]);
        if (v < 0)
            return Result::bad("identifier digit " + std::to_string(i) + " is not hexadecimal");
        id = id * 16 + v;
    }
    const char lengthDigit = line[4];
    if (lengthDigit < '0' || lengthDigit > '8')
        return Result::bad("length digit is not 0 to 8");
    const size_t length = size_t(lengthDigit - '0');
    const std::string_view digits = line.substr(5);
    if (digits.size() % 2 != 0)
        return Result::bad("odd number of data digits");
    const size_t pairs = digits.size() / 2;
    // For example, "t1232AABBCC" has length 2 and three pairs, so it is accepted; the third pair
    // is still checked as hex but is not stored.
    if (pairs > kMaxDataPairs)
        return Result::bad(std::to_string(pairs) + " data pairs, at most 10");
    if (pairs < length)
        return Result::bad("length " + std::to_string(length) + ", " + std::to_string(pairs) + " data bytes there");
    Plugin::CanPacket frame;
    frame.canId = id;
    frame.data.resize(length);
    for (size_t i = 0; i < pairs; ++i) {
        const int hi = hexValue(digits[2 * i]);
        const int lo = hexValue(digits[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return Result::bad("data pair " + std::to_string(i + 1) + " is not hexadecimal");
        // Pairs beyond the length digit must be valid hex but are dropped.
        if (i < length)
            frame.data[i] = char(hi * 16 + lo);
    }
    return Result::good(std::move(frame));
}

void formatFrameLine(const Plugin::CanPacket& frame, FrameLine& out) {
    out.text.clear();
    out.refusal.clear();
    if (frame.data.size() > 8) {
        out.refusal = std::to_string(frame.data.size()) + " data bytes, at most 8";
        return;
    }
    const bool extended = frame.extended != 0;
    // The range is checked here because appendHex would otherwise truncate a wide identifier into
    // a different one.
    const int64_t limit = extended ? 0x1FFFFFFF : 0x7FF;
    if (frame.canId < 0 || frame.canId > limit) {
        out.refusal = std::string(extended ? "29-bit" : "11-bit") + " identifier out of range";
        return;
    }
    std::string& line = out.text;
    line.push_back(extended ? 'T' : 't');
    appendHex(line, uint32_t(frame.canId), extended ? 8 : 3);
    // The size is at most 8, checked above, so it is always a single digit.
    line.push_back(char('0' + frame.data.size()));
    for (char b : frame.data)
        appendHex(line, uint8_t(b), 2);
    line.push_back(kCr);
}

FrameLine formatFrameLine(const Plugin::CanPacket& frame) {
    FrameLine out;
    formatFrameLine(frame, out);
    return out;
}

Plugin::Parsed<std::string> versionOf(std::string_view line) {
    using Result = Plugin::Parsed<std::string>;
    if (line.size() < 5)
        return Result::bad("line of " + std::to_string(line.size()) + " characters, a version needs 5");
    // Only the last five characters are examined, so any prefix is accepted: "xV1011" gives
    // "V1011".
    const std::string_view tail = line.substr(line.size() - 5);
    if (tail[0] != 'V')
        return Result::bad("no V five characters before the end");
    for (size_t i = 1; i < 5; ++i)
        if (tail[i] < '0' || tail[i] > '9')
            return Result::bad("version character " + std::to_string(i) + " is not a digit");
    return Result::good(std::string(tail));
}

} // namespace Pindor
