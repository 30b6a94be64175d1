// The simulated K-line ECU that the login, session and device tests stand on, driven by a tester
// written here from the wire protocol with nothing but port operations.
#include "platform/Time.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"
#include "tests/fixtures/kline/UartWire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using fixtures::bytes;
using fixtures::hexOf;
using fixtures::SimulatedKlineEcu;

namespace {

// Nanoseconds per millisecond, the unit that now() and the wire's times use.
constexpr int64_t kMs = 1000000;

TEST(UartWire, SameBaudDeliversTheBytes) {
    fixtures::UartWire wire;
    // The same bit time serves the sender and the receiver's sampling lambda, so both run at 10400
    // baud.
    const int64_t bit = fixtures::UartWire::bitNs(10400);
    int64_t t = 0;
    // send returns a time after its byte; the next byte starts 1000 ns later, so the bytes follow
    // each other closely without overlapping.
    for (char c : bytes("55 EF 8F 00 FF"))
        t = wire.send(t, uint8_t(c), bit) + 1000;
    std::string got;
    // The receiver's bit time is asked for through a lambda taking a time, so a rate could change
    // mid-stream; it listens until 20 bit times past the last send.
    wire.receive(t + bit * 20, [&](int64_t) { return bit; }, [&](uint8_t b, int64_t) { got.push_back(char(b)); });
    EXPECT_EQ(hexOf(got), "55 EF 8F 00 FF");
}

TEST(UartWire, SlowerSenderGivesTheFingerprintOfItsSyncByte) {
    struct {
        int ecuBaud, scanBaud;
        const char* seen;
    } cases[] = {
        {9600, 38400, "78 78 F8"}, // a quarter of the scan rate: a divisor 4 fingerprint
        {10400, 10400, "55"},
        {4800, 9600, "66 E6"},
    };
    // Each case gets a fresh wire holding one 0x55 sent at the ECU's rate and sampled at the scan
    // rate until 100 ms; only equal rates give back the byte itself.
    for (const auto& c : cases) {
        fixtures::UartWire wire;
        wire.send(0, 0x55, fixtures::UartWire::bitNs(c.ecuBaud));
        std::string got;
        wire.receive(
            100 * kMs, [&](int64_t) { return fixtures::UartWire::bitNs(c.scanBaud); },
            [&](uint8_t b, int64_t) { got.push_back(char(b)); });
        EXPECT_EQ(hexOf(got), c.seen) << c.ecuBaud << " seen at " << c.scanBaud;
    }
}

class SimulatedEcuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts with the port open at 10400 baud; tests that need another rate set it
        // afterwards.
        port.open();
        port.setBaudrate(10400);
    }
    int64_t now() { return fixtures::FakeComPort::nowNs(); }
    // The cast drops any fraction, so sleep(2.5) waits 2 ms.
    void sleep(double ms) { platform::sleepMs(uint32_t(ms)); }

    // The tester's 5-baud address: start bit, 8 bits (address and parity) LSB first, stop bit.
    void fiveBaud(uint8_t value, double cellMs = 200) {
        // The start bit is a low (break) cell.
        port.setBreak();
        sleep(cellMs);
        for (int i = 0; i < 8; ++i) {
            // A 1 bit releases the line and a 0 bit holds the break; bit 7 carries the parity, so
            // the caller passes address and parity together.
            if ((value >> i) & 1)
                port.clearBreak();
            else
                port.setBreak();
            sleep(cellMs);
        }
        // The stop bit is just the released line with no wait after it, so a following read
        // already runs during the stop cell; with 200 ms cells it ends 2000 ms after the start
        // bit.
        port.clearBreak();
    }
    void fastInit(double lowMs = 25, double highMs = 25) {
        port.setBreak();
        sleep(lowMs);
        port.clearBreak();
        sleep(highMs);
    }
    std::string read(int n, double firstMs = 1000, double gapMs = 40) {
        std::string buf(size_t(n), '\0');
        // readBytes returns how many bytes arrived within firstMs for the first and gapMs between
        // the rest; the buffer is cut to that count, so silence gives "".
        const int32_t got = port.readBytes(&buf[0], n, firstMs, gapMs, true, 1);
        buf.resize(size_t(got));
        return buf;
    }
    // Writes byte by byte, each checked against its echo.
    bool write(const std::string& data, int gapMs = 5) {
        // The first byte goes at once and each later one after gapMs; writing stops at the first
        // byte whose echo fails.
        for (size_t i = 0; i < data.size(); ++i)
            if (!port.writeByte(&data[i], true, i ? gapMs : 0))
                return false;
        return true;
    }
    std::string kwpRequest(const std::string& dataHex) {
        std::string f = bytes(dataHex);
        // The header is the format byte (0x80 with the data length in the low bits), target 0x10
        // and source 0xF1; lengths of 64 or more would spill into the top bits.
        f.insert(0, std::string{char(0x80 | f.size()), '\x10', '\xF1'});
        // The checksum is the byte sum mod 256 of header and data: "82" gives 81 10 F1 82 and
        // 0x81+0x10+0xF1+0x82 = 0x204, so the checksum is 04.
        uint8_t sum = 0;
        for (char c : f)
            sum = uint8_t(sum + uint8_t(c));
        return f + char(sum);
    }
    // 5-baud login to 0x01 with KWP2000 key bytes, up to the inverted address.
    void loginKwp2000() {
        // These ASSERTs abort only this helper, so a test calling it goes on after a failed login.
        fiveBaud(0x01);
        ASSERT_EQ(hexOf(read(3)), "55 EF 8F");
        sleep(26);
        // 0x70 is the complement of key byte 2 (0x8F); the ECU confirms with FE, the complement of
        // address 0x01.
        ASSERT_TRUE(write("\x70"));
        ASSERT_EQ(hexOf(read(1, 100)), "FE");
    }

    // KWP1281: reads one block, answering every byte but the end with its complement.
    std::string readBlock() {
        // The first byte is the block length, which counts every byte after itself, so a full
        // block has length + 1 bytes.
        std::string block = read(1, 1500);
        if (block.empty())
            return block;
        const size_t length = uint8_t(block[0]);
        for (;;) {
            sleep(2);
            // The reply is always the complement of the byte just received.
            const char complement = char(~block.back());
            if (!write(std::string(1, complement)))
                return block + "?";
            const std::string next = read(1, 200);
            // A missing next byte returns the partial block.
            if (next.empty())
                return block;
            block += next;
            if (block.size() == length + 1)
                return block; // the end byte gets no complement
        }
    }
    // KWP1281: writes one block, checking the ECU's complement after every byte but the end.
    bool writeBlock(const std::string& contentHex, uint8_t counter) {
        // Length is content + 2 (counter and the 03 end byte): "09" with counter 2 becomes 03 02
        // 09 03.
        std::string block = std::string{char(bytes(contentHex).size() + 2), char(counter)} + bytes(contentHex) + '\x03';
        for (size_t i = 0; i < block.size(); ++i) {
            sleep(2);
            if (!write(std::string(1, block[i])))
                return false;
            // Each byte but the last must come back complemented within 100 ms, otherwise the
            // write fails.
            if (i + 1 < block.size() && read(1, 100) != std::string(1, char(~block[i])))
                return false;
        }
        return true;
    }

    // Members are built in declaration order, so the clock exists before the ECU and the port and
    // outlives them; the port holds the ECU, which must be declared before it.
    fixtures::VirtualClock clock;
    SimulatedKlineEcu ecu;
    fixtures::KlineEcuPort port{ecu};
};

TEST_F(SimulatedEcuTest, FiveBaudKwp2000Login) {
    // A request of 1A 9B is answered with this data; requests not in the table get a negative
    // answer.
    ecu.on("1A 9B", {"5A 9B 30 33"});
    const int64_t t0 = now();
    fiveBaud(0x01);
    const std::string sync = read(1);
    ASSERT_EQ(hexOf(sync), "55");
    // The sync byte follows the end of the stop bit (2000 ms after the start bit) by W1 = 100 ms.
    EXPECT_GE(now() - t0, 2100 * kMs);
    EXPECT_LT(now() - t0, 2105 * kMs);
    EXPECT_EQ(hexOf(read(2)), "EF 8F");
    sleep(26);
    ASSERT_TRUE(write("\x70"));
    EXPECT_EQ(hexOf(read(1, 100)), "FE");
    EXPECT_TRUE(ecu.inSession());

    ASSERT_TRUE(write(kwpRequest("1A 9B")));
    // Target and source are swapped in the answer; the checksum comes from the byte sum, 0x2DD,
    // keeping DD.
    EXPECT_EQ(hexOf(read(20)), "84 F1 10 5A 9B 30 33 DD");
    ASSERT_TRUE(write(kwpRequest("21 01")));
    EXPECT_EQ(hexOf(read(20)), "83 F1 10 7F 21 11 35"); // not in the table: service not supported
    const auto seen = ecu.seen();
    EXPECT_EQ(seen.fiveBaudAddresses, (std::vector<uint8_t>{0x01}));
    EXPECT_EQ(seen.invertedKeyBytesOk, 1);
    EXPECT_EQ(seen.requests, (std::vector<std::string>{"1A 9B", "21 01"}));

    ASSERT_TRUE(write(kwpRequest("82")));
    // C2 is the positive answer to stop-communication 0x82, and the session ends with it.
    EXPECT_EQ(hexOf(read(20)), "81 F1 10 C2 44");
    EXPECT_FALSE(ecu.inSession());
}

TEST_F(SimulatedEcuTest, BadWakeUpsAreNotAnswered) {
    struct {
        const char* name;
        uint8_t value;
        double cellMs;
        const char* why;
    } cases[] = {
        {"CellsTooShort", 0xD5, 180, "line change"},
        {"EvenParity", 0x81, 200, "parity error in address byte 81"},
        {"OtherAddress", 0x02, 200, "address 02 not answered"},
    };
    // The fixture is shared across cases, so each wake-up must fail on its own and the line idles
    // 1000 ms before the next.
    for (const auto& c : cases) {
        fiveBaud(c.value, c.cellMs);
        EXPECT_EQ(read(1, 600), "") << c.name;
        const auto seen = ecu.seen();
        ASSERT_FALSE(seen.rejectedWakeups.empty()) << c.name;
        EXPECT_NE(seen.rejectedWakeups.back().find(c.why), std::string::npos) << seen.rejectedWakeups.back();
        sleep(1000);
    }
}

TEST_F(SimulatedEcuTest, WrongInvertedKeyByteEndsTheLogin) {
    fiveBaud(0x01);
    ASSERT_EQ(hexOf(read(3)), "55 EF 8F");
    sleep(26);
    // Echoing key byte 0x8F unchanged instead of 0x70 gets no inverted address back.
    ASSERT_TRUE(write("\x8F")); // not inverted
    EXPECT_EQ(read(1, 200), "");
    EXPECT_EQ(ecu.seen().wrongInvertedKeyBytes, 1);
    EXPECT_FALSE(ecu.inSession());
}

TEST_F(SimulatedEcuTest, SyncByteSeenAtAnotherBaudRateIsGarbled) {
    ecu.setBaud(9600);
    port.setBaudrate(38400);
    fiveBaud(0x01);
    // The 5 ms gap ends the read on the burst from the garbled sync byte, before the key bytes
    // arrive.
    EXPECT_EQ(hexOf(read(3, 1000, 5)), "78 78 F8");
    // The tester switches to the ECU's rate in time for the key bytes.
    port.setBaudrate(9600);
    EXPECT_EQ(hexOf(read(2)), "EF 8F");
}

TEST_F(SimulatedEcuTest, FastInitKwp2000) {
    ecu.on("1A 9B", {"5A 9B 31"});
    fastInit();
    // Start-communication request with checksum 03 (0x81+0x10+0xF1+0x81 = 0x203), each byte 6 ms
    // after the last.
    ASSERT_TRUE(write(bytes("81 10 F1 81 03"), 6));
    EXPECT_EQ(hexOf(read(20)), "83 F1 10 C1 EF 8F C3");
    EXPECT_TRUE(ecu.inSession());
    EXPECT_EQ(ecu.seen().fastInits, 1);
    sleep(60);
    ASSERT_TRUE(write(kwpRequest("1A 9B")));
    EXPECT_EQ(hexOf(read(20)), "83 F1 10 5A 9B 31 AA");
}

TEST_F(SimulatedEcuTest, BadFastInitsAreNotAnswered) {
    struct {
        const char* name;
        double lowMs, highMs;
        const char* why;
    } cases[] = {
        {"PulseTooLong", 40, 25, "low pulse of 40.0 ms"},
        {"RequestTooEarly", 25, 10, "too early"},
    };
    for (const auto& c : cases) {
        fastInit(c.lowMs, c.highMs);
        ASSERT_TRUE(write(bytes("81 10 F1 81 03"), 6));
        EXPECT_EQ(read(1, 300), "") << c.name;
        const auto seen = ecu.seen();
        ASSERT_FALSE(seen.rejectedWakeups.empty()) << c.name;
        EXPECT_NE(seen.rejectedWakeups.back().find(c.why), std::string::npos) << seen.rejectedWakeups.back();
        sleep(1000);
    }
    // A frame with a bad checksum after a good pulse wakes nothing either.
    fastInit();
    // Same request with checksum 04 instead of 03.
    ASSERT_TRUE(write(bytes("81 10 F1 81 04"), 6));
    EXPECT_EQ(read(1, 300), "");
    EXPECT_EQ(ecu.seen().badRequests, 1);
}

TEST_F(SimulatedEcuTest, Kwp1281BlocksWithComplementsAndCounters) {
    // In KWP1281 each block carries a counter one above the other side's last: the ECU sends 01,
    // the tester 02, and so on.
    ecu.useKwp1281().greeting({"F6 41 42", "F6 43"}).on("29 01", {"E7 01 02 03"});
    fiveBaud(0x01);
    // Key bytes 01 8A; 0x75 below is the complement of 8A.
    ASSERT_EQ(hexOf(read(3)), "55 01 8A");
    sleep(26);
    ASSERT_TRUE(write("\x75"));
    EXPECT_EQ(hexOf(readBlock()), "05 01 F6 41 42 03");
    ASSERT_TRUE(writeBlock("09", 0x02));
    EXPECT_EQ(hexOf(readBlock()), "04 03 F6 43 03");
    ASSERT_TRUE(writeBlock("09", 0x04));
    EXPECT_EQ(hexOf(readBlock()), "03 05 09 03"); // nothing more to say: acknowledge
    ASSERT_TRUE(writeBlock("29 01", 0x06));
    EXPECT_EQ(hexOf(readBlock()), "06 07 E7 01 02 03 03");
    // Counter 09 skips 08; the ECU counts the error yet answers with 0A, one above what it
    // received.
    ASSERT_TRUE(writeBlock("09", 0x09)); // one too far
    EXPECT_EQ(hexOf(readBlock()), "03 0A 09 03");
    EXPECT_EQ(ecu.seen().counterErrors, 1);
    // Block title 06 gets no answer and closes the session.
    ASSERT_TRUE(writeBlock("06", 0x0B));
    EXPECT_EQ(read(1, 200), "");
    EXPECT_FALSE(ecu.inSession());
    EXPECT_EQ(ecu.seen().requests, (std::vector<std::string>{"09", "09", "29 01", "09", "06"}));
}

TEST_F(SimulatedEcuTest, Kwp1281Faults) {
    ecu.useKwp1281();
    ecu.faults.wrongComplementAt = 0;
    // counterSkip 3 makes the greeting carry counter 04 instead of 01.
    ecu.faults.counterSkip = 3;
    fiveBaud(0x01);
    ASSERT_EQ(hexOf(read(3)), "55 01 8A");
    sleep(26);
    ASSERT_TRUE(write("\x75"));
    EXPECT_EQ(hexOf(readBlock()), "06 04 F6 53 49 4D 03");
    EXPECT_FALSE(writeBlock("09", 0x05)) << "the first complement the ECU sends is wrong";
}

TEST_F(SimulatedEcuTest, Kwp1281EcuGivesUpWithoutComplement) {
    ecu.useKwp1281();
    fiveBaud(0x01);
    ASSERT_EQ(hexOf(read(3)), "55 01 8A");
    sleep(26);
    ASSERT_TRUE(write("\x75"));
    // Only the length byte is read and no complement is sent.
    EXPECT_EQ(hexOf(read(1, 100)), "06");
    EXPECT_EQ(read(1, 300), "") << "no complement, no next byte";
    EXPECT_EQ(ecu.seen().missingComplements, 1);
}

TEST_F(SimulatedEcuTest, Iso9141Request) {
    ecu.useIso9141().on("01 00", {"41 00 BE 1F B8 10"});
    fiveBaud(0x33);
    // Address 0x33 gives key bytes 08 08; the tester answers F7 (~08) and the ECU CC (~33).
    ASSERT_EQ(hexOf(read(3)), "55 08 08");
    sleep(26);
    ASSERT_TRUE(write("\xF7"));
    EXPECT_EQ(hexOf(read(1, 100)), "CC");
    sleep(60);
    // Checksum C4 is the byte sum 0x68+0x6A+0xF1+0x01+0x00 mod 256.
    ASSERT_TRUE(write(bytes("68 6A F1 01 00 C4")));
    EXPECT_EQ(hexOf(read(20)), "48 6B 10 41 00 BE 1F B8 10 A9");
    ASSERT_TRUE(write(bytes("68 6A F1 01 00 C5"))); // bad checksum: no answer
    EXPECT_EQ(read(1, 200), "");
    EXPECT_EQ(ecu.seen().badRequests, 1);
}

struct AnswerFaultCase {
    const char* name;
    // A plain function pointer, so only lambdas without captures fit.
    void (*set)(SimulatedKlineEcu::Faults&);
    const char* first;  // what the tester reads first (a pause of 20 ms ends a read)
    const char* second; // and then
};

// The fault is code: the row's name tells it.
void PrintTo(const AnswerFaultCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "first", c.first, "second", c.second);
}

class SimulatedEcuAnswerFaults : public SimulatedEcuTest, public ::testing::WithParamInterface<AnswerFaultCase> {};

TEST_P(SimulatedEcuAnswerFaults, ShapeTheAnswers) {
    // Two answer frames for one request, so the faults can drop, split or merge them.
    ecu.on("21 01", {"61 01", "61 02"});
    GetParam().set(ecu.faults);
    loginKwp2000();
    sleep(60);
    ASSERT_TRUE(write(kwpRequest("21 01")));
    // A 20 ms gap ends each read, so frames sent further apart land in separate reads.
    EXPECT_EQ(hexOf(read(20, 1000, 20)), GetParam().first);
    EXPECT_EQ(hexOf(read(20, 200, 20)), GetParam().second);
}

// RowName names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Faults, SimulatedEcuAnswerFaults,
    ::testing::Values(
        AnswerFaultCase{"None", [](SimulatedKlineEcu::Faults&) {}, "82 F1 10 61 01 E5", "82 F1 10 61 02 E6"},
        AnswerFaultCase{"BadChecksum", [](SimulatedKlineEcu::Faults& f) { f.badChecksumAnswers = 1; },
                        "82 F1 10 61 01 BF", "82 F1 10 61 02 E6"},
        AnswerFaultCase{"LostFrame", [](SimulatedKlineEcu::Faults& f) { f.dropAnswers = 1; }, "82 F1 10 61 02 E6", ""},
        AnswerFaultCase{"SplitFrame", [](SimulatedKlineEcu::Faults& f) { f.gapInsideAnswerMs = 60; }, "82",
                        "F1 10 61 01 E5"},
        AnswerFaultCase{"MergedFrames", [](SimulatedKlineEcu::Faults& f) { f.answersBackToBack = true; },
                        "82 F1 10 61 01 E5 82 F1 10 61 02 E6", ""}),
    fixtures::RowName());

TEST_F(SimulatedEcuTest, SilentAndLateEcus) {
    ecu.faults.silent = true;
    fiveBaud(0x01);
    // A silent ECU sends not even the sync byte.
    EXPECT_EQ(read(1, 600), "");
    sleep(1000);
    ecu.faults.silent = false;
    // w2 delays the key bytes to about 300 ms after the sync byte.
    ecu.timing.w2 = 300; // late key bytes
    fiveBaud(0x01);
    EXPECT_EQ(hexOf(read(1)), "55");
    const int64_t t = now();
    EXPECT_EQ(hexOf(read(1)), "EF");
    EXPECT_GE(now() - t, 299 * kMs);
}

} // namespace
