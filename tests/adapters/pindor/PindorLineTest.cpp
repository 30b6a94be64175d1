// The line codec alone: cutting bytes into lines, frame lines, transmit lines, version answers.
#include "shared/adapters/PindorLine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using Pindor::LineCutter;

std::vector<std::string> cut(LineCutter& cutter, const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    for (const auto& piece : pieces)
        cutter.feed(piece.data(), piece.size(), lines);
    return lines;
}

struct CutCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    size_t pendingAfter;
};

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
    for (const auto& c : cases) {
        LineCutter cutter;
        EXPECT_EQ(cut(cutter, c.pieces), c.lines) << c.name;
        EXPECT_EQ(cutter.pending(), c.pendingAfter) << c.name;
    }
}

TEST(PindorLineCutter, OverlongTextIsDroppedUpToTheNextLineEnd) {
    LineCutter cutter;
    const std::string noise(LineCutter::kMaxPending + 50, 'x');
    std::vector<std::string> lines;
    cutter.feed(noise.data(), noise.size(), lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_LE(cutter.pending(), LineCutter::kMaxPending);
    bool began = false;
    EXPECT_EQ(cutter.takeDropped(&began), noise.size());
    EXPECT_TRUE(began);
    // The rest of the overlong line goes too; the next line is whole.
    const std::string more = "yyy\rV1011\r";
    cutter.feed(more.data(), more.size(), lines);
    EXPECT_EQ(lines, std::vector<std::string>{"V1011"});
    EXPECT_EQ(cutter.takeDropped(&began), 3u);
    EXPECT_FALSE(began);
}

TEST(PindorLineCutter, EndlessBytesStayBounded) {
    LineCutter cutter;
    std::vector<std::string> lines;
    const std::string chunk(4096, 'x');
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
    bool ok;
    int32_t id;
    std::string data;
};

TEST(PindorFrameLine, ParsesOrSaysWhatIsWrong) {
    const std::vector<FrameCase> cases = {
        {"t7E880102030405060708", true, 0x7E8, "\x01\x02\x03\x04\x05\x06\x07\x08"},
        {"t1230", true, 0x123, ""},
        {"t7e8203ab", true, 0x7E8, "\x03\xab"},
        {"t7E82037FAA55", true, 0x7E8, "\x03\x7f"},                  // two spare pairs: a time stamp
        {"t7E8801020304050607081122", true, 0x7E8, "\x01\x02\x03\x04\x05\x06\x07\x08"},
        {"t7E880102030405060708112233", false, 0, ""},               // three spare pairs
        {"t7E8801020304050607", false, 0, ""},                       // seven pairs for length 8
        {"t7E88", false, 0, ""},                                     // length 8, nothing there
        {"t7E8901020304050607080900", false, 0, ""},                 // length 9
        {"t7E82010", false, 0, ""},                                  // odd digit
        {"t7E8201G2", false, 0, ""},                                 // not hex
        {"tG2301", false, 0, ""},                                    // identifier not hex
        {"t7E", false, 0, ""},
        {"T12345678801", false, 0, ""},                              // a 29-bit line is no 11-bit frame
        {"z", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto frame = Pindor::parseFrameLine(c.line, &error);
        EXPECT_EQ(frame.has_value(), c.ok) << c.line;
        if (frame) {
            EXPECT_EQ(frame->canId, c.id) << c.line;
            EXPECT_EQ(frame->data, c.data) << c.line;
            EXPECT_EQ(frame->extended, 0) << c.line;
        } else {
            EXPECT_FALSE(error.empty()) << c.line;
        }
    }
    std::string error;
    Pindor::parseFrameLine("t7E8801020304050607", &error);
    EXPECT_EQ(error, "length 8, 7 data bytes there");
}

struct FormatCase {
    int32_t id;
    uint8_t extended;
    std::string data;
    const char* line; // nullptr: refused
};

TEST(PindorFrameLine, TransmitFormats) {
    const std::vector<FormatCase> cases = {
        {0x7E0, 0, std::string("\x02\x10\x03\x55\x55\x55\x55\x55", 8), "t7E080210035555555555\r"},
        {0x7DF, 0, std::string("\x02\x01\x00", 3), "t7DF3020100\r"},
        {0x00A, 0, "", "t00A0\r"},
        {0x7FF, 0, "\xab", "t7FF1AB\r"},
        {0x18DAF110, 1, "\x01\x3e", "T18DAF110201 3E\r"},
        {0x1FFFFFFF, 1, "", "T1FFFFFFF0\r"},
        {0x800, 0, "", nullptr},          // no 11-bit identifier
        {0x1000, 0, "", nullptr},         // a fourth digit would read as the length
        {-1, 0, "", nullptr},
        {0x20000000, 1, "", nullptr},
        {0x123, 0, std::string(9, 'x'), nullptr},
    };
    for (const auto& c : cases) {
        Plugin::CanPacket frame(c.id, c.data, c.extended);
        std::string error;
        const auto line = Pindor::formatFrameLine(frame, &error);
        if (!c.line) {
            EXPECT_FALSE(line) << std::hex << c.id;
            EXPECT_FALSE(error.empty());
            continue;
        }
        std::string expected = c.line;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        ASSERT_TRUE(line) << error;
        EXPECT_EQ(*line, expected);
        // What we send, a receiver parses back to the same frame.
        if (!c.extended) {
            const auto back = Pindor::parseFrameLine(line->substr(0, line->size() - 1));
            ASSERT_TRUE(back);
            EXPECT_EQ(back->canId, c.id);
            EXPECT_EQ(back->data, c.data);
        }
    }
}

TEST(PindorVersion, OnlyAtTheEndOfALongerLine) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"V1011", "V1011"}, {"xyzV2521", "V2521"}, {"V1011x", nullptr}, {"V101", nullptr},
        {"v1011", nullptr}, {"V10a1", nullptr},   {"", nullptr},      {"VV1420", "V1420"},
    };
    for (const auto& [line, version] : cases) {
        const auto v = Pindor::versionOf(line);
        if (version) {
            ASSERT_TRUE(v) << line;
            EXPECT_EQ(*v, version);
        } else {
            EXPECT_FALSE(v) << line;
        }
    }
}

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
