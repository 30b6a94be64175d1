// The Teplo device in this process on the virtual clock: the cable table, identification and the
// counterfeit test, the CAN path and filters, the K-line mode, and every refusal with one answer.
#include "tests/plugins/teplo/TeploRig.h"
#include "tests/fixtures/cables/CableGarbage.h"

#include "shared/framework/Hex.h"

#include <gtest/gtest.h>

namespace teplo_test {
namespace {

namespace PT = Device::PacketType;
namespace Reason = Device::FailureReason;
using Kind = fixtures::FakeComPort::LineEvent::Kind;

// Renders bytes in the text form the simulator records sent filters in, so a recorded command
// compares directly with hex(filterCommand(...)).
std::string hex(const std::string& b) { return toHex(b, true, true); }

// Each test starts with one rig whose cable is listed as USB id 0x04036001 with the texts FTDI and
// FT232R USB UART. Tests that need another cable either call asFtdi before make or build their own
// TeploRig.
class TeploDevice : public ::testing::Test {
protected:
    TeploRig rig;
};

// The device reads the cable's USB id and EEPROM texts when it is built. Id 0x0403BEA7 gives the
// KG cable whatever the texts say. For 0x04036001 the manufacturer is matched without regard to
// case and the description picks the name. An unknown description leaves the name Teplo and passes
// the description through, as the K600 and Other cases show. Only SJK CAN-VAG is CAN-only.
TEST_F(TeploDevice, CableTable) {
    struct Case {
        uint32_t usbId;
        std::string manufacturer, description;
        std::string wantManufacturer, wantName, wantDescription;
        bool canOnly;
    } cases[] = {
        {0x0403BEA7, "whoever", "whatever", "KG", "KGCP1", "KGCP1", false},
        {0x04036001, "sjk-digital", "sjk can-vag", "SJK-DIGITAL", "SJK CAN-VAG", "SJK CAN-VAG", true},
        {0x04036001, "SJK-Digital", "SJK teplo vag", "SJK-DIGITAL", "SJK Teplo VAG", "SJK Teplo VAG", false},
        {0x04036001, "SJK-DIGITAL", "Other", "SJK-DIGITAL", "Teplo", "Other", false},
        {0x04036001, "autodia", "k509", "AutoDia", "AutoDia K509", "K509", false},
        {0x04036001, "AUTODIA", "K600", "AutoDia", "Teplo", "K600", false},
        {0x04036001, "FTDI", "FT232R USB UART", "FTDI", "Teplo", "FT232R USB UART", false},
    };
    for (const auto& c : cases) {
        // A fresh rig per case, so no earlier case's driver entry or device object is left behind.
        TeploRig r;
        r.asFtdi(c.usbId, c.manufacturer, c.description);
        Teplo& d = r.make();
        const auto& info = d.hardwareInfo;
        EXPECT_EQ(info.manufacturer, c.wantManufacturer) << c.description;
        EXPECT_EQ(info.deviceName, c.wantName) << c.description;
        EXPECT_EQ(info.description, c.wantDescription) << c.description;
        EXPECT_EQ(d.canOnly(), c.canOnly) << c.description;
        EXPECT_EQ(info.usbId, int32_t(c.usbId));
        EXPECT_EQ(info.interfaceId.size(), 10u);
        EXPECT_EQ(d.deviceType, 7);
        EXPECT_EQ(d.name, "Teplo");
        // A CAN-only cable loses feature 0 and, two lines down, the K-line bus. Every other cable
        // has both.
        const std::vector<int32_t> features = c.canOnly ? std::vector<int32_t>{7, 1} : std::vector<int32_t>{7, 1, 0};
        EXPECT_EQ(info.features, features);
        EXPECT_EQ(info.busCapabilities.count(BusId(BusId::KLine, 1)), c.canOnly ? 0u : 1u);
        // The PIC18F248 workaround is on from construction only for the KG cable's id.
        EXPECT_EQ(d.pic18f248Workaround, c.usbId == 0x0403BEA7 ? 1 : 0);
    }
}

// With no handle the driver lists no device for the port, so the USB id stays 0 rather than the
// 0x04036001 the rig registered.
TEST_F(TeploDevice, APortWithoutAnOpenDeviceMatchesNoListEntry) {
    rig.port->ftdi().handle = nullptr;
    Teplo& d = rig.make();
    EXPECT_EQ(d.hardwareInfo.usbId, 0);
}

// A genuine cable reports rev. 1.0 and the device is named after its port, ttyUSB3 from the rig's
// line. The counterfeit simulation reports rev. 0.8 and the device logs it.
TEST_F(TeploDevice, ScanGenuineAndCounterfeit) {
    Teplo& d = rig.make();
    ASSERT_TRUE(d.scan()) << rig.dump();
    EXPECT_EQ(rig.m().name, "Teplo (ttyUSB3)");
    EXPECT_EQ(d.hardwareInfo.firmwareVersion, "rev. 1.0");
    EXPECT_FALSE(rig.host.logContains("Counterfeit"));

    TeploRig fake;
    fake.sim.config.counterfeit = true;
    Teplo& f = fake.make();
    ASSERT_TRUE(f.scan()) << fake.dump();
    EXPECT_EQ(f.hardwareInfo.firmwareVersion, "rev. 0.8");
    EXPECT_TRUE(fake.host.logContains("Teplo FTDI: Counterfeit FTDI detected")) << fake.dump();
    // The rig sets this flag to 1, as the host keeps it, and the counterfeit test leaves it at
    // that value.
    EXPECT_EQ(fake.port->ftdi().echoTestFlag, 1);
}

TEST_F(TeploDevice, ScanRefusals) {
    // A Bluetooth link is never probed.
    fixtures::FakeComPort bt("rfcomm0", zelq::ComPort::BluetoothPort);
    bt.open();
    // The empty list of Write events below shows that the refusal comes before anything is sent.
    EXPECT_FALSE(rig.make(&bt).scan());
    EXPECT_TRUE(bt.eventsOf(Kind::Write).empty());
    // A silent cable; no port at all.
    rig.sim.faults.silent = true;
    EXPECT_FALSE(rig.make().scan());
    // A null port fails the scan and the open alike.
    EXPECT_FALSE(rig.make(nullptr).scan());
    EXPECT_FALSE(rig.make(nullptr).open());
}

// A failed baud change is remembered in baudFailure, and every later scan gives up at once.
TEST_F(TeploDevice, ARefusedBaudRateFailsEveryLaterScanWithoutTouchingThePort) {
    Teplo& d = rig.make();
    rig.line.failNextSetBaud();
    EXPECT_FALSE(d.scan());
    EXPECT_EQ(rig.m().baudFailure, 1);
    // The test takes the simulator's count of received filter commands as its count of probes.
    const size_t probes = rig.sim.seen().filters.size();
    EXPECT_FALSE(d.scan());
    EXPECT_FALSE(d.scan());
    EXPECT_EQ(rig.sim.seen().filters.size(), probes); // no probe went out
}

// After connect the line runs at 833333 baud with RTS on and DTR off. The answer is 62 F1 90 plus
// 17 characters, 20 bytes, more than one CAN frame carries, so it goes through the ISO-TP
// multi-frame path.
TEST_F(TeploDevice, CanLoginMultiFrameAnswerLogoutAndTheLineState) {
    Teplo& d = rig.make();
    ASSERT_TRUE(rig.connect()) << rig.dump();
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Alive);
    EXPECT_EQ(rig.line.currentBaud(), 833333);
    EXPECT_TRUE(rig.line.rtsIsOn());
    EXPECT_FALSE(rig.line.dtrIsOn());
    const int32_t connection = rig.loginCan(7);
    ASSERT_GE(connection, 0) << rig.dump();
    // The filter the CAN stack asked for went out and was acknowledged.
    rig.runFor(5);
    ASSERT_FALSE(rig.sim.seen().filters.empty());
    EXPECT_EQ(rig.sim.seen().filters.back(), hex(TeploFrames::filterCommand({0x7E8})));
    // Only the requested id passes; the neighbouring 0x7E9 is refused.
    EXPECT_TRUE(rig.sim.accepts(0x7E8));
    EXPECT_FALSE(rig.sim.accepts(0x7E9));

    rig.request(connection, fromHex("22 F1 90"), 100);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answeredWith(connection, fromHex("62 F1 90") + "WVWZZZ1JZXW000001"); },
                             3000))
        << rig.dump();
    // The ECU fixture recorded no protocol rule broken by the device's side of the exchange.
    EXPECT_TRUE(rig.canEcu.violations().empty());
    d.logout(connection);
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedOut(connection); }, 3000)) << rig.dump();
    // There is one login result for id 7, the one from loginCan; the logout adds none.
    EXPECT_EQ(rig.results(7).size(), 1u);
}

// A cable that answers the preamble late: that answer is no filter's acknowledgement, and it is
// dropped with a log line instead of failing the identification and every filter after it.
TEST_F(TeploDevice, ALatePreambleAnswerIsNoOtherCommandsAnswer) {
    // The simulator answers the preamble with 50 00 three milliseconds late, so those bytes arrive
    // while a later command waits for its own answer.
    rig.sim.faults.preambleAnswer = std::string("\x50\x00", 2);
    rig.sim.faults.preambleAnswerMs = 3;
    Teplo& d = rig.make();
    ASSERT_TRUE(d.scan()) << rig.dump();
    EXPECT_FALSE(rig.host.logContains("Counterfeit")) << rig.dump();
    ASSERT_TRUE(d.open());
    ASSERT_GE(rig.loginCan(7), 0) << rig.dump();
    rig.runFor(5);
    EXPECT_TRUE(rig.sim.accepts(0x7E8));
    EXPECT_FALSE(rig.sim.accepts(0x7E9));
    // The log names the dropped frame and the command, 53, whose answer it is not.
    EXPECT_TRUE(rig.host.logContains("frame 50 00 dropped, no answer to command 53")) << rig.dump();
}

// Zero ids send the open filter, two and six ids fit, and eight overflow into the open filter, as
// the last check shows.
TEST_F(TeploDevice, FiltersOfZeroTwoSixAndEightIds) {
    Teplo& d = rig.make();
    ASSERT_TRUE(rig.connect());
    const std::set<int32_t> sets[] = {{}, {0x7E8, 0x7E9}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (const auto& ids : sets) {
        // The command is checked right after the call with no clock step, so it has reached the
        // simulator by the time setCanFilter returns.
        d.setCanFilter(ids);
        ASSERT_FALSE(rig.sim.seen().filters.empty());
        EXPECT_EQ(rig.sim.seen().filters.back(), hex(TeploFrames::filterCommand(ids)));
    }
    // Eight ids cannot be held: the cable is open to every id, so no ECU is cut off.
    EXPECT_EQ(rig.sim.seen().filters.back(), hex(TeploFrames::kDefaultFilter));
    EXPECT_TRUE(rig.sim.accepts(0x123));
}

// Only 501 goes out and is confirmed. The 29-bit frame and the nine-byte frame are neither sent
// nor confirmed, and 504 meets the refused write.
TEST_F(TeploDevice, RawFramesConfirmationsAndDrops) {
    Teplo& d = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.queueFrame(0x7E0, fromHex("02 3E 00"), 501);
    rig.queueFrame(0x18DA10F1, fromHex("02 3E 00"), 502, 1); // 29-bit
    rig.queueFrame(0x7E0, std::string(9, '\x01'), 503);     // longer than CAN
    d.flushBusQueue();
    // Arms a refusal for the next port write, the one carrying 504.
    rig.line.failNextWrite();
    rig.queueFrame(0x7E0, fromHex("02 3E 00"), 504);
    d.flushBusQueue();
    EXPECT_EQ(rig.confirmed(), std::vector<int32_t>{501});
    // A write the port refuses is the cable lost: that one line says why the frame went unconfirmed.
    EXPECT_TRUE(rig.host.logContains("adapter lost (a write to the port failed)"));
    EXPECT_FALSE(rig.host.logContains("CAN TX failed"));
    // The bus saw a single frame from the cable, 501 with id 0x7E0.
    const auto sent = rig.bus.sentBy(&rig.sim);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].canId, 0x7E0);
}

// On the KG cable, ids from 0x300 upward get a DTR pulse before they go out. 0x2FF gets none,
// while 0x300 and 0x7E0 get one each, so the count rises by 2 and all three frames are still
// confirmed.
TEST_F(TeploDevice, Pic18f248CablePulsesDtrBeforeIdsFrom0x300) {
    rig.asFtdi(0x0403BEA7, "x", "y");
    Teplo& d = rig.make();
    EXPECT_TRUE(rig.host.logContains("Teplo FTDI: Workaround for PIC18F248 active"));
    ASSERT_TRUE(rig.connect());
    // Adds up the value of every DTR event recorded so far, so only events with a nonzero value
    // count.
    auto pulses = [&] {
        int n = 0;
        for (const auto& ev : rig.line.eventsOf(Kind::Dtr))
            n += ev.value;
        return n;
    };
    const int before = pulses();
    rig.queueFrame(0x2FF, fromHex("01"), 1);
    d.flushBusQueue();
    EXPECT_EQ(pulses(), before);
    rig.queueFrame(0x300, fromHex("01"), 2);
    rig.queueFrame(0x7E0, fromHex("01"), 3);
    d.flushBusQueue();
    EXPECT_EQ(pulses(), before + 2);
    EXPECT_EQ(rig.confirmed(), (std::vector<int32_t>{1, 2, 3}));
}

// A standard cable starts with the workaround off. The controller's reset frame turns it on and
// makes the device set the cable up and send a filter again. It still reaches the host as a frame
// of id 0 with no data.
TEST_F(TeploDevice, AResetFrameSwitchesTheWorkaroundOnAndIsDelivered) {
    Teplo& d = rig.make();
    ASSERT_TRUE(rig.connect());
    EXPECT_EQ(d.pic18f248Workaround, 0);
    const size_t filters = rig.sim.seen().filters.size();
    rig.sim.sendResetFrame();
    rig.runFor(5);
    EXPECT_EQ(d.pic18f248Workaround, 1);
    EXPECT_GT(rig.sim.seen().filters.size(), filters); // set up again and filtered again
    rig.host.collect();
    bool delivered = false;
    // Each dataFromBus packet wraps a bus packet, which in turn wraps the CAN frame.
    for (const auto& p : rig.host.packetsOfType(PT::dataFromBus)) {
        const auto& b = boost::any_cast<const Device::Parameter::Data::BusPacket&>(p.data);
        const auto& f = boost::any_cast<const Plugin::CanPacket&>(b.data);
        delivered |= f.canId == 0 && f.data.empty();
    }
    EXPECT_TRUE(delivered);
}

TEST_F(TeploDevice, ReceivedFramesWithBadLengthsAreRefused) {
    rig.make();
    ASSERT_TRUE(rig.connect());
    // Length byte 3 is under the four id bytes a frame needs, so 70 03 FD 00 00 is refused with a
    // log line. The following 70 07 frame, four id bytes and three data bytes, is still cut out
    // and delivered, giving one packet.
    rig.line.feedNow(fromHex("70 03 FD 00 00") + fromHex("70 07 FD 00 00 00 41 00 BE"));
    rig.runFor(3);
    EXPECT_TRUE(rig.host.logContains("Sm::processRxCanAnswer: Exception -> CAN frame of 3 bytes, 4 to 12 expected"))
        << rig.dump();
    EXPECT_EQ(rig.host.packetsOfType(PT::dataFromBus).size(), 1u);
}

TEST_F(TeploDevice, ACanFrameMetWhileACommandWaitsIsDelivered) {
    Teplo& d = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.host.clear();
    // The frame comes in just before the filter's acknowledgement.
    rig.line.feedNow(fromHex("70 07 FD 00 00 00 41 00 BE"));
    d.setCanFilter({0x7E8});
    rig.runFor(2);
    rig.host.collect();
    EXPECT_EQ(rig.host.packetsOfType(PT::dataFromBus).size(), 1u) << rig.dump();
}

TEST_F(TeploDevice, EveryWholeFrameIsTakenInOneTurn) {
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.host.clear();
    std::string burst;
    for (int i = 0; i < 40; ++i)
        burst += fromHex("70 05 FD 00 00 00") + char(i);
    rig.line.feedNow(burst);
    rig.tick();
    rig.host.collect();
    EXPECT_EQ(rig.host.packetsOfType(PT::dataFromBus).size(), 40u);
}

// 600 ms of answers keep the device Alive. Once the simulator goes silent, the periodic getFilter
// command gets an empty answer and the device drops to Disconnected within 10 s. The log names the
// command and the CAN mode the device was in.
TEST_F(TeploDevice, KeepAliveLossDisconnects) {
    Teplo& d = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.runFor(600);
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Alive);
    rig.sim.faults.silent = true;
    ASSERT_TRUE(rig.runUntil([&] { return d.status.load() == Device::HardwareStatus::Disconnected; }, 10000));
    EXPECT_TRUE(rig.host.logContains("Disconnected (sm.execHwCmd(hwCmd::getFilter) -> answer.empty()) (CanMode)"));
}

// Every refused login is answered once with its reason: no open line, a bus number the cable
// lacks, or K-line on the CAN-only cable.
TEST_F(TeploDevice, EveryLoginGetsOneAnswer) {
    struct Case {
        const char* name;
        bool canOnlyCable;
        bool open;
        BusId bus;
        int32_t reason;
    } cases[] = {
        {"disconnected", false, false, BusId(BusId::Can, 1), Reason::KLineDisconnected},
        {"a bus the cable has not", false, true, BusId(7, 1), Reason::BusNotServed},
        {"K-line on the CAN-only cable", true, true, BusId(BusId::KLine, 1), Reason::CanOnlyCable},
    };
    // Distinct login ids per case, so each case reads only its own result.
    int32_t id = 1;
    for (const auto& c : cases) {
        TeploRig r;
        if (c.canOnlyCable)
            r.asFtdi(0x04036001, "SJK-DIGITAL", "SJK CAN-VAG");
        r.make();
        // Only the open cases connect; the disconnected case logs in on a built but unconnected
        // device.
        if (c.open) {
            ASSERT_TRUE(r.connect()) << c.name;
        }
        r.login(0x01, id, c.bus);
        r.runFor(10);
        const auto got = r.results(id);
        ASSERT_EQ(got.size(), 1u) << c.name << "\n" << r.dump();
        EXPECT_EQ(got[0].reason, c.reason) << c.name;
        ++id;
    }
    // A device with no port still answers a login exactly once.
    TeploRig r;
    r.make(nullptr);
    r.login(0x01, 9, BusId(BusId::Can, 1));
    ASSERT_EQ(r.results(9).size(), 1u);
}

// A K-line login on address 0x33 switches the machine to K-line mode at 10400 baud with RTS off.
// CAN frames and filters queued meanwhile stay unsent and unconfirmed until the logout brings CAN
// mode back. Then frame 77 is confirmed, the {0x7E8} filter is the last one sent and the baud is
// 833333 again.
TEST_F(TeploDevice, KlineDiagnoseSessionThenBackToCanModeForQueuedFrames) {
    rig.klineEcu.useKwp2000().on("10 89", {"50 89"}).on("1A 9B", {"5A 9B 31"});
    Teplo& d = rig.make();
    ASSERT_TRUE(rig.connect());
    const LoginCommandResult r = rig.loginAndWait(0x33, 5, BusId(BusId::KLine, 1), Device::Protocol::Obd2);
    ASSERT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dump();
    EXPECT_EQ(rig.m().stateCode, Teplo::Sm::CodeKklMode);
    EXPECT_EQ(rig.line.currentBaud(), 10400);
    EXPECT_FALSE(rig.line.rtsIsOn());

    // Frames and filters wait while the K-line has the line.
    rig.queueFrame(0x7E0, fromHex("02 3E 00"), 77);
    d.flushBusQueue();
    const size_t filters = rig.sim.seen().filters.size();
    d.setCanFilter({0x7E8});
    EXPECT_EQ(rig.sim.seen().filters.size(), filters);
    rig.request(r.connectionId, fromHex("1A 9B"), 50);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answeredWith(r.connectionId, fromHex("5A 9B 31")); }, 5000))
        << rig.dump();
    EXPECT_TRUE(rig.confirmed().empty());

    d.logout(r.connectionId);
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedOut(r.connectionId); }, 8000)) << rig.dump();
    ASSERT_TRUE(rig.runUntil([&] { return rig.m().stateCode == Teplo::Sm::CodeCanMode; }, 5000));
    rig.runFor(5);
    EXPECT_EQ(rig.confirmed(), std::vector<int32_t>{77});
    EXPECT_EQ(rig.sim.seen().filters.back(), hex(TeploFrames::filterCommand({0x7E8})));
    EXPECT_EQ(rig.line.currentBaud(), 833333);
}

TEST_F(TeploDevice, AnyBusLoginIsRetriedOnTheKline) {
    rig.canEcu.setFault(fixtures::IsoTpEcu::Fault::Silence);
    rig.klineEcu.useKwp2000().on("10 89", {"50 89"});
    rig.make();
    ASSERT_TRUE(rig.connect());
    const LoginCommandResult r = rig.loginAndWait(0x33, 30, BusId(BusId::Any, -1), Device::Protocol::Obd2);
    EXPECT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dump();
    EXPECT_EQ(r.params.bus, BusId(BusId::KLine, 1));
    EXPECT_EQ(rig.results(30).size(), 1u);
}

// The silent ECU keeps the UDS login pending, so there is no result after 20 ms; close answers it
// with reason 0.
TEST_F(TeploDevice, ACanLoginPendingWhenClosedIsAnsweredFailed) {
    rig.canEcu.setFault(fixtures::IsoTpEcu::Fault::Silence);
    Teplo& d = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x01, 3, BusId(BusId::Can, 1), Device::Protocol::Uds, Device::TransportProtocol::IsoTp);
    rig.runFor(20);
    ASSERT_TRUE(rig.results(3).empty());
    d.close();
    const auto got = rig.results(3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, 0);
}

// The cable babbles while a CAN request is in flight: every dropped byte run and refused frame is
// still logged, a few a second of each kind and then a count, and the request ends once.
TEST_F(TeploDevice, GarbageKeepsTheLogBoundedAndTheRequestEndsOnce) {
    rig.make();
    ASSERT_TRUE(rig.connect()) << rig.dump();
    const int32_t connection = rig.loginCan(1);
    ASSERT_GE(connection, 0) << rig.dump();
    // The fixture feeds garbage during a CAN request and reports how the request ended, the
    // busiest second of log lines and how many lines the limit held back.
    const auto outcome = fixtures::babbleDuringCanRequest(rig, connection);
    EXPECT_TRUE(outcome.endedOnce()) << outcome.responses << " " << outcome.loggedOut;
    // Without the limit: thousands of "dropped ... (no frame starts there)" a second.
    EXPECT_LE(outcome.busiestSecond, 60u);
    // Over a thousand lines were held back, while some drop lines still reached the log.
    EXPECT_GT(outcome.held.lines, 1000u);
    EXPECT_GT(rig.logLines("(no frame starts there)"), 0);
    // No repeats remain held back once the run is over.
    EXPECT_EQ(rig.m().repeats.heldBack(), 0u);
}

} // namespace
} // namespace teplo_test
