// The Fennry device on the virtual clock: identity, the probe, CanMode with the CAN stack, CAN
// frames, filters and keep-alives, and the answers of logins the state cannot serve.
#include "tests/plugins/fennry/FennryRig.h"
#include "tests/fixtures/cables/CableGarbage.h"

#include <gtest/gtest.h>

namespace fennry_test {
namespace {

namespace PT = Device::PacketType;
namespace Reason = Device::FailureReason;

// The rig-made device reports a fixed identity, while a device built directly, not through
// rig.make(), stays Constructed, fails both scan() and open(), and still answers a login with
// exactly one failed result.
TEST(FennryDevice, Identity) {
    FennryRig rig;
    Fennry& d = rig.make();
    EXPECT_EQ(d.hardwareInfo.deviceName, "Fennry");
    EXPECT_EQ(d.acceptedUsbIds, std::set<int32_t>{0x16D00824});
    EXPECT_EQ(d.deviceType, 2);
    EXPECT_EQ(d.hardwareInfo.features, (std::vector<int32_t>{0, 1, 4, 5, 6, 7}));
    EXPECT_EQ(d.buses.count(BusId(BusId::Can, 1)), 1u);
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Disconnected); // the machine's first state
    Fennry bare(rig.host.startTime(), rig.host.exitFlag(), nullptr, rig.host.basePath(), rig.host.queue(),
                rig.host.logger(), 0);
    EXPECT_EQ(bare.status.load(), Device::HardwareStatus::Constructed);
    EXPECT_FALSE(bare.scan());
    EXPECT_FALSE(bare.open());
    LoginParams p;
    // The login is answered even though the device cannot serve it: exactly one result arrives for
    // request id 3, carrying KLineDisconnected, with no clock advance needed.
    bare.login(p, 3);
    const auto r = rig.results(3);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].reason, Reason::KLineDisconnected);
}

// The probe sends a reset first and then asks for the firmware and hardware versions in that
// order; the two answers land in firmwareVersion and infoText9.
TEST(FennryDevice, ScanReadsBothVersionsAfterAReset) {
    FennryRig rig;
    rig.make();
    ASSERT_TRUE(rig.device->scan()) << rig.dumpAll();
    EXPECT_EQ(rig.device->hardwareInfo.firmwareVersion, "1.2.3");
    EXPECT_EQ(rig.device->hardwareInfo.infoText9, "HW-B2");
    const auto seen = rig.sim.seen();
    // Only the first three commands are pinned; anything the probe sends after them is not
    // checked.
    ASSERT_GE(seen.commands.size(), 3u);
    EXPECT_EQ(seen.commands[0], "q");
    EXPECT_EQ(seen.commands[1], "system:fwversion");
    EXPECT_EQ(seen.commands[2], "system:hwversion");
    EXPECT_EQ(rig.device->status.load(), Device::HardwareStatus::Detected);
    // Opening after a successful probe enters CanMode, whose last command clears the CAN1 filters,
    // and raises the status to Alive.
    ASSERT_TRUE(rig.device->open());
    EXPECT_TRUE(rig.in<Fennry::CanMode>());
    EXPECT_EQ(rig.sim.seen().commands.back(), "can1:filters -clear");
    EXPECT_EQ(rig.device->status.load(), Device::HardwareStatus::Alive);
}

// A set updateHint diverts open() from CanMode to UpdateRequired, where the status stays PortOpen,
// logins are refused at once and no command goes out.
TEST(FennryDevice, AnUpdateHintLeadsToUpdateRequiredWhereTheDeviceWaits) {
    FennryRig rig;
    rig.make();
    ASSERT_TRUE(rig.device->scan());
    // The hint is set between scan() and open(); a first member of 2 with an empty text is enough
    // to divert open().
    rig.device->hardwareInfo.updateHint = std::make_pair(int32_t(2), std::string());
    // The count is taken before open(), so the final comparison shows that neither open() nor the
    // two-second wait sent a command.
    const size_t commands = rig.sim.seen().commands.size();
    EXPECT_TRUE(rig.device->open()); // status 4 counts as open
    EXPECT_TRUE(rig.in<Fennry::UpdateRequired>());
    EXPECT_EQ(rig.device->status.load(), Device::HardwareStatus::PortOpen);
    // The refusal is read without running the clock, so it is delivered within login() itself.
    rig.login(0x33, 4, BusId(BusId::Can, 1));
    ASSERT_EQ(rig.results(4).size(), 1u);
    EXPECT_EQ(rig.results(4)[0].reason, Reason::KLineDisconnected);
    // Two seconds exceeds the 1200 to 1500 ms window in which CanMode sends a keep-alive, so
    // silence here shows UpdateRequired sends none.
    rig.runFor(2000);
    EXPECT_TRUE(rig.in<Fennry::UpdateRequired>());
    EXPECT_EQ(rig.sim.seen().commands.size(), commands); // nothing is sent meanwhile
}

// The probe must tolerate split lines, a stray Ack and CR LF endings, and must fail on silence, an
// error, the wrong version, a 250 ms delay or a line that never ends.
TEST(FennryDevice, ProbesThatFind) {
    struct Case {
        const char* name;
        std::function<void(FennryRig&)> setUp;
        bool found;
    } cases[] = {
        {"plain", [](FennryRig&) {}, true},
        {"split lines", [](FennryRig& r) { r.sim.faults.splitMs = 3; }, true},
        {"a stray Ack ahead of each version", [](FennryRig& r) { r.sim.faults.ackBeforeVersion = true; }, true},
        {"silent", [](FennryRig& r) { r.sim.faults.silent = true; }, false},
        {"CR LF", [](FennryRig& r) { r.sim.faults.crlf = true; }, true}, // versions keep their CR, still answers
        {"error to the fw version", [](FennryRig& r) { r.sim.faults.errorFor = {"system:fwversion"}; }, false},
        {"the other version each time", [](FennryRig& r) { r.sim.faults.wrongKind = true; }, false},
        {"answers after 250 ms", [](FennryRig& r) { r.sim.faults.lateMs = 250; }, false},
        {"an endless line", [](FennryRig& r) { r.sim.faults.endlessLine = true; }, false},
    };
    // Each case gets a fresh rig, and setUp runs before make(), so the simulator faults are in
    // place before the device is built and no fault leaks into the next case.
    for (const auto& c : cases) {
        FennryRig rig;
        c.setUp(rig);
        rig.make();
        // A failed probe leaves the status at Disconnected, the state make() starts in, rather
        // than moving it anywhere else.
        EXPECT_EQ(rig.device->scan(), c.found) << c.name << "\n" << rig.dumpAll();
        EXPECT_EQ(rig.device->status.load(),
                  c.found ? Device::HardwareStatus::Detected : Device::HardwareStatus::Disconnected)
            << c.name;
    }
}

// The probe must not even start on an FTDI-type port, even with the matching USB id, or under an
// id outside acceptedUsbIds; in both cases the simulator sees no command at all.
TEST(FennryDevice, NeverFoundOnAnFtdiPortOrUnderAnotherId) {
    FennryRig rig;
    // The FTDI port sits on the same line the simulator listens to, so an empty command list
    // proves scan() wrote nothing.
    fixtures::FakeFtdiComPort ftdi(rig.line);
    rig.line.setUsbId(Fennry::kUsbId);
    rig.make(&ftdi);
    // Both the line and hardwareInfo carry the accepted id, so the port type is the only
    // difference.
    rig.device->hardwareInfo.usbId = Fennry::kUsbId;
    EXPECT_FALSE(rig.device->scan());
    EXPECT_TRUE(rig.sim.seen().commands.empty());

    FennryRig other;
    other.make();
    other.device->hardwareInfo.usbId = 0x16D00825;
    EXPECT_FALSE(other.device->scan());
    EXPECT_TRUE(other.sim.seen().commands.empty());
}

// A login made before scan() and one made after scan() but before open() each get exactly one
// KLineDisconnected answer, whichever bus they name.
TEST(FennryDevice, LoginsBeforeOpenAreAnsweredOnce) {
    FennryRig rig;
    rig.make();
    rig.login(0x33, 1, BusId(BusId::Can, 1));
    ASSERT_TRUE(rig.device->scan());
    rig.login(0x01, 2, BusId(BusId::KLine, 1));
    for (int id : {1, 2}) {
        const auto r = rig.results(id);
        ASSERT_EQ(r.size(), 1u) << id;
        EXPECT_EQ(r[0].reason, Reason::KLineDisconnected) << id;
    }
}

// A full ISO-TP round trip over CAN: login, one request with its answer, then logout, each awaited
// on the virtual clock.
TEST(FennryDevice, IsoTpSessionInCanMode) {
    FennryRig rig;
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x33, 7, BusId(BusId::Can, 1), Device::Protocol::Obd2, Device::TransportProtocol::IsoTp);
    // The CAN login is answered asynchronously, so the clock runs until an answer arrives or 2000
    // ms pass.
    ASSERT_TRUE(rig.runUntil([&] { return rig.answered(7); }, 2000)) << rig.dumpAll();
    const auto r = rig.results(7);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].state, Device::LoginState::LoggedIn) << rig.dumpAll();
    rig.request(r[0].connectionId, fromHex("22 F1 90"), 70);
    // The ECU fixture answers with 62 in place of the request's leading 22, the same two following
    // bytes, and then the data.
    ASSERT_TRUE(rig.runUntil(
        [&] { return rig.answeredWith(r[0].connectionId, fromHex("62 F1 90") + "WVWZZZ1JZXW000001"); }, 2000))
        << rig.dumpAll();
    // Every frame went out as a send command and came back as a Rx line.
    const auto seen = rig.sim.seen();
    EXPECT_FALSE(seen.canSent.empty());
    // The log writes identifiers in lower-case hex, while canSent holds the upper-case wire form.
    EXPECT_TRUE(rig.host.logContains("CAN RX: 7e8"));
    rig.device->logout(r[0].connectionId);
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedOut(r[0].connectionId); }, 2000)) << rig.dumpAll();
}

TEST(FennryDevice, RawFramesAreConfirmedOnlyAfterTheirAck) {
    FennryRig rig;
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.queueFrame(0x7DF, fromHex("02 01 00"), 41);
    // Three milliseconds are enough for the send and the simulator's ack, so confirmation follows
    // the ack closely.
    rig.runFor(3);
    EXPECT_TRUE(rig.confirmedFrame(41));
    // The command on the wire uses upper-case hex, while the log line below uses lower-case.
    EXPECT_EQ(rig.sim.seen().canSent.back(), "7DF 02 01 00");
    EXPECT_TRUE(rig.host.logContains("CAN TX: 7df 02 01 00"));
    // The ISO-TP ECU answered the functional request: a bus packet came up.
    EXPECT_TRUE(rig.runUntil([&] { return !rig.host.packetsOfType(PT::dataFromBus).empty(); }, 50)) << rig.dumpAll();

    // Three frames that must stay unconfirmed follow: an extended identifier, a nine-byte payload,
    // and a valid frame whose ack the simulator withholds.
    rig.queueFrame(0x12345, fromHex("01"), 42, 1);        // 29-bit: this interface has none
    rig.queueFrame(0x7E0, std::string(9, '\x01'), 43);    // nine bytes
    rig.sim.faults.noCanAck = true;
    rig.queueFrame(0x7E0, fromHex("01"), 44);
    // After 2100 ms the unacknowledged frame has been given up and logged as not confirmed.
    rig.runFor(2100);
    for (int id : {42, 43, 44})
        EXPECT_FALSE(rig.confirmedFrame(id)) << id;
    EXPECT_TRUE(rig.host.logContains("CAN TX not acknowledged, not confirmed: 7e0 01"));
    // The last frame did reach the wire; only its confirmation is missing.
    EXPECT_EQ(rig.sim.seen().canSent.back(), "7E0 01");
}

// Lower-case hex in the interface's received lines gets them dropped and logged, and no bus packet
// is forwarded, although the sent frame is still confirmed by its ack.
TEST(FennryDevice, LowerCaseCanLinesAreDroppedAndSaidSo) {
    FennryRig rig;
    rig.sim.faults.lowerCaseHex = true;
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.queueFrame(0x7DF, fromHex("02 01 00 55 55 55 55 55"), 41);
    rig.runFor(50);
    EXPECT_TRUE(rig.confirmedFrame(41));
    EXPECT_TRUE(rig.host.packetsOfType(PT::dataFromBus).empty());
    EXPECT_TRUE(rig.host.logContains("line dropped: CAN1=Rx: not")) << rig.dumpAll();
}

// An empty list sends a bare filter command; each 11-bit id becomes a -sid= with eight lower-case
// hex digits, while 0x800 and -1 are left out and 0x800 is logged.
TEST(FennryDevice, CanFilterSentAsGiven) {
    FennryRig rig;
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.device->setCanFilter({});
    EXPECT_EQ(rig.sim.seen().commands.back(), "CAN1:filters");
    rig.device->setCanFilter({0x7E8, 0x7E9, 0x800, -1});
    EXPECT_EQ(rig.sim.seen().commands.back(), "CAN1:filters -sid=000007e8 -sid=000007e9");
    EXPECT_EQ(rig.sim.filter(), (std::set<int32_t>{0x7E8, 0x7E9}));
    EXPECT_TRUE(rig.host.logContains("CAN filter id 800 is not an 11-bit identifier"));
    // The filter holds on the bus: a frame of another identifier does not come up.
    rig.host.collect();
    const size_t before = rig.host.packetsOfType(PT::dataFromBus).size();
    // 7E8 is in the filter, so the ECU's answer gets through and the packet count grows.
    rig.queueFrame(0x7DF, fromHex("02 01 00"), 50); // the ECU answers on 7E8
    // The ECU is set to answer normally, so a missing packet later can only come from the filter.
    rig.canEcu.setFault(fixtures::IsoTpEcu::Fault::None);
    rig.runFor(30);
    EXPECT_GT(rig.host.packetsOfType(PT::dataFromBus).size(), before);
    // A filter of 0x100 alone excludes 7E8, so the same request brings no new bus packet.
    rig.device->setCanFilter({0x100});
    rig.host.collect();
    const size_t after = rig.host.packetsOfType(PT::dataFromBus).size();
    rig.queueFrame(0x7DF, fromHex("02 01 00"), 51);
    rig.runFor(30);
    EXPECT_EQ(rig.host.packetsOfType(PT::dataFromBus).size(), after);
}

// In CanMode a keep-alive goes out between 1200 and 1500 ms after connecting; once the simulator
// stops answering, the device falls to Disconnected within three seconds.
TEST(FennryDevice, KeepAliveLossDisconnects) {
    FennryRig rig;
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.runFor(1200);
    EXPECT_TRUE(rig.in<Fennry::CanMode>());
    const size_t asked = rig.sim.seen().commands.size();
    rig.runFor(300);
    EXPECT_GT(rig.sim.seen().commands.size(), asked); // a keep-alive went out and was answered
    EXPECT_TRUE(rig.in<Fennry::CanMode>());
    rig.sim.faults.silent = true;
    ASSERT_TRUE(rig.runUntil([&] { return rig.in<Fennry::Disconnected>(); }, 3000)) << rig.dumpAll();
    // The log names the failed check: the keep-alive is the firmware-version command, and an empty
    // answer to it ends the connection.
    EXPECT_TRUE(rig.host.logContains("Disconnected (sm.execHwCmd(hwCmd::getVersionFirmware) -> answer.empty())"));
    EXPECT_EQ(rig.device->status.load(), Device::HardwareStatus::Disconnected);
}

// Each login CanMode cannot serve gets one immediate refusal with its own reason; the order
// matters, as login 2 is sent while login 1 runs and logins 3 to 5 after it has succeeded.
TEST(FennryDevice, CanModeRefusals) {
    FennryRig rig;
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x33, 1, BusId(BusId::Can, 1), Device::Protocol::Obd2, Device::TransportProtocol::IsoTp);
    rig.login(0x01, 2, BusId(BusId::Can, 1)); // another login runs
    ASSERT_TRUE(rig.runUntil([&] { return rig.answered(1); }, 2000));
    ASSERT_EQ(rig.results(1)[0].state, Device::LoginState::LoggedIn);
    rig.login(0x33, 3, BusId(BusId::Can, 1)); // that address is connected
    rig.login(0x01, 4, BusId(BusId::KLine, 1)); // CAN connections are open
    rig.login(0x01, 5, BusId(5, 1));           // no such bus
    const std::pair<int, int32_t> expected[] = {{2, Reason::LoginRunning},
                                                {3, Reason::AddressAlreadyConnected},
                                                {4, Reason::CanConnectionsOpen},
                                                {5, Reason::BusNotServed}};
    for (const auto& e : expected) {
        const auto r = rig.results(e.first);
        ASSERT_EQ(r.size(), 1u) << e.first;
        EXPECT_EQ(r[0].reason, e.second) << e.first;
    }
    EXPECT_TRUE(rig.in<Fennry::CanMode>());
    // Once the host has the logged-out notice, the connection no longer counts as open.
    const int32_t connection = rig.results(1)[0].connectionId;
    // Only after the logged-out notice is seen does a K-Line login go through: it gets no
    // immediate answer and the machine moves to KklLogin.
    rig.device->logout(connection);
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedOut(connection); }, 2000));
    rig.login(0x01, 6, BusId(BusId::KLine, 1));
    EXPECT_TRUE(rig.results(6).empty());
    EXPECT_TRUE(rig.in<Fennry::KklLogin>());
}

// The silent ECU keeps the login pending; close() must then yield exactly one Failed answer and
// leave the device Disconnected.
TEST(FennryDevice, ACanLoginRunningWhenClosedGetsOneFailedAnswer) {
    FennryRig rig;
    rig.canEcu.setFault(fixtures::IsoTpEcu::Fault::Silence);
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x33, 9, BusId(BusId::Can, 1), Device::Protocol::Obd2, Device::TransportProtocol::IsoTp);
    rig.runFor(5);
    // No answer after 5 ms shows the login is still pending when close() is called.
    ASSERT_TRUE(rig.results(9).empty());
    rig.device->close();
    // Three seconds let any login timer run out too, so a second answer would show up here.
    rig.runFor(3000);
    const auto r = rig.results(9);
    ASSERT_EQ(r.size(), 1u) << rig.dumpAll();
    EXPECT_EQ(r[0].state, Device::LoginState::Failed);
    EXPECT_TRUE(rig.in<Fennry::Disconnected>());
}

// The interface babbles while a CAN request is in flight: every over-long line is still
// logged, a few a second of each kind and then a count, and the request ends once.
TEST(FennryDevice, GarbageKeepsTheLogBoundedAndTheRequestEndsOnce) {
    FennryRig rig;
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x33, 7, BusId(BusId::Can, 1), Device::Protocol::Obd2, Device::TransportProtocol::IsoTp);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answered(7); }, 2000)) << rig.dumpAll();
    ASSERT_EQ(rig.results(7)[0].state, Device::LoginState::LoggedIn) << rig.dumpAll();
    const int32_t connection = rig.results(7)[0].connectionId;
    // The fixture floods the line with junk while a request on this connection is in flight and
    // reports how the request ended and how much was logged.
    const auto outcome = fixtures::babbleDuringCanRequest(rig, connection);
    EXPECT_TRUE(outcome.endedOnce()) << outcome.responses << " " << outcome.loggedOut;
    // Lines of no kind of ours go without a word; the over-long ones are said, a few a second.
    EXPECT_LE(outcome.busiestSecond, 60u);
    EXPECT_GT(outcome.held.lines, 10u);
    EXPECT_GT(rig.logLines("bytes dropped"), 0);
    // Once the run is over, heldBack() of rig.m().repeats is zero.
    EXPECT_EQ(rig.m().repeats.heldBack(), 0u);
}

} // namespace
} // namespace fennry_test
