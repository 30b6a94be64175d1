// The interface's own K-line login on the virtual clock and the session after it through the
// tunnel port: KWP2000, ISO 9141 and KWP1281, sync on ISO2, the attempts with their pauses, the
// airbag lock, cancel, and every login that must be refused or answered once.
#include "tests/plugins/fennry/FennryRig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace fennry_test {
namespace {

namespace Reason = Device::FailureReason;

class FennryKline : public ::testing::Test {
protected:
    FennryRig rig;

    void SetUp() override {
        rig.make();
        ASSERT_TRUE(rig.connect()) << rig.dumpAll();
    }
    // Virtual times (ms) at which the interface was told to log in.
    std::vector<double> loginTimes() {
        std::vector<double> at;
        for (int64_t ns : rig.sim.seen().loginTimesNs)
            at.push_back(double(ns) / 1e6);
        return at;
    }
    bool answerFor(int32_t connection, const char* hex, double limitMs) {
        return rig.runUntil([&] { return rig.answeredWith(connection, fromHex(hex)); }, limitMs);
    }
};

// KWP2000 ECU on address 0x01: it answers 10 89 with 50 89 and 1A 9B with a five-byte
// identification, and each setter returns the ECU so the script chains.
TEST_F(FennryKline, Kwp2000SessionThroughTheTunnel) {
    rig.klineEcu.useKwp2000().setAddress(0x01).on("10 89", {"50 89"}).on("1A 9B", {"5A 9B 30 31 32"});
    // Logs in on address 0x01 under request id 5 and waits on the virtual clock for that login's
    // single result.
    const LoginCommandResult r = rig.loginAndWait(0x01, 5);
    ASSERT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dumpAll();
    // EF 8F are the key bytes the simulated KWP2000 ECU sends after the sync byte; the table test
    // further down expects the same pair.
    EXPECT_EQ(r.keyByte1, 0xEF);
    EXPECT_EQ(r.keyByte2, 0x8F);
    EXPECT_EQ(r.params.transport, Device::TransportProtocol::Kwp2000);
    EXPECT_EQ(r.params.bus, BusId(BusId::KLine, 1));
    // The rate is taken from the interface's login report, whose hex field 28A0 is 10400.
    EXPECT_EQ(r.baudrate, 10400); // "ISO1=Login -baud=28A0"
    EXPECT_EQ(r.params.baudrate, 10400);
    // One login command only, and 0x01 goes out unchanged because its one set bit already gives
    // odd parity.
    EXPECT_EQ(rig.sim.seen().loginAddresses, std::vector<uint8_t>{0x01});
    EXPECT_EQ(rig.klineEcu.seen().invertedKeyBytesOk, 1);
    EXPECT_FALSE(rig.host.logContains("wrong inv address"));
    EXPECT_TRUE(rig.in<Fennry::KklDiagnoseSession>());

    // The request starts only after the session is up, so its bytes go through the tunnel port and
    // not through the interface's own login.
    rig.request(r.connectionId, fromHex("1A 9B"), 50);
    ASSERT_TRUE(answerFor(r.connectionId, "5A 9B 30 31 32", 5000)) << rig.dumpAll();
    EXPECT_EQ(rig.klineEcu.seen().badRequests, 0);
    // Every byte went through the tunnel and came back as its echo.
    EXPECT_FALSE(rig.sim.seen().tunnelled.empty());
    // The first tunnelled command is the complement of the second key byte: ~0x8F = 0x70, sent on
    // iso1.
    EXPECT_EQ(rig.sim.seen().tunnelled[0], "iso1 70"); // the inverted key byte 8F

    rig.device->logout(r.connectionId);
    // Logout is not immediate; the clock must run until the host gets the logged-out notice, here
    // within 8000 ms.
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedOut(r.connectionId); }, 8000)) << rig.dumpAll();
    // A CAN login as soon as the host has the notice is served, not refused as "in a session".
    rig.login(0x33, 51, BusId(BusId::Can, 1), Device::Protocol::Obd2, Device::TransportProtocol::IsoTp);
    // Checked straight after the login call, before runUntil drives the clock, so the switch back
    // to CAN mode must already have happened.
    EXPECT_TRUE(rig.in<Fennry::CanMode>()) << rig.dumpAll();
    EXPECT_EQ(rig.device->status.load(), Device::HardwareStatus::Alive);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answered(51); }, 2000)) << rig.dumpAll();
    EXPECT_EQ(rig.results(51)[0].state, Device::LoginState::LoggedIn) << rig.dumpAll();
}

TEST_F(FennryKline, Iso9141Session) {
    // Even parity: 0x33 has four set bits, so the address goes out unchanged as 0x33, which the
    // check on loginAddresses below relies on.
    rig.klineEcu.useIso9141().setAddress(0x33).setParity(fixtures::SimulatedKlineEcu::Parity::Even).on("01 00", {"41 00 BE 1F A8 13"});
    const LoginCommandResult r = rig.loginAndWait(0x33, 6);
    ASSERT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dumpAll();
    EXPECT_EQ(r.params.transport, Device::TransportProtocol::Iso9141);
    // For ISO 9141 the result carries the ECU address 0x33 as its connection parameter.
    EXPECT_EQ(r.connectionParameter, 0x33);
    EXPECT_EQ(rig.sim.seen().loginAddresses, std::vector<uint8_t>{0x33}); // even parity for 0x33
    rig.request(r.connectionId, fromHex("01 00"), 60);
    ASSERT_TRUE(answerFor(r.connectionId, "41 00 BE 1F A8 13", 5000)) << rig.dumpAll();
}

TEST_F(FennryKline, Kwp1281IsLoggedInRightAfterTheInvertedKeyByte) {
    rig.klineEcu.useKwp1281().setAddress(0x01).on("29 01", {"E7 01 02 03"});
    // Unlike loginAndWait, rig.login returns at once; runUntil then drives the clock until request
    // 7 has an answer.
    rig.login(0x01, 7, BusId(BusId::KLine, 1));
    ASSERT_TRUE(rig.runUntil([&] { return rig.answered(7); }, 20000)) << rig.dumpAll();
    const auto r = rig.results(7);
    // Exactly one result: the login is answered once and never a second time.
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].state, Device::LoginState::LoggedIn) << rig.dumpAll();
    EXPECT_EQ(r[0].params.transport, Device::TransportProtocol::Kwp1281);
    // No inverted address to wait for: the session began with the inverted key byte 8A.
    ASSERT_FALSE(rig.sim.seen().tunnelled.empty());
    // ~0x8A = 0x75, so the first byte through the tunnel is the inverted KWP1281 key byte.
    EXPECT_EQ(rig.sim.seen().tunnelled[0], "iso1 75");
    EXPECT_EQ(rig.klineEcu.seen().invertedKeyBytesOk, 1);
    rig.request(r[0].connectionId, fromHex("29 01"), 70);
    ASSERT_TRUE(answerFor(r[0].connectionId, "E7 01 02 03", 10000)) << rig.dumpAll();
    // The ECU saw no block byte whose complement was wrong while the request ran.
    EXPECT_EQ(rig.klineEcu.seen().badComplements, 0);
}

TEST_F(FennryKline, SyncOnIso2MovesTheSessionToIso2) {
    // The simulated interface reports the sync byte on ISO2, so the session must follow it there.
    rig.sim.faults.syncOnIso2 = true;
    rig.klineEcu.useKwp2000().setAddress(0x01).on("1A 9B", {"5A 9B 41"});
    const LoginCommandResult r = rig.loginAndWait(0x01, 8);
    ASSERT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dumpAll();
    EXPECT_EQ(r.params.bus, BusId(BusId::KLine, 2));
    // The tunnel's channel was switched, so requests and their echoes use iso2 commands.
    EXPECT_EQ(rig.m().tunnel.channelText(), "iso2");
    ASSERT_FALSE(rig.sim.seen().tunnelled.empty());
    EXPECT_EQ(rig.sim.seen().tunnelled[0].substr(0, 4), "iso2");
    rig.request(r.connectionId, fromHex("1A 9B"), 80);
    ASSERT_TRUE(answerFor(r.connectionId, "5A 9B 41", 5000)) << rig.dumpAll();
}

TEST_F(FennryKline, NoLoginReportThreeAttemptsWithTheirPausesThenReason8) {
    // The interface never sends its login report, so each attempt ends only when its wait runs
    // out.
    rig.sim.faults.noLoginReport = true;
    rig.klineEcu.useKwp2000().setAddress(0x01);
    // 20000 ms covers three attempts: 3200 + 7800 + about 2800 ms for the last one.
    const LoginCommandResult r = rig.loginAndWait(0x01, 9, BusId(BusId::KLine, 1), 20000);
    EXPECT_EQ(r.state, Device::LoginState::Failed);
    EXPECT_EQ(r.reason, Reason::InterfaceLoginFailed);
    const auto at = loginTimes();
    ASSERT_EQ(at.size(), 3u) << rig.dumpAll();
    // Each gap is the 2800 ms wait for the report plus a pause: 400 ms after the first attempt and
    // 5000 ms after the second, within 3 ms.
    EXPECT_NEAR(at[1] - at[0], 2800 + 400, 3);
    EXPECT_NEAR(at[2] - at[1], 2800 + 5000, 3);
    EXPECT_TRUE(rig.in<Fennry::CanMode>());
    // Another 3000 ms on the clock must bring no second result for request 9.
    rig.runFor(3000);
    EXPECT_EQ(rig.results(9).size(), 1u);
}

TEST_F(FennryKline, TheAirbagAddressGetsTwoAttemptsThenIsLocked) {
    // Address 0x15 with an ECU that never answers; setAddress returns the ECU, so the fault is set
    // in the same chain.
    rig.klineEcu.useKwp2000().setAddress(0x15).faults.silent = true;
    const LoginCommandResult r = rig.loginAndWait(0x15, 10, BusId(BusId::KLine, 1), 20000);
    EXPECT_EQ(r.reason, Reason::InterfaceLoginFailed);
    // This address gets two login commands where others get three.
    EXPECT_EQ(rig.sim.seen().loginAddresses.size(), 2u);
    EXPECT_EQ(rig.device->airbagLoginLock, 1);
    // With only a 10 ms wait, the refusal must come before any command: loginAddresses stays at
    // two.
    const LoginCommandResult again = rig.loginAndWait(0x15, 11, BusId(BusId::KLine, 1), 10);
    EXPECT_EQ(again.reason, Reason::AirbagLoginLocked);
    EXPECT_EQ(rig.sim.seen().loginAddresses.size(), 2u);
    EXPECT_TRUE(rig.in<Fennry::CanMode>());
}

TEST_F(FennryKline, UnknownKeyBytesEndTheAttemptAtOnce) {
    // Key bytes 12 34 match no protocol, so each attempt ends as soon as they arrive.
    rig.klineEcu.useKwp2000().setAddress(0x01).setKeyBytes(0x12, 0x34);
    const LoginCommandResult r = rig.loginAndWait(0x01, 12, BusId(BusId::KLine, 1), 20000);
    EXPECT_EQ(r.reason, Reason::InterfaceLoginFailed);
    const auto at = loginTimes();
    ASSERT_EQ(at.size(), 3u);
    // Each attempt ends with the key bytes (about 2.1 s of 5-baud address and sync), not at 2800 ms.
    EXPECT_LT(at[1] - at[0], 2800 + 400 - 100) << rig.dumpAll();
    EXPECT_TRUE(rig.host.logContains("key bytes 12 34 name no protocol"));
    EXPECT_TRUE(rig.sim.seen().tunnelled.empty()); // no inverted key byte for them
}

TEST_F(FennryKline, NoInvertedAddressIsAFailedAttempt) {
    // The ECU never sends the inverted address, so all three attempts fail.
    rig.klineEcu.useKwp2000().setAddress(0x01).faults.noInvertedAddress = true;
    const LoginCommandResult r = rig.loginAndWait(0x01, 13, BusId(BusId::KLine, 1), 20000);
    EXPECT_EQ(r.reason, Reason::InterfaceLoginFailed);
    EXPECT_EQ(rig.sim.seen().loginAddresses.size(), 3u);
}

TEST_F(FennryKline, ASecondLoginWhileTheAdapterLogsInIsRefusedAndDoesNotDisturbIt) {
    rig.klineEcu.useKwp2000().setAddress(0x01).on("10 89", {"50 89"});
    rig.login(0x01, 14, BusId(BusId::KLine, 1));
    // After 100 ms the first login is still under way in the adapter.
    rig.runFor(100);
    rig.login(0x02, 15, BusId(BusId::KLine, 1));
    // Read without running the clock: the second login is refused at once.
    const auto second = rig.results(15);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].reason, Reason::LoginRunning);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answered(14); }, 20000));
    EXPECT_EQ(rig.results(14)[0].state, Device::LoginState::LoggedIn) << rig.dumpAll();
    // And during the session.
    rig.login(0x01, 16, BusId(BusId::KLine, 1));
    EXPECT_EQ(rig.results(16)[0].reason, Reason::AlreadyInDiagnoseSession);
}

TEST_F(FennryKline, CancelEndsTheAdapterLoginCancelled) {
    // The silent ECU keeps the login waiting, so the cancel at 100 ms finds it running.
    rig.klineEcu.useKwp2000().setAddress(0x01).faults.silent = true;
    rig.login(0x01, 17, BusId(BusId::KLine, 1));
    rig.runFor(100);
    rig.device->cancelLogin(17);
    // Only 5 ms pass: the Cancelled answer must come at once, and only one answer.
    rig.runFor(5);
    const auto r = rig.results(17);
    ASSERT_EQ(r.size(), 1u) << rig.dumpAll();
    EXPECT_EQ(r[0].state, Device::LoginState::Cancelled);
    EXPECT_TRUE(rig.in<Fennry::CanMode>());
    // A cancel with no login running is forgotten by the next mode entry.
    rig.device->cancelLogin(18);
    // The ECU is made to answer again, including 10 89, so the next login can succeed.
    rig.klineEcu.faults.silent = false;
    rig.klineEcu.on("10 89", {"50 89"});
    EXPECT_EQ(rig.loginAndWait(0x01, 18).state, Device::LoginState::LoggedIn) << rig.dumpAll();
}

TEST_F(FennryKline, RefusedBeforeAnyCommand) {
    // Each case must be refused with its reason, with no login command sent and the device still
    // in CAN mode.
    struct Case {
        const char* name;
        int32_t address;
        BusId bus;
        int32_t reason;
    } cases[] = {
        {"an address of more than 7 bits", 0x81, BusId(BusId::KLine, 1), Reason::NoReason},
        {"a negative address", -1, BusId(BusId::KLine, 1), Reason::NoReason},
    };
    // Each case uses its own request id, from 30 upward, so results never mix.
    int32_t id = 30;
    for (const auto& c : cases) {
        // Counted before each case, so the check below holds for that case alone.
        const size_t before = rig.sim.seen().loginAddresses.size();
        const LoginCommandResult r = rig.loginAndWait(c.address, id, c.bus, 10);
        EXPECT_EQ(r.state, Device::LoginState::Failed) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(rig.sim.seen().loginAddresses.size(), before) << c.name;
        EXPECT_TRUE(rig.in<Fennry::CanMode>()) << c.name;
        ++id;
    }
}

TEST_F(FennryKline, AnyBusLoginIsRetriedOnTheKline) {
    // The CAN ECU stays silent, so the Any-bus login fails on CAN and must go on to the K-line.
    rig.canEcu.setFault(fixtures::IsoTpEcu::Fault::Silence);
    rig.klineEcu.useKwp2000().setAddress(0x33).setParity(fixtures::SimulatedKlineEcu::Parity::Even);
    // 30000 ms allows for the CAN attempt before the K-line one.
    const LoginCommandResult r = rig.loginAndWait(0x33, 40, BusId(BusId::Any, -1), 30000);
    ASSERT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dumpAll();
    EXPECT_EQ(r.params.bus, BusId(BusId::KLine, 1));
    // Two buses tried, yet the host gets one result only.
    EXPECT_EQ(rig.results(40).size(), 1u);
}

TEST_F(FennryKline, ALoginRunningWhenClosedOrScannedGetsOneAnswer) {
    // Two runs, each with a fresh rig: the first closes the device and the second starts a scan
    // while the login waits.
    for (bool scan : {false, true}) {
        // A local rig, because the ECU's silence must be set before make().
        FennryRig r;
        r.klineEcu.useKwp2000().setAddress(0x01).faults.silent = true;
        r.make();
        ASSERT_TRUE(r.connect());
        r.login(0x01, 4, BusId(BusId::KLine, 1));
        r.runFor(100);
        ASSERT_TRUE(r.results(4).empty());
        if (scan)
            r.device->scan();
        else
            r.device->close();
        // 3000 ms lets a duplicate answer show up if one were sent.
        r.runFor(3000);
        const auto got = r.results(4);
        ASSERT_EQ(got.size(), 1u) << r.dumpAll();
        // Streaming scan names the run that failed.
        EXPECT_EQ(got[0].reason, Reason::KLineDisconnected) << scan;
    }
}

TEST_F(FennryKline, StaleBytesAreNoSyncByte) {
    // A sync and key bytes left from before the login must not complete it.
    rig.klineEcu.useKwp2000().setAddress(0x01).faults.silent = true;
    // A report, sync 55 and key bytes EF 8F are fed before the login command; if they counted, the
    // login would succeed and 70 would be tunnelled.
    rig.line.feedNow("ISO1=Login -baud=28A0\nISO1=Rx -data=55\nISO1=Rx -data=EF\nISO1=Rx -data=8F\n");
    const LoginCommandResult r = rig.loginAndWait(0x01, 19, BusId(BusId::KLine, 1), 20000);
    EXPECT_EQ(r.reason, Reason::InterfaceLoginFailed);
    EXPECT_TRUE(rig.sim.seen().tunnelled.empty());
}

// What the ECU does between the wake-up and the session: each step of the interface's login, seen
// through a whole login on the K-line ECU.
TEST_F(FennryKline, EachStepOfTheLoginAndWhatEndsIt) {
    namespace LS = Device::LoginState;
    // One login per case on a fresh rig, with the ECU changed by fault and an optional cancel,
    // then the outcome checked.
    struct Case {
        const char* name;
        std::function<void(fixtures::SimulatedKlineEcu&)> fault;
        double cancelAtMs; // > 0: the login is cancelled this far into it
        int32_t state;
        int32_t reason;
        // Number of login commands the interface received.
        size_t attempts;
        double firstGapMs; // > 0: the second attempt starts this far after the first
        // Text the host log must contain.
        const char* logged;
    } cases[] = {
        {"bytes ahead of the sync byte", [](fixtures::SimulatedKlineEcu& e) { e.faults.trashBeforeSync = "\x13\xF0"; },
         0, LS::LoggedIn, Reason::NoReason, 1, 0, ""},
        {"no key bytes after the sync byte", [](fixtures::SimulatedKlineEcu& e) { e.faults.stopAfterSync = true; }, 0,
         LS::Failed, Reason::InterfaceLoginFailed, 3, 2800 + 400, ""},
        {"a cancel while the key bytes are awaited",
         [](fixtures::SimulatedKlineEcu& e) { e.faults.stopAfterSync = true; }, 2500, LS::Cancelled, Reason::NoReason,
         1, 0, ""},
        {"a cancel in the pause after a silent attempt", [](fixtures::SimulatedKlineEcu& e) { e.faults.silent = true; },
         2800 + 200, LS::Cancelled, Reason::NoReason, 1, 0, ""},
        {"the inverted key byte unanswered", [](fixtures::SimulatedKlineEcu& e) { e.faults.stopAfterKeyBytes = true; },
         0, LS::Failed, Reason::InterfaceLoginFailed, 3, 2800 + 400, ""},
        {"a wrong inverted address", [](fixtures::SimulatedKlineEcu& e) { e.faults.wrongInvertedAddress = true; }, 0,
         LS::LoggedIn, Reason::NoReason, 1, 0, "warning: wrong inv address received: ["},
    };
    // Request ids from 60 upward, one per case.
    int32_t id = 60;
    for (const auto& c : cases) {
        FennryRig r;
        r.klineEcu.useKwp2000().setAddress(0x01).on("1A 9B", {"5A 9B 30"});
        // The fault is applied before make(), so the rig is built with it.
        c.fault(r.klineEcu);
        r.make();
        ASSERT_TRUE(r.connect()) << c.name;
        r.login(0x01, id, BusId(BusId::KLine, 1));
        if (c.cancelAtMs > 0) {
            r.runFor(c.cancelAtMs);
            // The cancel is only meaningful if the login has not ended yet.
            ASSERT_FALSE(r.answered(id)) << c.name;
            r.device->cancelLogin(id);
        }
        ASSERT_TRUE(r.runUntil([&] { return r.answered(id); }, 20000)) << c.name << "\n" << r.dumpAll();
        // An extra 50 ms catches a duplicate answer.
        r.runFor(50);
        const auto got = r.results(id);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].state, c.state) << c.name << "\n" << r.dumpAll();
        EXPECT_EQ(got[0].reason, c.reason) << c.name;
        EXPECT_EQ(r.sim.seen().loginAddresses.size(), c.attempts) << c.name;
        if (c.firstGapMs > 0) {
            const auto& at = r.sim.seen().loginTimesNs;
            ASSERT_GE(at.size(), 2u) << c.name;
            // Nanosecond times are turned into ms for comparison with the case's gap.
            EXPECT_NEAR(double(at[1] - at[0]) / 1e6, c.firstGapMs, 3) << c.name;
        }
        EXPECT_TRUE(r.host.logContains(c.logged)) << c.name;
        // A login that succeeded must also carry a request through the session.
        if (c.state == LS::LoggedIn) {
            EXPECT_EQ(got[0].keyByte1, 0xEF) << c.name;
            EXPECT_EQ(got[0].keyByte2, 0x8F) << c.name;
            EXPECT_TRUE(r.in<Fennry::KklDiagnoseSession>()) << c.name;
            r.request(got[0].connectionId, fromHex("1A 9B"), 61);
            EXPECT_TRUE(r.runUntil([&] { return r.answeredWith(got[0].connectionId, fromHex("5A 9B 30")); }, 5000))
                << c.name << "\n" << r.dumpAll();
        } else {
            EXPECT_TRUE(r.in<Fennry::CanMode>()) << c.name;
        }
        ++id;
    }
}

// Lines the interface sends during its login, fed as they come: only bytes of the sync byte's
// channel, and only those after the login report, make the sync, key bytes and inverted address.
TEST_F(FennryKline, TheLoginTakesOnlyTheSyncChannelsBytesAfterTheReport) {
    // Each case feeds interface lines by hand to a silent ECU, so only these lines drive the
    // login.
    struct Case {
        const char* name;
        std::vector<const char*> lines; // 20 ms apart, the first 20 ms after the login command
        const char* inverted;           // the inverted address, 100 ms after them; null: none
        int32_t channel;                // of the session, 0: the login fails
        uint8_t keyByte1, keyByte2;
    } cases[] = {
        {"bytes of the other channel between the key bytes",
         {"ISO1=Login -baud=28A0", "ISO1=Rx -data=55", "ISO2=Rx -data=11", "ISO1=Rx -data=EF", "ISO2=Rx -data=22",
          "ISO1=Rx -data=8F", "ISO2=Rx -data=33"},
         "ISO1=Rx -data=FE", 1, 0xEF, 0x8F},
        {"a sync on ISO2 leaves ISO1's bytes out",
         {"ISO2=Login -baud=28A0", "ISO2=Rx -data=55", "ISO1=Rx -data=01", "ISO2=Rx -data=EF", "ISO1=Rx -data=02",
          "ISO2=Rx -data=8F", "ISO1=Rx -data=03"},
         "ISO2=Rx -data=FE", 2, 0xEF, 0x8F},
        {"bytes before the report are no sync byte",
         {"ISO1=Rx -data=55", "ISO1=Rx -data=EF", "ISO1=Login -baud=28A0", "ISO1=Rx -data=13", "ISO1=Rx -data=55",
          "ISO1=Rx -data=E9", "ISO1=Rx -data=8F"},
         "ISO1=Rx -data=FE", 1, 0xE9, 0x8F},
        {"a report without a sync byte", {"ISO1=Login -baud=28A0", "ISO1=Rx -data=EF", "ISO1=Rx -data=8F"}, nullptr, 0, 0, 0},
    };
    int32_t id = 70;
    for (const auto& c : cases) {
        FennryRig r;
        r.klineEcu.useKwp2000().setAddress(0x01).faults.silent = true;
        r.sim.faults.syncOnIso2 = c.channel == 2; // where the interface takes the inverted key byte
        r.make();
        ASSERT_TRUE(r.connect()) << c.name;
        r.login(0x01, id, BusId(BusId::KLine, 1));
        // 10 ms on the clock lets the login command go out before the lines are fed.
        r.runFor(10);
        int64_t at = fixtures::FakeComPort::nowNs();
        for (const char* line : c.lines) {
            // Each line is due 20 ms after the previous one.
            at += 20 * 1000000LL;
            r.line.feed(std::string(line) + "\n", at);
        }
        if (c.inverted)
            r.line.feed(std::string(c.inverted) + "\n", at + 100 * 1000000LL);
        ASSERT_TRUE(r.runUntil([&] { return r.answered(id); }, 20000)) << c.name << "\n" << r.dumpAll();
        const auto got = r.results(id);
        ASSERT_EQ(got.size(), 1u) << c.name;
        // For a failing case only the failure is checked: no inverted key byte was tunnelled.
        if (c.channel == 0) {
            EXPECT_EQ(got[0].reason, Reason::InterfaceLoginFailed) << c.name;
            EXPECT_TRUE(r.sim.seen().tunnelled.empty()) << c.name;
            ++id;
            continue;
        }
        ASSERT_EQ(got[0].state, Device::LoginState::LoggedIn) << c.name << "\n" << r.dumpAll();
        EXPECT_EQ(got[0].params.bus, BusId(BusId::KLine, c.channel)) << c.name;
        EXPECT_EQ(got[0].keyByte1, c.keyByte1) << c.name;
        EXPECT_EQ(got[0].keyByte2, c.keyByte2) << c.name;
        EXPECT_EQ(got[0].baudrate, 10400) << c.name;
        // The fed lines complete the first attempt, so no second login command is sent.
        EXPECT_EQ(r.sim.seen().loginAddresses.size(), 1u) << c.name;
        EXPECT_FALSE(r.host.logContains("wrong inv address")) << c.name;
        ASSERT_FALSE(r.sim.seen().tunnelled.empty()) << c.name;
        // The inverted second key byte, ~0x8F = 0x70, goes out on the session's channel.
        EXPECT_EQ(r.sim.seen().tunnelled[0], std::string(c.channel == 1 ? "iso1 " : "iso2 ") + "70") << c.name;
        ++id;
    }
}

TEST_F(FennryKline, CanFramesPiledUpDuringTheSessionAreBounded) {
    rig.klineEcu.useKwp2000().setAddress(0x01).on("1A 9B", {"5A 9B"});
    const LoginCommandResult r = rig.loginAndWait(0x01, 20);
    ASSERT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dumpAll();
    // What the I/O thread's reads parse while the session runs and nobody takes CAN frames.
    for (int i = 0; i < 400; ++i)
        rig.m().link.parseLine("CAN1=Rx -sid=000007E8 -data=0341");
    rig.request(r.connectionId, fromHex("1A 9B"), 90);
    ASSERT_TRUE(answerFor(r.connectionId, "5A 9B", 5000)) << rig.dumpAll();
    // The queue keeps at most kMaxCanFrames, and the frames it lost are counted.
    EXPECT_LE(rig.m().link.pendingCanFrames(), Fennry::CommandLink::kMaxCanFrames);
    EXPECT_GT(rig.m().link.dropped().can, 0u);
}

} // namespace
} // namespace fennry_test
