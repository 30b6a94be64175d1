// K-line mode: logins routed to the K-line machine on the plain port, sessions against the
// simulated ECU, the moves in and out of the mode, and the logins it refuses.
#include "tests/plugins/halvex/HalvexRig.h"

#include "tests/fixtures/Bytes.h"

#include <gtest/gtest.h>

namespace halvex_test {
namespace {

using fixtures::bytes;
using fixtures::hexOf;
namespace Reason = Device::FailureReason;
namespace PT = Device::PacketType;

// Box::plain() with mode A switched off, so only the mode C firmware is left. With this config the
// OBD logins in these tests end up in KklMode instead of going to an AT-command driver.
Box::Config cOnly() {
    Box::Config c = Box::plain();
    c.modeA = false;
    return c;
}

// Each test gets a fresh rig built on cOnly(). The helpers only read back what the host has
// received so far; none of them advances the clock except through the rig calls they make.
class HalvexKline : public ::testing::Test {
protected:
    HalvexRig rig{cOnly()};

    // Creates the device, then runs scan and open in that order, and expects the status word
    // Alive. A failure here is only recorded, so the test goes on and stops at its own first
    // ASSERT.
    Halvex& connect() {
        Halvex& device = rig.make();
        EXPECT_TRUE(device.scan());
        EXPECT_TRUE(device.open());
        EXPECT_EQ(device.status.load(), Device::HardwareStatus::Alive);
        return device;
    }
    // True once any data packet on this connection has exactly this hex text, so the expected
    // string must be written the way hexOf prints it.
    bool answered(int32_t connection, const std::string& hex) {
        for (const auto& p : rig.dataPackets())
            if (p.connectionId == connection && hexOf(p.data) == hex) return true;
        return false;
    }
    // Collects pending host packets first, because the helper may be called without running the
    // rig. It then looks for a loggedOut packet whose payload, held as int32_t, is this
    // connection; boost::any_cast throws if a payload has another type.
    bool loggedOut(int32_t connection) {
        rig.host.collect();
        for (const auto& p : rig.host.packetsOfType(PT::loggedOut))
            if (boost::any_cast<int32_t>(p.data) == connection) return true;
        return false;
    }
    // The K-line machine may not exist, so its state code is read only when kline() is non-null.
    bool sessionRunning() { return rig.kline() && rig.kline()->stateCode == SmKkl::CodeDiagnoseSession; }
};

// Starts in CanMode. An OBD login moves the device to KklMode through fast init, and a request is
// answered while the session holds the mode. After logout the device goes back to CanMode because
// the CAN firmware is present.
TEST_F(HalvexKline, FastInitKwp2000FromCanModeAndBack) {
    rig.ecu.useKwp2000().on("10 89", {"50 89"}).on("01 00", {"41 00 BE 1F A8 13"});
    connect();
    ASSERT_TRUE(rig.in<Halvex::CanMode>());
    ASSERT_TRUE(rig.loginAnswered(0x33, Device::Protocol::Obd2, 12)) << rig.dump();
    ASSERT_TRUE(rig.in<Halvex::KklMode>());
    const int32_t conn = rig.loggedInConnection(12);
    ASSERT_GT(conn, 0) << rig.dump();
    // Index 3 is the fourth rate set on the line. The probe for this config sets K, PA and PC at
    // indices 0 to 2, so the next rate is the one CanMode set.
    EXPECT_EQ(rig.line->rates().at(3), HalvexLine::ModeC) << "CanMode's switch";
    EXPECT_GE(rig.ecu.seen().fastInits, 1);
    EXPECT_EQ(rig.device->status.load(), Device::HardwareStatus::Alive) << "the K-line machine leaves the word alone";

    // The login is answered before the machine reaches its diagnose session, so the request is
    // sent only once the session is running.
    ASSERT_TRUE(rig.runUntil([&] { return sessionRunning(); }, 1000));
    rig.request(conn, bytes("01 00"), 22);
    ASSERT_TRUE(rig.runUntil([&] { return answered(conn, "41 00 BE 1F A8 13"); }, 5000)) << rig.dump();
    EXPECT_TRUE(rig.in<Halvex::KklMode>()) << "the session holds the mode";

    rig.device->logout(conn);
    ASSERT_TRUE(rig.runUntil([&] { return loggedOut(conn); }, 5000));
    ASSERT_TRUE(rig.runUntil([&] { return rig.in<Halvex::CanMode>(); }, 1000)) << "with CAN firmware back to mode C";
    // The keys of answerCounts are login ids. Here that is only 12; the modes test shows this with
    // four logins and three requests giving a size of 4.
    for (const auto& n : rig.answerCounts()) EXPECT_EQ(n.second, 1) << "request " << n.first;
}

// Slow init: the ECU speaks KWP1281 at address 0x01. The last five-baud address the ECU saw must
// be that address, and the session then carries a KWP1281 request and its answer.
TEST_F(HalvexKline, FiveBaudKwp1281) {
    rig.ecu.useKwp1281().setAddress(0x01).on("29 01", {"E7 01 02 03"});
    rig.ecu.timing.kwp1281RepeatAfterMs = 20;
    connect();
    ASSERT_TRUE(rig.loginAnswered(0x01, Device::Protocol::Kwp1281, 11));
    const int32_t conn = rig.loggedInConnection(11);
    ASSERT_GT(conn, 0) << rig.dump();
    ASSERT_FALSE(rig.ecu.seen().fiveBaudAddresses.empty());
    EXPECT_EQ(rig.ecu.seen().fiveBaudAddresses.back(), 0x01);
    rig.request(conn, bytes("29 01"), 21);
    ASSERT_TRUE(rig.runUntil([&] { return answered(conn, "E7 01 02 03"); }, 5000)) << rig.dump();
}

// Once a K-line session runs, further logins are refused with AlreadyInDiagnoseSession on the
// K-line and on CAN alike. Raw CAN frames and a logout for another connection do not disturb the
// session.
TEST_F(HalvexKline, RefusalsInKlineMode) {
    rig.ecu.useKwp2000().on("10 89", {"50 89"});
    connect();
    ASSERT_TRUE(rig.loginAnswered(0x33, Device::Protocol::Obd2, 1));
    ASSERT_GT(rig.loggedInConnection(1), 0) << rig.dump();
    ASSERT_TRUE(rig.runUntil([&] { return sessionRunning(); }, 1000));

    struct Row {
        const char* what;
        BusId bus;
        int32_t reason;
    } rows[] = {
        {"another K-line login during the session", BusId(4, 1), Reason::AlreadyInDiagnoseSession},
        {"a CAN login during the K-line session", BusId(6, 1), Reason::AlreadyInDiagnoseSession},
    };
    // ++id runs before each login, so the rows use ids 101 and 102. Each refusal must already be
    // the newest result without running the rig, so login answers a refusal synchronously.
    int32_t id = 100;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        rig.login(0x01, Device::Protocol::Kwp2000, ++id, row.bus);
        const auto r = rig.results();
        ASSERT_EQ(r.back().first, id);
        EXPECT_EQ(r.back().second.state, Device::LoginState::Failed);
        EXPECT_EQ(r.back().second.reason, row.reason);
    }
    // Raw frames queued during the session do not take the line away.
    rig.device->writeCanPacket(1, Plugin::CanPacket());
    // A short run gives the queued frame a chance to be acted on before the mode is checked.
    rig.runFor(20);
    EXPECT_TRUE(rig.in<Halvex::KklMode>());
    EXPECT_TRUE(sessionRunning());
    // A logout for another connection leaves the session alone and is answered at once.
    const int32_t other = rig.loggedInConnection(1) + 50;
    rig.device->logout(other);
    // Checked before any run: the loggedOut for the foreign id is already queued when logout
    // returns.
    EXPECT_TRUE(loggedOut(other));
    rig.runFor(20);
    EXPECT_TRUE(sessionRunning());
    // The session's own connection must not have been logged out as a side effect.
    EXPECT_FALSE(loggedOut(rig.loggedInConnection(1)));
    for (const auto& n : rig.answerCounts()) EXPECT_EQ(n.second, 1) << "request " << n.first;
}

// The host logs in again as soon as it has the session's loggedOut, before the device's next tick:
// the K-line machine still shows its diagnose session, but the session has ended, so the login is
// served (not refused as "in a session").
TEST(HalvexKlineEnd, TheNextLoginAfterAKlineLogoutIsServedAtOnce) {
    // Two follow-up logins, one on CAN and one on the K-line, each run in its own fresh rig below.
    const struct {
        const char* name;
        BusId bus;
        int32_t address, protocol, transport;
    } nextLogins[] = {
        {"CAN", BusId(6, 1), 0x01, Device::Protocol::Uds, Device::TransportProtocol::IsoTp},
        {"K-line", BusId(4, 1), 0x33, Device::Protocol::Obd2, Device::TransportProtocol::Any},
    };
    for (const auto& next : nextLogins) {
        SCOPED_TRACE(next.name);
        // A new rig per row, so nothing from the first row carries into the second.
        HalvexRig rig{cOnly()};
        rig.ecu.useKwp2000().on("10 89", {"50 89"}).on("01 00", {"41 00 BE 1F A8 13"});
        Halvex& device = rig.make();
        // Gives address 0x01 the CAN id pair 0x7E0/0x7E8, so the CAN row's login at 0x01 has ids
        // to use.
        device.canIdTable[0x01].ids.push_back({0x7E0, 0x7E8});
        ASSERT_TRUE(device.scan());
        ASSERT_TRUE(device.open());
        ASSERT_TRUE(rig.loginAnswered(0x33, Device::Protocol::Obd2, 1)) << rig.dump();
        const int32_t conn = rig.loggedInConnection(1);
        ASSERT_GT(conn, 0) << rig.dump();
        ASSERT_TRUE(rig.runUntil([&] { return rig.kline() && rig.kline()->stateCode == SmKkl::CodeDiagnoseSession; },
                                 1000));
        device.logout(conn);
        // Waits for any loggedOut packet, not one for a given connection, since conn is the only
        // one open.
        ASSERT_TRUE(rig.runUntil(
            [&] {
                rig.host.collect();
                return !rig.host.packetsOfType(PT::loggedOut).empty();
            },
            8000));
        // This is the window under test: loggedOut has already reached the host, but the machine
        // still reports its session.
        ASSERT_TRUE(rig.kline() && rig.kline()->stateCode == SmKkl::CodeDiagnoseSession)
            << "the K-line machine leaves its session only on a later turn";

        LoginParams p;
        p.bus = next.bus;
        p.address = next.address;
        p.protocol = next.protocol;
        p.transport = next.transport;
        // Login id 2 is sent at once, inside that window, before any further tick.
        device.login(p, 2);
        ASSERT_TRUE(rig.runUntil([&] { return rig.answerCounts().count(2) > 0; }, 20000)) << rig.dump();
        // The extra run after the first answer gives a late duplicate answer time to arrive, so
        // the count of exactly one means something.
        rig.runFor(20);
        const auto counts = rig.answerCounts();
        EXPECT_EQ(counts.at(2), 1);
        LoginCommandResult result;
        // Keeps the last result for id 2; if none were found, result would stay
        // default-constructed and the state check would fail.
        for (const auto& r : rig.results())
            if (r.first == 2) result = r.second;
        EXPECT_EQ(result.state, Device::LoginState::LoggedIn) << "reason " << result.reason << "\n" << rig.dump();
    }
}

// Nobody answers address 0x55 on BusId(4,1), yet the device stays in KklMode. A later login naming
// BusId(5,1) is refused with BusNotServed.
TEST_F(HalvexKline, ABusTheModeDoesNotServe) {
    rig.ecu.useKwp2000();
    connect();
    ASSERT_TRUE(rig.loginAnswered(0x55, Device::Protocol::Kwp2000, 1, BusId(4, 1), 60000)); // nobody answers
    ASSERT_TRUE(rig.in<Halvex::KklMode>());
    rig.login(0x01, Device::Protocol::Kwp2000, 2, BusId(5, 1));
    const auto r = rig.results();
    // There are two results: the failed login to 0x55 and the refusal, in that order.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].first, 2);
    EXPECT_EQ(r[1].second.reason, Reason::BusNotServed);
    // No session, CAN firmware: the next iterate goes back to mode C.
    rig.tick();
    EXPECT_TRUE(rig.in<Halvex::CanMode>());
}

// Before open, both from Disconnected and after a successful scan, logins are refused at once with
// KLineDisconnected.
TEST_F(HalvexKline, LoginsBeforeConnectedAreAnsweredWithReasonFive) {
    Halvex& device = rig.make();
    rig.login(0x01, Device::Protocol::Kwp2000, 1); // Disconnected
    ASSERT_TRUE(device.scan());
    rig.login(0x01, Device::Protocol::Kwp2000, 2); // Detected
    const auto r = rig.results();
    ASSERT_EQ(r.size(), 2u);
    for (const auto& res : r) EXPECT_EQ(res.second.reason, Reason::KLineDisconnected);
}

// close in KklMode goes to Disconnected with a matching status word. After the device reconnects,
// a scan from KklMode probes again immediately and leaves the device in Detected.
TEST_F(HalvexKline, CloseAndScanInKlineModeReleaseTheLine) {
    rig.ecu.useKwp2000();
    Halvex& device = connect();
    ASSERT_TRUE(rig.loginAnswered(0x55, Device::Protocol::Kwp2000, 1, BusId(4, 1), 60000));
    ASSERT_TRUE(rig.in<Halvex::KklMode>());
    device.close();
    EXPECT_TRUE(rig.in<Halvex::Disconnected>());
    EXPECT_EQ(device.status.load(), Device::HardwareStatus::Disconnected);

    ASSERT_TRUE(device.scan());
    ASSERT_TRUE(device.open());
    ASSERT_TRUE(rig.loginAnswered(0x55, Device::Protocol::Kwp2000, 2, BusId(4, 1), 60000));
    ASSERT_TRUE(rig.in<Halvex::KklMode>());
    // rates() only grows, so a larger size shows that the scan switched the line again.
    const size_t before = rig.line->rates().size();
    EXPECT_TRUE(device.scan()) << "a scan in KklMode probes again at once";
    EXPECT_GT(rig.line->rates().size(), before);
    EXPECT_TRUE(rig.in<Halvex::Detected>());
}

// The line fails when the K-line rate is set. The OBD login that caused the switch gets
// KLineDisconnected as the only result, the device drops to Disconnected, and the exception text
// is logged.
TEST_F(HalvexKline, AFailedSwitchAnswersTheLoginThatCausedIt) {
    rig.ecu.useKwp2000().on("10 89", {"50 89"});
    connect();
    rig.line->failRate(HalvexLine::Kline, "port gone");
    ASSERT_TRUE(rig.loginAnswered(0x33, Device::Protocol::Obd2, 5));
    const auto r = rig.results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, 5);
    EXPECT_EQ(r[0].second.reason, Reason::KLineDisconnected);
    EXPECT_TRUE(rig.in<Halvex::Disconnected>());
    EXPECT_TRUE(rig.host.logContains("Halvex ttyACM0: EXCEPTION: (port gone)"));
    // A fastInits count of zero shows that no K-line machine ran on the line that failed to
    // switch.
    EXPECT_EQ(rig.ecu.seen().fastInits, 0) << "no K-line machine on a port in the wrong mode";
}

} // namespace
} // namespace halvex_test
