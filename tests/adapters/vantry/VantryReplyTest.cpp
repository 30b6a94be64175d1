// The edge decoding of adapter answers: the one reply parser and the ECU-data line parsers.
#include "shared/adapters/VantryReply.h"

#include <gtest/gtest.h>

namespace {

using Vantry::Reply;

struct ReplyCase {
    const char* name;
    std::string collected;
    std::string echoOf;
    Reply::Status status;
    std::string text;
    std::vector<std::string> lines;
    size_t dropped;
};

// Each case feeds collected bytes and an optional echo command to parseReply. The echo line is
// removed only when it equals echoOf: "ati" stays when echoOf is "atz". A CR LF pair splits lines
// like a lone CR, but the "\r\n" stays inside text. Bytes after the last '>' are counted, not
// kept: "junk" gives 4. Earlier ">?" lines stay as text. Without any '>' the reply is TimedOut
// with empty text and lines.
TEST(VantryReply, OneParseFunctionForEveryShape) {
    const std::vector<ReplyCase> cases = {
        {"plain", "41 00 BE 3E B8 11 \r\r>", "", Reply::Status::Answered, "41 00 BE 3E B8 11", {"41 00 BE 3E B8 11"}, 0},
        {"echo removed", "ati\rVantry v1.5\r\r>", "ati", Reply::Status::Answered, "Vantry v1.5", {"Vantry v1.5"}, 0},
        {"echo of another command stays", "ati\rVantry\r\r>", "atz", Reply::Status::Answered, "ati\rVantry",
         {"ati", "Vantry"}, 0},
        {"CR LF reads as CR", "SEARCHING...\r\n41 00\r\n\r\n>", "", Reply::Status::Answered, "SEARCHING...\r\n41 00",
         {"SEARCHING...", "41 00"}, 0},
        {"NULs vanish", std::string("O\0K\r\0\r>", 7), "", Reply::Status::Answered, "OK", {"OK"}, 0},
        {"bytes after the prompt dropped", "OK\r\r>junk", "", Reply::Status::Answered, "OK", {"OK"}, 4},
        {"last prompt ends it", ">?\r>?\r>?\r>", "", Reply::Status::Answered, ">?\r>?\r>?", {">?", ">?", ">?"}, 0},
        {"no prompt", "41 00 BE", "", Reply::Status::TimedOut, "", {}, 0},
        {"prompt only", ">", "", Reply::Status::Answered, "", {}, 0},
    };
    for (const auto& c : cases) {
        const Reply r = Vantry::parseReply(c.collected, c.echoOf);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_EQ(r.droppedAfterPrompt, c.dropped) << c.name;
    }
}

// raw keeps every byte, while text loses its trailing CR. So a search for the pattern with its
// final CR matches only in raw.
TEST(VantryReply, OutOfStepPatternSurvivesOnlyInTheRawText) {
    const Reply r = Vantry::parseReply(">?\r>?\r>?\r>");
    EXPECT_NE(r.raw.find(">?\r>?\r>?\r"), std::string::npos);
    EXPECT_EQ(r.text.find(">?\r>?\r>?\r"), std::string::npos) << "the trim eats the last CR";
}

// A failure reply has a log form but no text, so is() never matches its own log string. An adapter
// line reading "ERROR: TIMEOUT" therefore cannot be confused with a real timeout.
TEST(VantryReply, FailureTextsAreLogFormsOnly) {
    EXPECT_EQ(Reply::failure(Reply::Status::TimedOut).logForm(), "ERROR: TIMEOUT");
    EXPECT_EQ(Reply::failure(Reply::Status::WriteFailed).logForm(), "ERROR: WRITE");
    EXPECT_FALSE(Reply::failure(Reply::Status::TimedOut).hasText());
    EXPECT_FALSE(Reply::failure(Reply::Status::TimedOut).is("ERROR: TIMEOUT"));
}

// hexLine accepts hex pairs with or without spaces. It returns either the bytes or a reason naming
// the first bad word. "7E8 06 41" fails on word 1 because "7E8" has an odd digit count. Empty and
// blank lines yield "no hex pairs". kMaxLine + 2 is 258 characters, past the 256 limit.
TEST(VantryReply, OnlyLinesWhollyOfHexPairsAreData) {
    struct Case {
        std::string line;
        bool data;
        std::string bytes; // the data, or why the line is refused
    };
    const std::vector<Case> cases = {
        {"41 00 BE", true, std::string("\x41\x00\xBE", 3)},
        {"4100BE", true, std::string("\x41\x00\xBE", 3)},
        {"NO DATA", false, "word 1 is no run of hex pairs"},
        {"SEARCHING...", false, "word 1 is no run of hex pairs"},
        {"ERROR: TIMEOUT", false, "word 1 is no run of hex pairs"},
        {"41 0", false, "word 2 is no run of hex pairs"},
        {"7E8 06 41", false, "word 1 is no run of hex pairs"},
        {"", false, "no hex pairs"},
        {"   ", false, "no hex pairs"},
        {std::string(Vantry::kMaxLine + 2, 'A'), false, "line of 258 characters, at most 256"},
    };
    for (const auto& c : cases) {
        const auto got = Vantry::hexLine(c.line);
        EXPECT_EQ(bool(got), c.data) << c.line;
        // On success the bytes are compared; on refusal the error text is compared in the same
        // column.
        EXPECT_EQ(c.data ? *got : got.error(), c.bytes) << c.line;
    }
}

// In the 11-bit form a 3-digit identifier leads, and the address equals it. In the 29-bit form the
// "18 DA F1 10" header becomes identifier 0x18DAF110, and the address is its last byte, 0x10.
// frame holds every data byte after the identifier, including the leading length byte.
TEST(VantryReply, CanLinesOfBothIdentifierForms) {
    auto f = Vantry::parseCanLine("7E8 06 41 00 BE 3E B8 11");
    ASSERT_TRUE(f) << f.error();
    EXPECT_FALSE(f->extended);
    EXPECT_EQ(f->identifier, 0x7E8u);
    EXPECT_EQ(f->address, 0x7E8);
    EXPECT_EQ(f->frame, std::string("\x06\x41\x00\xBE\x3E\xB8\x11", 7));

    f = Vantry::parseCanLine("18 DA F1 10 03 41 0D 20");
    ASSERT_TRUE(f) << f.error();
    EXPECT_TRUE(f->extended);
    EXPECT_EQ(f->identifier, 0x18DAF110u);
    EXPECT_EQ(f->address, 0x10);
    EXPECT_EQ(f->frame, std::string("\x03\x41\x0D\x20", 4));
}

// Each refusal carries its reason. Data must be 1 to 8 bytes: 7E8 plus 9 bytes fails, and so does
// a 13-byte 29-bit line with 9 data bytes. Identifiers above 7FF are refused. Only "18 DA" counts
// as an extended header, and a header with no data after it is refused.
TEST(VantryReply, OtherLinesAreNoCanLinesAndSayWhy) {
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"7E8", "no 3-digit identifier or 18 DA header before data"},
        {"7E8 06 41 00 BE 3E B8 11 00 00", "9 data bytes, 1 to 8 expected"},
        {"NO DATA", "word 1 is not hexadecimal"},
        {"7E8 6 41", "data word 1 is not one byte"},
        {"FFF1 02 41 00", "no 3-digit identifier or 18 DA header before data"},
        {"18 DB F1 10 03 41", "no 3-digit identifier or 18 DA header before data"},
        {"18 DA F1 10", "no 3-digit identifier or 18 DA header before data"},
        {"800 02 41 00", "identifier 800 is above 7FF"},
        {"7E8 06 41 0G", "word 4 is not hexadecimal"},
        {"18 DA F1 10 03 41 0D 20 00 00 00 00 00", "9 data bytes, 1 to 8 expected"},
        {std::string(Vantry::kMaxLine + 1, '0'), "line of 257 characters, at most 256"},
    };
    for (const auto& [line, why] : cases) {
        const auto f = Vantry::parseCanLine(line);
        EXPECT_FALSE(f) << line;
        EXPECT_EQ(f.error(), why) << line;
    }
}

// The example loses 0x01, 0x7F and 0xFF. A 500-character input is cut to exactly kMaxIdentityText
// characters.
TEST(VantryReply, IdentityTextsLoseControlBytesAndAreBounded) {
    EXPECT_EQ(Vantry::identityText(std::string("Van\x01try\x7f v1\xff.5")), "Vantry v1.5");
    EXPECT_EQ(Vantry::identityText(std::string(500, 'x')).size(), Vantry::kMaxIdentityText);
}

} // namespace
