/*
 * Tests the ISO-TP frame helpers: splitting a message into frames, padding, the four frame parsers
 * and the Reassembly state machine. Segmentation cases check frame counts and header bytes, then
 * feed the frames back through the parsers and Reassembly so the message must come out unchanged.
 * Parse cases pick a parser by frameType and compare the exact error text. Reassembly needs begin
 * with a parsed first frame before add; add before begin, or after a drop, returns Ignored.
 */
#include "shared/can/IsoTpFrame.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fixtures::bytes;

// Byte i is (i*7+3) mod 256, so neighbouring bytes differ and a misplaced or lost byte shows in
// the round trip.
std::string message(size_t n) {
    std::string m;
    for (size_t i = 0; i < n; ++i)
        m += char((i * 7 + 3) & 0xFF);
    return m;
}

// Feeds the frames of segment() back through the parsers and the reassembly, as a receiver would.
std::string reassemble(const std::vector<std::string>& frames) {
    if (frames.empty())
        return "";
    // segment() leaves the last frame unpadded; padding it here gives the eight bytes a receiver
    // would see on the bus.
    const std::string first = IsoTp::pad(frames[0]);
    if (IsoTp::frameType(first) == IsoTp::FrameType::Single) {
        auto sf = IsoTp::parseSingleFrame(first);
        EXPECT_TRUE(sf.ok()) << sf.error();
        return sf->payload;
    }
    auto ff = IsoTp::parseFirstFrame(first);
    EXPECT_TRUE(ff.ok()) << ff.error();
    IsoTp::Reassembly r;
    r.begin(ff.value());
    for (size_t i = 1; i < frames.size(); ++i) {
        auto cf = IsoTp::parseConsecutiveFrame(IsoTp::pad(frames[i]));
        EXPECT_TRUE(cf.ok()) << cf.error();
        // Every consecutive frame but the last must report Progress, and the last one Complete.
        const auto step = r.add(cf.value());
        EXPECT_EQ(step, i + 1 == frames.size() ? IsoTp::Reassembly::Step::Complete
                                               : IsoTp::Reassembly::Step::Progress) << "frame " << i;
    }
    return r.data();
}

struct SegmentCase {
    size_t length;
    size_t frames;              // 0: refused
    size_t lastFrameBytes;      // before padding
};

void PrintTo(const SegmentCase& c, std::ostream* os) {
    fixtures::printRow(os, "length", c.length, "frames", c.frames, "lastFrameBytes", c.lastFrameBytes);
}

class Segmentation : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(Segmentation, FramesAndRoundTrip) {
    const auto c = GetParam();
    const std::string m = message(c.length);
    const auto frames = IsoTp::segment(m);
    // ASSERT rather than EXPECT, so a wrong count stops the test before frames is indexed.
    ASSERT_EQ(frames.size(), c.frames);
    if (c.frames == 0)
        return;
    EXPECT_EQ(frames.back().size(), c.lastFrameBytes);
    for (const auto& f : frames)
        EXPECT_LE(f.size(), 8u);
    if (c.frames > 1) {
        // The first frame's high nibble is 1 and the 12-bit length is split over its low nibble
        // and the second byte: 4095 gives 1F FF.
        EXPECT_EQ(uint8_t(frames[0][0]), 0x10 | (c.length >> 8));
        EXPECT_EQ(uint8_t(frames[0][1]), c.length & 0xFF);
        for (size_t i = 1; i < frames.size(); ++i)
            EXPECT_EQ(uint8_t(frames[i][0]), 0x20 | (i & 0x0F)) << "frame " << i;
    } else {
        // A single frame's first byte is the length itself, its type nibble being 0: 7 bytes give
        // 07.
        EXPECT_EQ(uint8_t(frames[0][0]), c.length);
    }
    EXPECT_EQ(reassemble(frames), m);
}

// Worked row: 14 bytes are 6 in the first frame, 7 in one consecutive frame and 1 in another, so 3
// frames and a last frame of PCI + 1 = 2 bytes. 4096 no longer fits 12 bits and is refused with no
// frames.
INSTANTIATE_TEST_SUITE_P(Lengths, Segmentation, ::testing::Values(
    SegmentCase{0, 0, 0}, SegmentCase{1, 1, 2}, SegmentCase{6, 1, 7}, SegmentCase{7, 1, 8},
    SegmentCase{8, 2, 3},          // 10 08 + 6 bytes, 21 + 2 bytes
    SegmentCase{13, 2, 8},         // the consecutive frame is full
    SegmentCase{14, 3, 2},
    SegmentCase{4095, 586, 2},     // first frame 1F FF; the last of 585 consecutive frames carries 1 byte
    SegmentCase{4096, 0, 0}),
    [](const auto& info) { return "len" + std::to_string(info.param.length); });

TEST(Segmentation, SequenceWrapsAfterFifteen) {
    // 125 bytes are a first frame plus 17 full consecutive frames; frame 15 carries sequence F and
    // frame 16 wraps to 0.
    const auto frames = IsoTp::segment(message(6 + 7 * 17));
    ASSERT_EQ(frames.size(), 18u);
    EXPECT_EQ(uint8_t(frames[15][0]), 0x2F);
    EXPECT_EQ(uint8_t(frames[16][0]), 0x20);
    EXPECT_EQ(uint8_t(frames[17][0]), 0x21);
}

TEST(Padding, FillsWith55AndLeavesFullFrames) {
    EXPECT_EQ(IsoTp::pad(bytes({0x01, 0x3E})), bytes({0x01, 0x3E, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}));
    const std::string full = bytes({0x07, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(IsoTp::pad(full), full);
    // Flow control: status in the low nibble of 0x3x, then block size 0 and STmin 10 (0x0A),
    // padded with 0x55.
    EXPECT_EQ(IsoTp::flowControlFrame(IsoTp::FlowStatus::ContinueToSend, 0, 10),
              bytes({0x30, 0x00, 0x0A, 0x55, 0x55, 0x55, 0x55, 0x55}));
}

struct ParseCase {
    const char* name;
    std::string data;
    bool ok;
    std::string error;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "data", fixtures::Hex{c.data}, "ok", c.ok, "error", c.error);
}

class ParseErrors : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseErrors, SaysPreciselyWhatIsWrong) {
    const auto& c = GetParam();
    std::string error;
    bool ok = false;
    // Unknown frame types have no parser; the text "unknown" lets the empty and 0x4x rows sit in
    // the same table.
    switch (IsoTp::frameType(c.data)) {
    case IsoTp::FrameType::Single: { auto p = IsoTp::parseSingleFrame(c.data); ok = p.ok(); error = p.error(); break; }
    case IsoTp::FrameType::First: { auto p = IsoTp::parseFirstFrame(c.data); ok = p.ok(); error = p.error(); break; }
    case IsoTp::FrameType::Consecutive: { auto p = IsoTp::parseConsecutiveFrame(c.data); ok = p.ok(); error = p.error(); break; }
    case IsoTp::FrameType::FlowControl: { auto p = IsoTp::parseFlowControl(c.data); ok = p.ok(); error = p.error(); break; }
    case IsoTp::FrameType::Unknown: error = "unknown"; break;
    }
    EXPECT_EQ(ok, c.ok) << error;
    EXPECT_EQ(error, c.error);
}

// sfPadded shows that bytes beyond a single frame's stated length are ignored; ffEscapeZero shows
// that a 12-bit length of zero is refused with the length it states.
INSTANTIATE_TEST_SUITE_P(Frames, ParseErrors, ::testing::Values(
    ParseCase{"sfShort", bytes({0x07, 1, 2, 3, 4, 5}), false, "single frame says 7 bytes, 5 there"},
    ParseCase{"sfZero", bytes({0x00, 1, 2}), false, "single frame says 0 bytes"},
    ParseCase{"sfEscape", bytes({0x08, 1, 2, 3, 4, 5, 6, 7}), false, "single frame says 8 bytes, at most 7 fit"},
    ParseCase{"sfPadded", bytes({0x02, 0x50, 0x03, 0x55, 0x55, 0x55, 0x55, 0x55}), true, ""},
    ParseCase{"ffShortFrame", bytes({0x10, 0x14, 1, 2, 3}), false, "first frame has 5 bytes, needs 8"},
    ParseCase{"ffLengthFitsSingle", bytes({0x10, 0x05, 1, 2, 3, 4, 5, 6}), false,
              "first frame says 5 bytes, at least 8 expected"},
    ParseCase{"ffEscapeZero", bytes({0x10, 0x00, 0, 0, 0x10, 0, 1, 2}), false,
              "first frame says 0 bytes, at least 8 expected"},
    ParseCase{"ffMax", bytes({0x1F, 0xFF, 1, 2, 3, 4, 5, 6}), true, ""},
    ParseCase{"cfEmpty", bytes({0x21}), false, "consecutive frame carries no data"},
    ParseCase{"fcShort", bytes({0x30, 0x00, 0x00}), false, "flow control has 3 bytes, needs 8"},
    ParseCase{"fcBadStatus", bytes({0x35, 0, 0, 0x55, 0x55, 0x55, 0x55, 0x55}), false,
              "flow control has unknown status 5"},
    ParseCase{"fcWait", bytes({0x31, 0, 0, 0x55, 0x55, 0x55, 0x55, 0x55}), true, ""},
    ParseCase{"empty", std::string(), false, "unknown"},
    ParseCase{"highNibble4", bytes({0x40, 1}), false, "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlowControlParse, FieldsAsSent) {
    // 0x32 is flow status 2, read as Overflow; padding with zeros instead of 0x55 is accepted.
    auto fc = IsoTp::parseFlowControl(bytes({0x32, 0x08, 0xF1, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(fc.ok());
    EXPECT_EQ(fc->status, IsoTp::FlowStatus::Overflow);
    EXPECT_EQ(fc->blockSize, 8);
    EXPECT_EQ(fc->stmin, 0xF1);
}

TEST(Reassembly, GapDuplicateAndStrayFramesNeverDeliver) {
    // 30 bytes are 6 in the first frame and 7 + 7 + 7 + 3 in four consecutive frames.
    const auto frames = IsoTp::segment(message(30));     // FF + 4 CFs
    ASSERT_EQ(frames.size(), 5u);
    auto cf = [&](size_t i) { return IsoTp::parseConsecutiveFrame(IsoTp::pad(frames[i])).value(); };
    const auto ff = IsoTp::parseFirstFrame(frames[0]).value();

    IsoTp::Reassembly r;
    EXPECT_EQ(r.add(cf(1)), IsoTp::Reassembly::Step::Ignored);   // nothing begun

    r.begin(ff);                                                  // lost frame: 1, 3
    EXPECT_EQ(r.add(cf(1)), IsoTp::Reassembly::Step::Progress);
    // A gap drops the whole message and leaves the machine inactive, so the message's later frames
    // are Ignored until the next begin.
    EXPECT_EQ(r.add(cf(3)), IsoTp::Reassembly::Step::Dropped);
    EXPECT_EQ(r.error(), "consecutive frame 3 where 2 was due, message dropped");
    EXPECT_FALSE(r.active());
    EXPECT_EQ(r.add(cf(4)), IsoTp::Reassembly::Step::Ignored);   // rest of the broken message

    r.begin(ff);                                                  // duplicated frame: 1, 1
    EXPECT_EQ(r.add(cf(1)), IsoTp::Reassembly::Step::Progress);
    EXPECT_EQ(r.add(cf(1)), IsoTp::Reassembly::Step::Dropped);

    r.begin(ff);                                                  // reordered: 2 before 1
    // Sequence 2 arriving while 1 is due counts as a gap, not as a frame to hold back.
    EXPECT_EQ(r.add(cf(2)), IsoTp::Reassembly::Step::Dropped);
}

TEST(Reassembly, ExtraBytesBeyondTheAnnouncedLengthAreCut) {
    // First frame says 20, the frames carry 6 + 7 + 8 = 21 bytes.
    IsoTp::Reassembly r;
    r.begin(IsoTp::parseFirstFrame(bytes({0x10, 20, 1, 2, 3, 4, 5, 6})).value());
    // Frames are given directly as sequence number and payload; the second one carries 8 bytes,
    // more than a padded frame could, to push past the announced length.
    EXPECT_EQ(r.add({1, bytes({7, 8, 9, 10, 11, 12, 13})}), IsoTp::Reassembly::Step::Progress);
    EXPECT_EQ(r.add({2, bytes({14, 15, 16, 17, 18, 19, 20, 21})}), IsoTp::Reassembly::Step::Complete);
    EXPECT_EQ(r.data().size(), 20u);
    EXPECT_EQ(uint8_t(r.data().back()), 20);
}

} // namespace
