// The timed reads and echo-checked writes every port object carries, and the fake port that the
// stack tests drive, all on the virtual clock.
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/VirtualClock.h"

#include <gtest/gtest.h>

namespace {

using fixtures::FakeComPort;
using fixtures::VirtualClock;
using Event = FakeComPort::LineEvent;

// Nanoseconds in one millisecond of the virtual clock.
constexpr int64_t kMs = 1000000;

class ComPortHelpers : public ::testing::Test {
protected:
    // Echo is turned off so that bytes the tests write do not turn up again in the read queue.
    void SetUp() override {
        port.open();
        port.setEcho(false);
    }
    int64_t now() const { return clock.nowNs(); }
    VirtualClock clock;
    FakeComPort port;
};

TEST_F(ComPortHelpers, ByteTimeFollowsTheBaudRate) {
    struct Case {
        int baud, byteTimeMs;
        int64_t byteTimeNs; // 8N1: ten bits
    } cases[] = {{10400, 1, 961538}, {9600, 1, 1041666}, {4800, 2, 2083333}, {1200, 8, 8333333}, {115200, 0, 86805}};
    for (const auto& c : cases) {
        port.setBaudrate(c.baud);
        EXPECT_EQ(port.byteTimeMs, c.byteTimeMs) << c.baud;
        EXPECT_EQ(port.byteTimeNs(), c.byteTimeNs) << c.baud;
        EXPECT_EQ(port.currentBaud(), c.baud);
    }
    // One start bit, 8 data bits, one parity bit and 2 stop bits make 12 bits: 12e9/9600 =
    // 1250000.
    port.setParameters(9600, 8, 'e', 2, 0); // 12 bits
    EXPECT_EQ(port.byteTimeNs(), 1250000);
    // A stop value of 15 counts as 1.5 bits: 1 + 8 + 1.5 = 10.5 bits, and 10.5e9/9600 = 1093750.
    port.setParameters(9600, 8, 'x', 15, 0); // 10.5 bits: unknown parity letters mean none
    EXPECT_EQ(port.byteTimeNs(), 1093750);
}

// A refused rate throws with the message and the requested rate, and leaves the byte time and the
// current baud at their 1200 values.
TEST_F(ComPortHelpers, RefusedBaudRateKeepsByteTimeAndSaysWhy) {
    port.setBaudrate(1200);
    port.failNextSetBaud();
    try {
        port.setBaudrate(10400);
        FAIL() << "no exception";
    } catch (const zelq::ComPort::ExceptionSetBaudrate& e) {
        EXPECT_EQ(e.message, "cannot set baudrate");
        EXPECT_EQ(e.baudrate, 10400);
    }
    EXPECT_EQ(port.byteTimeMs, 8);
    EXPECT_EQ(port.currentBaud(), 1200);
    port.setBaudrate(10400); // only the next one fails
    EXPECT_EQ(port.byteTimeMs, 1);
    EXPECT_THROW(port.setBaudrate(0), zelq::ComPort::ExceptionSetBaudrate);
}

// readBytes takes buffer, length, totalMs, interByteMs, untilFull and pollMs; without untilFull
// the read lasts totalMs and returns only what arrived within it, even when the buffer is not
// full.
TEST_F(ComPortHelpers, ReadBytesWithoutUntilFullReturnsWhatCameBeforeTotal) {
    port.feed("ab", now() + 3 * kMs);
    port.feed("c", now() + 30 * kMs); // after totalMs
    char buffer[8] = {};
    const int64_t start = now();
    EXPECT_EQ(port.readBytes(buffer, 8, 20, 0, false, 1), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_NEAR(double(now() - start) / kMs, 20, 1.5);
}

TEST_F(ComPortHelpers, ReadBytesFirstByteTimeout) {
    char buffer[4];
    const int64_t start = now();
    // No byte ever arrives, so the 5 ms gap limit never starts counting and the read ends at
    // totalMs, 25 ms.
    EXPECT_EQ(port.readBytes(buffer, 4, 25, 5, true, 1), 0);
    EXPECT_NEAR(double(now() - start) / kMs, 25, 1.5);
}

TEST_F(ComPortHelpers, ReadBytesStopsAtTheFirstLongGapAfterAByte) {
    // Gaps of 3 ms pass, the gap of 9 ms ends the read; what comes after it stays for the next read.
    port.feed("1", now() + 2 * kMs);
    port.feed("2", now() + 5 * kMs);
    port.feed("3", now() + 8 * kMs);
    port.feed("4", now() + 17 * kMs);
    char buffer[8] = {};
    const int64_t start = now();
    // Bytes arrive at 2, 5 and 8 ms; the 9 ms wait before "4" exceeds the 5 ms limit, so the read
    // ends near 13 ms with three bytes.
    EXPECT_EQ(port.readBytes(buffer, 8, 1000, 5, true, 1), 3);
    EXPECT_EQ(std::string(buffer, 3), "123");
    EXPECT_LE(now() - start, 15 * kMs);
    uint8_t rest = 0;
    EXPECT_TRUE(port.readByte(&rest, 5, nullptr));
    EXPECT_EQ(rest, '4');
}

TEST_F(ComPortHelpers, AGapAfterABytePresentAtOnceEndsTheRead) {
    // The bytes are there when the read starts (0 ms on the watch): the gap after them still ends it.
    port.feedNow("ab");
    char buffer[8] = {};
    const int64_t start = now();
    // With untilFull the gap after the last byte ends the read, not totalMs; here that gap limit
    // is 100 ms, so the read returns by about 110 ms.
    EXPECT_EQ(port.readBytes(buffer, 8, 10, 100, true, 1), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_LE(now() - start, 110 * kMs);
}

TEST_F(ComPortHelpers, ByteThatClosesALongGapStillCounts) {
    // With slow polls the gap shows only when the next byte is read: that byte stays in.
    port.feed("1", now() + 2 * kMs);
    port.feed("2", now() + 14 * kMs);
    port.feed("3", now() + 15 * kMs);
    port.feed("4", now() + 40 * kMs);
    char buffer[8] = {};
    // Polls come every 10 ms: "1" is read at 10 and "2" and "3" at 20, though "2" came 12 ms after
    // "1". The empty poll at 30 reveals the gap and ends the read.
    EXPECT_EQ(port.readBytes(buffer, 8, 1000, 5, true, 10), 3);
    EXPECT_EQ(std::string(buffer, 3), "123");
}

TEST_F(ComPortHelpers, ReadBytesUntilFullEndsWhenFull) {
    port.feed("xyz", now() + 1 * kMs);
    port.feed("w", now() + 40 * kMs);
    char buffer[4] = {};
    // With untilFull the read continues past totalMs 10 because "w" arrives 39 ms after "z",
    // inside the 50 ms gap limit, and fills the buffer.
    EXPECT_EQ(port.readBytes(buffer, 4, 10, 50, true, 1), 4); // untilFull outlasts totalMs
    EXPECT_EQ(std::string(buffer, 4), "xyzw");
}

// The read that completes a timed read, or the last one its time allows, is not followed by a poll
// pause: the caller has the bytes the moment they are read. (Polls every 1 or 10 ms.)
TEST_F(ComPortHelpers, ACompleteReadReturnsWithoutAPollPause) {
    struct Case {
        const char* name;
        int64_t arrivesNs;      // the answer's bytes readable this long after the read starts; -1 none
        int32_t length;
        double totalMs, interByteMs;
        bool untilFull;
        int32_t pollMs;
        int32_t got;
        // Expected return times: in the slow-polls case bytes arriving at 3 ms are first seen on
        // the poll at 10 ms; in the not-until-full case all four bytes at 2 ms fill the buffer, so
        // the read ends at 2 ms, not 20.
        int64_t returnsNs;      // when the read returns
    } cases[] = {
        {"there at once", 0, 4, 1000, 5, true, 1, 4, 0},
        {"read on the third poll", 3 * kMs, 4, 1000, 5, true, 1, 4, 3 * kMs},
        {"slow polls", 3 * kMs, 4, 1000, 5, true, 10, 4, 10 * kMs},
        {"not until full", 2 * kMs, 4, 20, 0, false, 1, 4, 2 * kMs},
        {"time runs out", -1, 4, 20, 0, false, 1, 0, 20 * kMs},
        {"first-byte limit", -1, 4, 25, 5, true, 1, 0, 25 * kMs},
    };
    for (const Case& c : cases) {
        // Each case uses a fresh port, so bytes left from one case cannot reach the next.
        FakeComPort line;
        line.setEcho(false);
        line.open();
        const int64_t start = now();
        if (c.arrivesNs >= 0)
            line.feed("wxyz", start + c.arrivesNs);
        char buffer[8] = {};
        EXPECT_EQ(line.readBytes(buffer, c.length, c.totalMs, c.interByteMs, c.untilFull, c.pollMs), c.got) << c.name;
        EXPECT_EQ(now() - start, c.returnsNs) << c.name;
    }
    // An echo-checked write ends on the read that brings its echo (a byte time at 10400 baud).
    port.setEcho(true);
    port.setBaudrate(10400);
    const int64_t start = now();
    EXPECT_TRUE(port.writeByte("\x55", true, 0));
    // At 10400 baud the echo is readable after 961538 ns, so the write returns on the 1 ms poll
    // that reads it, with no pause after.
    EXPECT_EQ(now() - start, 1 * kMs);
}

TEST_F(ComPortHelpers, ReadBytesUntilFullWithoutGapLimitStillEnds) {
    // A partial answer and no inter-byte limit: totalMs bounds the read instead of waiting for ever.
    port.feedNow("p");
    char buffer[4] = {};
    const int64_t start = now();
    // The single byte never fills the buffer and no gap limit applies, so the read ends at
    // totalMs, 30 ms.
    EXPECT_EQ(port.readBytes(buffer, 4, 30, 0, true, 1), 1);
    EXPECT_LE(now() - start, 32 * kMs);
}

TEST_F(ComPortHelpers, PushedBackByteComesFirstEverywhere) {
    port.feedNow("AB");
    uint8_t b = 0;
    // peekByte reads one byte and keeps it as pushedBackByte; a second peek returns it again
    // without reading, which is why one byte is still queued.
    ASSERT_TRUE(port.peekByte(&b));
    EXPECT_EQ(b, 'A');
    ASSERT_TRUE(port.peekByte(&b)); // stays pushed back, no second read
    EXPECT_EQ(b, 'A');
    EXPECT_EQ(port.pendingBytes(), 1u);

    char buffer[4] = {};
    EXPECT_EQ(port.readBytes(buffer, 4, 5, 0, false, 1), 2);
    EXPECT_EQ(std::string(buffer, 2), "AB");

    port.feedNow("C");
    ASSERT_TRUE(port.peekByte(&b));
    uint8_t out[4] = {};
    // readAvailable hands out the pushed-back byte first and clears it.
    EXPECT_EQ(port.readAvailable(out, 1), 1);
    EXPECT_EQ(out[0], 'C');
    EXPECT_FALSE(port.pushedBackByte);

    port.feedNow("DE");
    ASSERT_TRUE(port.peekByte(&b));
    // readByteAfter also takes the pushed-back byte first, then reads from the line.
    EXPECT_TRUE(port.readByteAfter(&b, 0));
    EXPECT_EQ(b, 'D');
    EXPECT_TRUE(port.readByteAfter(&b, 0));
    EXPECT_EQ(b, 'E');
    EXPECT_FALSE(port.peekByte(&b));
}

TEST_F(ComPortHelpers, ReadAvailableCases) {
    uint8_t out[8] = {};
    // A length of zero or below, or an empty line, gives 0; a failed read gives -1.
    EXPECT_EQ(port.readAvailable(out, 0), 0);
    EXPECT_EQ(port.readAvailable(out, -3), 0);
    EXPECT_EQ(port.readAvailable(out, 8), 0);
    port.feedNow("12345");
    port.setReadSplit(2);
    // setReadSplit(2) caps each underlying read at two bytes, so only two of the five bytes come
    // back.
    EXPECT_EQ(port.readAvailable(out, 8), 2);
    port.failReads(true);
    EXPECT_EQ(port.readAvailable(out, 8), -1);
    // A byte already taken is the caller's, even when reading the rest fails.
    port.pushedBackByte = uint8_t('P');
    EXPECT_EQ(port.readAvailable(out, 8), 1);
    EXPECT_EQ(out[0], 'P');
    port.failReads(false);
    port.pushedBackByte = uint8_t('Q');
    char buffer[8] = {};
    port.failReads(true);
    // readBytes likewise returns the pushed-back byte, although every read of the line fails.
    EXPECT_EQ(port.readBytes(buffer, 4, 3, 0, false, 1), 1);
    EXPECT_EQ(buffer[0], 'Q');
}

TEST_F(ComPortHelpers, ReadByteReportsItsWait) {
    uint8_t b = 0;
    double waited = -1;
    // A negative timeout fails at once and leaves waited untouched.
    EXPECT_FALSE(port.readByte(&b, -1, &waited));
    EXPECT_EQ(waited, -1); // untouched

    port.feedNow("a");
    EXPECT_TRUE(port.readByte(&b, 10, &waited));
    EXPECT_EQ(waited, 0);

    // The byte becomes readable 5.5 ms later; the reported wait only has to be within about a
    // millisecond of 5.
    port.feed("b", now() + 5 * kMs + 500000);
    EXPECT_TRUE(port.readByte(&b, 10, &waited));
    EXPECT_EQ(b, 'b');
    EXPECT_NEAR(waited, 5, 1.01);

    const int64_t start = now();
    EXPECT_FALSE(port.readByte(&b, 7, &waited));
    // On timeout the reported wait is at least the timeout, and the call returns within one more
    // millisecond.
    EXPECT_GE(waited, 7);
    EXPECT_LE(now() - start, 8 * kMs);

    port.close();
    port.feedNow("c");
    // Once the port is closed, fed bytes cannot be read by either call.
    EXPECT_FALSE(port.readByte(&b, 3, nullptr));
    EXPECT_FALSE(port.readByteAfter(&b, 0));
}

TEST_F(ComPortHelpers, ReadForCollectsForItsSpanOnly) {
    port.feedNow("xy");
    port.feed("z", now() + 4 * kMs);
    std::string bytes;
    std::vector<double> waits;
    // readFor collects every byte that arrives during the span and one wait per byte: the two
    // bytes already there report 0.
    EXPECT_TRUE(port.readFor(10, &bytes, &waits));
    EXPECT_EQ(bytes, "xyz");
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(waits[0], 0);
    EXPECT_EQ(waits[1], 0);
    EXPECT_NEAR(waits[2], 3, 1.01);

    // A zero span returns false and clears bytes first, so the earlier "xyz" is gone; a span with
    // no bytes also returns false.
    EXPECT_FALSE(port.readFor(0, &bytes, &waits));
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(port.readFor(5, &bytes, nullptr));
}

TEST_F(ComPortHelpers, ReadForEndsOnALineThatKeepsSending) {
    // A byte every half millisecond for ten seconds: each byte is there within one poll, so its
    // reported wait is 0; the span must still end on time.
    const int64_t start = now();
    // 20000 bytes half a millisecond apart keep the line busy for ten seconds.
    for (int i = 1; i <= 20000; ++i)
        port.feed("s", start + int64_t(i) * kMs / 2);
    std::string bytes;
    EXPECT_TRUE(port.readFor(20, &bytes, nullptr));
    // The span is measured on the clock, not summed from per-byte waits, so it ends within 22 ms
    // after about 40 bytes.
    EXPECT_LE(now() - start, 22 * kMs);
    EXPECT_GE(bytes.size(), 30u);
}

TEST_F(ComPortHelpers, WriteByteEchoCheck) {
    port.setBaudrate(10400);
    const char byte = 0x55;
    EXPECT_TRUE(port.writeByte(&byte, false, 0));

    port.setEcho(true);
    EXPECT_TRUE(port.writeByte(&byte, true, 0)); // good echo

    port.setEcho(false);
    const int64_t start = now();
    // With no echo the write gives up after one byte time plus 40 ms, about 41 ms at 10400 baud.
    EXPECT_FALSE(port.writeByte(&byte, true, 0)); // missing: gives up after byte time + 40 ms
    EXPECT_NEAR(double(now() - start) / kMs, 41, 1.5);

    // A peer that sends back each written byte with its lowest bit flipped, one byte time later,
    // so the echo arrives but does not match.
    struct Corrupting : FakeComPort::Peer {
        void onEvent(FakeComPort& p, const Event& ev) override {
            if (ev.kind == Event::Write)
                p.feed(std::string(1, char(ev.bytes[0] ^ 0x01)), ev.atNs + p.byteTimeNs());
        }
    } corrupting;
    port.setPeer(&corrupting);
    EXPECT_FALSE(port.writeByte(&byte, true, 0)); // wrong echo
    port.setPeer(nullptr);

    port.failNextWrite();
    EXPECT_FALSE(port.writeByte(&byte, false, 0));

    const int64_t before = now();
    // The last argument delays the write: it is issued 25 ms later, as the recorded Write event
    // shows.
    EXPECT_TRUE(port.writeByte(&byte, false, 25));
    EXPECT_EQ(now() - before, 25 * kMs);
    EXPECT_EQ(port.eventsOf(Event::Write).back().atNs, before + 25 * kMs);
}

TEST_F(ComPortHelpers, WritesAndReadsOnAClosedPortFail) {
    port.close();
    EXPECT_FALSE(port.writeString("abc"));
    EXPECT_FALSE(port.writeBytes("abc", 3));
    uint8_t out[2];
    EXPECT_EQ(port.read(out, 2), -1);
    EXPECT_EQ(port.readBaudrate(), 0);
    // setBaudrate on a closed port throws, while the other calls simply fail.
    EXPECT_THROW(port.setBaudrate(9600), std::runtime_error);
}

// ---- the fake port itself ---------------------------------------------------------------------

TEST(FakeComPortLine, EchoArrivesAtTheLinesPace) {
    VirtualClock clock;
    FakeComPort port;
    port.open();
    // At 9600 baud a byte time is 1041666 ns, and each echoed byte arrives one byte time after the
    // previous one.
    port.setBaudrate(9600);
    const int64_t t0 = clock.nowNs();
    ASSERT_TRUE(port.writeString("abc"));
    const int64_t bt = port.byteTimeNs();
    uint8_t out[8];
    EXPECT_EQ(port.read(out, 8), 0);
    // One byte time, rounded up to whole microseconds, makes the first echoed byte readable.
    clock.advanceUs((bt + 999) / 1000);
    EXPECT_EQ(port.read(out, 8), 1);
    clock.advanceUs((2 * bt) / 1000 + 1);
    EXPECT_EQ(port.read(out, 8), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "bc");
    // A write while the wire is busy goes out after the bytes before it.
    ASSERT_TRUE(port.writeString("d"));
    ASSERT_TRUE(port.writeString("e"));
    clock.advanceUs((bt + 999) / 1000);
    EXPECT_EQ(port.read(out, 8), 1);
    (void)t0;
}

TEST(FakeComPortLine, TimelineAndPeerSeeEveryLineEventInOrder) {
    VirtualClock clock;
    FakeComPort port;
    struct Recorder : FakeComPort::Peer {
        std::vector<Event::Kind> kinds;
        void onEvent(FakeComPort& p, const Event& ev) override {
            kinds.push_back(ev.kind);
            // The peer answers a written 0x33 with 0x55 20 ms later, scheduled on the line.
            if (ev.kind == Event::Write && ev.bytes == "\x33")
                p.feed("\x55", ev.atNs + 20 * kMs); // answers the address with a sync byte
        }
    } peer;
    port.setPeer(&peer);
    port.open();
    port.setDtr(true);
    port.setRts(false);
    port.setBaudrate(5);
    port.setBreak();
    clock.advanceMs(200);
    port.clearBreak();
    port.purge();
    port.setEcho(false);
    port.writeString("\x33");
    port.close();

    const std::vector<Event::Kind> expected = {Event::Open,     Event::Dtr,   Event::Rts,   Event::Baud,
                                               Event::BreakOn,  Event::BreakOff, Event::Purge, Event::Write,
                                               Event::Close};
    EXPECT_EQ(peer.kinds, expected);
    ASSERT_EQ(port.timeline().size(), expected.size());
    const auto& tl = port.timeline();
    // Timeline entries follow the event order above: DTR on (1), RTS off (0), then baud 5; the
    // break lasted the 200 ms advanced.
    EXPECT_EQ(tl[1].value, 1);
    EXPECT_EQ(tl[2].value, 0);
    EXPECT_EQ(tl[3].value, 5);
    EXPECT_EQ(tl[5].atNs - tl[4].atNs, 200 * kMs);
    EXPECT_FALSE(port.breakIsOn());
    EXPECT_TRUE(port.dtrIsOn());
    EXPECT_EQ(port.writtenBytes(), "\x33");
    // Echo is off, so the only queued byte is the peer's answer, and it is still pending after
    // close.
    EXPECT_EQ(port.pendingBytes(), 1u);
    port.open();
    clock.advanceMs(25);
    uint8_t b = 0;
    // After reopening and 25 ms, past the 20 ms delay, the answer is read.
    EXPECT_EQ(port.read(&b, 1), 1);
    EXPECT_EQ(b, 0x55);
}

TEST(FakeComPortLine, PurgeDropsWhatArrivedButNotWhatIsOnItsWay) {
    VirtualClock clock;
    FakeComPort port;
    port.open();
    port.feedNow("old");
    port.feed("new", clock.nowNs() + 5 * kMs);
    // Purge drops "old", which has already arrived, but keeps "new", which is scheduled to arrive
    // 5 ms later.
    port.purge();
    clock.advanceMs(5);
    uint8_t out[8];
    ASSERT_EQ(port.read(out, 8), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "new");
}

TEST(FakeComPortLine, SilenceAndSplitReads) {
    VirtualClock clock;
    FakeComPort port;
    port.open();
    port.setSilent(true);
    port.writeString("ab");
    port.feedNow("cd");
    clock.advanceMs(10);
    uint8_t out[8];
    // While silent, neither the echo of "ab" nor the fed "cd" becomes readable, and neither shows
    // up after silence ends.
    EXPECT_EQ(port.read(out, 8), 0);
    port.setSilent(false);
    port.setEcho(false);
    port.feedNow("12345");
    port.setReadSplit(2);
    // With a split of 2, five bytes come back as 2, then 1 (the length asked for), then 2, then
    // nothing.
    EXPECT_EQ(port.read(out, 8), 2);
    EXPECT_EQ(port.read(out, 1), 1);
    EXPECT_EQ(port.read(out, 8), 2);
    EXPECT_EQ(port.read(out, 8), 0);
}

TEST(FakeComPortLine, OpenTwiceAndFtdiFace) {
    VirtualClock clock;
    FakeComPort line("ttyUSB0", zelq::ComPort::FtdiDevice);
    line.setFtdiStrings("Maker", "KKL", "A6008isP");
    line.setUsbId(0x04036001);
    line.open();
    // Opening an already open port throws; a port of the FTDI device type reports portType 1.
    EXPECT_THROW(line.open(), zelq::ComPort::ExceptionAlreadyOpened);
    EXPECT_EQ(line.portType(), 1);

    // The FTDI view wraps the same line: it shares the line's open state and baud, is seen as a
    // ComPortFtdi, and reads the line's echo.
    fixtures::FakeFtdiComPort port(line);
    zelq::ComPort* asPort = &port;
    ASSERT_NE(dynamic_cast<zelq::ComPortFtdi*>(asPort), nullptr);
    EXPECT_EQ(port.ftdi().description, "KKL");
    EXPECT_EQ(port.ftdi().usbId, 0x04036001);
    EXPECT_TRUE(port.isOpen());
    port.setBaudrate(10400);
    EXPECT_EQ(port.byteTimeMs, 1);
    EXPECT_EQ(line.currentBaud(), 10400);
    EXPECT_TRUE(port.writeString("q"));
    clock.advanceMs(2);
    char c = 0;
    EXPECT_EQ(port.readBytes(&c, 1, 5, 0, false, 1), 1); // the echo, through the line
    EXPECT_EQ(c, 'q');
}

} // namespace
