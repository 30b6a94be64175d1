/*
 * Drives KklIo against a scripted FakeComPort, a virtual clock and a host capture that records log
 * lines and packets. Each test arranges what the far side does, either by feeding bytes at set
 * times or through a peer callback that reacts to each line event. It then calls one KklIo method
 * and checks the timeline of events, the bytes written and the logged text. Covered are line
 * levels and control lines, echoed writes, the echo tests, fingerprint-to-divisor lookup, reading
 * and rate-limited logging of noise, detecting a 5-baud address from a tester and answering it as
 * an emulated ECU.
 */
#include "shared/framework/Hardware.h"
#include "shared/framework/PacketType.h"
#include "shared/kline/KklIo.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/Garbage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using fixtures::bytes;
using fixtures::FakeComPort;
using Ev = FakeComPort::LineEvent;

namespace {

// Nanoseconds per millisecond; the clock and all event times count in nanoseconds.
constexpr int64_t kMs = 1000000;

// A port that counts reads and answers isAlive from a scripted tester holding the line low.
class ScriptedPort : public FakeComPort {
public:
    // KklIo puts this port name into many of its log lines and writes it as echo test text when
    // there is no interface id.
    ScriptedPort() : FakeComPort("ttyKL0") {}
    int32_t read(uint8_t* buffer, int32_t max) override {
        ++reads;
        return FakeComPort::read(buffer, max);
    }
    // Reports the line as not alive while the virtual time lies inside any scripted low interval,
    // whose end is exclusive.
    bool isAlive() override {
        const int64_t now = nowNs();
        for (const auto& low : lows)
            if (now >= low.first && now < low.second)
                return false;
        return true;
    }
    // The tester sends an 8-bit value (address and parity) in cells of cellMs from startNs on.
    void fiveBaud(uint8_t value, int64_t startNs, double cellMs = 200) {
        // The start bit comes first, then the bits from the lowest up, and only 0 bits add a low
        // cell. Nothing is scripted after bit 7, so the line then stays high. For 0xD5 (bits
        // 1,0,1,0,1,0,1,1) with 200 ms cells, the lows are 0-200, 400-600, 800-1000 and 1200-1400
        // ms after startNs.
        const int64_t cell = int64_t(cellMs * kMs);
        lows.push_back({startNs, startNs + cell}); // start bit
        for (int i = 0; i < 8; ++i)
            if (!((value >> i) & 1))
                lows.push_back({startNs + (i + 1) * cell, startNs + (i + 2) * cell});
    }
    // Counts calls to read, so a test can prove that no read happened.
    int reads = 0;
    std::vector<std::pair<int64_t, int64_t>> lows;
};

// A peer from a lambda.
struct LambdaPeer : FakeComPort::Peer {
    // Called for each line event of the port; an empty function makes the peer silent.
    std::function<void(FakeComPort&, const Ev&)> fn;
    void onEvent(FakeComPort& port, const Ev& ev) override {
        if (fn)
            fn(port, ev);
    }
};

class KklIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // readTrash puts this connection name into its log lines.
        hardware.hardwareInfo.connectionName = "COM7";
        port.open();
        port.setPeer(&peer);
        // Drops the Open event, so each test's timeline starts empty.
        port.clearTimeline();
    }
    // The kinds of the line events since the last clear, e.g. "BreakOn Rts1 Dtr1".
    std::string kinds() {
        // ev.kind indexes this array directly, so the array order must follow the order of the
        // LineEvent kinds.
        static const char* names[] = {"Open", "Close", "Baud", "BreakOn", "BreakOff", "Dtr", "Rts", "Purge", "Write"};
        std::string out;
        for (const Ev& ev : port.timeline()) {
            if (!out.empty())
                out += ' ';
            out += names[ev.kind];
            // Only control line events carry a level worth printing, giving e.g. Rts1.
            if (ev.kind == Ev::Dtr || ev.kind == Ev::Rts)
                out += std::to_string(ev.value);
        }
        return out;
    }
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        for (const Ev& ev : port.eventsOf(Ev::Write))
            out.push_back(ev.bytes);
        return out;
    }
    int64_t now() { return clock.nowNs(); }

    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    // Built from the capture's start time, exit flag, base path, queue and logger, so everything
    // KklIo sends to the host ends up in the capture.
    Plugin::Hardware hardware{host.startTime(), host.exitFlag(), host.basePath(), host.queue(), host.logger(), 0};
    ScriptedPort port;
    LambdaPeer peer;
    KklTiming timing;
    // Passed to KklIo by pointer, so a test can change them after construction and the next call
    // sees the new value.
    uint8_t noLineControl = 0, skipEchoTest = 0, noWriteEcho = 0;
    KklIo io{&hardware, &port, &timing, &noLineControl, &skipEchoTest, &noWriteEcho};
};

TEST_F(KklIoTest, LineLevelsDriveBreakAndTheControlLines) {
    struct {
        bool noLineControl, rtsStaysLow;
        const char* low;
        const char* high;
    } cases[] = {
        {false, false, "BreakOn Rts1 Dtr1", "BreakOff Rts0 Dtr0"},
        {true, false, "BreakOn", "BreakOff"},
        {false, true, "BreakOn", "BreakOff"},
    };
    for (const auto& c : cases) {
        // RTS and DTR follow the break only when line control is allowed and RTS is not kept low.
        // Both go on when the line is pulled low and off when it is released.
        noLineControl = c.noLineControl;
        io.rtsStaysLow = c.rtsStaysLow;
        port.clearTimeline();
        io.setLineLow();
        EXPECT_EQ(kinds(), c.low);
        // lineState holds 1 after the line was pulled low and 2 after it was released.
        EXPECT_EQ(io.lineState, 1);
        port.clearTimeline();
        io.setLineHigh();
        EXPECT_EQ(kinds(), c.high);
        EXPECT_EQ(io.lineState, 2);
    }
}

TEST_F(KklIoTest, ActivityRestartsOnlyWhenTheLevelChanges) {
    io.setLineLow();
    clock.advanceMs(25);
    EXPECT_NEAR(io.activity.elapsedMs(), 25, 0.01);
    // Setting the same level again keeps the activity stopwatch running. Only a real change
    // restarts it and sends a break event.
    io.setLineLow(); // already low
    EXPECT_NEAR(io.activity.elapsedMs(), 25, 0.01);
    const int64_t lowAt = port.eventsOf(Ev::BreakOn).front().atNs;
    io.setLineHigh();
    EXPECT_NEAR(io.activity.elapsedMs(), 0, 0.01);
    // The break lasts exactly the 25 ms the clock advanced.
    EXPECT_EQ(port.eventsOf(Ev::BreakOff).back().atNs - lowAt, 25 * kMs);
}

TEST_F(KklIoTest, WriteEchoedByteByByteKeepsTheGap) {
    port.setBaudrate(10400);
    // With a 6 ms gap each byte is written on its own; the port's echo lets the echo check pass.
    ASSERT_TRUE(io.writeEchoed(bytes("81 10 F1 81 03"), 6));
    const auto w = port.eventsOf(Ev::Write);
    ASSERT_EQ(w.size(), 5u);
    for (size_t i = 1; i < w.size(); ++i)
        EXPECT_GE(w[i].atNs - w[i - 1].atNs, 6 * kMs) << i;
    for (const Ev& ev : w)
        EXPECT_EQ(ev.bytes.size(), 1u);
}

TEST_F(KklIoTest, WriteEchoedChecksTheEcho) {
    struct {
        const char* name;
        int interByteMs;
        bool echo;        // the cable echoes
        bool corrupt;     // a different byte comes back instead
        bool noWriteEcho;
        bool result;
    } cases[] = {
        {"WholeEchoed", 0, true, false, false, true},
        {"WholeNoEcho", 0, false, false, false, false},
        {"WholeCorrupt", 0, false, true, false, false},
        {"BytesCorrupt", 5, false, true, false, false},
        {"WholeEchoOff", 0, false, false, true, true},
        {"BytesEchoOff", 5, false, false, true, true},
    };
    for (const auto& c : cases) {
        port.setEcho(c.echo);
        // A corrupting peer answers each write with the same number of 5A bytes at the write's
        // time, so the echo has the right length but the wrong content.
        peer.fn = [&c](FakeComPort& p, const Ev& ev) {
            if (ev.kind == Ev::Write && c.corrupt)
                p.feedPaced(std::string(ev.bytes.size(), '\x5A'), ev.atNs);
        };
        noWriteEcho = c.noWriteEcho;
        port.reads = 0;
        // interByteMs 0 writes the frame at once and 5 writes it byte by byte. With noWriteEcho
        // set, the write succeeds even though nothing echoes.
        EXPECT_EQ(io.writeEchoed(bytes("C1 33 F1 81 66"), c.interByteMs), c.result) << c.name;
        if (c.noWriteEcho) {
            EXPECT_EQ(port.reads, 0) << c.name << ": with the write echo off nothing is read";
        }
        // Letting time pass and draining the line keeps one case's bytes out of the next.
        clock.advanceMs(500);
        io.readTrash(50, false, false);
    }
}

TEST_F(KklIoTest, EchoTestSkippedNeverTouchesThePort) {
    skipEchoTest = 1;
    // skipEchoTest makes echoDetected report success without any port event, not even a baud rate
    // change.
    EXPECT_TRUE(io.echoDetected(9600, false, false));
    EXPECT_TRUE(port.timeline().empty());
}

TEST_F(KklIoTest, PlainCablePassesTheFullEchoTest) {
    hardware.hardwareInfo.interfaceId = "AbCdEfGhIj";
    // The interface id is the first test text, then ati and V, each ending in CR. A cable that
    // echoes all three passes, and no failure line is logged.
    EXPECT_TRUE(io.echoDetected(9600, false, true));
    EXPECT_EQ(port.currentBaud(), 9600);
    EXPECT_EQ(writes(), (std::vector<std::string>{"AbCdEfGhIj\r", "ati\r", "V\r"}));
    EXPECT_FALSE(host.logContains("testEcho (Baudrate"));
    // Without an interface id the port name is the test text.
    hardware.hardwareInfo.interfaceId.clear();
    port.clearTimeline();
    // With the second argument true and no interface id, only the port name is written.
    EXPECT_TRUE(io.echoDetected(9600, true, true));
    EXPECT_EQ(writes(), (std::vector<std::string>{"ttyKL0\r"}));
}

TEST_F(KklIoTest, AtAdapterFailsAndItsAnswerIsLoggedOncePerBaud) {
    port.setEcho(false);
    // With echo off, the peer answers like an AT command adapter 5 ms after each write. It sends
    // an identification line for ati and a question mark for anything else, each followed by CRs
    // and a prompt.
    peer.fn = [](FakeComPort& p, const Ev& ev) {
        if (ev.kind != Ev::Write)
            return;
        p.feedPaced(ev.bytes == "ati\r" ? "ELM327 v1.5\r\r>" : "?\r\r>", ev.atNs + 5 * kMs);
    };
    EXPECT_FALSE(io.echoDetected(9600, false, true));
    EXPECT_FALSE(io.echoDetected(9600, false, true));
    EXPECT_FALSE(io.echoDetected(38400, false, true));
    int at9600 = 0, at38400 = 0;
    // The logged answer shows CR as [CR] and > escaped as &gt;. Two failures at 9600 give one
    // line, and 38400 gets a line of its own.
    for (const std::string& t : host.logTexts()) {
        if (t.find("testEcho (Baudrate: 9600): ati[CR] -> ELM327 v1.5[CR][CR]&gt;") != std::string::npos)
            ++at9600;
        if (t.find("testEcho (Baudrate: 38400)") != std::string::npos)
            ++at38400;
    }
    EXPECT_EQ(at9600, 1);
    EXPECT_EQ(at38400, 1);
}

TEST_F(KklIoTest, EchoTestFailuresAreLoggedOnlyWhileConnected) {
    const std::string tooLong(201, 'x');
    // A text over 200 characters fails. The reason is logged only while inConnected is set.
    EXPECT_FALSE(io.testEcho(tooLong));
    EXPECT_FALSE(host.logContains("testEcho->exception"));
    io.inConnected = true;
    EXPECT_FALSE(io.testEcho(tooLong));
    EXPECT_TRUE(host.logContains("KKL-Lib ttyKL0: testEcho->exception testString.size()>sizeof(buffer)"));
    port.setEcho(false);
    // With echo off nothing comes back, and this is logged as no response received.
    EXPECT_FALSE(io.testEcho("V\r"));
    EXPECT_TRUE(host.logContains("testEcho->exception no response received"));
}

TEST_F(KklIoTest, EchoTestRefusedBaudRateIsFalse) {
    // The next baud rate change throws; echoDetected logs the exception text and reports false.
    port.failNextSetBaud("cannot set baudrate");
    EXPECT_FALSE(io.echoDetected(9600, true, false));
    EXPECT_TRUE(host.logContains("KKL-Lib ttyKL0: echoDetected->exception cannot set baudrate"));
}

TEST_F(KklIoTest, RtsEchoCheck) {
    struct {
        bool echoRtsLow, echoRtsHigh;
        bool result, staysLow;
    } cases[] = {
        {true, true, true, false},
        {true, false, false, true},
        {false, true, false, false},
        {false, false, false, false},
    };
    for (const auto& c : cases) {
        io.rtsStaysLow = false;
        // The peer turns the echo on or off whenever RTS changes, so each row says whether the
        // cable echoes with RTS low and with RTS high.
        peer.fn = [&c](FakeComPort& p, const Ev& ev) {
            if (ev.kind == Ev::Rts)
                p.setEcho(ev.value ? c.echoRtsHigh : c.echoRtsLow);
        };
        // Success needs an echo at both RTS levels. An echo only with RTS low sets rtsStaysLow,
        // and RTS ends up off in every case.
        EXPECT_EQ(io.rtsEchoCheck(), c.result);
        EXPECT_EQ(io.rtsStaysLow, c.staysLow);
        EXPECT_FALSE(port.rtsIsOn());
        if (c.staysLow) {
            port.clearTimeline();
            io.setLineLow();
            io.setLineHigh();
            EXPECT_EQ(kinds(), "BreakOn BreakOff") << "the line control leaves RTS and DTR alone";
        }
    }
}

TEST_F(KklIoTest, ProbableDivisorFromFingerprints) {
    struct {
        const char* bytes;
        double divisor;
        bool logged;
    } cases[] = {
        {"55", 1.0, false},
        {"A9", -102, false},
        {"00 00 00", -103, false},
        {"FF", 0.5, false},
        {"78 1E 87 F8", 3.8918, false},
        {"3C C7 3C", 3.3103448275, false},
        {"1C 1C FC", 3.0, false},
        {"F0 E0 F0 E0", 5.4545, false},
        {"00 FF 00 FF", 10.6666, false},
        {"78 3E 01 02", 4.0, true},   // no exact entry: the prefix rule
        {"38 38 00 00", 4.0, true},
        {"3C 8F 01 02", 3.6923, true},
        {"78 78 F8", 0, false},       // a three-byte table entry of the login, not a rule here
        {"8C 00 00", 2.5263, true},
        {"1C 00 00", 3.0, true},
        {"6B 00", 1.2631, true},
        {"4B 00", 1.3333, true},
        {"5B 00", 1.3846, true},
        {"66 00", 2.0, true},
        {"DB 12", 0, false},          // in the two-byte set, but no rule for it
        {"12 34", 0, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        host.clear();
        // Exact fingerprints return their value without a log line. Prefix rules return a divisor
        // and log it. Input with no rule, the empty string included, gives 0.
        EXPECT_DOUBLE_EQ(io.probableDivisor(bytes(c.bytes)), c.divisor) << c.bytes;
        EXPECT_EQ(host.logContains("probable divisor"), c.logged) << c.bytes;
    }
    // The comma operator runs the lookup only for its log line and checks the text: lower-case hex
    // and a divisor with six decimals.
    EXPECT_TRUE((io.probableDivisor(bytes("78 3E 01 02")), host.logContains(
        "KKL-Lib: fingerprint 78 3e 01 02 -> probable divisor 4.000000")));
}

TEST_F(KklIoTest, FingerprintTablesForTheLogin) {
    // at() throws for a missing key, so each line also proves that the entry exists.
    EXPECT_EQ(io.twoByteTable.at(bytes("1E FE")), 3.6923);
    EXPECT_EQ(io.twoByteTable.at(bytes("F0 F0")), 5.0);
    EXPECT_EQ(io.threeByteTable.at(bytes("38 38 F8")), 4.0);
    EXPECT_EQ(io.threeByteTable.at(bytes("00 00 00")), -103);
    EXPECT_TRUE(io.firstByteSet.count(0x3C));
    EXPECT_FALSE(io.firstByteSet.count(0x55));
}

TEST_F(KklIoTest, FingerprintReportedToTheHost) {
    // Each call sends one logMsgDiagnoseSession packet. A non-empty fingerprint with divisor 0 is
    // marked unknown, and the divisor is printed without trailing zeros.
    io.logFingerprint(bytes("78 78 F8"), 4.0, 38400);
    io.logFingerprint(bytes("12 34"), 0, 9600);
    io.logFingerprint("", 0, 9600);
    std::vector<std::string> texts;
    for (const auto& p : host.packetsOfType(Device::PacketType::logMsgDiagnoseSession))
        texts.push_back(boost::any_cast<Device::Parameter::Data::LogMsg>(p.data).text);
    EXPECT_EQ(texts, (std::vector<std::string>{"fingerprint(78 78 f8):baud(38400):divisor(4)",
                                               "fingerprint(12 34 unknown):baud(9600):divisor(0)",
                                               "fingerprint():baud(9600):divisor(0)"}));
}

TEST_F(KklIoTest, ReadTrashCountsWhatArrivesInTheWindow) {
    const int64_t t = now();
    // Three bytes arrive within the first 20 ms and one arrives at 50 ms.
    port.feed("<", t + 2 * kMs);
    port.feed("a", t + 4 * kMs);
    port.feed("\x01", t + 6 * kMs);
    port.feed("z", t + 50 * kMs);
    // Each byte read is logged with its hex value and character, < escaped as &lt; and 0x01 shown
    // as a dot; a Char==none line is logged too.
    EXPECT_EQ(io.readTrash(20, true, true), 3);
    EXPECT_TRUE(host.logContains("KKL-Lib COM7: readTrash Char==0x3c &lt;"));
    EXPECT_TRUE(host.logContains("readTrash Char==0x01 ."));
    EXPECT_TRUE(host.logContains("KKL-Lib COM7: readTrash Char==none"));
    // The byte at 50 ms falls into the next 100 ms window, and after that the line is empty.
    EXPECT_EQ(io.readTrash(100, false, false), 1);
    EXPECT_EQ(io.readTrash(10, false, false), 0);
}

TEST_F(KklIoTest, WaitForQuiet) {
    const int64_t t = now();
    for (int i = 0; i < 40; ++i) // 120 ms of noise, then quiet
        port.feed("\xFF", t + i * 3 * kMs);
    // Returns true once 10 ms pass without a byte, which cannot happen before the noise ends at
    // about 120 ms.
    EXPECT_TRUE(io.waitForQuiet(10, 1000));
    EXPECT_GE(now() - t, 120 * kMs);

    const int64_t u = now();
    for (int i = 0; i < 1000; ++i) // noise for 3 s
        port.feed("\xFF", u + i * 3 * kMs);
    // Noise that outlasts the 500 ms limit gives false soon after the limit. A zero limit also
    // gives false while the noise goes on.
    EXPECT_FALSE(io.waitForQuiet(10, 500));
    EXPECT_LT(now() - u, 600 * kMs);
    EXPECT_FALSE(io.waitForQuiet(10, 0));
}

TEST_F(KklIoTest, ClearLineNoiseLogsEveryByte) {
    // An empty line logs no noise. Once a byte arrives, clearLineNoise logs a start line, a line
    // for each byte with a time and its hex, and an end line.
    io.clearLineNoise(20);
    EXPECT_TRUE(host.logContains("KKL-Lib ttyKL0: clearLineNoise -> no noise"));
    port.feed("\xAB", now() + 3 * kMs);
    io.clearLineNoise(20);
    EXPECT_TRUE(host.logContains("clearLineNoise -> start"));
    EXPECT_TRUE(host.logContains("clearLineNoise ->  2.00: ab")); // waited until the last empty poll
    EXPECT_TRUE(host.logContains("clearLineNoise -> end"));
}

// A babbling line: every noise byte is still counted, but said only a few times a second; the
// summaries say how many more came, so the lines said and the lines summed up are all of them.
TEST_F(KklIoTest, NoiseIsSaidAFewTimesASecondAndEveryByteCounted) {
    // A fixed seed keeps the random noise the same on every run.
    std::mt19937 rng(37);
    // A byte every millisecond, 3 s for readTrash and then 2 s for clearLineNoise.
    auto babble = [&](size_t count) {
        const int64_t t = now();
        const std::string noise = fixtures::randomBytes(count, rng);
        for (size_t i = 0; i < noise.size(); ++i)
            port.feed(noise.substr(i, 1), t + int64_t(i + 1) * kMs);
    };
    babble(3000);
    // With both flags set, readTrash logs every byte, and the repeat limiter thins those lines
    // out.
    const int trash = io.readTrash(5000, true, true);
    babble(2000);
    io.clearLineNoise(2500);
    // Advancing past the last second and flushing emits the pending summaries, so the held-back
    // counts are complete.
    clock.advanceMs(1000);
    io.repeats.flush();

    int trashLines = 0, noiseLines = 0;
    uint64_t trashHeld = 0, noiseHeld = 0;
    for (const std::string& text : host.logTexts()) {
        // A line that states a byte reports 0 held back; a summary line reports how many lines it
        // left out.
        const uint64_t held = fixtures::heldBackInSummaries({text}).lines;
        if (text.find("readTrash Char") != std::string::npos) {
            trashLines += held == 0;
            trashHeld += held;
        } else if (text.find("clearLineNoise -> ") != std::string::npos && text.find(": ") != std::string::npos) {
            noiseLines += held == 0;
            noiseHeld += held;
        }
    }
    EXPECT_EQ(trash, 3000);
    // Seconds that began: 3 for readTrash, 2 for clearLineNoise (its start and end lines aside).
    EXPECT_LE(trashLines, 4 * Plugin::RepeatLimiter::kLinesPerSecond + 1); // and "Char==none"
    // The Char==none line is stated but carries no byte, hence the minus one.
    EXPECT_EQ(uint64_t(trashLines - 1) + trashHeld, uint64_t(trash));
    EXPECT_LE(noiseLines, 3 * Plugin::RepeatLimiter::kLinesPerSecond + 2);
    // clearLineNoise's start and end lines also contain ': ' after the port name and pass the
    // filter, hence the minus two.
    EXPECT_EQ(uint64_t(noiseLines - 2) + noiseHeld, 2000u);
    // Summary lines keep the prefix of the lines they replace and add ... with the count.
    EXPECT_TRUE(host.logContains("KKL-Lib COM7: readTrash Char ... "));
    EXPECT_TRUE(host.logContains("KKL-Lib COM7: clearLineNoise -&gt; byte ... ") ||
                host.logContains("KKL-Lib COM7: clearLineNoise -> byte ... "));
    EXPECT_EQ(io.repeats.heldBack(), 0u);
}

// --- the ECU side of a 5-baud initialisation ----------------------------------------------------

TEST_F(KklIoTest, DetectsAWellTimedAddress) {
    struct {
        const char* name;
        uint8_t sent;       // address with parity bit
        double cellMs;
        bool detected;
        uint8_t address;
        const char* log;
    } cases[] = {
        {"Address01", 0x01, 200, true, 0x01, "Login at Address 0x01"},
        {"Address55", 0xD5, 200, true, 0x55, "Login at Address 0x55"},
        {"CellsTooShort", 0xD5, 180, false, 0, "Failed: detect5BaudSequence"},
        {"CellsTooLong", 0xD5, 225, false, 0, "Failed: detect5BaudSequence"},
    };
    for (const auto& c : cases) {
        host.clear();
        port.lows.clear();
        const int64_t start = now() + 5 * kMs;
        port.fiveBaud(c.sent, start, c.cellMs);
        clock.advanceUs(6000); // the emulator notices the line low a moment after it fell
        Stopwatch sw;
        uint8_t address = 0xFF;
        // Cells of 200 ms are accepted, while 180 ms and 225 ms are refused.
        EXPECT_EQ(io.detect5BaudSequence(sw, &address), c.detected) << c.name;
        if (c.detected) {
            // The parity bit is dropped from the reported address, so D5 gives 55.
            EXPECT_EQ(address, c.address) << c.name;
        }
        EXPECT_TRUE(host.logContains(c.log)) << c.name;
        // Three seconds between cases keep one case's cells from reaching into the next.
        clock.advanceMs(3000);
    }
}

TEST_F(KklIoTest, FiveBaudDetectionRefusesAHighLineAGlitchAndAMissingStopBit) {
    Stopwatch sw;
    uint8_t address = 0;
    // With the line high, detection gives up at once and leaves the stopwatch idle.
    EXPECT_FALSE(io.detect5BaudSequence(sw, &address)); // line high: at once
    EXPECT_TRUE(sw.isIdle());

    // A 5 ms low is refused and logged as an abort.
    port.lows = {{now(), now() + 5 * kMs}};
    EXPECT_FALSE(io.detect5BaudSequence(sw, &address));
    EXPECT_TRUE(host.logContains("KKL-Lib ttyKL0: Abort: detect5BaudSequence"));

    clock.advanceMs(100);
    port.lows = {{now(), now() + 5000 * kMs}}; // held low: a break, not an address
    EXPECT_FALSE(io.detect5BaudSequence(sw, &address));
    EXPECT_FALSE(host.logContains("Login at Address"));
}

class AnswerFiveBaudTest : public KklIoTest {
protected:
    void SetUp() override {
        KklIoTest::SetUp();
        port.setBaudrate(10400);
        // The tester answers key byte 2 with its complement 26 ms after it.
        peer.fn = [this](FakeComPort& p, const Ev& ev) {
            if (ev.kind != Ev::Write)
                return;
            // Writes are counted from zero in each test. The third write is key byte 2, after sync
            // and key byte 1, so the answer to 8F is 70.
            if (++writesSeen == 3 && testerAnswers)
                p.feed(std::string(1, char(~uint8_t(ev.bytes[0]))), ev.atNs + p.byteTimeNs() + 26 * kMs);
        };
        ecu.bus = BusId(BusId::KLine, 1);
        ecu.address = 0x01;
        ecu.baudrate = 10400;
        ecu.keyByte1 = 0xEF;
        ecu.keyByte2 = 0x8F;
        ecu.transportId = 6;
    }
    int writesSeen = 0;
    bool testerAnswers = true;
    EmulatedEcu ecu;
};

TEST_F(AnswerFiveBaudTest, AnswersSyncKeyBytesAndInvertedAddress) {
    Stopwatch sw;
    sw.start();
    const int64_t t0 = now();
    const LoginCommandResult r = io.answerFiveBaudInit(sw, ecu);
    EXPECT_EQ(r.state, 3);
    EXPECT_EQ(r.params.bus, BusId(4, 1));
    EXPECT_EQ(r.params.address, 0x01);
    EXPECT_EQ(r.params.baudrate, 10400);
    EXPECT_EQ(r.baudrate, 10400);
    EXPECT_EQ(r.connectionParameter, 0x01);
    EXPECT_EQ(r.keyByte1, 0xEF);
    EXPECT_EQ(r.keyByte2, 0x8F);
    EXPECT_EQ(r.params.protocol, 3);
    EXPECT_EQ(r.params.transport, 6);

    const auto w = port.eventsOf(Ev::Write);
    ASSERT_EQ(w.size(), 4u);
    // The ECU sends sync 55 and both key bytes, reads back 70 as the complement of 8F, then writes
    // FE, the complement of address 01.
    EXPECT_EQ(fixtures::hexOf(w[0].bytes + w[1].bytes + w[2].bytes + w[3].bytes), "55 EF 8F FE");
    // The sync byte goes out between 2078.8 and 2081 ms after the stopwatch start, and the
    // following gaps are at least 10, 10 and 25 ms.
    EXPECT_GE(w[0].atNs - t0, int64_t((75 + 2003.8) * kMs));
    EXPECT_LT(w[0].atNs - t0, int64_t((75 + 2006) * kMs));
    EXPECT_GE(w[1].atNs - w[0].atNs, 10 * kMs);
    EXPECT_GE(w[2].atNs - w[1].atNs, 10 * kMs);
    EXPECT_GE(w[3].atNs - w[2].atNs, 25 * kMs);
    EXPECT_TRUE(host.logContains("KKL-Lib ttyKL0: RX invKeyByte2: 70 = 8f"));
}

TEST_F(AnswerFiveBaudTest, StopsWhereTheRecordOrTheTesterSays) {
    struct {
        const char* name;
        int transport;
        uint8_t stopAfterSync, stopAfterKeyBytes, stopAfterInvertedAddress;
        bool testerAnswers;
        int state;
        size_t writes;
    } cases[] = {
        {"Kwp1281HasNoInvertedAddress", 7, 0, 0, 0, true, 3, 3},
        {"Iso9141", 8, 0, 0, 0, true, 3, 4},
        {"StopAfterSync", 6, 1, 0, 0, true, 4, 1},
        {"StopAfterKeyBytes", 6, 0, 1, 0, true, 4, 3},
        {"StopAfterInvertedAddress", 6, 0, 0, 1, true, 4, 4},
        {"NoInvertedKeyByte", 6, 0, 0, 0, false, 4, 3},
    };
    for (const auto& c : cases) {
        port.clearTimeline();
        writesSeen = 0;
        testerAnswers = c.testerAnswers;
        ecu.transportId = c.transport;
        ecu.keyByte1 = c.transport == 7 ? 0x01 : c.transport == 8 ? 0x08 : 0xEF;
        ecu.keyByte2 = c.transport == 7 ? 0x8A : c.transport == 8 ? 0x08 : 0x8F;
        ecu.stopAfterSync = c.stopAfterSync;
        ecu.stopAfterKeyBytes = c.stopAfterKeyBytes;
        ecu.stopAfterInvertedAddress = c.stopAfterInvertedAddress;
        Stopwatch sw;
        sw.start();
        // Transport 7 stops after the key bytes with no inverted address, while transport 8 sends
        // one. Each stop flag ends the answer right after its step with state 4, and so does a
        // tester that never sends the inverted key byte.
        const LoginCommandResult r = io.answerFiveBaudInit(sw, ecu);
        EXPECT_EQ(r.state, c.state) << c.name;
        EXPECT_EQ(port.eventsOf(Ev::Write).size(), c.writes) << c.name;
        if (c.state == 3) {
            EXPECT_EQ(r.params.transport, c.transport) << c.name;
        }
        clock.advanceMs(1000);
        // Letting time pass and draining the line keeps one case's answer bytes out of the next.
        io.readTrash(50, false, false);
    }
}

TEST_F(AnswerFiveBaudTest, ExitFlagEndsTheAnswer) {
    // With exit requested before the call, answerFiveBaudInit returns state 4 before writing
    // anything.
    host.requestExit();
    Stopwatch sw;
    sw.start();
    EXPECT_EQ(io.answerFiveBaudInit(sw, ecu).state, 4);
    EXPECT_TRUE(port.eventsOf(Ev::Write).empty());
}

TEST_F(KklIoTest, FindsTheFirstKLineRecordOfTheAddress) {
    EmulatedEcu can, first, second;
    can.bus = BusId(BusId::Can, 1);
    can.address = 0x01;
    first.bus = second.bus = BusId(BusId::KLine, 1);
    first.address = second.address = 0x01;
    first.keyByte1 = 0x11;
    second.keyByte1 = 0x22;
    hardware.emulatedEcus = {can, first, second};
    // The CAN record with the same address is skipped, and the first matching K-line record wins
    // over the second.
    const auto found = io.findEmulatedEcu(0x01);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->keyByte1, 0x11);
    EXPECT_FALSE(io.findEmulatedEcu(0x02).has_value());
}

} // namespace
