// CAN mode on the ASCII-CAN driver, OBD mode on the AT-command driver, and one run through every
// mode and back: each login answered once, each request answered by the engine of its mode.
#include "tests/plugins/halvex/HalvexRig.h"

#include "shared/adapters/Pindor.h"
#include "shared/adapters/Vantry.h"
#include "shared/framework/Protocol.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/Garbage.h"

#include <gtest/gtest.h>

namespace halvex_test {
namespace {

using fixtures::bytes;
using fixtures::hexOf;
namespace Reason = Device::FailureReason;
namespace PT = Device::PacketType;

// A rig with its default config. connect() also maps address 0x01 to CAN ids 0x7E0/0x7E8 before
// scan, so UDS logins to 0x01 can be served.
class HalvexModes : public ::testing::Test {
protected:
    HalvexRig rig;

    Halvex& connect() {
        Halvex& device = rig.make();
        device.canIdTable[0x01].ids.push_back({0x7E0, 0x7E8});
        EXPECT_TRUE(device.scan());
        EXPECT_TRUE(device.open());
        return device;
    }
    // Sends a UDS-over-ISO-TP login, by default on BusId(6,1). It returns whether any answer,
    // success or failure, arrived within 5000; callers check loggedInConnection to know which one
    // it was.
    bool canLogin(int32_t address, int32_t id, BusId bus = BusId(6, 1)) {
        LoginParams p;
        p.bus = bus;
        p.address = address;
        p.protocol = Device::Protocol::Uds;
        p.transport = Device::TransportProtocol::IsoTp;
        rig.device->login(p, id);
        return rig.runUntil([&] { return rig.answerCounts().count(id) > 0; }, 5000);
    }
    bool answered(int32_t connection, const std::string& hex) {
        for (const auto& p : rig.dataPackets())
            if (p.connectionId == connection && hexOf(p.data) == hex) return true;
        return false;
    }
    // For requests whose reply bytes the test does not fix, any data packet on the connection
    // counts as an answer.
    bool answeredAny(int32_t connection) {
        for (const auto& p : rig.dataPackets())
            if (p.connectionId == connection) return true;
        return false;
    }
    bool loggedOut(int32_t connection) {
        rig.host.collect();
        for (const auto& p : rig.host.packetsOfType(PT::loggedOut))
            if (boost::any_cast<int32_t>(p.data) == connection) return true;
        return false;
    }
    // Catches double answers: every login id in answerCounts must have exactly one.
    void expectOneAnswerEach() {
        for (const auto& n : rig.answerCounts()) EXPECT_EQ(n.second, 1) << "request " << n.first;
    }
};

// In CanMode the ASCII-CAN driver has opened the channel with bitrate command "S6". A UDS request
// reaches the CAN ECU, and logout leaves the device in CanMode.
TEST_F(HalvexModes, IsoTpInCanMode) {
    connect();
    ASSERT_TRUE(rig.in<Halvex::CanMode>());
    EXPECT_TRUE(rig.can.isOpen()) << "the driver opened the channel";
    EXPECT_EQ(rig.can.bitrate(), "S6");
    ASSERT_TRUE(canLogin(0x01, 1)) << rig.dump();
    const int32_t conn = rig.loggedInConnection(1);
    ASSERT_GT(conn, 0) << rig.dump();
    rig.request(conn, bytes("22 F1 90"), 5);
    ASSERT_TRUE(rig.runUntil([&] { return answeredAny(conn); }, 2000)) << rig.dump();
    // The last request the simulated CAN ECU received must be the bytes that were sent, unchanged.
    EXPECT_EQ(rig.canEcu.requests().back(), bytes("22 F1 90"));
    rig.device->logout(conn);
    ASSERT_TRUE(rig.runUntil([&] { return loggedOut(conn); }, 2000));
    EXPECT_TRUE(rig.in<Halvex::CanMode>());
    expectOneAnswerEach();
}

// The interface babbles in CAN mode while a request is in flight: what the ASCII-CAN driver refuses
// is still logged, a few a second of each kind and then a count, and the request ends once.
TEST_F(HalvexModes, GarbageInCanModeKeepsTheLogBoundedAndTheRequestEndsOnce) {
    connect();
    ASSERT_TRUE(canLogin(0x01, 1)) << rig.dump();
    const int32_t conn = rig.loggedInConnection(1);
    ASSERT_GT(conn, 0) << rig.dump();
    const size_t mark = rig.host.logEntries().size();
    rig.request(conn, bytes("22 F1 90"), 5);
    // A fixed seed makes the garbage the same on every run.
    std::mt19937 rng(37);
    const double end = rig.clock.nowMs() + 5000;
    // Feeds 1024 random bytes per tick for 5000 of rig clock while request 5 is pending.
    while (rig.clock.nowMs() < end) {
        rig.line->feedNow(fixtures::randomBytes(1024, rng));
        rig.tick();
    }
    rig.runFor(4000);
    // Counts the responseComplete packets for request id 5.
    int ends = 0;
    for (const auto& p : rig.host.packetsOfType(PT::responseComplete)) ends += p.id == 5;
    // The request must end exactly once; the only alternative accepted is no end at all with the
    // connection logged out.
    EXPECT_TRUE(ends == 1 || (ends == 0 && loggedOut(conn))) << ends;
    // Counts only the entries after mark: at most 60 in any one second of the log.
    EXPECT_LE(fixtures::busiestLogSecond(rig.host.logEntries(), mark), 60u);
    // More than 1000 lines must be reported as held back in summaries, so most of the refused
    // input was counted rather than written out.
    EXPECT_GT(fixtures::heldBackInSummaries(rig.host.logTexts()).lines, 1000u);
    // The log may hold the prefix HTML-escaped, as the probe test's "&lt;" shows, or raw, so both
    // forms are accepted.
    EXPECT_TRUE(rig.host.logContains("unknown msg-&gt; ") || rig.host.logContains("unknown msg-> "));
}

// An OBD login on BusId(1,-1) switches CanMode to Obd2Mode within the login call. The answer
// carries 0x33 both as params.address and as connectionParameter.
TEST_F(HalvexModes, ObdInObd2Mode) {
    connect();
    rig.login(0x33, Device::Protocol::Obd2, 3, BusId(1, -1));
    ASSERT_TRUE(rig.in<Halvex::Obd2Mode>()) << "an OBD request in CanMode moves to mode A";
    ASSERT_TRUE(rig.runUntil([&] { return rig.answerCounts().count(3) > 0; }, 20000)) << rig.dump();
    const auto r = rig.results().back().second;
    ASSERT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dump();
    EXPECT_EQ(r.params.address, 0x33);
    EXPECT_EQ(r.connectionParameter, 0x33);
    const int32_t conn = r.connectionId;
    rig.request(conn, bytes("01 00"), 7);
    ASSERT_TRUE(rig.runUntil([&] { return answeredAny(conn); }, 5000)) << rig.dump();

    // A second OBD login while the session holds the driver, and a logout for someone else.
    rig.login(0x33, Device::Protocol::Obd2, 4, BusId(1, -1));
    // Answered at once while the session holds the driver, with NoReason, as the newest result.
    EXPECT_EQ(rig.results().back().second.reason, Reason::NoReason);
    rig.device->logout(conn + 40);
    EXPECT_TRUE(loggedOut(conn + 40)) << "nothing of the session to end: answered at once";
    // After this run, the session's own connection must still not be logged out.
    rig.runFor(50);
    EXPECT_FALSE(loggedOut(conn));
    rig.device->logout(conn);
    ASSERT_TRUE(rig.runUntil([&] { return loggedOut(conn); }, 5000));
    expectOneAnswerEach();
}

// While the first OBD login is still running, a second OBD login and a K-line login that would
// leave Obd2Mode both get LoginRunning. The device stays in Obd2Mode.
TEST_F(HalvexModes, ASecondObdLoginWhileOneRunsGetsReasonOne) {
    connect();
    rig.login(0x33, Device::Protocol::Obd2, 3, BusId(1, -1));
    ASSERT_TRUE(rig.in<Halvex::Obd2Mode>());
    ASSERT_TRUE(rig.m().obdLoginBusy());
    rig.login(0x33, Device::Protocol::Obd2, 4, BusId(1, -1));
    rig.login(0x01, Device::Protocol::Kwp1281, 5, BusId(4, 1)); // would leave the mode
    ASSERT_TRUE(rig.runUntil([&] { return rig.answerCounts().count(3) > 0; }, 20000));
    const auto r = rig.results();
    ASSERT_EQ(r.size(), 3u);
    // Results are in answer order: the two refusals, ids 4 and 5, come before id 3 succeeds.
    EXPECT_EQ(r[0].first, 4);
    EXPECT_EQ(r[0].second.reason, Reason::LoginRunning);
    EXPECT_EQ(r[1].first, 5);
    EXPECT_EQ(r[1].second.reason, Reason::LoginRunning);
    EXPECT_EQ(r[2].second.state, Device::LoginState::LoggedIn);
    EXPECT_TRUE(rig.in<Halvex::Obd2Mode>());
}

// Closing or scanning answers each login the engine still holds. A running OBD login fails on
// close, and a CAN login still pending gets its one answer from the scan that follows.
TEST_F(HalvexModes, AClosedModeAnswersTheLoginsItsEngineHeld) {
    // A running OBD login.
    connect();
    rig.login(0x33, Device::Protocol::Obd2, 3, BusId(1, -1));
    ASSERT_TRUE(rig.in<Halvex::Obd2Mode>());
    rig.device->close();
    auto r = rig.results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].second.state, Device::LoginState::Failed);
    EXPECT_TRUE(rig.in<Halvex::Disconnected>());

    // A CAN login in the manager.
    rig.host.clear();
    rig.results();
    ASSERT_TRUE(rig.device->scan());
    ASSERT_TRUE(rig.device->open());
    LoginParams p;
    p.bus = BusId(6, 1);
    p.address = 0x01;
    p.protocol = Device::Protocol::Uds;
    p.transport = Device::TransportProtocol::IsoTp;
    rig.device->login(p, 9);
    ASSERT_TRUE(rig.m().canLoginBusy());
    EXPECT_TRUE(rig.device->scan());
    expectOneAnswerEach();
    // count(9) checks that id 9 has an entry; expectOneAnswerEach already holds its value to one.
    EXPECT_EQ(rig.answerCounts().count(9), 1u);
}

// A K-line login in CanMode is refused with CanConnectionsOpen while a CAN connection is open, and
// the mode does not change.
TEST_F(HalvexModes, AKlineRequestInCanModeWaitsForNoCanConnection) {
    rig.ecu.useKwp1281().setAddress(0x01);
    connect();
    ASSERT_TRUE(canLogin(0x01, 1));
    ASSERT_GT(rig.loggedInConnection(1), 0);
    ASSERT_TRUE(rig.loginAnswered(0x01, Device::Protocol::Kwp1281, 2, BusId(4, 1)));
    EXPECT_EQ(rig.results().back().second.reason, Reason::CanConnectionsOpen);
    EXPECT_TRUE(rig.in<Halvex::CanMode>());
}

// A KWP1281 login on BusId(1,-1), with the CAN ECU silent, ends logged in on BusId(4,1) in
// KklMode. The result keeps the host's uuid.
TEST_F(HalvexModes, ACanLoginRetriedOnTheKlineKeepsTheHostsRecord) {
    rig.ecu.useKwp1281().setAddress(0x01);
    rig.ecu.timing.kwp1281RepeatAfterMs = 20;
    rig.canEcu.setFault(fixtures::IsoTpEcu::Fault::Silence);
    connect();
    LoginParams p;
    p.bus = BusId(1, -1);
    p.address = 0x01;
    p.protocol = Device::Protocol::Kwp1281;
    p.transport = 7;
    rig.device->login(p, 21);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answerCounts().count(21) > 0; }, 20000)) << rig.dump();
    const auto r = rig.results().back();
    EXPECT_EQ(r.first, 21);
    EXPECT_EQ(r.second.state, Device::LoginState::LoggedIn) << rig.dump();
    EXPECT_EQ(r.second.params.bus, BusId(4, 1));
    // memcmp over sizeof p.uuid compares the whole array byte for byte.
    EXPECT_EQ(std::memcmp(r.second.params.uuid, p.uuid, sizeof p.uuid), 0) << "the host's 16-byte id";
    EXPECT_TRUE(rig.in<Halvex::KklMode>());
    expectOneAnswerEach();
}

// OBD in Obd2Mode, then KWP1281 on the K-line from mode A, back to CanMode for UDS, and OBD once
// more.
TEST_F(HalvexModes, OneRunThroughEveryModeAndBack) {
    rig.ecu.useKwp1281().setAddress(0x01).on("29 01", {"E7 01 02 03"});
    rig.ecu.timing.kwp1281RepeatAfterMs = 20;
    connect();

    // OBD.
    rig.login(0x33, Device::Protocol::Obd2, 1, BusId(1, -1));
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedInConnection(1) > 0; }, 20000)) << rig.dump();
    const int32_t obd = rig.loggedInConnection(1);
    rig.request(obd, bytes("01 00"), 11);
    ASSERT_TRUE(rig.runUntil([&] { return answeredAny(obd); }, 5000));
    rig.device->logout(obd);
    ASSERT_TRUE(rig.runUntil([&] { return loggedOut(obd); }, 5000));

    // K-line, from mode A.
    ASSERT_TRUE(rig.loginAnswered(0x01, Device::Protocol::Kwp1281, 2, BusId(4, 1), 20000)) << rig.dump();
    const int32_t kline = rig.loggedInConnection(2);
    ASSERT_GT(kline, 0) << rig.dump();
    rig.request(kline, bytes("29 01"), 12);
    ASSERT_TRUE(rig.runUntil([&] { return answered(kline, "E7 01 02 03"); }, 5000)) << rig.dump();
    rig.device->logout(kline);
    ASSERT_TRUE(rig.runUntil([&] { return loggedOut(kline); }, 5000));
    // Without a session and with CAN firmware present, the device returns to CanMode after the
    // K-line logout.
    ASSERT_TRUE(rig.runUntil([&] { return rig.in<Halvex::CanMode>(); }, 1000));

    // CAN.
    ASSERT_TRUE(canLogin(0x01, 3)) << rig.dump();
    const int32_t can = rig.loggedInConnection(3);
    ASSERT_GT(can, 0) << rig.dump();
    rig.request(can, bytes("22 F1 90"), 13);
    ASSERT_TRUE(rig.runUntil([&] { return answeredAny(can); }, 2000));
    rig.device->logout(can);
    ASSERT_TRUE(rig.runUntil([&] { return loggedOut(can); }, 2000));

    // And OBD again.
    rig.login(0x33, Device::Protocol::Obd2, 4, BusId(1, -1));
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedInConnection(4) > 0; }, 20000)) << rig.dump();
    expectOneAnswerEach();
    // Four logins (ids 1 to 4) and three requests (ids 11 to 13) give a size of 4, so only login
    // ids are counted.
    EXPECT_EQ(rig.answerCounts().size(), 4u);
}

// With this identity, open stops in UpdateRequired with status PortOpen. A login is refused with
// KLineDisconnected, and 300 of run time do not move the device out of that mode.
TEST_F(HalvexModes, OldFirmwareStaysInUpdateRequired) {
    Box::Config old = Box::plain();
    old.identity = "Halvex QORVF v1.2";
    rig.setConfig(old);
    Halvex& device = rig.make();
    ASSERT_TRUE(device.scan());
    ASSERT_TRUE(device.open());
    EXPECT_TRUE(rig.in<Halvex::UpdateRequired>());
    EXPECT_EQ(device.status.load(), Device::HardwareStatus::PortOpen);
    rig.login(0x33, Device::Protocol::Obd2, 1, BusId(1, -1));
    EXPECT_EQ(rig.results().back().second.reason, Reason::KLineDisconnected);
    rig.runFor(300);
    EXPECT_TRUE(rig.in<Halvex::UpdateRequired>());
}

// Without mode C, open goes straight to KklMode. Exactly one more rate is set, and it takes under
// 1000 of rig clock because no CAN channel is opened.
TEST_F(HalvexModes, WithoutCanFirmwareConnectedStartsInKlineMode) {
    Box::Config aOnly = Box::plain();
    aOnly.modeC = false;
    rig.setConfig(aOnly);
    Halvex& device = rig.make();
    ASSERT_TRUE(device.scan());
    const size_t before = rig.line->rates().size();
    const double t0 = rig.clock.nowMs();
    ASSERT_TRUE(device.open());
    EXPECT_TRUE(rig.in<Halvex::KklMode>());
    EXPECT_EQ(rig.line->rates().size(), before + 1) << "only the K-line switch";
    EXPECT_LT(rig.clock.nowMs() - t0, 1000) << "no CAN channel opening against a missing mode C";
    EXPECT_EQ(device.status.load(), Device::HardwareStatus::Alive);
}

// A raw CAN frame queued in KklMode without a session sends the machine back to CanMode on the
// next tick, and the frame is transmitted there.
TEST_F(HalvexModes, RawFramesInKlineModeTakeTheMachineBackToCan) {
    rig.ecu.useKwp1281().setAddress(0x01);
    connect();
    ASSERT_TRUE(rig.loginAnswered(0x55, Device::Protocol::Kwp1281, 1, BusId(4, 1), 60000));
    ASSERT_TRUE(rig.in<Halvex::KklMode>());
    Plugin::CanPacket frame;
    frame.canId = 0x123;
    frame.data = std::string("\x01\x02", 2);
    rig.device->writeCanPacket(1, frame);
    rig.tick();
    EXPECT_TRUE(rig.in<Halvex::CanMode>());
    rig.runFor(20);
    // 0 means the queue has drained; the probe test expects -1 when the device has no CAN bus at
    // all.
    EXPECT_EQ(rig.device->busQueueSize(BusId(6, 1)), 0) << "sent in mode C";
    ASSERT_FALSE(rig.can.transmitted().empty());
    EXPECT_EQ(rig.can.transmitted().back().canId, 0x123);
}

} // namespace
} // namespace halvex_test
