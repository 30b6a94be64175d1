// The line codec alone: cutting bytes into lines, frame lines, transmit lines, version answers.
#include "shared/adapters/PindorLine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using Pindor::LineCutter;

// Feeds the pieces one after another into the same cutter and gathers every finished line into one
// vector, so a case can model a line split over several reads; bytes of an unfinished line stay
// inside the cutter, where pending() reports them.
std::vector<std::string> cut(LineCutter& cutter, const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    for (const auto& piece : pieces)
        cutter.feed(piece.data(), piece.size(), lines);
    return lines;
}

// pendingAfter is how many bytes the cutter still holds after the last piece; for example,
// "t1230\rt45" leaves "t45" behind, which is 3 bytes.
struct CutCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    size_t pendingAfter;
};

// A CR ends a line and is not part of it, but a bare CR comes out as the line "\r" itself. A BEL
// also ends a line, comes out alone as a one-byte line, and throws away any text gathered before
// it. The last case shows the same rules hold across separate feed calls.
TEST(PindorLineCutter, CutsAtCrAndBel) {
    const std::string bel(1, '\a');
    const std::vector<CutCase> cases = {
        {"one answer", {"V1011\r"}, {"V1011"}, 0},
        {"plain acknowledgement", {"\r"}, {"\r"}, 0},
        {"two acknowledgements", {"\r\r"}, {"\r", "\r"}, 0},
        {"BEL alone", {"\a"}, {bel}, 0},
        {"BEL drops the text before it", {"abc\a"}, {bel}, 0},
        {"BEL then a line", {"\aV1011\r"}, {bel, "V1011"}, 0},
        {"split across reads", {"t7E", "88", "0102030405060708\r"}, {"t7E880102030405060708"}, 0},
        {"merged lines", {"t1230\rt4561AA\rz\r"}, {"t1230", "t4561AA", "z"}, 0},
        {"unfinished line stays", {"t1230\rt45"}, {"t1230"}, 3},
        {"a CR byte at a time", {"\r", "V", "1", "\r"}, {"\r", "V1"}, 0},
    };
    // Each case gets a fresh cutter, so bytes left pending by one case never reach the next.
    for (const auto& c : cases) {
        LineCutter cutter;
        EXPECT_EQ(cut(cutter, c.pieces), c.lines) << c.name;
        EXPECT_EQ(cutter.pending(), c.pendingAfter) << c.name;
    }
}

// kMaxPending + 50 bytes with no line end give no line and keep the pending count within its
// bound.
TEST(PindorLineCutter, OverlongTextIsDroppedUpToTheNextLineEnd) {
    LineCutter cutter;
    const std::string noise(LineCutter::kMaxPending + 50, 'x');
    std::vector<std::string> lines;
    cutter.feed(noise.data(), noise.size(), lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_LE(cutter.pending(), LineCutter::kMaxPending);
    bool began = false;
    // The count covers the whole noise, not only the bytes past the bound, and began is set
    // because this report contains the start of the overlong text.
    EXPECT_EQ(cutter.takeDropped(&began), noise.size());
    EXPECT_TRUE(began);
    // The rest of the overlong line goes too; the next line is whole.
    const std::string more = "yyy\rV1011\r";
    cutter.feed(more.data(), more.size(), lines);
    EXPECT_EQ(lines, std::vector<std::string>{"V1011"});
    // The three 'y' bytes are the tail of the overlong line: they are counted as dropped and no
    // line comes from their CR. began stays false because the start of the overlong text was
    // already reported, and "V1011" after it comes out whole.
    EXPECT_EQ(cutter.takeDropped(&began), 3u);
    EXPECT_FALSE(began);
}

TEST(PindorLineCutter, EndlessBytesStayBounded) {
    LineCutter cutter;
    std::vector<std::string> lines;
    const std::string chunk(4096, 'x');
    // That is 100 × 4096 = 409600 bytes with no line end; the bound is checked after every feed,
    // not only at the end.
    for (int i = 0; i < 100; ++i) {
        cutter.feed(chunk.data(), chunk.size(), lines);
        ASSERT_LE(cutter.pending(), LineCutter::kMaxPending);
    }
    EXPECT_TRUE(lines.empty());
    bool began = false;
    cutter.takeDropped(&began);
    EXPECT_TRUE(began);
    // A BEL ends the overlong text and still counts as an answer.
    cutter.feed("\a", 1, lines);
    EXPECT_EQ(lines, std::vector<std::string>{std::string(1, '\a')});
}

struct FrameCase {
    const char* line;
    int32_t id;
    std::string data;
    const char* why; // nullptr: a frame
};

// A frame line is 't', three hex identifier digits, a length digit from 0 to 8, then that many hex
// pairs plus at most two spare pairs, which are left out of the data. For example, "t7E82037FAA55"
// has identifier 7E8, length 2, data 03 7F and the spare pair AA55. Lowercase hex is accepted, and
// 'T' lines are refused.
TEST(PindorFrameLine, ParsesOrSaysWhatIsWrong) {
    const std::vector<FrameCase> cases = {
        {"t7E880102030405060708", 0x7E8, "\x01\x02\x03\x04\x05\x06\x07\x08", nullptr},
        {"t1230", 0x123, "", nullptr},
        {"t7e8203ab", 0x7E8, "\x03\xab", nullptr},
        {"t7E82037FAA55", 0x7E8, "\x03\x7f", nullptr},                  // two spare pairs: a time stamp
        {"t7E8801020304050607081122", 0x7E8, "\x01\x02\x03\x04\x05\x06\x07\x08", nullptr},
        {"t7E880102030405060708112233", 0, "", "11 data pairs, at most 10"},   // three spare pairs
        {"t7E8801020304050607", 0, "", "length 8, 7 data bytes there"},
        {"t7E88", 0, "", "length 8, 0 data bytes there"},
        {"t7E8901020304050607080900", 0, "", "length digit is not 0 to 8"},
        {"t7E82010", 0, "", "odd number of data digits"},
        {"t7E8201G2", 0, "", "data pair 2 is not hexadecimal"},
        {"tG2301", 0, "", "identifier digit 1 is not hexadecimal"},
        {"t7E", 0, "", "not a frame line of at least 5 characters"},
        // a 29-bit line is no 11-bit frame
        {"T12345678801", 0, "", "not a frame line of at least 5 characters"},
        {"z", 0, "", "not a frame line of at least 5 characters"},
        {"", 0, "", "not a frame line of at least 5 characters"},
    };
    for (const auto& c : cases) {
        const auto frame = Pindor::parseFrameLine(c.line);
        // ok() must match a nullptr why. On success, error() is empty and extended is 0.
        EXPECT_EQ(frame.ok(), c.why == nullptr) << c.line;
        if (frame) {
            EXPECT_EQ(frame->canId, c.id) << c.line;
            EXPECT_EQ(frame->data, c.data) << c.line;
            EXPECT_EQ(frame->extended, 0) << c.line;
            EXPECT_TRUE(frame.error().empty()) << c.line;
        } else {
            EXPECT_EQ(frame.error(), c.why) << c.line;
        }
    }
}

struct FormatCase {
    int32_t id;
    uint8_t extended;
    std::string data;
    const char* line; // nullptr: refused
    // why defaults to nullptr, so accepted cases list only four fields.
    const char* why = nullptr;
};

// The expected lines show the form: 't' with three hex digits or 'T' with eight, then the length
// digit, the data in uppercase pairs, and a closing CR. Refusals cover 11-bit identifiers above
// 0x7FF or below 0, 29-bit identifiers above 0x1FFFFFFF, and more than 8 data bytes.
TEST(PindorFrameLine, TransmitFormats) {
    const std::vector<FormatCase> cases = {
        {0x7E0, 0, std::string("\x02\x10\x03\x55\x55\x55\x55\x55", 8), "t7E080210035555555555\r"},
        {0x7DF, 0, std::string("\x02\x01\x00", 3), "t7DF3020100\r"},
        {0x00A, 0, "", "t00A0\r"},
        {0x7FF, 0, "\xab", "t7FF1AB\r"},
        {0x18DAF110, 1, "\x01\x3e", "T18DAF110201 3E\r"},
        {0x1FFFFFFF, 1, "", "T1FFFFFFF0\r"},
        {0x800, 0, "", nullptr, "11-bit identifier out of range"},
        {0x1000, 0, "", nullptr, "11-bit identifier out of range"}, // a fourth digit would read as the length
        {-1, 0, "", nullptr, "11-bit identifier out of range"},
        {0x20000000, 1, "", nullptr, "29-bit identifier out of range"},
        {0x123, 0, std::string(9, 'x'), nullptr, "9 data bytes, at most 8"},
    };
    for (const auto& c : cases) {
        // The data strings are built with explicit lengths so that embedded zero bytes stay in
        // them; "\x02\x01\x00" with length 3 keeps its trailing NUL.
        Plugin::CanPacket frame(c.id, c.data, c.extended);
        const auto line = Pindor::formatFrameLine(frame);
        // Into a caller's buffer, used before: the same answer, the same line.
        Pindor::FrameLine buffer{"old", "older"};
        Pindor::formatFrameLine(frame, buffer);
        EXPECT_EQ(buffer.ok(), line.ok()) << std::hex << c.id;
        EXPECT_EQ(buffer.refusal, line.refusal) << std::hex << c.id;
        if (!c.line) {
            EXPECT_FALSE(line) << std::hex << c.id;
            EXPECT_EQ(line.refusal, c.why) << std::hex << c.id;
            EXPECT_TRUE(buffer.text.empty()) << std::hex << c.id;
            continue;
        }
        std::string expected = c.line;
        // The spaces in the expected lines, such as "201 3E", are only there for reading and are
        // removed before comparing.
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        ASSERT_TRUE(line) << line.refusal;
        EXPECT_EQ(line.text, expected);
        EXPECT_EQ(buffer.text, expected);
        // What we send, a receiver parses back to the same frame.
        if (!c.extended) {
            // Only 11-bit lines are parsed back, because parseFrameLine refuses 'T' lines. The
            // closing CR is cut off first, since the cutter hands lines over without it.
            const auto back = Pindor::parseFrameLine(line.text.substr(0, line.text.size() - 1));
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(back->canId, c.id);
            EXPECT_EQ(back->data, c.data);
        }
    }
}

// Only the last five characters count: a 'V' and four digits, with anything before them ignored
// (for example "xyzV2521" and "VV1420"). Characters are numbered from the V as 0, so the 'a' of
// "V10a1" is character 3. error() is empty on success.
TEST(PindorVersion, OnlyAtTheEndOfALongerLine) {
    struct Case {
        const char* line;
        const char* version; // nullptr: refused, for `why`
        const char* why;
    };
    const std::vector<Case> cases = {
        {"V1011", "V1011", ""},
        {"xyzV2521", "V2521", ""},
        {"V1011x", nullptr, "no V five characters before the end"},
        {"V101", nullptr, "line of 4 characters, a version needs 5"},
        {"v1011", nullptr, "no V five characters before the end"},
        {"V10a1", nullptr, "version character 3 is not a digit"},
        {"", nullptr, "line of 0 characters, a version needs 5"},
        {"VV1420", "V1420", ""},
    };
    for (const auto& c : cases) {
        const auto v = Pindor::versionOf(c.line);
        EXPECT_EQ(v.error(), c.why) << c.line;
        if (c.version) {
            ASSERT_TRUE(v) << c.line;
            EXPECT_EQ(v.value(), c.version);
        } else {
            EXPECT_FALSE(v) << c.line;
        }
    }
}

// The kind comes from the first character alone, and any other first character gives Text.
// isUnasked is checked only for Frame (true) and Ack (false).
TEST(PindorLineKind, ByFirstCharacter) {
    using Pindor::LineKind;
    EXPECT_EQ(Pindor::classify(""), LineKind::Empty);
    EXPECT_EQ(Pindor::classify("\r"), LineKind::Ack);
    EXPECT_EQ(Pindor::classify("\a"), LineKind::Error);
    EXPECT_EQ(Pindor::classify("z"), LineKind::TxAck);
    EXPECT_EQ(Pindor::classify("t1230"), LineKind::Frame);
    EXPECT_EQ(Pindor::classify("T123456780"), LineKind::ExtFrame);
    EXPECT_EQ(Pindor::classify("V1011"), LineKind::Text);
    EXPECT_TRUE(Pindor::isUnasked(LineKind::Frame));
    EXPECT_FALSE(Pindor::isUnasked(LineKind::Ack));
}

} // namespace
