// The TP 2.0 / TP 1.6 frame layer: every frame kind parsed into its value or refused with the reason,
// and the receiver's judgement of repeated, resent and out-of-sequence data frames.
#include "shared/can/TpFrame.h"

#include "tests/fixtures/RowName.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Splits the text on whitespace and reads each token as one base-16 byte, so "20 01 02" gives
// three bytes and an empty string gives an empty frame; a token that is not hex makes std::stoi
// throw and fails the test.
std::string fromHex(const std::string& text) {
    std::istringstream in(text);
    std::string out, byte;
    while (in >> byte)
        out += char(std::stoi(byte, nullptr, 16));
    return out;
}

// Renders each byte as two lowercase hex digits separated by single spaces, with no leading space,
// so the output compares directly with the table's text. Iterating as unsigned char keeps 0xff as
// "ff" rather than a sign-extended value.
std::string hex(const std::string& bytes) {
    std::string out;
    // Four bytes hold the widest piece, a space plus two digits plus the terminating NUL.
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, out.empty() ? "%02x" : " %02x", c);
        out += b;
    }
    return out;
}

// Masks to the low eight bits so any int, negative ones included, prints as exactly two digits;
// the block-size row "a1 80 ..." prints "bs 80" this way.
std::string hexByte(int v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

// Picks which Tp parser a row's bytes go through; Parameters and ExactParameters reach the same
// parseParameters call and differ only in the Fit they pass.
enum class Parser { Data, Start, Ack, Parameters, ExactParameters, Control, Setup, Tp16Setup };

// The parsed value as text, or the refusal.
std::string parse(Parser parser, const std::string& data) {
    // Each case hands back the parser's error() text unchanged on refusal, so the table's expected
    // column must match the library's wording exactly.
    switch (parser) {
    case Parser::Data: {
        const auto f = Tp::parseDataFrame(data);
        if (!f)
            return f.error();
        // The ack and last flags print as 0 or 1, because std::to_string receives the bool
        // promoted to int.
        return "op " + std::to_string(int(f->op)) + " seq " + std::to_string(f->sequence) + " ack " +
               std::to_string(f->ackWanted()) + " last " + std::to_string(f->last()) + " [" + hex(f->payload) + "]";
    }
    case Parser::Start: {
        // A message start is read from a parsed data frame, so bytes that are no data frame are
        // refused with the data-frame message before any length word is examined.
        const auto f = Tp::parseDataFrame(data);
        if (!f)
            return f.error();
        const auto s = Tp::parseMessageStart(f.value());
        if (!s)
            return s.error();
        // Per the table, the flag is the top bit of the two bytes after the header and declared is
        // the remaining 15 bits: "20 80 03" gives flag 1 and declared 3, and "20 7f ff" gives
        // declared 32767.
        return "declared " + std::to_string(s->declared) + " flag " + std::to_string(s->lengthFlag) + " [" +
               hex(s->bytes) + "]";
    }
    case Parser::Ack: {
        const auto a = Tp::parseAck(data);
        if (!a)
            return a.error();
        return std::string(a->ready ? "ready" : "not ready") + " seq " + std::to_string(a->sequence);
    }
    case Parser::Parameters:
    case Parser::ExactParameters: {
        // With AtLeast, trailing bytes after the six are accepted, as in the seven-byte row;
        // Exactly refuses the same bytes with a length message.
        const auto p = Tp::parseParameters(data, parser == Parser::Parameters ? Tp::Fit::AtLeast : Tp::Fit::Exactly);
        if (!p)
            return p.error();
        // blockSize prints as its byte and blockFrames() in parentheses, so a row can show both
        // values, e.g. "bs 80 (-128)".
        return std::string(p->answer ? "A1" : "A0") + " bs " + hexByte(p->blockSize) + " (" +
               std::to_string(p->blockFrames()) + ") t1 " + hexByte(p->t1) + " t2 " + hexByte(p->t2) + " t3 " +
               hexByte(p->t3) + " t4 " + hexByte(p->t4);
    }
    case Parser::Control: {
        const auto c = Tp::parseControl(data);
        if (!c)
            return c.error();
        // The control value is printed as the frame's single byte, which is why "a3" maps to "a3".
        return hexByte(int(c.value()));
    }
    case Parser::Setup: {
        const auto s = Tp::parseSetupAnswer(data);
        if (!s)
            return s.error();
        // An absent id prints "-"; the buffer is still formatted with 0 in that case, but it is
        // only returned when the id is present.
        const auto id = [](const std::optional<int32_t>& v) {
            char b[8];
            std::snprintf(b, sizeof b, "%03x", v ? unsigned(*v) : 0u);
            return v ? std::string(b) : std::string("-");
        };
        // Per the table, "00 d0 00 03 40 07 01" yields rx 300 and tx 740, while rows with other
        // high bytes yield "-" for that id.
        return "rx " + id(s->testerRxId) + " tx " + id(s->testerTxId) + " app " + hexByte(s->applicationType);
    }
    case Parser::Tp16Setup: {
        const auto s = Tp::parseTp16SetupAnswer(data);
        if (!s)
            return s.error();
        char b[8];
        // The TP 1.6 answer is printed as at least three hex digits, so "00 d0 40" shows as "740".
        std::snprintf(b, sizeof b, "%03x", unsigned(s.value()));
        return b;
    }
    }
    // Reached only for a Parser value outside the enumerators, since every case returns.
    return "";
}

// One table row: kind is what kindOf must report for the bytes whether or not the chosen parser
// accepts them.
struct FrameCase {
    const char* bytes;
    Tp::FrameKind kind;
    Parser parser;
    const char* expected;   // the value, or the refusal
};

// Used both for the printed row and the generated test name, so every result must stay a valid
// identifier.
const char* parserName(Parser p) {
    switch (p) {
    case Parser::Data: return "Data";
    case Parser::Start: return "Start";
    case Parser::Ack: return "Ack";
    case Parser::Parameters: return "Parameters";
    case Parser::ExactParameters: return "ExactParameters";
    case Parser::Control: return "Control";
    case Parser::Setup: return "Setup";
    case Parser::Tp16Setup: return "Tp16Setup";
    }
    return "?";
}

// Found by googletest through argument-dependent lookup, so a failing row prints as readable
// fields instead of raw memory.
void PrintTo(const FrameCase& c, std::ostream* os) {
    fixtures::printRow(os, "bytes", c.bytes, "kind", c.kind, "parser", parserName(c.parser), "expected", c.expected);
}

// The parser and the frame's bytes: "Ack_b5_00", "Data_empty".
std::string frameCaseName(const ::testing::TestParamInfo<FrameCase>& info) {
    const std::string bytes = info.param.bytes;
    // The parser prefix keeps names unique when the same bytes appear under two parsers, such as
    // "a3" under Parameters and Control; a row repeating both parser and bytes would give
    // googletest a duplicate name.
    return std::string(parserName(info.param.parser)) + "_" + (bytes.empty() ? "empty" : fixtures::testName(bytes));
}

class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, ParseToTheirValueOrAPreciseRefusal) {
    const auto& c = GetParam();
    const std::string data = fromHex(c.bytes);
    // The kind is checked separately from parsing: "b1" must classify as Ack even though the Data
    // parser refuses it.
    EXPECT_EQ(Tp::kindOf(data), c.kind) << c.bytes;
    EXPECT_EQ(parse(c.parser, data), c.expected) << c.bytes;
}

using K = Tp::FrameKind;
using P = Parser;

INSTANTIATE_TEST_SUITE_P(
    Table, Frames,
    ::testing::Values(
        // data frames: the operation nibble, the sequence, the payload
        FrameCase{"20 01 02", K::Data, P::Data, "op 2 seq 0 ack 0 last 0 [01 02]"},
        FrameCase{"0f 11", K::Data, P::Data, "op 0 seq 15 ack 1 last 0 [11]"},
        FrameCase{"1a 50 89", K::Data, P::Data, "op 1 seq 10 ack 1 last 1 [50 89]"},
        FrameCase{"3f", K::Data, P::Data, "op 3 seq 15 ack 0 last 1 []"},
        FrameCase{"30 97", K::Data, P::Data, "op 3 seq 0 ack 0 last 1 [97]"},
        FrameCase{"", K::Empty, P::Data, "empty frame"},
        FrameCase{"40 01", K::Other, P::Data, "first byte 40 is no data frame"},
        FrameCase{"b1", K::Ack, P::Data, "first byte b1 is no data frame"},
        FrameCase{"20 01 02 03 04 05 06 07 08", K::Data, P::Data, "data frame has 9 bytes, at most 8 fit"},
        // the length word of a TP 2.0 message's first frame
        FrameCase{"10 00 02 50 89", K::Data, P::Start, "declared 2 flag 0 [50 89]"},
        FrameCase{"20 80 03 7f 21 78", K::Data, P::Start, "declared 3 flag 1 [7f 21 78]"},
        FrameCase{"20 7f ff 01", K::Data, P::Start, "declared 32767 flag 0 [01]"},
        FrameCase{"20 00 05", K::Data, P::Start, "first frame carries 2 bytes, a length word and one byte need 3"},
        FrameCase{"13", K::Data, P::Start, "first frame carries 0 bytes, a length word and one byte need 3"},
        // acknowledgements: ready or not, and the sequence expected next
        FrameCase{"b5", K::Ack, P::Ack, "ready seq 5"},
        FrameCase{"b0", K::Ack, P::Ack, "ready seq 0"},
        FrameCase{"93", K::NotReady, P::Ack, "not ready seq 3"},
        FrameCase{"90 00", K::NotReady, P::Ack, "acknowledgement has 2 bytes, 1 expected"},
        FrameCase{"b5 00", K::Ack, P::Ack, "acknowledgement has 2 bytes, 1 expected"},
        FrameCase{"a1", K::ParametersAnswer, P::Ack, "not an acknowledgement"},
        FrameCase{"25", K::Data, P::Ack, "not an acknowledgement"},
        // channel parameters
        FrameCase{"a1 0f 8a ff 32 ff", K::ParametersAnswer, P::Parameters, "A1 bs 0f (15) t1 8a t2 ff t3 32 t4 ff"},
        FrameCase{"a0 0f 8a ff 32 ff", K::ParametersRequest, P::Parameters, "A0 bs 0f (15) t1 8a t2 ff t3 32 t4 ff"},
        FrameCase{"a1 80 8a ff 32 ff", K::ParametersAnswer, P::Parameters, "A1 bs 80 (-128) t1 8a t2 ff t3 32 t4 ff"},
        FrameCase{"a1 01 8a ff 4a ff 00", K::ParametersAnswer, P::Parameters, "A1 bs 01 (1) t1 8a t2 ff t3 4a t4 ff"},
        FrameCase{"a1 01 8a ff 4a ff 00", K::ParametersAnswer, P::ExactParameters,
                  "parameters frame has 7 bytes, 6 expected"},
        FrameCase{"a1 0f 8a ff 32", K::ParametersAnswer, P::Parameters,
                  "parameters frame has 5 bytes, at least 6 expected"},
        FrameCase{"a3", K::ChannelTest, P::Parameters, "not a parameters frame"},
        // control frames: exactly one byte
        FrameCase{"a3", K::ChannelTest, P::Control, "a3"},
        FrameCase{"a4", K::Break, P::Control, "a4"},
        FrameCase{"a8", K::Disconnect, P::Control, "a8"},
        FrameCase{"a8 00", K::Disconnect, P::Control, "control frame a8 has 2 bytes, 1 expected"},
        FrameCase{"a1", K::ParametersAnswer, P::Control, "not a control frame"},
        FrameCase{"c2", K::Other, P::Control, "not a control frame"},
        // set-up answers
        FrameCase{"00 d0 00 03 40 07 01", K::Data, P::Setup, "rx 300 tx 740 app 01"},
        FrameCase{"00 d0 00 13 40 07 01", K::Data, P::Setup, "rx - tx 740 app 01"},
        FrameCase{"00 d0 00 03 40 0f 01", K::Data, P::Setup, "rx 300 tx - app 01"},
        FrameCase{"00 d0 00 03 40 17 01 55", K::Data, P::Setup, "rx 300 tx - app 01"},
        FrameCase{"00 d0 00 03 40 07", K::Data, P::Setup, "set-up answer has 6 bytes, at least 7 expected"},
        FrameCase{"00 d1 00 03 40 07 01", K::Data, P::Setup, "set-up answer starts 00 d1, 00 d0 expected"},
        FrameCase{"00 d0 40", K::Data, P::Tp16Setup, "740"},
        FrameCase{"00 d0 40 00", K::Data, P::Tp16Setup, "set-up answer has 4 bytes, 3 expected"},
        FrameCase{"01 d0 40", K::Data, P::Tp16Setup, "set-up answer starts 01 d0, 00 d0 expected"}),
    frameCaseName);

TEST(FrameBuilders, ParseBackToWhatTheyWereBuiltFrom) {
    for (int op = 0; op < 4; ++op)
        for (int seq = 0; seq < 16; ++seq) {
            // Passing seq + 16 checks that the builder keeps only the sequence modulo 16. The last
            // check shows that the two flags rebuild the same op for each of the four values.
            const auto f = Tp::parseDataFrame(Tp::dataFrame(Tp::DataOp(op), seq + 16, "\x01\x02"));
            ASSERT_TRUE(f.ok());
            EXPECT_EQ(int(f->op), op);
            EXPECT_EQ(f->sequence, seq);   // the sequence is taken modulo 16
            EXPECT_EQ(f->payload, "\x01\x02");
            EXPECT_EQ(Tp::dataOp(f->ackWanted(), f->last()), f->op);
        }
    // The ack builder likewise keeps only the low nibble of the sequence, so 0x13 gives "b3".
    EXPECT_EQ(hex(Tp::ackFrame(true, 0x13)), "b3");
    EXPECT_EQ(hex(Tp::ackFrame(false, 4)), "94");
    EXPECT_EQ(hex(Tp::ownParametersFrame(false)), "a0 0f 8a ff 32 ff");
    EXPECT_EQ(hex(Tp::ownParametersFrame(true)), "a1 0f 8a ff 32 ff");
    // Uses parseParameters' default Fit; the rebuilt frame must reproduce exactly the parsed
    // bytes.
    const auto p = Tp::parseParameters(fromHex("a1 05 8a ff 4a ff"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(hex(Tp::parametersFrame(true, p.value())), "a1 05 8a ff 4a ff");
    EXPECT_EQ(Tp::decodeTimingByte(p->t3), 10);
}

// The receiver, frame by frame: "I" taken in sequence, "R" a repeat, "O" out of sequence, "B" of a
// message broken off, each with "+n" when it gets the one acknowledgement naming sequence n. The
// frames "break" (we send A4) and "moved on" (the sender acknowledged what we sent since) are steps
// "-".
struct ReceptionCase {
    const char* name;
    // frames and steps are parallel: entry i of steps is the expected outcome of frame i.
    std::vector<const char*> frames;
    std::vector<const char*> steps;
    // The hex of every InSequence payload concatenated, so a frame taken twice would show twice.
    const char* taken;   // the payloads appended, in order
};

void PrintTo(const ReceptionCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "frames", c.frames, "steps", c.steps, "taken", c.taken);
}

class Receiving : public ::testing::TestWithParam<ReceptionCase> {};

TEST_P(Receiving, RepeatsAreAcknowledgedOnceAndNeverTakenTwice) {
    const auto& c = GetParam();
    // A mismatch between the two lists would misalign the comparisons, so the test stops at once.
    ASSERT_EQ(c.frames.size(), c.steps.size()) << c.name;
    // One Reception per row; its state carries from frame to frame within the row.
    Tp::Reception rx;
    std::string taken;
    for (size_t i = 0; i < c.frames.size(); ++i) {
        // The pseudo-frames drive breakOff or endBreak instead of take and produce no verdict, so
        // their step must be "-".
        if (std::string(c.frames[i]) == "break" || std::string(c.frames[i]) == "moved on") {
            if (std::string(c.frames[i]) == "break")
                rx.breakOff();
            else
                rx.endBreak();
            EXPECT_EQ(std::string(c.steps[i]), "-") << c.name << ", step " << i;
            continue;
        }
        const auto f = Tp::parseDataFrame(fromHex(c.frames[i]));
        ASSERT_TRUE(f.ok()) << c.frames[i];
        const auto step = rx.take(f.value());
        // Any verdict other than the three named ones is written as "O".
        std::string got = step.verdict == Tp::Reception::Verdict::InSequence ? "I"
                          : step.verdict == Tp::Reception::Verdict::Repeat   ? "R"
                          : step.verdict == Tp::Reception::Verdict::Broken   ? "B"
                                                                             : "O";
        // A negative ackSequence means this frame draws no acknowledgement, so nothing is
        // appended.
        if (step.ackSequence >= 0)
            got += "+" + std::to_string(step.ackSequence);
        EXPECT_EQ(got, c.steps[i]) << c.name << ", frame " << i << ": " << c.frames[i];
        // Only InSequence payloads are appended; repeats, out-of-sequence frames and frames of a
        // broken message never are.
        if (step.verdict == Tp::Reception::Verdict::InSequence)
            taken += f->payload;
    }
    EXPECT_EQ(hex(taken), c.taken) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Receiving,
    ::testing::Values(
        ReceptionCase{"one block in order", {"20 00 03 aa", "21 bb", "12 cc"}, {"I", "I", "I+3"}, "00 03 aa bb cc"},
        // The sender's T1 ran out before our acknowledgement reached it: the block comes again, then the next.
        ReceptionCase{"a repeated block that is not the last",
                      {"20 aa", "21 bb", "02 cc", "20 aa", "21 bb", "02 cc", "23 dd", "14 ee"},
                      {"I", "I", "I+3", "R", "R", "R+3", "I", "I+5"},
                      "aa bb cc dd ee"},
        ReceptionCase{"a repeated last block", {"20 aa", "11 bb", "20 aa", "11 bb"}, {"I", "I+2", "R", "R+2"}, "aa bb"},
        ReceptionCase{"one repeated frame gets one acknowledgement", {"00 aa", "00 aa", "00 aa"}, {"I+1", "R+1", "R+1"},
                      "aa"},
        // A lost frame: the block end is answered with the sequence still expected, the sender resends from it.
        ReceptionCase{"a gap asks for a resend from the missing frame",
                      {"20 aa", "22 cc", "03 dd", "21 bb", "22 cc", "03 dd"},
                      {"I", "O", "O+1", "I", "I", "I+4"},
                      "aa bb cc dd"},
        ReceptionCase{"swapped frames", {"20 aa", "22 cc", "21 bb", "03 dd", "22 cc", "03 dd"},
                      {"I", "O", "I", "O+2", "I", "I+4"}, "aa bb cc dd"},
        ReceptionCase{"a taken sequence with other bytes is no repeat", {"20 aa", "01 bb", "20 cc"}, {"I", "I+2", "O"},
                      "aa bb"},
        // Sixteen frames on, sequence 0 is new again: the first frame has left the window.
        ReceptionCase{"the sequence wraps",
                      {"20 00", "21 01", "22 02", "23 03", "24 04", "25 05", "26 06", "27 07", "28 08", "29 09", "2a 0a",
                       "2b 0b", "2c 0c", "2d 0d", "0e 0e", "2f 0f", "20 00"},
                      {"I", "I", "I", "I", "I", "I", "I", "I", "I", "I", "I", "I", "I", "I", "I+15", "I", "I"},
                      "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 00"},
        // Frames the sender had on their way when we broke its message off: dropped unacknowledged up
        // to the end of that message; then the sequence still expected is taken again.
        ReceptionCase{"a broken message is dropped to its end",
                      {"20 aa", "21 bb", "break", "22 cc", "03 dd", "14 ee", "22 11", "13 22"},
                      {"I", "I", "-", "B", "B", "B", "I", "I+4"}, "aa bb 11 22"},
        ReceptionCase{"the sender moved on before the broken message's end",
                      {"20 aa", "break", "21 bb", "moved on", "21 cc", "12 dd"}, {"I", "-", "B", "-", "I", "I+3"},
                      "aa cc dd"},
        ReceptionCase{"a frame of a broken message is no repeat afterwards",
                      {"00 aa", "break", "11 bb", "00 aa", "01 cc"}, {"I+1", "-", "B", "O+1", "I+2"}, "aa cc"}),
    fixtures::RowName());

TEST(Receiving, RestartForgetsWhatWasTaken) {
    Tp::Reception rx;
    const auto f = Tp::parseDataFrame(fromHex("00 aa")).value();
    // After take, the same frame judged again is a repeat, because sequence 0 has already been
    // taken.
    rx.take(f);
    EXPECT_EQ(rx.judge(f), Tp::Reception::Verdict::Repeat);
    // restart(5) sets the expected sequence to 5 and forgets what was taken, so the same frame is
    // then out of sequence rather than a repeat.
    rx.restart(5);
    EXPECT_EQ(rx.expected(), 5);
    EXPECT_EQ(rx.judge(f), Tp::Reception::Verdict::OutOfSequence);
    rx.breakOff();
    // After breakOff the frame is judged Broken, and a following restart clears the broken state.
    EXPECT_EQ(rx.judge(f), Tp::Reception::Verdict::Broken);
    rx.restart(0);
    EXPECT_FALSE(rx.broken());
}

} // namespace
