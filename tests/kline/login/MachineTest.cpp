// The K-line interface machine: scans, refusals, sessions, logout, and the protocol dispatcher,
// with the I/O thread stepped by hand on the virtual clock and stub session machines.
#include "tests/kline/login/KlineRig.h"

#include "shared/framework/PacketType.h"
#include "shared/kline/SmIo.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace kline_test;

namespace {

// The fixture ticks the I/O thread once in SetUp; tests then drive the machine with process_event,
// iterate and tick, and count the stub sessions through rig.sessions.
struct MachineTest : ::testing::Test {
    KlineRig rig;

    void SetUp() override { rig.tick(); } // the I/O thread's first turn initiates the dispatcher

    // Into DiagnoseSession the way the adapters that log in themselves do it.
    void session(int32_t protocol, int32_t transport) {
        rig.open();
        ASSERT_EQ(rig.m().stateCode, SmKkl::CodeConnected);
        // Enters DiagnoseSession straight from Connected with a made-up logged-in result, skipping
        // the line login.
        rig.m().process_event(SmKkl::EvLoggedIn(loggedInResult(protocol, transport), 5));
        ASSERT_EQ(rig.m().stateCode, SmKkl::CodeDiagnoseSession);
        ASSERT_TRUE(rig.m().connection);
    }

    // What a session machine does when its session ends.
    void endSession() {
        // Under the session mutex, protocol 0 means the session has ended; the next tick lets the
        // dispatcher stop and destroy it.
        std::lock_guard<std::mutex> lock(rig.m().sessionMutex());
        rig.m().loginResult.params.protocol = 0;
    }
};

} // namespace

// Protocol 2 takes any transport here (7 or 0); protocol 3 accepts 6 or 2; protocol 4 needs 6 or
// 8; every other pair gives None.
TEST(DispatcherSelection, ProtocolAndTransportNameTheSession) {
    using S = SmIo::Selection;
    struct Row {
        int32_t protocol, transport;
        S expected;
    } rows[] = {
        {2, 7, S::Kwp1281}, {2, 0, S::Kwp1281},     {3, 6, S::Kwp2000},     {3, 2, S::Kwp2000},
        {4, 6, S::Obd2Kwp2000}, {4, 8, S::Obd2Iso9141}, {4, 7, S::None}, {4, 1, S::None},
        {0, 6, S::None},    {1, 6, S::None},        {5, 5, S::None},        {6, 6, S::None},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(SmIo::selectSession(r.protocol, r.transport), r.expected) << r.protocol << "/" << r.transport;
    }
}

TEST_F(MachineTest, DispatcherRunsTheSessionTheLoginResultNames) {
    struct Case {
        int32_t protocol, transport;
        const char* kind;
    } cases[] = {{2, 7, "kwp1281"}, {3, 6, "kwp2000"}, {4, 6, "kwp2000"}, {4, 8, "iso9141"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The counters are reset for each case, so counts and kinds[0] refer to this session only.
        rig.sessions = StubSessionLog();
        session(c.protocol, c.transport);
        rig.tick();
        ASSERT_EQ(rig.sessions.created, 1);
        EXPECT_EQ(rig.sessions.kinds[0], c.kind);
        EXPECT_EQ(rig.sessions.started, 1);
        // The tick that creates the session also ticks it once, so three more ticks give four in
        // total.
        EXPECT_EQ(rig.sessions.ticks, 1); // the first tick comes with the creation
        rig.tick(3);
        EXPECT_EQ(rig.sessions.ticks, 4);

        endSession();
        rig.tick();
        EXPECT_EQ(rig.sessions.stopped, 1);
        EXPECT_EQ(rig.sessions.destroyed, 1);
        // Once the session is destroyed, the connection is no longer registered, and one iterate
        // takes the machine back to Connected.
        EXPECT_EQ(rig.m().connection->registered.load(), 0);
        rig.iterate();
        EXPECT_EQ(rig.m().stateCode, SmKkl::CodeConnected);
        rig.tick();
        // Back in Connected, no new session is made from the old result.
        EXPECT_EQ(rig.sessions.created, 1);
    }
}

TEST_F(MachineTest, NoSessionWithoutALoggedInResultInASessionState) {
    rig.open();
    // Connected with ids that name a session, as a running or failed login leaves them.
    for (int32_t state : {Device::LoginState::InProgress, Device::LoginState::Failed, Device::LoginState::LoggedIn}) {
        {
            std::lock_guard<std::mutex> lock(rig.m().sessionMutex());
            // Even a LoggedIn result starts no session while the machine is in Connected: the
            // state matters, not just the stored ids.
            rig.m().loginResult = loggedInResult(3, 6);
            rig.m().loginResult.state = state;
        }
        rig.tick(2);
        EXPECT_EQ(rig.sessions.created, 0) << state;
    }
}

// The request a session serves is settled (its notice) before the session's loggedOut, once each.
static void expectSettledThenLoggedOut(KlineRig& rig, int32_t connectionId) {
    // collect gathers the host's packets before they are counted.
    rig.host.collect();
    EXPECT_EQ(rig.sessions.settled, 1);
    int completes = 0, loggedOuts = 0;
    bool ordered = false;
    for (const auto& p : rig.host.packets()) {
        if (p.type == Device::PacketType::responseComplete && p.id == -7)
            ++completes;
        if (p.type == Device::PacketType::loggedOut) {
            ++loggedOuts;
            EXPECT_EQ(boost::any_cast<int32_t>(p.data), connectionId);
            // ordered shows whether exactly one responseComplete for id -7 came before the
            // loggedOut packet; it is set at each loggedOut, so the last one decides.
            ordered = completes == 1;
        }
    }
    EXPECT_EQ(completes, 1);
    EXPECT_EQ(loggedOuts, 1);
    EXPECT_TRUE(ordered);
}

TEST_F(MachineTest, AFailingSessionEndsWithALoggedOutNotice) {
    session(3, 6);
    // The stub throws on its next tick; the dispatcher must destroy it and still send the settled
    // notice and the loggedOut.
    rig.sessions.throwOnTick = true;
    rig.tick();
    EXPECT_EQ(rig.sessions.destroyed, 1);
    expectSettledThenLoggedOut(rig, rig.m().connectionId);
    // A second collect must not duplicate the loggedOut packet: still exactly one, with the
    // session's connection id.
    rig.host.collect();
    const auto loggedOut = rig.host.packetsOfType(Device::PacketType::loggedOut);
    ASSERT_EQ(loggedOut.size(), 1u);
    EXPECT_EQ(boost::any_cast<int32_t>(loggedOut[0].data), rig.m().connectionId);
    EXPECT_TRUE(rig.host.logContains("EXCEPTION SESSION: (stub session failed)"));
    rig.iterate();
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeConnected);
    rig.sessions.throwOnTick = false;
    rig.tick();
    // No new session is made after the failed one; created still counts only that one.
    EXPECT_EQ(rig.sessions.created, 1);
}

// The dispatcher stops while a session runs: the session does not vanish silently.
TEST(DispatcherStops, ARunningSessionEndsWithItsNoticesOnce) {
    // Two ways to stop the dispatcher mid-session: the host's exit flag followed by a tick, or
    // destroying the machine itself.
    enum class Stop { ExitFlag, MachineGoes };
    for (const Stop stop : {Stop::ExitFlag, Stop::MachineGoes}) {
        SCOPED_TRACE(stop == Stop::ExitFlag ? "exit flag" : "the K-line machine goes");
        KlineRig rig;
        rig.tick();
        rig.open();
        rig.m().process_event(SmKkl::EvLoggedIn(loggedInResult(3, 6), 5));
        ASSERT_EQ(rig.m().stateCode, SmKkl::CodeDiagnoseSession);
        rig.tick(3);
        // The id is saved before the machine can be destroyed, for the notice check.
        const int32_t connectionId = rig.m().connectionId;
        if (stop == Stop::ExitFlag) {
            rig.host.requestExit();
            rig.tick();
        } else {
            rig.machine.reset();
        }
        EXPECT_EQ(rig.sessions.destroyed, 1);
        expectSettledThenLoggedOut(rig, connectionId);
    }
    // A session that ended itself is not ended again when the dispatcher stops.
    KlineRig rig;
    rig.tick();
    rig.open();
    rig.m().process_event(SmKkl::EvLoggedIn(loggedInResult(3, 6), 5));
    rig.tick();
    {
        std::lock_guard<std::mutex> lock(rig.m().sessionMutex());
        // The session is ended by clearing the protocol, and the machine is reset with no tick in
        // between.
        rig.m().loginResult.params.protocol = 0;
    }
    rig.machine.reset();
    rig.host.collect();
    // No settled notice and no loggedOut: a session that ended itself gets no second round of
    // notices.
    EXPECT_EQ(rig.sessions.settled, 0);
    EXPECT_TRUE(rig.host.packetsOfType(Device::PacketType::loggedOut).empty());
}

TEST_F(MachineTest, LogoutDependsOnTheTransport) {
    struct Case {
        int32_t protocol, transport;
        std::string queued; // request the machine queues on the connection
        int closeRequests;
    } cases[] = {{3, 6, bytes({0x82}), 0}, {2, 7, bytes({0x06}), 0}, {4, 8, "", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transport);
        rig.sessions = StubSessionLog();
        session(c.protocol, c.transport);
        rig.tick();
        rig.m().process_event(SmKkl::EvLogout());
        rig.tick();
        EXPECT_EQ(rig.sessions.closeRequests, c.closeRequests);
        std::vector<std::string> queued;
        Device::Packet packet;
        // All queued requests are drained; the check only needs the expected request to be among
        // them.
        while (rig.m().connection->popRequest(packet)) {
            queued.push_back(boost::any_cast<Device::Parameter::Data::ConnectionPacket>(packet.data).data);
        }
        if (c.queued.empty()) {
            // With no expected request, only the absence of the KWP2000 pair's 0x82 is checked.
            EXPECT_TRUE(std::find(queued.begin(), queued.end(), bytes({0x82})) == queued.end());
        } else {
            EXPECT_NE(std::find(queued.begin(), queued.end(), c.queued), queued.end());
        }
        // Logout alone leaves the machine in its session until the session ends.
        rig.iterate();
        EXPECT_EQ(rig.m().stateCode, SmKkl::CodeDiagnoseSession);
        endSession();
        rig.tick();
        rig.iterate();
        EXPECT_EQ(rig.m().stateCode, SmKkl::CodeConnected);
    }
}

TEST_F(MachineTest, CloseRequestWithoutAnIso9141SessionIsConsumed) {
    session(3, 6);
    rig.tick();
    // A close request with a KWP2000 session is not passed on; it must not stay pending either.
    rig.m().ioThread()->requestClose();
    rig.tick();
    EXPECT_EQ(rig.sessions.closeRequests, 0);
    EXPECT_EQ(rig.sessions.destroyed, 0);
    endSession();
    rig.tick();
    rig.iterate();
    rig.sessions = StubSessionLog();
    // A later ISO 9141 session (4/8) must not get that old close request.
    rig.m().process_event(SmKkl::EvLoggedIn(loggedInResult(4, 8), 6));
    rig.tick(2);
    EXPECT_EQ(rig.sessions.created, 1);
    EXPECT_EQ(rig.sessions.closeRequests, 0);
}

TEST_F(MachineTest, LoginRequestsOutsideConnectedAreRefusedOnce) {
    struct Case {
        const char* state;
        std::function<void(KlineRig&)> enter;
        int32_t reason;
    } cases[] = {
        {"Disconnected", [](KlineRig&) {}, Device::FailureReason::KLineDisconnected},
        {"HwOpen", [](KlineRig& r) { r.m().process_event(SmKkl::EvHwOpen()); }, Device::FailureReason::KLineDisconnected},
        {"Emulator", [](KlineRig& r) { r.m().process_event(SmKkl::EvOpenEmulator()); },
         Device::FailureReason::KLineDisconnected},
        {"DiagnoseSession",
         [](KlineRig& r) {
             r.open();
             r.m().process_event(SmKkl::EvLoggedIn(loggedInResult(3, 6), 5));
         },
         Device::FailureReason::AlreadyInDiagnoseSession},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // A fresh rig per case, since each case enters a different state; the collected packets
        // and log are cleared first so only the refusal is counted.
        KlineRig local;
        c.enter(local);
        local.host.collect();
        local.host.clear();
        const int before = local.m().stateCode;
        local.login(0x01, 21);
        const auto results = local.results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].first, 21);
        EXPECT_EQ(results[0].second.state, Device::LoginState::Failed);
        EXPECT_EQ(results[0].second.reason, c.reason);
        // A refused login leaves the state as it was, and request 21 is still answered once.
        EXPECT_EQ(local.m().stateCode, before);
    }
}

TEST_F(MachineTest, ScanWalksTheFiveDetectionTargets) {
    ScriptedEcu ecu; // silent: every scan fails
    rig.port.setPeer(&ecu);
    // Six scans against a silent ECU: each one does a fast init and one 5-baud address, and the
    // sixth address matches the first.
    for (int i = 0; i < 6; ++i) rig.m().process_event(SmKkl::EvScan());
    EXPECT_FALSE(rig.m().ecuDetected);
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeDisconnected);
    // Every target tries a fast init first, then its 5-baud address (with its parity).
    EXPECT_EQ(ecu.fastInits, 6);
    EXPECT_EQ(ecu.addresses, (std::vector<int>{0x33, 0x01, 0x01, 0x33, 0x97, 0x33}));
}

TEST_F(MachineTest, ScanDetectsAnEcuThatAnswersWithItsSyncByte) {
    ScriptedEcu ecu;
    // An ECU that answers the 5-baud address with 0x55 is counted as detected, without a full
    // login.
    ecu.answers = {{{bytes({0x55}), 30}}};
    rig.port.setPeer(&ecu);
    rig.m().process_event(SmKkl::EvScan());
    EXPECT_TRUE(rig.m().ecuDetected);
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeDetected);
    EXPECT_EQ(rig.hardware.status.load(), Device::HardwareStatus::Detected);
    rig.host.collect();
    EXPECT_TRUE(rig.host.logContains("\"status\": \"detected\""));
}

TEST_F(MachineTest, EmulatorWritesItsStatusEvenWithoutStatusReports) {
    rig.hardware.status.store(Device::HardwareStatus::Constructed); // as a device class leaves it
    // With statusReport 0, opening the line does not change the status, but entering the emulator
    // still writes EmulatorReady.
    rig.m().statusReport = 0;
    rig.m().process_event(SmKkl::EvOpen());
    EXPECT_EQ(rig.hardware.status.load(), Device::HardwareStatus::Constructed);
    rig.m().process_event(SmKkl::EvClose());
    rig.m().process_event(SmKkl::EvOpenEmulator());
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeEmulator);
    EXPECT_EQ(rig.hardware.status.load(), Device::HardwareStatus::EmulatorReady);
}

TEST_F(MachineTest, ConnectedRunsTheLatencyTestOnceAndNeedsTheEcho) {
    rig.open();
    rig.host.collect();
    EXPECT_TRUE(rig.host.logContains("latency test: "));
    // The latency test runs on the first entry into Connected, and then its flag is cleared to 0.
    EXPECT_EQ(rig.m().latencyTest, 0);
    EXPECT_EQ(rig.hardware.status.load(), Device::HardwareStatus::Alive);

    // A cable that stops echoing closes the line.
    rig.m().process_event(SmKkl::EvClose());
    // Without the echo, the next open ends in Disconnected.
    rig.port.setEcho(false);
    rig.open();
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeDisconnected);

    // Unless the device keeps it open: then the next iterate goes to HwOpen.
    rig.m().keepOpenOnEchoLoss = 1;
    rig.open();
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeConnected);
    rig.iterate();
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeHwOpen);
    // Once the echo is back, HwOpen's check returns to Connected.
    rig.port.setEcho(true);
    // The machine is iterated with 256 given, so HwOpen's echo check gets to run and return to
    // Connected.
    rig.iterate(256);
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeConnected);
}

TEST_F(MachineTest, HostExitEndsTheIoLoopAndDestroysTheSession) {
    session(3, 6);
    rig.tick();
    ASSERT_EQ(rig.sessions.created, 1);
    rig.host.requestExit();
    // After the exit request, runOnce returns false, destroys the session and leaves the I/O loop
    // stopped.
    EXPECT_FALSE(rig.m().ioThread()->runOnce());
    EXPECT_EQ(rig.sessions.destroyed, 1);
    EXPECT_FALSE(rig.m().ioThread()->running());
}
