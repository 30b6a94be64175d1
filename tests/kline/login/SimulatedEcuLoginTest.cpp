// Logins against the simulated K-line ECU, which sees the tester only as a line: the wake-up on
// the break timeline and characters sampled at its own baud rate, so a scan at the wrong rate
// reads the garbled sync bytes a real cable shows.
#include "tests/kline/login/KlineRig.h"

#include "shared/framework/PacketType.h"
#include "shared/framework/Protocol.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace kline_test;
using fixtures::SimulatedKlineEcu;

namespace {

// The ECU's port, with a baud-rate call that can be made slow.
class SlowEcuPort : public fixtures::KlineEcuPort {
public:
    using KlineEcuPort::KlineEcuPort;
    // Milliseconds to sleep before each baud change reaches the base port; zero, the default,
    // changes the baud at once like the plain port.
    double baudDelayMs = 0;
    void applyBaudrate(int32_t baudrate) override {
        // The sleep comes before the base call, so the port is still on its old rate for that
        // long; the cast drops any fraction of a millisecond.
        if (baudDelayMs > 0) platform::sleepMs(uint32_t(baudDelayMs));
        KlineEcuPort::applyBaudrate(baudrate);
    }
};

// Members are built in declaration order, so the ECU exists before the port that takes it, and the
// port before the hardware that holds its address; reordering these fields would hand out unbuilt
// objects.
struct EcuRig : ClockHolder {
    fixtures::HostCapture host;
    SimulatedKlineEcu ecu;
    SlowEcuPort port{ecu};
    Plugin::HardwareSerial hardware;
    // Zero means not cancelled; CancelGivesStateFive sets it to 1 during a login through the
    // pointer handed to the machine.
    CancelFlag cancelFlag{0};
    StubSessionLog sessions;
    std::unique_ptr<SmKkl::Sm> machine;

    // With stubSessions the session factories record into sessions instead of running real
    // sessions; LoginStartsTheSessionAndLogoutEndsIt passes false so the real session answers host
    // writes.
    explicit EcuRig(bool stubSessions = true)
        : ClockHolder(false),
          hardware(host.startTime(), host.exitFlag(), &port, host.basePath(), host.queue(), host.logger(), 0) {
        hardware.hardwareInfo.connectionName = "COM9";
        port.open();
        IoThreadOptions options;
        // No I/O thread is started: runIo turns it by hand with runOnce, so every test decides
        // when I/O happens.
        options.startThread = false;
        if (stubSessions) options.sessions = stubFactories(sessions);
        machine.reset(new SmKkl::Sm(&hardware, &port, &cancelFlag, 0, options));
        // initiate enters the machine's first state and EvOpen opens it; SimulatedEcuLogin::SetUp
        // then requires CodeConnected before any test runs.
        machine->initiate();
        machine->process_event(SmKkl::EvOpen());
    }
    // The machine is terminated and freed in the destructor body, while the port, hardware and ECU
    // it points to are still alive.
    ~EcuRig() {
        machine->terminate();
        machine.reset();
    }

    // I/O-thread turns, each followed by its 1 ms sleep, until done() or maxMs.
    template <class Done>
    bool runIo(Done done, int maxMs = 5000) {
        // maxMs counts turns, not measured time: each turn is followed by a 1 ms sleep, so the
        // default caps the wait near 5 s. done() is checked before the sleep, so a met condition
        // ends at once; false means it was never met.
        for (int i = 0; i < maxMs; ++i) {
            machine->ioThread()->runOnce();
            if (done()) return true;
            platform::sleepMs(1);
        }
        return false;
    }

    // The login runs inside process_event, so its result is in the host capture as soon as the
    // call returns.
    LoginCommandResult login(int address, uint8_t flag = 0, int32_t requestId = 9) {
        // Collecting and clearing first leaves only this login's answer in loginResults.
        host.collect();
        host.clear();
        LoginParams p;
        p.bus = BusId{4, 1};
        p.address = address;
        p.flag = flag;
        machine->process_event(SmKkl::EvLogin(p, requestId));
        host.collect();
        const auto results = host.loginResults();
        EXPECT_EQ(results.size(), 1u) << "exactly one answer per login";
        // With no answer the EXPECT above has already failed the test; a default result lets the
        // caller's checks run without indexing an empty list.
        if (results.empty()) return LoginCommandResult();
        // The answer must carry the request id the login was sent with, 9 unless the caller gives
        // another.
        EXPECT_EQ(results[0].first, requestId);
        return results[0].second;
    }
};

struct SimulatedEcuLogin : ::testing::Test {
    EcuRig rig;
    // Every test in this fixture starts from an opened, connected machine; ASSERT stops the test
    // here otherwise.
    void SetUp() override { ASSERT_EQ(rig.machine->stateCode, SmKkl::CodeConnected); }
};

} // namespace

TEST_F(SimulatedEcuLogin, FiveBaudLoginsAtTheEcusBaudRate) {
    struct Case {
        const char* name;
        int baud;
        std::function<void(SimulatedKlineEcu&)> setup;
        int address;
        uint8_t flag;
        // Expected protocol and transport codes and the two key bytes the result must report for
        // the case.
        int32_t protocol, transport;
        uint8_t kb1, kb2;
    } cases[] = {
        {"kwp1281 01 8a at 10400", 10400, [](SimulatedKlineEcu& e) { e.useKwp1281(); }, 0x01, 0, 2, 7, 0x01, 0x8A},
        {"kwp1281 01 8a at 9600", 9600, [](SimulatedKlineEcu& e) { e.useKwp1281(); }, 0x01, 0, 2, 7, 0x01, 0x8A},
        {"kwp2000 e9 8f at 9600", 9600,
         [](SimulatedKlineEcu& e) { e.useKwp2000().acceptFastInit(false).setKeyBytes(0xE9, 0x8F); }, 0x01, 0, 3, 6,
         0xE9, 0x8F},
        {"iso 9141 08 08 at 10400", 10400, [](SimulatedKlineEcu& e) { e.useIso9141().setParity(SimulatedKlineEcu::Parity::Even); },
         0x33, 1, 4, 8, 0x08, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case, so the ECU's protocol, baud and what it saw never carry over from
        // the case before.
        EcuRig local;
        c.setup(local.ecu);
        // The ECU answers only at c.baud; r.baudrate equal to it shows the login found the ECU's
        // own rate, e.g. 9600 for the second case, not the 10400 of the first.
        local.ecu.setAddress(uint8_t(c.address)).setBaud(c.baud);
        const LoginCommandResult r = local.login(c.address, c.flag);
        EXPECT_EQ(r.state, Device::LoginState::LoggedIn);
        EXPECT_EQ(r.baudrate, c.baud);
        EXPECT_EQ(r.params.protocol, c.protocol);
        EXPECT_EQ(r.params.transport, c.transport);
        EXPECT_EQ(r.keyByte1, c.kb1);
        EXPECT_EQ(r.keyByte2, c.kb2);
        // The ECU took the tester's inverted key byte as correct exactly once.
        EXPECT_EQ(local.ecu.seen().invertedKeyBytesOk, 1);
        EXPECT_EQ(local.machine->stateCode, SmKkl::CodeDiagnoseSession);
        ASSERT_FALSE(local.ecu.seen().fiveBaudAddresses.empty());
        // The last address the ECU decoded from a 5-baud wake-up must be the one asked for.
        EXPECT_EQ(local.ecu.seen().fiveBaudAddresses.back(), c.address);
    }
}

TEST_F(SimulatedEcuLogin, FastInitLogin) {
    // With 5-baud wake-ups refused, fast init is the only way in; one fast init and no rejected
    // wake-up show it was the first and only try.
    rig.ecu.useKwp2000().setAddress(0x33).acceptFiveBaud(false);
    const LoginCommandResult r = rig.login(0x33);
    EXPECT_EQ(r.state, Device::LoginState::LoggedIn);
    EXPECT_EQ(rig.ecu.seen().fastInits, 1);
    EXPECT_EQ(r.params.protocol, Device::Protocol::Obd2);
    EXPECT_EQ(r.params.transport, Device::TransportProtocol::Kwp2000);
    EXPECT_EQ(r.keyByte1, 0xEF);
    EXPECT_EQ(r.keyByte2, 0x8F);
    EXPECT_TRUE(rig.ecu.seen().rejectedWakeups.empty());
}

TEST_F(SimulatedEcuLogin, WrongInvertedAddressStillLogsIn) {
    rig.ecu.useKwp2000().acceptFastInit(false).setKeyBytes(0xE9, 0x8F).setBaud(9600);
    // The ECU answers with a wrong inverted address; the login must still succeed and only log a
    // warning.
    rig.ecu.faults.wrongInvertedAddress = true;
    const LoginCommandResult r = rig.login(0x01);
    EXPECT_EQ(r.state, Device::LoginState::LoggedIn);
    EXPECT_TRUE(rig.host.logContains("warning: wrong inv address received"));
}

TEST_F(SimulatedEcuLogin, SlowBaudSwitchStillLogsIn) {
    rig.ecu.useKwp2000().acceptFastInit(false).setKeyBytes(0xE9, 0x8F).setBaud(9600);
    // The port's 8 ms baud switch falls inside the ECU's 15 ms w2 wait, so the login must still
    // read the sync byte after a late switch, as the ReadSyncAtCurrentBaudrate log line shows.
    rig.ecu.timing.w2 = 15;
    rig.port.baudDelayMs = 8;
    const LoginCommandResult r = rig.login(0x01);
    EXPECT_EQ(r.state, Device::LoginState::LoggedIn);
    EXPECT_EQ(r.baudrate, 9600);
    EXPECT_TRUE(rig.host.logContains("ReadSyncAtCurrentBaudrate"));
}

TEST_F(SimulatedEcuLogin, FaultsEndInExactlyOneFailedResult) {
    struct Case {
        const char* name;
        std::function<void(SimulatedKlineEcu&)> fault;
    } cases[] = {
        {"silent", [](SimulatedKlineEcu& e) { e.faults.silent = true; }},
        {"stops after the sync byte", [](SimulatedKlineEcu& e) { e.faults.stopAfterSync = true; }},
        {"ignores the inverted key byte", [](SimulatedKlineEcu& e) { e.faults.stopAfterKeyBytes = true; }},
        {"no inverted address", [](SimulatedKlineEcu& e) { e.faults.noInvertedAddress = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EcuRig local;
        local.ecu.useKwp2000().acceptFastInit(false).setBaud(9600);
        c.fault(local.ecu);
        const LoginCommandResult r = local.login(0x01);
        EXPECT_EQ(r.state, Device::LoginState::Failed);
        // Each of these faults ends with failure reason 0 and the machine back in Connected, ready
        // for another login.
        EXPECT_EQ(r.reason, 0);
        EXPECT_EQ(local.machine->stateCode, SmKkl::CodeConnected);
    }
}

// The one line that ends a failed login names what went wrong, with the failure reason the
// result carries; the furthest step any try reached is the cause.
TEST_F(SimulatedEcuLogin, AFailedLoginNamesItsCauseInOneLine) {
    struct Case {
        const char* name;
        std::function<void(EcuRig&)> fault;
        int address;
        const char* cause;
        int32_t reason;
    } cases[] = {
        {"silent ecu", [](EcuRig& r) { r.ecu.faults.silent = true; }, 0x01,
         "no answer to the 5-baud address (nothing at 9600 baud) (3 5-baud tries)", 0},
        {"silent ecu at the OBD address, fast init first", [](EcuRig& r) { r.ecu.faults.silent = true; }, 0x33,
         "no answer to the 5-baud address (nothing at 10400 baud) (2 5-baud tries)", 0},
        {"wrong sync byte", [](EcuRig& r) { r.ecu.faults.syncByte = 0x5A; }, 0x01, "no sync byte: 5A E9 at 9600 baud names no baud rate (4 5-baud tries)", 0},
        {"stops after the sync byte", [](EcuRig& r) { r.ecu.faults.stopAfterSync = true; }, 0x01,
         "no key byte 1 after the sync byte at 9600 baud", 0},
        {"key bytes of no protocol", [](EcuRig& r) { r.ecu.setKeyBytes(0x12, 0x34); }, 0x01,
         "key bytes 12 34 name no protocol", 0},
        {"ignores the inverted key byte", [](EcuRig& r) { r.ecu.faults.stopAfterKeyBytes = true; }, 0x01,
         "no inverted address after the inverted key byte 2 (key bytes E9 8F)", 0},
        {"no inverted address", [](EcuRig& r) { r.ecu.faults.noInvertedAddress = true; }, 0x01,
         "no inverted address after the inverted key byte 2", 0},
        {"kwp1281 without the echo of the inverted key byte",
         [](EcuRig& r) {
             // These two lines replace the KWP2000 setup applied before the fault: a KWP1281 ECU
             // at 9600 on a port that echoes nothing back.
             r.ecu.useKwp1281().setBaud(9600);
             r.port.setEcho(false);
         },
         0x01, "no echo of the inverted key byte 2 75", 0},
        {"address beyond 7 bits", [](EcuRig&) {}, 0x80, "address 0x80 is not a 7-bit K-line address: nothing sent",
         0},
        {"host shutting down", [](EcuRig& r) { r.host.requestExit(); }, 0x01, "the host is shutting down", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EcuRig local;
        local.ecu.useKwp2000().acceptFastInit(false).setKeyBytes(0xE9, 0x8F).setBaud(9600);
        // The fault runs after the common setup, so it can override it, as the KWP1281 case does.
        c.fault(local);
        const LoginCommandResult r = local.login(c.address);
        EXPECT_EQ(r.state, Device::LoginState::Failed);
        EXPECT_EQ(r.reason, c.reason);
        char head[64];
        // The head holds the address as two lowercase hex digits, e.g. 0x80 gives "LOGIN FAILED:
        // (address: 0x80): ".
        std::snprintf(head, sizeof head, "LOGIN FAILED: (address: 0x%02x): ", c.address);
        std::vector<std::string> lines;
        for (const std::string& text : local.host.logTexts())
            if (text.find(head) != std::string::npos) lines.push_back(text);
        // Exactly one log line may carry the head, however many tries the login made.
        ASSERT_EQ(lines.size(), 1u);
        // The cause must follow the head directly, and the same line must end its text with the
        // reason, e.g. "(reason 0)".
        EXPECT_NE(lines[0].find(std::string(head) + c.cause), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("(reason " + std::to_string(c.reason) + ")"), std::string::npos) << lines[0];
    }
}

TEST_F(SimulatedEcuLogin, TheAirbagLockNamesItselfWithReasonFourteen) {
    rig.ecu.faults.silent = true;
    // The first login to 0x15 fails against the silent ECU and locks the address; clearing the
    // host leaves only the second login's log to search.
    rig.login(0x15);
    rig.host.clear();
    const LoginCommandResult r = rig.login(0x15);
    EXPECT_EQ(r.reason, Device::FailureReason::AirbagLoginLocked);
    EXPECT_TRUE(rig.host.logContains("LOGIN FAILED: (address: 0x15): address 0x15 is locked since a failed login to "
                                     "it (airbag login lock): nothing sent (reason 14)"));
}

TEST_F(SimulatedEcuLogin, CancelGivesStateFive) {
    rig.ecu.faults.silent = true;
    struct Canceller : fixtures::FakeComPort::Peer {
        SimulatedKlineEcu* ecu;
        CancelFlag* flag;
        int events = 0;
        void onEvent(fixtures::FakeComPort& port, const fixtures::FakeComPort::LineEvent& ev) override {
            ecu->onEvent(port, ev);
            // The canceller forwards each line event to the ECU before counting it, so the ECU
            // behaves as usual up to the cancel.
            if (++events == 3) *flag = 1; // early in the first wake-up
        }
    } canceller;
    canceller.ecu = &rig.ecu;
    canceller.flag = &rig.cancelFlag;
    rig.port.setPeer(&canceller);
    const LoginCommandResult r = rig.login(0x01);
    EXPECT_EQ(r.state, Device::LoginState::Cancelled);
    // The port points at the ECU again before the local canceller is destroyed at the end of the
    // test.
    rig.port.setPeer(&rig.ecu);
}

TEST_F(SimulatedEcuLogin, AirbagLockRefusesWithReasonFourteenWithoutLineTraffic) {
    rig.ecu.faults.silent = true;
    EXPECT_EQ(rig.login(0x15).state, Device::LoginState::Failed);
    // Only the second login's line events remain; an empty timeline shows the lock refused before
    // any wake-up was sent.
    rig.port.clearTimeline();
    const LoginCommandResult r = rig.login(0x15);
    EXPECT_EQ(r.state, Device::LoginState::Failed);
    EXPECT_EQ(r.reason, Device::FailureReason::AirbagLoginLocked);
    EXPECT_TRUE(rig.port.timeline().empty());
}

TEST(SimulatedEcuSession, LoginStartsTheSessionAndLogoutEndsIt) {
    EcuRig rig(false);
    rig.ecu.useKwp2000().acceptFastInit(false).setKeyBytes(0xE9, 0x8F).setBaud(9600);
    // Scripted request-to-answer pairs; the test writes 1A 9B and expects 5A 9B 30 31 back as
    // connection data.
    rig.ecu.on("10 89", {"50 89"}).on("1A 9B", {"5A 9B 30 31"}).on("82", {"C2"});
    const LoginCommandResult r = rig.login(0x01);
    ASSERT_EQ(r.state, Device::LoginState::LoggedIn);
    ASSERT_EQ(rig.machine->stateCode, SmKkl::CodeDiagnoseSession);

    rig.hardware.writeConnection(r.connectionId, bytes({0x1A, 0x9B}));
    auto answered = [&] {
        rig.host.collect();
        for (const auto& p : rig.host.connectionPackets(Device::PacketType::dataFromConnection)) {
            if (p.data == bytes({0x5A, 0x9B, 0x30, 0x31})) return true;
        }
        return false;
    };
    ASSERT_TRUE(rig.runIo(answered));

    rig.machine->process_event(SmKkl::EvLogout());
    ASSERT_TRUE(rig.runIo([&] {
        // Logout goes on over several turns: EvIterate is sent each turn until the machine is back
        // in Connected.
        rig.machine->process_event(SmKkl::EvIterate());
        return rig.machine->stateCode == SmKkl::CodeConnected;
    }));
    rig.host.collect();
    EXPECT_EQ(rig.host.packetsOfType(Device::PacketType::loggedOut).size(), 1u);
    const auto requests = rig.ecu.seen().requests;
    // The ECU must have seen the 82 request during the logout.
    EXPECT_NE(std::find(requests.begin(), requests.end(), "82"), requests.end());
}
