// The Qadro byte frames: building, cutting, checking, and the values read from them.
#include "plugins/qadro/QadroFrames.h"
#include "plugins/qadro/QadroRawComPort.h"
#include "shared/framework/Hex.h"
#include "tests/fixtures/FakeComPort.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace QadroFrames;

std::string bytes(const char* hex) { return fromHex(hex); }

// The first byte is the frame's whole length and the last the XOR of all before it: in 03 0F 0C,
// 03 ^ 0F = 0C. A CAN transmit carries the id as 00 07 E0, then the data count and the data.
TEST(QadroFrames, CommandsOnTheWire) {
    struct Case {
        HwCommand command;
        const char* wire;
    } cases[] = {
        {plainCommand(kTableA.identify), "03 0F 0C"},
        {klineLoginCommand(kTableA, 0x01), "07 11 01 23 0A 00 3E"},
        {canTransmitCommand(kTableA, 0x7E0, bytes("02 10 03")), "09 00 07 E0 03 02 10 03 FC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toHex(c.command.frame, true, true), c.wire);
    const HwCommand canMode = setCanModeCommand(kTableB);
    // The table B CAN mode command is 44 bytes, and its length byte 2C says so.
    ASSERT_EQ(canMode.frame.size(), 44u);
    EXPECT_EQ(uint8_t(canMode.frame[1]), 0x0F);
    EXPECT_EQ(toHex(canMode.frame.substr(0, 8), true, true), "2C 0F 01 03 00 00 01 01");
    EXPECT_TRUE(frameIsValid(canMode.frame));
    // Nine data bytes are more than a CAN frame holds; a 253-byte payload plus length, code and
    // check byte makes 256, more than the length byte can say.
    EXPECT_THROW(canTransmitCommand(kTableA, 0x7E0, std::string(9, 'x')), std::invalid_argument);
    EXPECT_THROW(HwCommand(0x01, std::string(253, 'x')), std::invalid_argument);
}

TEST(QadroFrames, TableBCodes) {
    // Table B has its own codes; its K-line login uses 0x16 where table A uses 0x11.
    EXPECT_EQ(kTableB.setCanMode, 0x0F);
    EXPECT_EQ(kTableB.identify, 0x04);
    EXPECT_EQ(kTableB.getInfoB, 0x05);
    EXPECT_EQ(uint8_t(klineLoginCommand(kTableB, 0x01).frame[1]), 0x16);
}

TEST(QadroFrames, AddressParity) {
    // In every case the low seven bits of the address stay as they are; only the top bit may
    // change.
    const std::pair<int, uint8_t> cases[] = {{0x01, 0x01}, {0x03, 0x83}, {0x33, 0x33}, {0x17, 0x97}, {0x15, 0x15}};
    for (const auto& c : cases)
        EXPECT_EQ(loginAddressByte(c.first), c.second) << c.first;
}

TEST(QadroFrames, BaudFromCount) {
    // A count of 0 gives 0; 1900 and 1923 both give 10400, so nearby counts land on the same rate.
    const std::pair<int, int> cases[] = {{1900, 10400}, {2083, 9600}, {1000, 20000}, {0, 0},
                                         {4166, 4800},  {80000, 250}, {1923, 10400}};
    for (const auto& c : cases)
        EXPECT_EQ(baudFromCount(c.first), c.second) << c.first;
}

TEST(QadroFrames, ReceiveBufferCutsCheckedFramesAndResyncs) {
    // The identify answer: length 08, code 0F, five more bytes, then the XOR of all seven as the
    // check byte.
    const std::string identify = bytes("08 0F 51 61 64 72 6F") + char(0x08 ^ 0x0F ^ 0x51 ^ 0x61 ^ 0x64 ^ 0x72 ^ 0x6F);
    struct Case {
        const char* name;
        std::string in;
        size_t minLength;
        std::vector<std::string> frames;
        size_t droppedBytes;
    } cases[] = {
        {"one frame", identify, 3, {identify}, 0},
        {"two merged", identify + identify, 3, {identify, identify}, 0},
        {"length 0, 1, 2 before it", bytes("00 01 02") + identify, 3, {identify}, 3},
        {"bad check byte, then a good frame", bytes("03 01 00") + identify, 3, {identify}, 3},
        {"CAN mode wants 6 bytes", bytes("03 02 01") + identify, 6, {identify}, 3},
        // A garbage length longer than what is there holds the cut until enough bytes came, then
        // the check byte fails it and the frame behind it comes out.
        {"long garbage length", bytes("0C") + identify + bytes("01 01 01"), 3, {identify}, 4},
        {"part of a frame waits", identify.substr(0, 4), 3, {}, 0},
    };
    for (const auto& c : cases) {
        ReceiveBuffer buffer;
        buffer.append(c.in);
        std::string dropped;
        std::vector<std::string> got;
        // next hands out one frame per call and adds every byte it skips to dropped, until nothing
        // more can be cut.
        while (auto f = buffer.next(c.minLength, &dropped))
            got.push_back(*f);
        EXPECT_EQ(got, c.frames) << c.name;
        EXPECT_EQ(dropped.size(), c.droppedBytes) << c.name;
    }
}

// The rules of a command's wait and of CAN mode: what may start a frame where the cut stands.
TEST(QadroFrames, ReceiveBufferRules) {
    const std::string identify = bytes("08 0F 51 61 64 72 6F") + char(0x08 ^ 0x0F ^ 0x51 ^ 0x61 ^ 0x64 ^ 0x72 ^ 0x6F);
    // Frames a CAN frame as the interface does: the length byte counts the payload plus itself and
    // the check byte, and the XOR of all comes last.
    auto can = [](const char* hex) {
        std::string f = fromHex(hex);
        f.insert(f.begin(), char(f.size() + 2));
        f.push_back(char(xorOf(f)));
        return f;
    };
    const std::string rx = can("00 07 E8 03 41 00 BE");
    const std::string wrongCount = can("00 07 E8 04 41 00 BE");
    // answerTo drops bytes that cannot begin the awaited answer even when their length runs past
    // the buffer, but waits on a head whose second byte is the awaited code; anyFrame always waits
    // for a length to fill. A received CAN frame is at most 14 bytes: length, three id bytes, data
    // count, eight data bytes and check byte. A wrong data count is left to parseCanFrame; the
    // buffer still cuts the checked frame.
    struct Case {
        const char* name;
        std::string in;
        FrameRule rule;
        std::vector<std::string> frames;
        size_t droppedBytes;
    } cases[] = {
        {"answer behind a length running past it", bytes("42 0B") + identify, answerTo(0x0F), {identify}, 2},
        {"answer still arriving behind it", bytes("42 0B") + identify.substr(0, 5), answerTo(0x0F), {}, 0},
        {"a head with the answer's code is waited for", bytes("42 0F") + identify, answerTo(0x0F), {}, 0},
        {"no command waits: the length holds the cut", bytes("42 0B") + identify, anyFrame(), {}, 0},
        {"another code comes out whole", identify, answerTo(0x02), {identify}, 0},
        {"CAN: a length over 14", bytes("42") + rx, receivedCanFrame(), {rx}, 1},
        {"CAN: a data length that does not fit", bytes("0B") + rx, receivedCanFrame(), {rx}, 1},
        {"CAN: one arriving is waited for", rx.substr(0, 6), receivedCanFrame(), {}, 0},
        {"CAN: a whole one with a wrong data length is cut", wrongCount, receivedCanFrame(), {wrongCount}, 0},
    };
    for (const auto& c : cases) {
        ReceiveBuffer buffer;
        buffer.append(c.in);
        std::string dropped;
        std::vector<std::string> got;
        while (auto f = buffer.next(c.rule, &dropped))
            got.push_back(*f);
        EXPECT_EQ(got, c.frames) << c.name;
        EXPECT_EQ(dropped.size(), c.droppedBytes) << c.name;
    }
    // takeByte and takeAll empty the buffer without any frame rules, and takeByte on an empty
    // buffer gives nothing.
    ReceiveBuffer buffer;
    buffer.append(bytes("FE 01 02"));
    EXPECT_EQ(buffer.takeByte(), std::optional<uint8_t>(0xFE));
    EXPECT_EQ(buffer.takeAll(), bytes("01 02"));
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(buffer.takeByte());
}

TEST(QadroFrames, ReceiveBufferIsBounded) {
    ReceiveBuffer buffer;
    // 100000 bytes of 0xFF must not grow the buffer past kReceiveBufferLimit.
    for (int i = 0; i < 100; ++i)
        buffer.append(std::string(1000, char(0xFF))); // a length of 255 that never completes
    EXPECT_LE(buffer.bytes().size(), kReceiveBufferLimit);
}

TEST(QadroFrames, CanFrames) {
    // Framed as the interface frames them: length byte, the rest, the check byte.
    auto frame = [](const char* hex) {
        std::string f = fromHex(hex);
        f.insert(f.begin(), char(f.size() + 2));
        f.push_back(char(xorOf(f)));
        return f;
    };
    // Flipping the check byte's lowest bit makes the XOR fail.
    std::string badCheck = frame("00 07 E8 01 41");
    badCheck.back() ^= 1;
    struct Case {
        std::string wire;
        int32_t id;
        const char* data; // nullptr: refused, for `why`
        const char* why;
    };
    // A frame with a count of 0 gives its id and empty data; refusals carry their reason as
    // error(), accepted frames an empty one.
    const Case cases[] = {
        {frame("00 07 E8 03 41 00 BE"), 0x7E8, "41 00 BE", ""},
        {frame("00 01 23 00"), 0x123, "", ""},
        {frame("00 07 E8 04 41 00 BE"), 0, nullptr, "CAN frame says 4 data bytes, 3 there"},
        {frame("00 07 E8 09 01 02 03 04 05 06 07 08 09"), 0, nullptr, "CAN frame of 9 data bytes, at most 8"},
        {badCheck, 0, nullptr, "not a valid frame"},
        {frame("00 07 E8"), 0, nullptr, "CAN frame of 5 bytes, at least 6"},
        {fromHex("05 00 07 E8"), 0, nullptr, "not a valid frame"}, // its length byte says more than came
    };
    for (const auto& c : cases) {
        const auto can = parseCanFrame(c.wire);
        EXPECT_EQ(can.error(), c.why) << toHex(c.wire);
        if (!c.data) {
            EXPECT_FALSE(can) << toHex(c.wire);
            continue;
        }
        ASSERT_TRUE(can) << toHex(c.wire);
        EXPECT_EQ(can->canId, c.id);
        EXPECT_EQ(toHex(can->data, true, true), c.data);
    }
}

TEST(QadroFrames, LoginAnswer) {
    // The count is little-endian, 83 07 giving 0x0783, and the answer must be exactly 7 bytes.
    const auto a = parseLoginAnswer(bytes("07 11 83 07 EF 8F 00"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->count, 0x0783);
    EXPECT_EQ(a->keyByte1, 0xEF);
    EXPECT_EQ(a->keyByte2, 0x8F);
    const std::pair<const char*, const char*> refused[] = {
        {"06 11 83 07 EF 00", "login answer of 6 bytes, 7 expected"},
        {"08 11 83 07 EF 8F 00 00", "login answer of 8 bytes, 7 expected"},
        {"", "login answer of 0 bytes, 7 expected"},
    };
    for (const auto& [wire, why] : refused) {
        const auto r = parseLoginAnswer(bytes(wire));
        EXPECT_FALSE(r) << wire;
        EXPECT_EQ(r.error(), why) << wire;
    }
}

TEST(QadroFrames, IdentityAndRevision) {
    EXPECT_TRUE(isAdapterIdentity("Qadro"));
    // Trailing zero bytes after the identity are allowed; a shorter text is not.
    EXPECT_TRUE(isAdapterIdentity(std::string("Qadro\0\0", 7)));
    EXPECT_FALSE(isAdapterIdentity("Qadr"));
    EXPECT_FALSE(isAdapterIdentity("Other"));
    EXPECT_EQ(withoutTrailingZeros(std::string("Qadro\0\0\0", 8)), "Qadro");
    // revisionOf returns the text after the marker with trailing zeros stripped, as for Rev 2.0,
    // or the current value when nothing usable follows.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"Qadro CK2 Rev 1.2", "old", "1.2"},
        {std::string("Qadro Rev 2.0\0\0", 15), "old", "2.0"},
        {"Qadro", "old", "old"},       // no R, e or v
        {"Qadro v", "old", "old"},     // nothing after it
        {"Qadro v ", "old", "old"},    // one character after it
        {"Qadro e 7", "old", "7"},
    };
    for (const auto& [payload, current, want] : cases)
        EXPECT_EQ(revisionOf(payload, current), want) << payload;
}

// Each piece goes out with a leading byte one more than its data: 5 bytes go out as 06 and the
// five, and 300 bytes as a 255-byte write holding 254 of data and a 47-byte one holding 46.
TEST(QadroRawComPort, WritesLengthPrefixedPiecesOfAtMost254) {
    fixtures::FakeComPort line;
    line.open();
    line.setEcho(false);
    RawComPort raw(&line);
    const std::string request = bytes("81 10 F1 81 03");
    ASSERT_TRUE(raw.write(reinterpret_cast<const uint8_t*>(request.data()), int32_t(request.size())));
    EXPECT_EQ(toHex(line.writtenBytes(), true, true), "06 81 10 F1 81 03");

    line.clearTimeline();
    const std::string big(300, 'x');
    ASSERT_TRUE(raw.write(reinterpret_cast<const uint8_t*>(big.data()), int32_t(big.size())));
    const auto writes = line.eventsOf(fixtures::FakeComPort::LineEvent::Write);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes.size(), 255u);
    EXPECT_EQ(uint8_t(writes[0].bytes[0]), 255);
    EXPECT_EQ(writes[1].bytes.size(), 47u);
    EXPECT_EQ(uint8_t(writes[1].bytes[0]), 47);

    // A failed write gives false, and a failed read gives -1.
    line.failNextWrite();
    EXPECT_FALSE(raw.write(reinterpret_cast<const uint8_t*>(request.data()), int32_t(request.size())));
    line.failReads(true);
    uint8_t b[4];
    EXPECT_EQ(raw.read(b, 4), -1);
    EXPECT_EQ(raw.portType(), 1);
}

// Random bytes into the receive path: whatever comes out is a checked frame, nothing overruns.
TEST(QadroFrames, RandomBytesIntoTheReceivePath) {
    // A fixed seed makes every run feed the same bytes.
    std::mt19937 random(20);
    for (int round = 0; round < 2000; ++round) {
        ReceiveBuffer buffer;
        std::string in(random() % 300, '\0');
        for (char& c : in)
            c = char(random() % 4 == 0 ? random() % 12 : random() & 0xFF);
        buffer.append(in);
        // The rule cycles with the round, so each rule sees a third of the rounds; answerTo's code
        // is random in 0 to 15.
        const FrameRule rules[] = {anyFrame(), receivedCanFrame(), answerTo(uint8_t(random() & 0x0F))};
        const FrameRule& rule = rules[round % 3];
        while (auto f = buffer.next(rule)) {
            ASSERT_TRUE(frameIsValid(*f));
            ASSERT_GE(f->size(), rule.minLength);
            ASSERT_LE(f->size(), rule.maxLength);
            if (const auto can = parseCanFrame(*f)) {
                ASSERT_LE(can->data.size(), kMaxCanData);
            } else {
                ASSERT_FALSE(can.error().empty());
            }
            const auto login = parseLoginAnswer(*f);
            // ok() and an empty error() must agree for every frame.
            ASSERT_EQ(login.ok(), login.error().empty());
            // payloadOf's result is not checked; the call must only stay within the frame.
            payloadOf(*f);
        }
    }
}

} // namespace
