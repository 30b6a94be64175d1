// The interface's own K-line login and the session after it, through the tunnel port: KWP2000 and
// KWP1281, the three attempts with their pauses, the airbag lock, cancel, and each malformed answer.
#include "tests/plugins/qadro/QadroRig.h"

#include "shared/framework/Hex.h"
#include "tests/fixtures/Bytes.h"

#include <gtest/gtest.h>

#include <functional>

namespace qadro_test {
namespace {

namespace PT = Device::PacketType;
namespace Reason = Device::FailureReason;
using Kind = fixtures::FakeComPort::LineEvent::Kind;

// Each test gets a fresh rig, made and connected in SetUp on the virtual clock. Tests whose fault
// must be set before make() build a local QadroRig per case instead of using this one.
class QadroKline : public ::testing::Test {
protected:
    QadroRig rig;

    void SetUp() override {
        rig.make();
        // A fatal failure here stops the test before its body runs, so no test goes on with an
        // unconnected device.
        ASSERT_TRUE(rig.connect()) << rig.dump();
    }
    // Logs in on the K-line and runs until the login has its answer.
    LoginCommandResult loginKline(int32_t address, int32_t requestId, double limitMs = 20000) {
        rig.login(address, requestId, BusId(BusId::KLine, 1));
        // A timeout is recorded as a failure but does not stop the test. The result check below
        // then fails on its own values.
        EXPECT_TRUE(rig.runUntil([&] { return rig.answered(requestId); }, limitMs)) << rig.dump();
        const auto r = rig.results(requestId);
        // Exactly one answer is expected: this catches a login answered twice as well as one never
        // answered.
        EXPECT_EQ(r.size(), 1u) << rig.dump();
        // A default result stands in when nothing came, so callers compare fields instead of
        // indexing an empty vector.
        return r.empty() ? LoginCommandResult() : r[0];
    }
    // Virtual times (ms) at which the interface was sent a K-line login.
    std::vector<double> loginWrites() {
        std::vector<double> at;
        // Only seven-byte writes starting 07 11 are counted. These are the same bytes the airbag
        // test looks for as a login command.
        for (const auto& ev : rig.line.eventsOf(Kind::Write))
            if (ev.bytes.size() == 7 && uint8_t(ev.bytes[0]) == 7 && uint8_t(ev.bytes[1]) == 0x11)
                at.push_back(double(ev.atNs) / 1e6);
        // Event times are in nanoseconds: an atNs of 3,200,000,000 comes out as 3200 ms.
        return at;
    }
};

TEST_F(QadroKline, Kwp2000SessionThroughTheTunnel) {
    // The ECU answers 10 89 and 1A 9B. The second is used for the request through the tunnel once
    // the login is done.
    rig.klineEcu.useKwp2000().setAddress(0x01).on("10 89", {"50 89"}).on("1A 9B", {"5A 9B 30 31 32"});
    const LoginCommandResult r = loginKline(0x01, 5);
    ASSERT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dump();
    EXPECT_EQ(r.keyByte1, 0xEF);
    EXPECT_EQ(r.keyByte2, 0x8F);
    EXPECT_EQ(r.params.transport, Device::TransportProtocol::Kwp2000);
    EXPECT_EQ(r.baudrate, 10400); // count 1923
    EXPECT_EQ(r.params.baudrate, 10400);
    EXPECT_EQ(rig.sim.seen().loginAddresses, std::vector<uint8_t>{0x01});
    // 0xFE is the bitwise complement of the address 0x01, so the login saw the inverted address it
    // expected.
    EXPECT_TRUE(rig.host.logContains("correct inv address received: [fe]")) << rig.dump();
    EXPECT_EQ(rig.m().stateCode, Qadro::Sm::CodeKklMode);

    rig.request(r.connectionId, fromHex("1A 9B"), 50);
    // The predicate scans every answer on the connection, so other traffic before the expected
    // answer does not fail the test.
    ASSERT_TRUE(rig.runUntil(
        [&] {
            for (const auto& a : rig.answers(r.connectionId))
                if (a == fromHex("5A 9B 30 31 32"))
                    return true;
            return false;
        },
        5000))
        << rig.dump();
    // The request must have been relayed by the simulated interface, not answered some other way.
    EXPECT_FALSE(rig.sim.seen().relayed.empty());

    rig.device->logout(r.connectionId);
    // The loggedOut answer and the machine's return to command mode are awaited separately. The
    // state machine may still be switching modes when the host is told.
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedOut(r.connectionId); }, 8000)) << rig.dump();
    ASSERT_TRUE(rig.runUntil([&] { return rig.m().stateCode == Qadro::Sm::CodeCommandMode; }, 5000)) << rig.dump();
    // Both sides agree: the simulated interface has also left the K-line mode.
    EXPECT_EQ(rig.sim.mode(), fixtures::SimulatedQadro::Mode::Command);
}

TEST_F(QadroKline, Kwp1281SessionThroughTheTunnel) {
    rig.klineEcu.useKwp1281().setAddress(0x01).on("29 01", {"E7 01 02 03"});
    const LoginCommandResult r = loginKline(0x01, 6);
    ASSERT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dump();
    EXPECT_EQ(r.params.transport, Device::TransportProtocol::Kwp1281);
    rig.request(r.connectionId, fromHex("29 01"), 60);
    ASSERT_TRUE(rig.runUntil(
        [&] {
            for (const auto& a : rig.answers(r.connectionId))
                if (a == fromHex("E7 01 02 03"))
                    return true;
            return false;
        },
        8000))
        << rig.dump();
    // Zero bad complements means every complement the KWP1281 ECU received was correct.
    EXPECT_EQ(rig.klineEcu.seen().badComplements, 0);
}

TEST_F(QadroKline, ThreeAttemptsWithTheirPausesThenOneFailedAnswer) {
    // A silent ECU never answers, so every attempt runs out and the login is retried.
    rig.klineEcu.useKwp2000().setAddress(0x01).faults.silent = true;
    const LoginCommandResult r = loginKline(0x01, 8, 20000);
    EXPECT_EQ(r.state, Device::LoginState::Failed);
    EXPECT_EQ(r.reason, Reason::InterfaceLoginFailed);
    const auto at = loginWrites();
    // Three login writes, no more: the retries stop after the third attempt.
    ASSERT_EQ(at.size(), 3u) << rig.dump();
    // Each gap is 2800 ms plus the pause after that attempt, within 3 ms. After the first attempt
    // the pause is 400 ms, so the second write comes 3200 ms after the first.
    EXPECT_NEAR(at[1] - at[0], 2800 + 400, 3);
    // After the second attempt the pause is 5000 ms, a gap of 7800 ms.
    EXPECT_NEAR(at[2] - at[1], 2800 + 5000, 3);
    EXPECT_EQ(rig.m().stateCode, Qadro::Sm::CodeCommandMode);
    // Three more virtual seconds pass and still only one answer is present. No late second answer
    // follows the failure.
    rig.runFor(3000);
    EXPECT_EQ(rig.results(8).size(), 1u);
}

TEST_F(QadroKline, TwoFailuresOnTheAirbagAddressLockIt) {
    // Address 0x15 is the one the lock applies to in this test.
    rig.klineEcu.useKwp2000().setAddress(0x15).faults.silent = true;
    const LoginCommandResult r = loginKline(0x15, 8, 20000);
    EXPECT_EQ(r.reason, Reason::InterfaceLoginFailed);
    // Only two attempts are made here, not the three of an ordinary address.
    EXPECT_EQ(rig.sim.seen().loginAddresses.size(), 2u);
    EXPECT_EQ(rig.device->airbagLoginLock, 1);
    // The command count is taken before the refused login, so the loop below checks only commands
    // sent after this point.
    const size_t before = rig.sim.seen().commands.size();
    // A 100 ms limit is enough because the lock is answered without any K-line traffic.
    const LoginCommandResult again = loginKline(0x15, 9, 100);
    EXPECT_EQ(again.reason, Reason::AirbagLoginLocked);
    // No login command went out for it (only the zeros of the mode changes).
    for (size_t i = before; i < rig.sim.seen().commands.size(); ++i)
        EXPECT_NE(rig.sim.seen().commands[i].substr(0, 5), "07 11");
}

TEST_F(QadroKline, AnAddressOfMoreThanSevenBitsIsRefusedWithoutALoginCommand) {
    // 0x81 cut to seven bits would wake the ECU at 0x01.
    rig.klineEcu.useKwp2000().setAddress(0x01);
    int32_t requestId = 20;
    // Every value is above 0x7F, and 0x101 does not even fit in a byte. The request ids run 21 to
    // 24.
    for (const int32_t address : {0x80, 0x81, 0xFF, 0x101}) {
        const LoginCommandResult r = loginKline(address, ++requestId, 100);
        EXPECT_EQ(r.state, Device::LoginState::Failed) << address;
        // A refused address answers with NoReason, not with an interface failure.
        EXPECT_EQ(r.reason, Reason::NoReason) << address;
        EXPECT_TRUE(rig.host.logContains("K-line address " + std::to_string(address) +
                                         " is not a 7-bit address: login refused"))
            << rig.dump();
    }
    // No write of the login command went to the interface for any of the four refusals.
    EXPECT_TRUE(loginWrites().empty()) << rig.dump();
    EXPECT_TRUE(rig.sim.seen().loginAddresses.empty());
    EXPECT_EQ(rig.m().stateCode, Qadro::Sm::CodeCommandMode);
    // A valid address still logs in afterwards. The refusals left no state that blocks the next
    // login.
    const LoginCommandResult good = loginKline(0x01, 30);
    EXPECT_EQ(good.state, Device::LoginState::LoggedIn) << rig.dump();
}

TEST_F(QadroKline, CancelAnswersCancelledOnce) {
    rig.klineEcu.useKwp2000().setAddress(0x01).faults.silent = true;
    rig.login(0x01, 4, BusId(BusId::KLine, 1));
    // At 100 ms the silent first attempt is still waiting, so the cancel arrives mid-login.
    rig.runFor(100);
    rig.device->cancelLogin(4);
    rig.runFor(20);
    const auto r = rig.results(4);
    // After the cancel exactly one answer exists, Cancelled, and no later failure answer is added.
    ASSERT_EQ(r.size(), 1u) << rig.dump();
    EXPECT_EQ(r[0].state, Device::LoginState::Cancelled);
    EXPECT_EQ(rig.m().stateCode, Qadro::Sm::CodeCommandMode);
}

TEST_F(QadroKline, MalformedAnswers) {
    struct Case {
        const char* name;
        // Applied to the local rig before make(), so the fault is in place from the first attempt.
        std::function<void(QadroRig&)> fault;
        int32_t reason;
        // The number of login addresses the simulated interface should have seen.
        size_t attempts;
    } cases[] = {
        {"6-byte answer", [](QadroRig& r) { r.sim.faults.loginAnswerLength = 6; }, Reason::InterfaceLoginFailed, 1},
        {"8-byte answer", [](QadroRig& r) { r.sim.faults.loginAnswerLength = 8; }, Reason::InterfaceLoginFailed, 1},
        {"count 0", [](QadroRig& r) { r.sim.faults.countZeroAnswers = 3; }, Reason::InterfaceLoginFailed, 3},
        {"no inverted address", [](QadroRig& r) { r.klineEcu.faults.noInvertedAddress = true; },
         Reason::InvertedAddressMissing, 3},
        {"key bytes of no protocol", [](QadroRig& r) { r.klineEcu.setKeyBytes(0x12, 0x34); },
         Reason::InterfaceLoginFailed, 3},
    };
    int32_t id = 20;
    for (const auto& c : cases) {
        // A fresh rig per case, so no fault or lock carries over between cases.
        QadroRig r;
        r.klineEcu.useKwp2000().setAddress(0x01);
        c.fault(r);
        r.make();
        ASSERT_TRUE(r.connect()) << c.name;
        r.login(0x01, id, BusId(BusId::KLine, 1));
        ASSERT_TRUE(r.runUntil([&] { return r.answered(id); }, 20000)) << c.name << "\n" << r.dump();
        // Running 50 ms more after the answer lets a duplicate answer show in the size check
        // below.
        r.runFor(50);
        const auto got = r.results(id);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].state, Device::LoginState::Failed) << c.name;
        EXPECT_EQ(got[0].reason, c.reason) << c.name << "\n" << r.dump();
        EXPECT_EQ(r.sim.seen().loginAddresses.size(), c.attempts) << c.name;
        ++id;
    }
}

// A fault on one attempt leaves nothing behind: each attempt starts from an empty receive buffer
// and the inverted address is looked for in what came with the answer. Then a request goes through.
TEST_F(QadroKline, WhatOneAttemptLeftDoesNotSpoilTheNext) {
    struct Case {
        const char* name;
        bool kwp1281;
        std::function<void(QadroRig&)> fault;
        // The number of attempts the login takes before it succeeds.
        size_t attempts;
        // Text the host log must contain for this case.
        const char* logged;
    } cases[] = {
        {"late inverted address", false, [](QadroRig& r) { r.sim.faults.lateByteAfterLoginMs = 120; }, 2,
         "inv address not received"},
        {"answer and inverted address in one read", false,
         [](QadroRig& r) { r.sim.faults.answerWithNextByte = true; }, 1, "correct inv address received: [fe]"},
        {"count 0", false, [](QadroRig& r) { r.sim.faults.countZeroAnswers = 1; }, 2, "count 0"},
        {"KWP1281: answer and the ECU's first byte in one read", true,
         [](QadroRig& r) { r.sim.faults.answerWithNextByte = true; }, 1, ""},
    };
    // Ids start at 40, one per case, each in its own rig.
    int32_t id = 40;
    for (const auto& c : cases) {
        QadroRig r;
        if (c.kwp1281)
            r.klineEcu.useKwp1281().setAddress(0x01).on("29 01", {"E7 01 02 03"});
        else
            r.klineEcu.useKwp2000().setAddress(0x01).on("1A 9B", {"5A 9B 30 31 32"});
        c.fault(r);
        r.make();
        ASSERT_TRUE(r.connect()) << c.name;
        r.login(0x01, id, BusId(BusId::KLine, 1));
        ASSERT_TRUE(r.runUntil([&] { return r.answered(id); }, 20000)) << c.name << "\n" << r.dump();
        const auto got = r.results(id);
        ASSERT_EQ(got.size(), 1u) << c.name;
        // Every case must end logged in despite the fault on the way.
        ASSERT_EQ(got[0].state, Device::LoginState::LoggedIn) << c.name << "\n" << r.dump();
        EXPECT_EQ(r.sim.seen().loginAddresses.size(), c.attempts) << c.name;
        EXPECT_TRUE(r.host.logContains(c.logged)) << c.name;
        const std::string request = c.kwp1281 ? "29 01" : "1A 9B";
        const std::string answer = c.kwp1281 ? "E7 01 02 03" : "5A 9B 30 31 32";
        r.request(got[0].connectionId, fromHex(request), 50);
        // A request on the session must still be answered, so nothing left from a faulty attempt
        // spoils the data that follows.
        EXPECT_TRUE(r.runUntil([&] { return r.answeredWith(got[0].connectionId, fromHex(answer)); }, 8000))
            << c.name << "\n" << r.dump();
        // Not a byte of the ECU was lost on the way: each of its KWP1281 bytes got its complement.
        EXPECT_EQ(r.klineEcu.seen().missingComplements, 0) << c.name;
        EXPECT_EQ(r.klineEcu.seen().badComplements, 0) << c.name;
        ++id;
    }
}

// What may happen while the interface logs in: another login, a cancel between attempts, an
// inverted address that does not match.
TEST_F(QadroKline, WhileTheInterfaceLogsIn) {
    namespace LS = Device::LoginState;
    struct Case {
        const char* name;
        std::function<void(QadroRig&)> fault;
        // A zero here goes with a null act, which never runs.
        double actAtMs;                     // this far into the login, `act`
        std::function<void(QadroRig&)> act;
        int32_t state;
        size_t attempts;
        const char* logged;
    } cases[] = {
        {"a second login is refused and leaves the first alone", [](QadroRig&) {}, 100,
         [](QadroRig& r) {
             // The second login is checked without running the rig, so its refusal must be
             // answered at once, inside login().
             r.login(0x02, 91, BusId(BusId::KLine, 1));
             const auto second = r.results(91);
             ASSERT_EQ(second.size(), 1u);
             EXPECT_EQ(second[0].reason, Reason::LoginRunning);
         },
         LS::LoggedIn, 1, "correct inv address received: [fe]"},
        {"a cancel in the pause after a silent attempt", [](QadroRig& r) { r.klineEcu.faults.silent = true; },
         2800 + 200, [](QadroRig& r) { r.device->cancelLogin(90); }, LS::Cancelled, 1, ""},
        {"a wrong inverted address is said and logged in",
         [](QadroRig& r) { r.klineEcu.faults.wrongInvertedAddress = true; }, 0, nullptr, LS::LoggedIn, 1,
         "warning: wrong inv address received: ["},
    };
    for (const auto& c : cases) {
        QadroRig r;
        // The short answer 5A 9B 30 is what every case that logs in must get back for 1A 9B.
        r.klineEcu.useKwp2000().setAddress(0x01).on("1A 9B", {"5A 9B 30"});
        c.fault(r);
        r.make();
        ASSERT_TRUE(r.connect()) << c.name;
        r.login(0x01, 90, BusId(BusId::KLine, 1));
        // An empty act lets the login run uninterrupted.
        if (c.act) {
            r.runFor(c.actAtMs);
            // The act must happen while the login is still running, or the case tests nothing.
            ASSERT_FALSE(r.answered(90)) << c.name;
            c.act(r);
        }
        ASSERT_TRUE(r.runUntil([&] { return r.answered(90); }, 20000)) << c.name << "\n" << r.dump();
        r.runFor(50);
        const auto got = r.results(90);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].state, c.state) << c.name << "\n" << r.dump();
        EXPECT_EQ(r.sim.seen().loginAddresses.size(), c.attempts) << c.name;
        EXPECT_TRUE(r.host.logContains(c.logged)) << c.name;
        // Cases that do not log in only check that the machine is back in command mode, then skip
        // the request.
        if (c.state != LS::LoggedIn) {
            EXPECT_EQ(r.m().stateCode, Qadro::Sm::CodeCommandMode) << c.name;
            continue;
        }
        r.request(got[0].connectionId, fromHex("1A 9B"), 92);
        EXPECT_TRUE(r.runUntil([&] { return r.answeredWith(got[0].connectionId, fromHex("5A 9B 30")); }, 5000))
            << c.name << "\n" << r.dump();
    }
}

TEST_F(QadroKline, AnyBusLoginIsRetriedOnTheKline) {
    // With the CAN ECU silent, an Any-bus login must fall back to the K-line and report bus KLine
    // 1 in its parameters.
    rig.canEcu.setFault(fixtures::IsoTpEcu::Fault::Silence);
    rig.klineEcu.useKwp2000().setAddress(0x01).on("10 89", {"50 89"});
    rig.login(0x01, 30, BusId(BusId::Any, -1));
    ASSERT_TRUE(rig.runUntil([&] { return rig.answered(30); }, 20000)) << rig.dump();
    const auto r = rig.results(30);
    ASSERT_EQ(r.size(), 1u) << rig.dump();
    EXPECT_EQ(r[0].state, Device::LoginState::LoggedIn) << rig.dump();
    EXPECT_EQ(r[0].params.bus, BusId(BusId::KLine, 1));
}

TEST_F(QadroKline, ASecondLoginDuringASessionIsRefused) {
    rig.klineEcu.useKwp2000().setAddress(0x01).on("10 89", {"50 89"});
    ASSERT_EQ(loginKline(0x01, 5).state, Device::LoginState::LoggedIn);
    // A 100 ms limit is enough because the refusal needs no bus traffic.
    const LoginCommandResult second = loginKline(0x01, 6, 100);
    EXPECT_EQ(second.reason, Reason::AlreadyInDiagnoseSession);
    // The CAN login is run for only 5 ms. A default result stands in when no answer came, so the
    // reason check then fails.
    const LoginCommandResult can = [&] {
        rig.login(0x01, 7, BusId(BusId::Can, 1));
        rig.runFor(5);
        const auto r = rig.results(7);
        return r.empty() ? LoginCommandResult() : r[0];
    }();
    EXPECT_EQ(can.reason, Reason::AlreadyInDiagnoseSession);
}

TEST_F(QadroKline, ALoginRunningWhenClosedGetsOneFailedAnswer) {
    rig.klineEcu.useKwp2000().setAddress(0x01).faults.silent = true;
    rig.login(0x01, 4, BusId(BusId::KLine, 1));
    rig.runFor(100);
    // No answer yet: the silent login is still in its first attempt when the device is closed.
    ASSERT_TRUE(rig.results(4).empty());
    rig.device->close();
    // Checked right after close() without running the rig, so close() itself gives the running
    // login its one answer.
    const auto r = rig.results(4);
    ASSERT_EQ(r.size(), 1u) << rig.dump();
    EXPECT_EQ(r[0].state, Device::LoginState::Failed);
    // The failure carries reason 0, and the device reports itself disconnected.
    EXPECT_EQ(r[0].reason, 0);
    EXPECT_EQ(rig.device->status.load(), Device::HardwareStatus::Disconnected);
}

} // namespace
} // namespace qadro_test
