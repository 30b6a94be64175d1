/*
 * Checks the byte layout of two K-line frame codecs against frames worked out by hand.
 * Kwp2000Packet is filled by setters and turned into bytes by bytes(), or it is parsed by its
 * constructor or by setBytes. The tests compare the hex output, the getters and checksumOk, and
 * they parse each built frame back to the same fields. Seeded random rounds feed arbitrary bytes
 * to the parser and random data to the builder, so a sanitizer build can catch reads past the end
 * of the input. The reuse tests require a packet given new bytes to end exactly like a newly made
 * one, judged by Kwp2000Facts. Iso9141Packet gets the same parse, build and reuse checks.
 */
#include "shared/kline/Iso9141Packet.h"
#include "shared/kline/Kwp2000Packet.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"

#include <gtest/gtest.h>

#include <random>
#include <ostream>
#include <stdexcept>
#include <vector>

using fixtures::bytes;
using fixtures::hexOf;

namespace {

// Built frames: data bytes are all 01, so every checksum below is the header sum plus the data
// length, worked out by hand.
struct BuildCase {
    // Number of 01 bytes put in the frame; a value of 0 builds a frame that the parser cannot take
    // back.
    int dataLength;
    // Asks for an explicit length byte even where the length would fit into the format byte.
    bool lengthByte;
    // Functional addressing sets bit 0x40 of the format byte, as 81 against C1 in the cases below
    // shows.
    bool functional;
    // A target of 0 builds a frame without address bytes, so the header is only the format byte,
    // plus a length byte when one is needed.
    uint8_t target, source;
    // Expected header and checksum as spaced hex, turned into raw bytes by fixtures::bytes.
    const char* header;
    const char* checksum;
};

// gtest finds this overload by argument-dependent lookup and uses it to print the row of a failing
// case.
void PrintTo(const BuildCase& c, std::ostream* os) {
    fixtures::printRow(os, "dataLength", c.dataLength, "lengthByte", c.lengthByte, "functional", c.functional, "target",
                       c.target, "source", c.source, "header", c.header, "checksum", c.checksum);
}

class Kwp2000Build : public ::testing::TestWithParam<BuildCase> {};

TEST_P(Kwp2000Build, LaysOutHeaderDataAndChecksum) {
    const BuildCase& c = GetParam();
    Kwp2000Packet p;
    p.setTarget(c.target);
    p.setSource(c.source);
    if (c.functional)
        p.setFunctionalAddressing();
    if (c.lengthByte)
        p.setLengthByte();
    // setData takes a std::string, so the data is a run of '\x01' chars.
    const std::string data(size_t(c.dataLength), '\x01');
    p.setData(data);

    const std::string expected = bytes(c.header) + data + bytes(c.checksum);
    EXPECT_EQ(hexOf(p.bytes()), hexOf(expected));
    // size() counts the whole frame, which is header, data and checksum.
    EXPECT_EQ(p.size(), int32_t(expected.size()));
    EXPECT_TRUE(p.checksumOk());

    // What we build, we parse back to the same fields; frames under 4 bytes and empty frames (whose
    // format byte announces a length byte) have no parsed form.
    if (expected.size() < 4 || c.dataLength == 0)
        return;
    // Parses the hand-worked bytes rather than p.bytes(), so the parser is checked apart from the
    // builder.
    Kwp2000Packet back(expected);
    EXPECT_TRUE(back.checksumOk());
    EXPECT_EQ(back.dataLength(), c.dataLength);
    EXPECT_EQ(back.target(), c.target);
    EXPECT_EQ(back.source(), c.source);
    EXPECT_EQ(back.size(), int32_t(expected.size()));
    // data() points at raw bytes, so only the first dataLength of them are compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), size_t(back.dataLength())), data);
}

// Worked example: 63 addressed bytes fit into the format byte, BF = 80 | 3F. The header sum
// 0xBF+0x10+0xF1 = 0x1C0 keeps C0, and adding 0x3F gives FF. At 64 bytes the length no longer fits
// the six low bits, so the format byte becomes 80 and a length byte 40 follows. Then
// 0x80+0x10+0xF1+0x40 = 0x1C1, plus 0x40 gives 0x201, and the checksum is 01.
INSTANTIATE_TEST_SUITE_P(
    Frames, Kwp2000Build,
    ::testing::Values(BuildCase{1, false, false, 0x10, 0xF1, "81 10 F1", "83"},
                      BuildCase{1, true, false, 0x10, 0xF1, "80 10 F1 01", "83"},
                      BuildCase{1, false, true, 0x10, 0xF1, "C1 10 F1", "C3"},
                      BuildCase{1, true, true, 0x10, 0xF1, "C0 10 F1 01", "C3"},
                      BuildCase{1, false, false, 0, 0, "01", "02"},
                      BuildCase{1, false, true, 0, 0, "41", "42"},
                      BuildCase{63, false, false, 0x10, 0xF1, "BF 10 F1", "FF"},
                      BuildCase{63, true, false, 0x10, 0xF1, "80 10 F1 3F", "FF"},
                      BuildCase{64, false, false, 0x10, 0xF1, "80 10 F1 40", "01"},
                      BuildCase{64, false, true, 0x10, 0xF1, "C0 10 F1 40", "41"},
                      BuildCase{64, false, false, 0, 0, "00 40", "80"},
                      BuildCase{255, false, false, 0, 0, "00 FF", "FE"},
                      BuildCase{255, false, false, 0x10, 0xF1, "80 10 F1 FF", "7F"},
                      BuildCase{255, true, true, 0x10, 0xF1, "C0 10 F1 FF", "BF"},
                      BuildCase{0, false, false, 0x10, 0xF1, "80 10 F1", "81"}),
    [](const ::testing::TestParamInfo<BuildCase>& info) {
        // gtest needs a distinct name for each case. Length, length-byte flag, addressing and the
        // presence of addresses together tell the fifteen rows apart, e.g.
        // 64_Physical_NoAddresses.
        const BuildCase& c = info.param;
        return std::to_string(c.dataLength) + (c.lengthByte ? "_LengthByte" : "") +
               (c.functional ? "_Functional" : "_Physical") + (c.target ? "_Addressed" : "_NoAddresses");
    });

TEST(Kwp2000Build, KnownRequestsOfTheSessions) {
    struct {
        const char* data;
        bool functional;
        const char* frame;
    } cases[] = {
        {"81", false, "81 10 F1 81 03"},
        {"10 89", false, "82 10 F1 10 89 1C"},
        {"10 89", true, "C2 10 F1 10 89 5C"},
    };
    // The checksums are the same sums as above. For example, 82 10 F1 10 89 sums to 0x21C, which
    // gives 1C; functional C2 adds 0x40 and gives 5C.
    for (const auto& c : cases) {
        Kwp2000Packet p;
        p.setTarget(0x10);
        p.setSource(0xF1);
        if (c.functional)
            p.setFunctionalAddressing();
        p.setData(bytes(c.data));
        EXPECT_EQ(hexOf(p.bytes()), c.frame);
    }
}

TEST(Kwp2000Build, AddressingCanBeSwitchedBack) {
    Kwp2000Packet p;
    p.setTarget(0x10);
    p.setSource(0xF1);
    p.setData(bytes("10 89"));
    // Switching addressing after setData renders the frame again without new data; only bit 0x40
    // of the format byte and the checksum change.
    p.setFunctionalAddressing();
    EXPECT_EQ(hexOf(p.bytes()), "C2 10 F1 10 89 5C");
    p.setPhysicalAddressing();
    EXPECT_EQ(hexOf(p.bytes()), "82 10 F1 10 89 1C");
}

TEST(Kwp2000Build, OverlongDataIsRefusedAndLeavesTheFrame) {
    Kwp2000Packet p;
    p.setTarget(0x10);
    p.setSource(0xF1);
    p.setData(bytes("81"));
    // 256 bytes exceed the one-byte length field. The throw must leave the earlier frame
    // untouched, which the unchanged hex proves.
    EXPECT_THROW(p.setData(std::string(256, 'x')), std::length_error);
    EXPECT_EQ(hexOf(p.bytes()), "81 10 F1 81 03");
    // A fresh frame must not turn into an empty frame that would be sent as the request.
    Kwp2000Packet fresh;
    EXPECT_THROW(fresh.setData(std::string(300, 'x')), std::length_error);
    EXPECT_EQ(fresh.dataLength(), 0);
}

// One parse scenario. result is what setBytes returns, and the other fields are what the getters
// report afterwards, even for refused input.
struct ParseCase {
    const char* name;
    const char* in;
    bool result;
    bool checksumOk;
    int dataLength;
    uint8_t target, source;
    // This is the frame length that the header announces, which can exceed the bytes given:
    // Truncated announces 3 data bytes, so 3+3+1 = 7 from only 4 bytes.
    int size;
    const char* stored; // bytes kept after parsing
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "in", c.in, "result", c.result, "checksumOk", c.checksumOk, "dataLength",
                       c.dataLength, "target", c.target, "source", c.source, "size", c.size, "stored", c.stored);
}

class Kwp2000Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Kwp2000Parse, ChecksLengthsAndChecksum) {
    const ParseCase& c = GetParam();
    Kwp2000Packet p;
    // The getters are checked whether setBytes accepts or refuses, since refused input still
    // leaves parsed fields and stored bytes behind.
    EXPECT_EQ(p.setBytes(bytes(c.in)), c.result);
    EXPECT_EQ(p.checksumOk(), c.checksumOk);
    EXPECT_EQ(p.dataLength(), c.dataLength);
    EXPECT_EQ(p.target(), c.target);
    EXPECT_EQ(p.source(), c.source);
    EXPECT_EQ(p.size(), c.size);
    EXPECT_EQ(hexOf(p.bytes()), c.stored);
}

// ChecksumMissing shows that a frame lacking only its checksum is accepted and completed: 81 10 F1
// 81 sums to 0x203, so 03 is appended. Truncated and LengthByteTruncated still report the
// announced length and size. TrailingBytes parses the fields but is refused. TooShortToParse
// leaves every field at 0 but keeps its bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, Kwp2000Parse,
    ::testing::Values(
        ParseCase{"Complete", "81 10 F1 81 03", true, true, 1, 0x10, 0xF1, 5, "81 10 F1 81 03"},
        ParseCase{"ChecksumMissing", "81 10 F1 81", true, true, 1, 0x10, 0xF1, 5, "81 10 F1 81 03"},
        ParseCase{"WrongChecksum", "81 10 F1 81 04", false, false, 1, 0x10, 0xF1, 5, "81 10 F1 81 04"},
        ParseCase{"TooShortToParse", "81 10 F1", false, false, 0, 0, 0, 0, "81 10 F1"},
        ParseCase{"Truncated", "83 10 F1 22", false, false, 3, 0x10, 0xF1, 7, "83 10 F1 22"},
        ParseCase{"TrailingBytes", "81 10 F1 81 03 00", false, false, 1, 0x10, 0xF1, 5, "81 10 F1 81 03 00"},
        ParseCase{"LengthByte", "80 10 F1 02 10 89 1C", true, true, 2, 0x10, 0xF1, 7, "80 10 F1 02 10 89 1C"},
        ParseCase{"LengthByteTruncated", "80 10 F1 40 01 02", false, false, 64, 0x10, 0xF1, 69,
                  "80 10 F1 40 01 02"},
        ParseCase{"NoAddresses", "02 10 89 9B", true, true, 2, 0, 0, 4, "02 10 89 9B"},
        ParseCase{"NoAddressesLengthByte", "00 02 10 89 9B", true, true, 2, 0, 0, 5, "00 02 10 89 9B"},
        ParseCase{"Answer", "83 F1 10 C1 EF 8F C3", true, true, 3, 0xF1, 0x10, 7, "83 F1 10 C1 EF 8F C3"}),
    fixtures::RowName());

TEST(Kwp2000Parse, RebuildKeepsTheLengthByteOfAParsedFrame) {
    // Changing the target renders a parsed frame again. It keeps the explicit length byte 02
    // instead of folding the length into the format byte, and the checksum rises by one together
    // with the target.
    Kwp2000Packet p(bytes("80 10 F1 02 10 89 1C"));
    p.setTarget(0x11);
    EXPECT_EQ(hexOf(p.bytes()), "80 11 F1 02 10 89 1D");
}

TEST(Kwp2000Parse, ChecksumOfAnIncompleteFrameThrows) {
    Kwp2000Packet p(bytes("83 10 F1 22"));
    try {
        // When the announced length is not all there, checksum() throws std::runtime_error with
        // this exact text instead of returning a value.
        p.checksum();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "KWP2000 Packet incomplete");
    }
}

TEST(Kwp2000Parse, RawPointerInput) {
    const uint8_t frame[] = {0x81, 0x10, 0xF1, 0x81, 0x03};
    Kwp2000Packet p(frame, 5);
    EXPECT_TRUE(p.checksumOk());
    // A negative length and a null pointer are refused by exception, not by a false return.
    EXPECT_THROW(p.setBytes(frame, -1), std::invalid_argument);
    EXPECT_THROW(p.setBytes(nullptr, 3), std::invalid_argument);
}

TEST(Kwp2000Parse, ClearForgetsTheFrame) {
    Kwp2000Packet p(bytes("81 10 F1 81 03"));
    // clear() empties the stored bytes and resets every field, so checksumOk turns false.
    p.clear();
    EXPECT_EQ(p.bytes(), "");
    EXPECT_EQ(p.size(), 0);
    EXPECT_EQ(p.dataLength(), 0);
    EXPECT_EQ(p.target(), 0);
    EXPECT_FALSE(p.checksumOk());
}

// Random bytes under the sanitizer build: the parser must never read past what it was given, and
// whatever it accepts must be self-consistent.
TEST(Kwp2000Fuzz, RandomBytesNeverReadPastTheirEnd) {
    // A fixed seed makes a failing round come back on every run.
    std::mt19937 rng(4711);
    for (int round = 0; round < 20000; ++round) {
        // Lengths 0 to 299 cover empty input, input below the four-byte minimum and input longer
        // than any frame, since the longest is 4 header bytes, 255 data bytes and a checksum.
        const size_t n = rng() % 300;
        std::string in(n, '\0');
        for (char& ch : in)
            ch = char(rng());
        // Bias toward plausible frames so the deeper branches run often.
        if (n > 0 && round % 2)
            in[0] = char((in[0] & 0xC0) | (rng() % 8));
        Kwp2000Packet p(in);
        // A single length byte cannot announce more than 255 data bytes.
        ASSERT_LE(p.dataLength(), 255);
        if (p.checksumOk()) {
            // An accepted frame must render to exactly size() bytes and parse again to the same
            // data length.
            const std::string frame = p.bytes();
            ASSERT_EQ(int32_t(frame.size()), p.size());
            Kwp2000Packet again(frame);
            ASSERT_TRUE(again.checksumOk());
            ASSERT_EQ(again.dataLength(), p.dataLength());
        }
    }
}

TEST(Kwp2000Fuzz, EveryBuiltFrameParsesBack) {
    std::mt19937 rng(815);
    for (int round = 0; round < 3000; ++round) {
        Kwp2000Packet p;
        const bool addressed = rng() % 2;
        if (addressed) {
            // Only targets 1 to 255 are used, because target 0 builds a frame without addresses.
            p.setTarget(uint8_t(1 + rng() % 255));
            p.setSource(0xF1);
        }
        if (rng() % 2)
            p.setFunctionalAddressing();
        if (rng() % 3 == 0)
            p.setLengthByte();
        // An empty frame's format byte says "length byte follows", so it has no parsed form.
        std::string data(1 + rng() % 255, '\0');
        for (char& ch : data)
            ch = char(rng());
        p.setData(data);
        // Rendered once, so the parse and the prefix below both use the same frame.
        const std::string frame = p.bytes();
        // A frame without addresses and with one data byte has only three bytes (format, data,
        // checksum) and falls below the four-byte minimum.
        if (frame.size() < 4) {
            ASSERT_FALSE(Kwp2000Packet(frame).checksumOk()) << "frames under 4 bytes are not parsed";
            continue;
        }
        Kwp2000Packet back(frame);
        ASSERT_TRUE(back.checksumOk()) << hexOf(frame);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(back.data()), size_t(back.dataLength())), data);
        // Every proper prefix is refused or completed, never accepted as something else.
        const size_t cut = rng() % frame.size();
        Kwp2000Packet prefix(frame.substr(0, cut));
        // A prefix that lacks only the checksum is completed and accepted, as in ChecksumMissing,
        // so only shorter prefixes must fail. For a 5-byte frame, cuts 0 to 3 are checked and cut
        // 4 is not.
        if (cut + 1 < frame.size()) {
            ASSERT_FALSE(prefix.checksumOk());
        }
    }
}

// What a caller can learn of a packet: every getter, and what a rebuild after a change gives (which
// shows the length-byte flag and the addressing bits too).
struct Kwp2000Facts {
    bool checksumOk;
    int dataLength;
    std::string data;
    int target, source, size;
    std::string bytes, checksum, rebuiltWithTarget, rebuiltWithData;

    // Works on copies, so calling bytes() and the setters never alters the packet being described.
    explicit Kwp2000Facts(const Kwp2000Packet& packet) {
        Kwp2000Packet p = packet;
        checksumOk = p.checksumOk();
        dataLength = p.dataLength();
        // Takes kMaxData bytes from data(), not only dataLength bytes. Leftovers past the current
        // data must therefore match between a reused packet and a new one.
        data.assign(reinterpret_cast<const char*>(p.data()), size_t(Kwp2000Packet::kMaxData));
        target = p.target();
        source = p.source();
        size = p.size();
        bytes = hexOf(p.bytes());
        // An incomplete frame records the exception text instead of a number, so two incomplete
        // packets compare equal only if they fail with the same message.
        try {
            checksum = std::to_string(p.checksum());
        } catch (const std::runtime_error& e) {
            checksum = e.what();
        }
        // Building again after a new target and after new data shows the length-byte and
        // addressing flags that no getter reports.
        Kwp2000Packet t = packet;
        t.setTarget(0x22);
        rebuiltWithTarget = hexOf(t.bytes());
        Kwp2000Packet d = packet;
        d.setData(fixtures::bytes("3E"));
        rebuiltWithData = hexOf(d.bytes());
    }
    bool operator==(const Kwp2000Facts& o) const {
        return checksumOk == o.checksumOk && dataLength == o.dataLength && data == o.data && target == o.target &&
               source == o.source && size == o.size && bytes == o.bytes && checksum == o.checksum &&
               rebuiltWithTarget == o.rebuiltWithTarget && rebuiltWithData == o.rebuiltWithData;
    }
};

std::ostream& operator<<(std::ostream& os, const Kwp2000Facts& f) {
    return os << "{ok " << f.checksumOk << " length " << f.dataLength << " target " << f.target << " source "
              << f.source << " size " << f.size << " bytes [" << f.bytes << "] checksum " << f.checksum
              << " +target [" << f.rebuiltWithTarget << "] +data [" << f.rebuiltWithData << "]}";
}

// What a reused packet may hold before: frames parsed and built, refused ones, a pending rebuild.
std::vector<Kwp2000Packet> earlierFrames() {
    std::vector<Kwp2000Packet> frames;
    // A default-constructed packet that never held a frame.
    frames.emplace_back();
    frames.emplace_back(bytes("80 10 F1 02 10 89 1C"));   // addressed, with a length byte
    frames.emplace_back(bytes("83 F1 10 C1 EF 8F C3"));   // an answer
    frames.emplace_back(bytes("81 10"));                  // refused: too short
    frames.emplace_back(bytes("83 10 F1 22"));            // refused: truncated
    frames.emplace_back(bytes("80 10 F1 40 01 02"));      // refused: length byte says 64
    Kwp2000Packet built;
    built.setTarget(0x33);
    built.setSource(0xF1);
    built.setFunctionalAddressing();
    built.setLengthByte();
    built.setData(std::string(64, '\x5A'));
    // Calling bytes() here leaves built holding its rendered frame, while pending below is pushed
    // without that call.
    built.bytes();
    frames.push_back(built);
    Kwp2000Packet pending; // changed, not yet rebuilt
    pending.setTarget(0x44);
    pending.setData(bytes("10 89"));
    frames.push_back(pending);
    return frames;
}

// Whatever a packet held, setBytes leaves it as a new packet made from the same bytes: accepted,
// refused, complete, short.
TEST(Kwp2000Reuse, SetBytesLeavesThePacketAsAFreshOne) {
    // Covers empty, too short, complete, checksum-missing, wrong-checksum, truncated and trailing
    // input, plus frames without addresses and unusual format bytes.
    const char* inputs[] = {
        "",                     "81",                   "81 10 F1",          "02 10 89 9B",
        "00 02 10 89 9B",       "81 10 F1 81 03",       "81 10 F1 81",       "81 10 F1 81 04",
        "83 10 F1 22",          "80 10 F1 40 01 02",    "81 10 F1 81 03 00", "C1 33 F1 81 66",
        "01 3E 3F 00",          "00 00 00 00",          "80 00 00 00 80",    "3F 01 02 03",
    };
    for (const Kwp2000Packet& earlier : earlierFrames())
        for (const char* hex : inputs) {
            const std::string in = bytes(hex);
            // reused copies an earlier packet while fresh and again start empty. The return value
            // and every fact of reused must match theirs.
            Kwp2000Packet reused = earlier;
            const bool result = reused.setBytes(in);
            const Kwp2000Packet fresh(in);
            Kwp2000Packet again;
            EXPECT_EQ(result, again.setBytes(in)) << hex;
            EXPECT_EQ(Kwp2000Facts(reused), Kwp2000Facts(fresh)) << "[" << hex << "] after [" << Kwp2000Facts(earlier).bytes << "]";
        }
    // Any bytes after any bytes.
    std::mt19937 rng(2604);
    for (int round = 0; round < 5000; ++round) {
        // Lengths under 12 keep inputs short, so short, truncated and complete frames all occur
        // often.
        std::string first(rng() % 12, '\0'), second(rng() % 12, '\0');
        for (char& ch : first)
            ch = char(rng());
        for (char& ch : second)
            ch = char(rng());
        if (!second.empty() && round % 2)
            second[0] = char((second[0] & 0xC0) | (rng() % 8)); // lengths that fit, so frames complete
        Kwp2000Packet reused(first);
        // Flags set by hand on the first packet must also disappear when setBytes takes the second
        // input.
        if (round % 3 == 0)
            reused.setLengthByte();
        if (round % 5 == 0)
            reused.setFunctionalAddressing();
        reused.setBytes(second);
        ASSERT_EQ(Kwp2000Facts(reused), Kwp2000Facts(Kwp2000Packet(second)))
            << "[" << hexOf(second) << "] after [" << hexOf(first) << "]";
    }
}

TEST(Iso9141, ParsesAnEcuAnswer) {
    // The address is the third byte, and the payload runs from the fourth byte up to the last
    // byte, which it excludes. 0x48+0x6B+0x10+0x41+0x00+0xBE+0x1F+0xB8+0x10 = 0x2A9, so checksum()
    // gives A9.
    Iso9141Packet p(bytes("48 6B 10 41 00 BE 1F B8 10 A9"));
    EXPECT_EQ(p.address(), 0x10);
    EXPECT_EQ(hexOf(p.data()), "41 00 BE 1F B8 10");
    EXPECT_EQ(p.checksum(), 0xA9);
}

TEST(Iso9141, ShortMessages) {
    struct {
        const char* in;
        uint8_t address;
        const char* payload;
        uint8_t checksum;
    } cases[] = {
        {"", 0xFF, "", 0},
        {"48", 0xFF, "", 0},
        {"48 6B", 0xFF, "", 0x48},
        {"48 6B 10", 0x10, "", 0xB3},
        {"48 6B 10 41", 0x10, "", 0xC3},
        {"48 6B 10 41 D4", 0x10, "41", 0x04},
    };
    // Fewer than three bytes give address FF, and the payload stays empty until there are five
    // bytes. checksum() sums every byte except the last: for 48 6B 10 41 D4 that is 0x104, so 04,
    // although the stored last byte is D4.
    for (const auto& c : cases) {
        Iso9141Packet p(bytes(c.in));
        EXPECT_EQ(p.address(), c.address) << c.in;
        EXPECT_EQ(hexOf(p.data()), c.payload) << c.in;
        EXPECT_EQ(p.checksum(), c.checksum) << c.in;
    }
}

TEST(Iso9141, BuildsARequest) {
    Iso9141Packet p;
    // The first argument chooses the request header 68 6A over the answer header 48 6B; a new
    // packet already holds five zero bytes.
    p.setHeader(true, false);
    EXPECT_EQ(hexOf(p.bytes()), "68 6A 00 00 00");
    // With the second argument true, the checksum is computed again: 0x68+0x6A = 0xD2.
    p.setHeader(true, true);
    EXPECT_EQ(hexOf(p.bytes()), "68 6A 00 00 D2");
    p.setAddress(0xF1, true);
    p.setData(bytes("01 00"), true);
    EXPECT_EQ(hexOf(p.bytes()), "68 6A F1 01 00 C4");
    EXPECT_EQ(hexOf(p.data()), "01 00");
    // A shorter payload cuts the tail; an empty one changes nothing.
    p.setData(bytes("09"), true);
    // 0x68+0x6A+0xF1+0x09 = 0x1CC, so the checksum is CC, and the message shrinks from six bytes
    // to five.
    EXPECT_EQ(hexOf(p.bytes()), "68 6A F1 09 CC");
    p.setData("", true);
    EXPECT_EQ(hexOf(p.bytes()), "68 6A F1 09 CC");
    Iso9141Packet answer;
    answer.setHeader(false, false);
    answer.setAddress(0x10, false);
    answer.setData(bytes("41 00 BE 1F B8 10"), true);
    EXPECT_EQ(hexOf(answer.bytes()), "48 6B 10 41 00 BE 1F B8 10 A9");
}

// The message a session builds (header, address, payload with its checksum) is the same whether
// the packet is new or held another message before; a received message is taken whole by the
// constructor, so a reused packet is an assigned new one.
TEST(Iso9141Reuse, BuildingOverAnEarlierMessageGivesWhatANewPacketGives) {
    // Earlier messages range from empty and a single byte up to a full answer, a request and
    // twelve zero bytes.
    const char* earlier[] = {"", "48", "48 6B 10 41 00 BE 1F B8 10 A9", "68 6A F1 01 00 C4", "00 00 00 00 00 00 00 00 00 00 00 00"};
    const char* payloads[] = {"01", "01 00", "09 02", "41 00 BE 1F B8 10", "03 01 02 03 04 05 06 07 08 09 0A"};
    for (const char* before : earlier)
        for (bool request : {true, false})
            for (const char* payload : payloads) {
                // reused starts from the earlier message and fresh from nothing; the same calls
                // must give the same bytes, payload, address and checksum.
                Iso9141Packet reused(bytes(before)), fresh;
                for (Iso9141Packet* p : {&reused, &fresh}) {
                    p->setHeader(request, false);
                    p->setAddress(0xF1, false);
                    p->setData(bytes(payload), true);
                }
                EXPECT_EQ(hexOf(reused.bytes()), hexOf(fresh.bytes())) << payload << " after " << before;
                EXPECT_EQ(hexOf(reused.data()), hexOf(fresh.data())) << payload << " after " << before;
                EXPECT_EQ(reused.address(), fresh.address());
                EXPECT_EQ(reused.checksum(), fresh.checksum());
                Iso9141Packet assigned(bytes(before));
                // A received message replaces an earlier one by assigning a newly parsed packet,
                // which must give the same payload.
                assigned = Iso9141Packet(fresh.bytes());
                EXPECT_EQ(hexOf(assigned.data()), hexOf(fresh.data()));
            }
}

TEST(Iso9141, RandomBytesNeverReadPastTheirEnd) {
    std::mt19937 rng(99);
    for (int round = 0; round < 5000; ++round) {
        std::string in(rng() % 40, '\0');
        for (char& ch : in)
            ch = char(rng());
        Iso9141Packet p(in);
        // For n bytes, the payload has n-4 bytes when n exceeds 4 and is empty otherwise, and the
        // address is the third byte or FF. checksum() is called only so that it runs on random
        // input too.
        ASSERT_EQ(p.data().size(), in.size() > 4 ? in.size() - 4 : 0u);
        ASSERT_EQ(p.address(), in.size() >= 3 ? uint8_t(in[2]) : 0xFF);
        p.checksum();
    }
}

} // namespace
