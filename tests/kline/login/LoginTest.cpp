// The ECU login through the K-line machine, against a scripted ECU on the virtual clock.
#include "tests/kline/login/KlineRig.h"

#include "shared/framework/Protocol.h"
#include "shared/kline/Kwp2000Packet.h"

#include <gtest/gtest.h>

using namespace kline_test;
using Kind = fixtures::FakeComPort::LineEvent::Kind;

namespace {

// The KWP2000 frame an ECU answers with: physical, from source to the tester.
std::string ecuFrame(uint8_t source, const std::string& data) {
    // Builds the frame with the tester fixed as target (0xF1) and the ECU address as source, so a
    // scripted ECU can answer the fast init the way a real one would.
    Kwp2000Packet frame;
    frame.setPhysicalAddressing();
    frame.setTarget(0xF1);
    frame.setSource(source);
    frame.setData(data);
    return frame.bytes();
}

// Break edges (time, level) from the port's timeline, one per change of level.
std::vector<std::pair<int64_t, int>> breakEdges(const fixtures::FakeComPort& port) {
    // Folds the port's break timeline into level changes only; a repeated BreakOn or BreakOff at
    // the same level adds no edge, so edge k and k+1 bound exactly one bit cell or pulse.
    std::vector<std::pair<int64_t, int>> edges;
    // The idle K-line is high (1), so the first BreakOn is the first edge and always has level 0.
    int level = 1;
    for (const auto& ev : port.timeline()) {
        if (ev.kind != Kind::BreakOn && ev.kind != Kind::BreakOff) continue;
        const int l = ev.kind == Kind::BreakOn ? 0 : 1;
        if (l != level) edges.push_back({ev.atNs, l});
        level = l;
    }
    return edges;
}

// Each test gets a fresh rig and a scripted ECU attached as the port's peer; SetUp opens the line
// and requires the Connected state, so every test starts from an idle, connected machine.
struct LoginTest : ::testing::Test {
    KlineRig rig;
    ScriptedEcu ecu;

    void SetUp() override {
        rig.port.setPeer(&ecu);
        rig.open();
        ASSERT_EQ(rig.m().stateCode, SmKkl::CodeConnected);
    }

    // Expects exactly one answered login with the given request id; on an empty list it returns a
    // default result, so the caller's later checks fail instead of indexing past the end.
    LoginCommandResult onlyResult(int32_t requestId = 7) {
        const auto results = rig.results();
        EXPECT_EQ(results.size(), 1u);
        if (results.empty()) return LoginCommandResult();
        EXPECT_EQ(results[0].first, requestId);
        return results[0].second;
    }

    // A 5-baud ECU: sync (as the tester's scan baud shows it), key bytes, and what follows the
    // tester's inverted key byte 2.
    void answerFiveBaud(const std::string& sync, uint8_t kb1, uint8_t kb2, const std::string& after) {
        // Each answer is bytes plus a delay in ms. InvertedKeyByteTwoIsWrittenInsideItsWindow
        // measures 55 from addressStart plus the 2000 ms address frame, so sync comes at 30, key
        // byte 1 at 45 and key byte 2 at 55 after the address ends.
        ecu.answers = {{{sync, 30}, {std::string(1, char(kb1)), 45}, {std::string(1, char(kb2)), 55}}};
        // The ECU uses keyByte2 to spot the tester's inverted copy; only then does it send
        // afterInvertedKeyByte2.
        ecu.keyByte2 = kb2;
        ecu.afterInvertedKeyByte2 = after;
    }
};

} // namespace

// Each address is logged in at once and its line levels are sampled in the middle of each 200 ms
// cell, e.g. bit 3 at 300 + 600 = 900 ms after the start edge.
TEST_F(LoginTest, FiveBaudAddressIsSentInTwoHundredMillisecondCellsWithParity) {
    struct Case {
        int address;
        int onWire; // parity bit included
    } cases[] = {{0x01, 0x01}, {0x03, 0x83}, {0x15, 0x15}, {0x17, 0x97}, {0x33, 0x33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The timeline, the ECU's record and its answers are cleared per case, so edges and
        // addresses belong to this login only and the silent ECU fails it fast.
        rig.port.clearTimeline();
        ecu.addresses.clear();
        ecu.answers.clear();
        rig.login(c.address, 1, -1, 1);
        // The result is drained and the host log cleared so results from one case never leak into
        // the next.
        rig.results();
        rig.host.clear();
        const auto edges = breakEdges(rig.port);
        ASSERT_FALSE(edges.empty());
        const int64_t start = edges.front().first;
        ASSERT_EQ(edges.front().second, 0);
        // Every edge of the first address lies on a 200 ms cell boundary.
        for (const auto& e : edges) {
            // A frame is start bit, eight data bits and stop bit, 10 × 200 = 2000 ms; later edges
            // belong to retries and are not checked.
            if (e.first >= start + 2000 * kMs) break;
            EXPECT_EQ((e.first - start) % (200 * kMs), 0) << (e.first - start) / kMs;
        }
        // Start bit low, eight bits least significant first, stop bit high.
        EXPECT_EQ(ecu.levelAt(start + 100 * kMs), 0);
        for (int bit = 0; bit < 8; ++bit) {
            EXPECT_EQ(ecu.levelAt(start + (300 + 200 * bit) * kMs), (c.onWire >> bit) & 1) << "bit " << bit;
        }
        // The stop bit spans 1800 to 2000 ms, so 1900 ms is its middle.
        EXPECT_EQ(ecu.levelAt(start + 1900 * kMs), 1);
        ASSERT_FALSE(ecu.addresses.empty());
        EXPECT_EQ(ecu.addresses.front(), c.onWire);
    }
}

// The port's break call is made to take 5 ms; the expected start bit is 197 ms with workaroundXp 0
// and 195 ms with 1, not the nominal 200.
TEST_F(LoginTest, SlowBreakCallShortensTheStartBitByTheCompensation) {
    struct Case {
        uint8_t workaroundXp;
        int64_t startBitMs;
    } cases[] = {{0, 197}, {1, 195}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.workaroundXp));
        rig.m().workaroundXp = c.workaroundXp;
        // The delay is reset right after the login so it cannot affect the next case or a later
        // test.
        rig.port.breakDelayMs = 5;
        rig.port.clearTimeline();
        rig.login(0x01, 1);
        rig.port.breakDelayMs = 0;
        rig.results();
        EXPECT_TRUE(rig.host.logContains("5-Baud-Init setLowTime"));
        rig.host.clear();
        const auto edges = breakEdges(rig.port);
        // The start bit is edges[0] to edges[1] only because address 0x01 has bit 0 set, so the
        // line goes high right after the start bit.
        ASSERT_GE(edges.size(), 2u);
        // 0x01: the start bit ends where bit 0 (a one) releases the line.
        EXPECT_EQ((edges[1].first - edges[0].first) / kMs, c.startBitMs);
    }
}

// The ECU is set to answer the fast init with a frame from 0x33, so this login succeeds without
// any 5-baud step.
TEST_F(LoginTest, FastInitPullsTheLineLowAndHighForTwentyFiveMillisecondsThenRequests) {
    ecu.fastInitAnswer = ecuFrame(0x33, bytes({0xC1, 0xE9, 0x8F}));
    rig.port.clearTimeline();
    rig.login(0x33);
    const LoginCommandResult r = onlyResult();
    EXPECT_EQ(r.state, Device::LoginState::LoggedIn);
    EXPECT_EQ(r.params.protocol, Device::Protocol::Obd2);
    EXPECT_EQ(r.params.transport, Device::TransportProtocol::Kwp2000);
    EXPECT_EQ(r.keyByte1, 0xE9);
    EXPECT_EQ(r.keyByte2, 0x8F);
    // A fast init stays at 10400 baud, and connectionParameter holds the address that was logged
    // in.
    EXPECT_EQ(r.baudrate, 10400);
    EXPECT_EQ(r.connectionParameter, 0x33);

    const auto edges = breakEdges(rig.port);
    ASSERT_GE(edges.size(), 2u);
    // The first edge is the falling edge of the wake-up pulse: 25 ms low, then 25 ms high, so the
    // request starts 50 ms after it.
    const int64_t low = edges[0].first;
    EXPECT_EQ(edges[0].second, 0);
    EXPECT_EQ((edges[1].first - low) / kMs, 25);
    const auto writes = rig.port.eventsOf(Kind::Write);
    int64_t firstWrite = -1;
    std::string request;
    // Writes before the pulse belong to the line check from SetUp and are skipped; the request may
    // be split over several writes, so bytes are joined until five are in.
    for (const auto& w : writes) {
        if (w.atNs < low) continue;
        if (firstWrite < 0) firstWrite = w.atNs;
        request += w.bytes;
        if (request.size() >= 5) break;
    }
    EXPECT_EQ((firstWrite - low) / kMs, 50);
    EXPECT_EQ(request.substr(0, 5), bytes({0xC1, 0x33, 0xF1, 0x81, 0x66}));
    // A fast init login goes straight into a diagnose session.
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeDiagnoseSession);
}

// Each case scripts the sync bytes as the tester's scan baud reads them and the key bytes; the
// expected protocol/transport codes, baud rate and parameter follow from these, e.g. the
// 0x3C-series sync gives 10400 and the 0x78-series gives 9600.
TEST_F(LoginTest, FiveBaudLoginsFindTheBaudRateAndTheProtocolFromTheKeyBytes) {
    struct Case {
        const char* name;
        int address;
        uint8_t flag;
        std::string sync;
        uint8_t kb1, kb2;
        std::string after; // the ECU's answer to the inverted key byte 2
        int32_t protocol, transport, baud, parameter;
        const char* logged;
    } cases[] = {
        {"kwp1281 at 10400 from a 38400 scan", 0x01, 0, bytes({0x3C, 0x0F, 0x3C, 0xFF}), 0x01, 0x8A, bytes({0x0F}),
         2, 7, 10400, -1, nullptr},
        {"kwp2000 at 9600 from a 38400 scan", 0x01, 0, bytes({0x78, 0x1E, 0x78, 0xFE}), 0xE9, 0x8F, bytes({0xFE}),
         3, 6, 9600, 0x10, "correct inv address received: [fe]"},
        {"wrong inverted address still logs in", 0x01, 0, bytes({0x78, 0x1E, 0x78, 0xFE}), 0xE9, 0x8F,
         bytes({0x00}), 3, 6, 9600, 0x10, "warning: wrong inv address received: [00]"},
        {"obd2 over iso 9141 at the scan baud", 0x33, 1, bytes({0x55}), 0x08, 0x08, bytes({0xCC}), 4, 8, 10400,
         0x33, "correct inv address received: [cc]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's answers replace the previous ones; the host log is cleared so the logged text
        // is matched for this case only.
        answerFiveBaud(c.sync, c.kb1, c.kb2, c.after);
        rig.host.clear();
        rig.login(c.address, 7, -1, c.flag);
        const LoginCommandResult r = onlyResult();
        EXPECT_EQ(r.state, Device::LoginState::LoggedIn);
        EXPECT_EQ(r.params.protocol, c.protocol);
        EXPECT_EQ(r.params.transport, c.transport);
        EXPECT_EQ(r.baudrate, c.baud);
        EXPECT_EQ(r.keyByte1, c.kb1);
        EXPECT_EQ(r.keyByte2, c.kb2);
        EXPECT_EQ(r.connectionParameter, c.parameter);
        EXPECT_GT(r.connectionId, 0);
        // byteTimeMs rounds 10000 / baud: 10000 / 10400 ≈ 0.96 and 10000 / 9600 ≈ 1.04 both round
        // to 1.
        EXPECT_EQ(rig.m().byteTimeMs, int32_t(std::lround(10000.0 / c.baud)));
        if (c.logged) {
            EXPECT_TRUE(rig.host.logContains(c.logged));
        }
        // Back to Connected for the next case: the session ended.
        rig.m().connection->registered.store(0);
        rig.iterate();
        ASSERT_EQ(rig.m().stateCode, SmKkl::CodeConnected);
    }
}

TEST_F(LoginTest, InvertedKeyByteTwoIsWrittenInsideItsWindow) {
    answerFiveBaud(bytes({0x78, 0x1E, 0x78, 0xFE}), 0xE9, 0x8F, bytes({0xFE}));
    rig.port.clearTimeline();
    rig.login(0x01);
    ASSERT_EQ(onlyResult().state, Device::LoginState::LoggedIn);
    ASSERT_FALSE(ecu.addressStart.empty());
    // Key byte 2 is sent 55 ms after the 2000 ms address frame of the last try.
    const int64_t kb2At = ecu.addressStart.back() + (2000 + 55) * kMs;
    int64_t invAt = -1;
    for (const auto& w : rig.port.eventsOf(Kind::Write)) {
        // 0x70 is the inverted key byte 2: ~0x8F = 0x70; only a write after key byte 2 counts.
        if (w.bytes == bytes({0x70}) && w.atNs > kb2At) {
            invAt = w.atNs;
            break;
        }
    }
    ASSERT_GT(invAt, 0);
    const double after = double(invAt - kb2At) / kMs;
    // The tester must answer within 25 to 50 ms after key byte 2.
    EXPECT_GE(after, 25);
    EXPECT_LE(after, 50);
}

TEST_F(LoginTest, SlowBaudSwitchFindsTheKeyBytesAtTheNewRate) {
    // The switch to 10400 takes 8 ms, so key byte 1 is looked for among the bytes that follow.
    answerFiveBaud(bytes({0x3C, 0x0F, 0x3C, 0xFF}), 0xE9, 0x8F, bytes({0xFE}));
    // An 8 ms baud switch makes the tester miss the start of the bytes at 10400, so it has to look
    // through later bytes for key byte 1; the log text shows that path was taken.
    rig.port.baudDelayMs = 8;
    rig.login(0x01);
    rig.port.baudDelayMs = 0;
    const LoginCommandResult r = onlyResult();
    EXPECT_EQ(r.state, Device::LoginState::LoggedIn);
    EXPECT_EQ(r.baudrate, 10400);
    EXPECT_EQ(r.params.protocol, Device::Protocol::Kwp2000);
    EXPECT_TRUE(rig.host.logContains("ReadSyncAtCurrentBaudrate"));
}

TEST_F(LoginTest, KeyByteTwoReadAsFfRightAfterKeyByteOneSwitchesTo9000) {
    // Key byte 1 (0x01) is followed only 1 ms later by 0xFF, then by the real key byte 2 (0x8A) at
    // 60 ms; this case must end at 9000 baud, both in the result and on the port.
    ecu.answers = {{{bytes({0x78, 0x1E, 0x78, 0xFE}), 30}, {bytes({0x01}), 45}, {bytes({0xFF}), 46}, {bytes({0x8A}), 60}}};
    ecu.keyByte2 = 0x8A;
    ecu.afterInvertedKeyByte2 = bytes({0x0F});
    rig.login(0x01);
    const LoginCommandResult r = onlyResult();
    EXPECT_EQ(r.state, Device::LoginState::LoggedIn);
    EXPECT_EQ(r.baudrate, 9000);
    EXPECT_EQ(rig.port.currentBaud(), 9000);
    EXPECT_EQ(r.params.protocol, Device::Protocol::Kwp1281);
}

TEST_F(LoginTest, Kwp1281WithoutTheEchoOfTheInvertedKeyByteTriesAgain) {
    answerFiveBaud(bytes({0x3C, 0x0F, 0x3C, 0xFF}), 0x01, 0x8A, bytes({0x0F}));
    // Without an echo, the tester never sees its own inverted key byte; the login must fail after
    // a second 5-baud try (at least two addresses sent), and the echo is turned back on for what
    // follows.
    rig.port.setEcho(false);
    rig.login(0x01);
    rig.port.setEcho(true);
    EXPECT_EQ(onlyResult().state, Device::LoginState::Failed);
    EXPECT_GE(ecu.addresses.size(), 2u);
}

TEST_F(LoginTest, FailedFourTryLoginRunsOnTheVirtualClock) {
    // Bytes that name no baud rate make every try fail: four 5-baud tries, then the end.
    ecu.answers = {{{bytes({0x12}), 30}}};
    const double before = rig.clock->nowMs();
    rig.login(0x01);
    EXPECT_EQ(onlyResult().state, Device::LoginState::Failed);
    EXPECT_EQ(ecu.addresses.size(), 4u);
    // Over 20 s must pass on the virtual clock, which proves the waits are real clock waits and
    // are not skipped.
    EXPECT_GT(rig.clock->nowMs() - before, 20000.0); // four wake-ups with their bus idle times
    EXPECT_TRUE(rig.host.logContains("LOGIN FAILED: (address: 0x01)"));
}

TEST_F(LoginTest, AirbagLoginLockRefusesWithoutLineTraffic) {
    // The first airbag login (0x15) fails against the silent ECU and sets the hardware's airbag
    // lock.
    rig.login(0x15, 1);
    EXPECT_EQ(onlyResult(1).state, Device::LoginState::Failed);
    EXPECT_LE(ecu.addresses.size(), 2u); // at most two tries for the airbag address
    EXPECT_EQ(rig.hardware.airbagLoginLock, 1);

    rig.host.clear();
    rig.port.clearTimeline();
    // With the lock set, a second login is refused at once with AirbagLoginLocked and bus {4, 1};
    // the empty timeline proves nothing was put on the line.
    rig.login(0x15, 2);
    const LoginCommandResult r = onlyResult(2);
    EXPECT_EQ(r.state, Device::LoginState::Failed);
    EXPECT_EQ(r.reason, Device::FailureReason::AirbagLoginLocked);
    EXPECT_EQ(r.params.bus, (BusId{4, 1}));
    EXPECT_TRUE(rig.port.timeline().empty());
}

namespace {

// Sets a flag at the n-th line event it sees.
struct FlagAtEvent : fixtures::FakeComPort::Peer {
    // Runs once, on the event whose count equals after; with the default 1 that is the first line
    // event, and later events never run it again.
    std::function<void()> action;
    int after = 1;
    int seen = 0;
    void onEvent(fixtures::FakeComPort&, const fixtures::FakeComPort::LineEvent&) override {
        if (++seen == after && action) action();
    }
};

} // namespace

TEST_F(LoginTest, EveryLoginGetsExactlyOneResult) {
    struct Case {
        const char* name;
        int address;
        uint8_t flag;
        std::function<void(KlineRig&)> inject;
        int32_t state;
    };
    auto none = [](KlineRig&) {};
    // Each case breaks the login in its own way (a bad or missing address, a refused baud rate,
    // failing reads, a silent line), and every one must still answer request 11 once.
    std::vector<Case> cases = {
        {"silent ecu", 0x01, 0, none, Device::LoginState::Failed},
        {"address above 0x7f", 0x80, 0, none, Device::LoginState::Failed},
        {"no address", -1, 0, none, Device::LoginState::Failed},
        {"baud rate refused in the 5-baud try", 0x01, 0, [](KlineRig& r) { r.port.failNextSetBaud(); },
         Device::LoginState::Failed},
        {"baud rate refused in the fast init", 0x33, 0, [](KlineRig& r) { r.port.failNextSetBaud(); },
         Device::LoginState::Failed},
        {"reads fail", 0x01, 0, [](KlineRig& r) { r.port.failReads(true); }, Device::LoginState::Failed},
        {"silent line", 0x01, 0, [](KlineRig& r) { r.port.setSilent(true); }, Device::LoginState::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.host.clear();
        c.inject(rig);
        rig.login(c.address, 11, -1, c.flag);
        // Read failures and silence are turned off after each login so they cannot leak into the
        // next case.
        rig.port.failReads(false);
        rig.port.setSilent(false);
        const auto results = rig.results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].first, 11);
        EXPECT_EQ(results[0].second.state, c.state);
        // After a failure the machine must be back in Connected with no login marked as running.
        EXPECT_EQ(rig.m().stateCode, SmKkl::CodeConnected);
        EXPECT_FALSE(rig.m().loginRunning.load());
    }
}

TEST_F(LoginTest, CancelDuringTheBusIdleWaitEndsWithStateFive) {
    FlagAtEvent cancel;
    cancel.action = [this] { rig.cancelFlag = 1; };
    // The cancel peer replaces the ECU, so the line stays silent; the cancel flag is set at the
    // first line event while the login waits.
    rig.port.setPeer(&cancel);
    rig.login(0x01);
    const LoginCommandResult r = onlyResult();
    EXPECT_EQ(r.state, Device::LoginState::Cancelled);
    EXPECT_TRUE(rig.host.logContains("LOGIN CANCELLED: (address: 0x01)"));
    EXPECT_EQ(rig.cancelFlag.load(), 1); // cleared by the next login or state entry, not here
}

TEST_F(LoginTest, HostExitDuringALoginStillAnswersIt) {
    FlagAtEvent exit;
    // The exit request comes in at the first line event; the login must still answer, as Failed.
    exit.action = [this] { rig.host.requestExit(); };
    rig.port.setPeer(&exit);
    rig.login(0x01);
    EXPECT_EQ(onlyResult().state, Device::LoginState::Failed);
}

TEST_F(LoginTest, LoginLogReportsTheTryAndTheKeyBytes) {
    answerFiveBaud(bytes({0x78, 0x1E, 0x78, 0xFE}), 0xE9, 0x8F, bytes({0xFE}));
    rig.login(0x01);
    ASSERT_EQ(onlyResult().state, Device::LoginState::LoggedIn);
    std::string log;
    for (const std::string& t : rig.host.logTexts()) {
        // The last log text with "LoginLog" wins, so the report of the final try is checked.
        if (t.find("LoginLog") != std::string::npos) log = t;
    }
    ASSERT_FALSE(log.empty());
    // The keyword 2025 equals (0x8F & 0x7F) × 128 + (0xE9 & 0x7F) = 15 × 128 + 105.
    for (const char* part : {"\"detection_only\": false", "\"address\": \"0x01\"", "\"try\": 1",
                             "\"status\": \"success\"", "\"baudrate\": 9600", "\"keybytes\": \"0xe9 0x8f\"",
                             "\"keyword\": 2025", "\"protocol\": \"KWP2000\"", "\"transport_protocol\": \"KWP2000\"",
                             "\"method\": \"5 baud\"", "\"fingerprint\": ["}) {
        EXPECT_NE(log.find(part), std::string::npos) << part;
    }
    // A comma before the closing brace would make the JSON text invalid.
    EXPECT_EQ(log.find(",\n}"), std::string::npos); // no comma before the closing brace
}
