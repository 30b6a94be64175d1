// The Qadro device in this process on the virtual clock: identification (table A and B), the CAN
// path through the CAN stack, raw bus frames, keep-alive and the refusals that must each get one answer.
#include "tests/plugins/qadro/QadroRig.h"
#include "tests/fixtures/cables/CableGarbage.h"

#include "shared/framework/Hex.h"

#include <gtest/gtest.h>

namespace qadro_test {
namespace {

namespace PT = Device::PacketType;
namespace Reason = Device::FailureReason;
using Kind = fixtures::FakeComPort::LineEvent::Kind;

// Each test gets a fresh rig; tests that loop over cases build their own rig per case so faults do
// not carry over.
class QadroDevice : public ::testing::Test {
protected:
    QadroRig rig;

    // Codes of the commands the interface took, in order.
    std::vector<int> commandCodes() {
        // Reads the two hex digits at offset 3 of each recorded command, the second byte when the
        // text is spaced hex: "03 0F 0C" gives 0x0F.
        std::vector<int> codes;
        for (const auto& c : rig.sim.seen().commands)
            codes.push_back(int(std::stoul(c.substr(3, 2), nullptr, 16)));
        return codes;
    }
};

// Before any scan the fixed identity, features and bus capabilities are already filled in and the
// status is Disconnected.
TEST_F(QadroDevice, IdentityBeforeAnyScan) {
    Qadro& d = rig.make();
    EXPECT_EQ(d.hardwareInfo.deviceName, "Qadro");
    EXPECT_EQ(d.hardwareInfo.connectionName, "FTDI");
    EXPECT_EQ(d.name, "Qadro (FTDI)");
    EXPECT_EQ(d.deviceType, 8);
    EXPECT_EQ(d.hardwareInfo.features, (std::vector<int32_t>{7, 1, 0}));
    EXPECT_EQ(d.hardwareInfo.busCapabilities[BusId(BusId::Can, 1)].baudrates, (std::list<int32_t>{500000, 100000}));
    EXPECT_EQ(d.hardwareInfo.busCapabilities[BusId(BusId::KLine, 1)].protocols, (std::list<int32_t>{2, 3, 4}));
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Disconnected);
}

// A scan sends these four commands in this order and leaves the line at 500000 baud; the rig's
// name gains the revision text and the port name.
TEST_F(QadroDevice, ScanReadsTheIdentityTextsWithTableA) {
    Qadro& d = rig.make();
    ASSERT_TRUE(d.scan()) << rig.dump();
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Detected);
    EXPECT_EQ(rig.m().name, "Qadro CK2 Rev 1.2 (ttyUSB0)");
    EXPECT_EQ(d.hardwareInfo.adapterIdentity, "QD-CK2");
    EXPECT_EQ(d.hardwareInfo.infoText9, "1.2");
    EXPECT_EQ(d.hardwareInfo.firmwareVersion, "2.05");
    EXPECT_EQ(d.hardwareInfo.infoText11, "SN 0042");
    EXPECT_EQ(rig.line.currentBaud(), 500000);
    EXPECT_EQ(commandCodes(), (std::vector<int>{0x0F, 0x03, 0x02, 0x0A}));
    EXPECT_TRUE(rig.host.logContains("Qadro (ttyUSB0): scan success ######"));
}

TEST_F(QadroDevice, AnInterfaceSilentOnTableAIsDrivenWithTableB) {
    // The simulated interface answers only table B, so the scan's first identify goes unanswered
    // and the device sets tableFlag to 1.
    rig.sim.config.tableB = true;
    Qadro& d = rig.make();
    ASSERT_TRUE(d.scan()) << rig.dump();
    EXPECT_EQ(rig.m().tableFlag, 1);
    EXPECT_EQ(d.hardwareInfo.infoText11, "SN 0042");
    ASSERT_TRUE(d.open());
    ASSERT_GE(rig.loginCan(1), 0) << rig.dump();
    const auto codes = commandCodes();
    // identify A (unanswered), identify B, info A, firmware, info B 05, then the CAN set-up 0F.
    ASSERT_GE(codes.size(), 6u);
    EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 6), (std::vector<int>{0x0F, 0x04, 0x03, 0x02, 0x05, 0x0F}));
}

TEST_F(QadroDevice, ScanRefusals) {
    // Not this interface's USB id, not an FTDI port, no port at all: no line traffic.
    rig.line.setUsbId(0x04036001);
    // An FTDI port wrapper over a line with a foreign USB id: the scan refuses before writing, so
    // no command is recorded.
    rig.port.reset(new fixtures::FakeFtdiComPort(rig.line));
    EXPECT_FALSE(rig.make().scan());
    EXPECT_TRUE(rig.sim.seen().commands.empty());
    // make(false) builds the device with no port, and both scan and open refuse.
    EXPECT_FALSE(rig.make(false).scan());
    EXPECT_FALSE(rig.make(false).open());
}

TEST_F(QadroDevice, IdentifyAnswerWithABadCheckByteIsNoInterface) {
    // An identify answer whose last byte is not the XOR of the bytes before it is not taken as the
    // interface, so the status stays Disconnected.
    rig.sim.faults.badCheckByte = true;
    Qadro& d = rig.make();
    EXPECT_FALSE(d.scan());
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Disconnected);
}

TEST_F(QadroDevice, NoiseAndShortLengthsBeforeAnAnswerAreSkipped) {
    rig.sim.faults.noiseBeforeNext = std::string("\x00\x01\x02\x03\x01", 5); // lengths 0, 1, 2; a bad 3-byte frame
    // Reads hand the bytes over three at a time, so frames arrive cut across reads.
    rig.line.setReadSplit(3);
    Qadro& d = rig.make();
    EXPECT_TRUE(d.scan()) << rig.dump();
    EXPECT_TRUE(rig.host.logContains("rcvBuffer dropped"));
}

// Answers out of step with their commands: each text comes from its own command's answer, the
// commands on the wire are those of sound input, and the CAN login afterwards succeeds.
TEST_F(QadroDevice, EachAnswerIsTakenByItsOwnCommand) {
    // fault sets the simulator's fault, firmware is the firmware text expected afterwards and
    // logged is a line that must appear in the log.
    struct Case {
        const char* name;
        std::function<void(fixtures::SimulatedQadro::Faults&)> fault;
        const char* firmware;
        const char* logged;
    } cases[] = {
        {"late firmware-revision reply",
         [](fixtures::SimulatedQadro::Faults& f) {
             // The firmware answer comes 70 ms late, lands during the wait for command 0x0A and is
             // dropped there, so the firmware text stays empty.
             f.lateAnswerCode = 0x02;
             f.lateAnswerMs = 70;
         },
         "", "frame of code 02 dropped, no answer to command 0a"},
        {"garbage before each answer", [](fixtures::SimulatedQadro::Faults& f) { f.garbageBeforeAnswers = "\x42\x0b"; },
         "2.05", "rcvBuffer dropped 42 0b"},
        {"late tail before CanMode",
         [](fixtures::SimulatedQadro::Faults& f) {
             // Two stray bytes follow the 0x0A answer after 5 ms and must be dropped before the
             // CAN mode set-up reads its own answer.
             f.tailCode = 0x0A;
             f.tail = "\x42\x0b";
             f.tailDelayMs = 5;
         },
         "2.05", "rcvBuffer dropped 42"},
    };
    for (const auto& c : cases) {
        // A rig per case keeps the faults of one case away from the next.
        QadroRig r;
        c.fault(r.sim.faults);
        Qadro& d = r.make();
        ASSERT_TRUE(d.scan()) << c.name << "\n" << r.dump();
        EXPECT_EQ(r.m().tableFlag, 0) << c.name;
        EXPECT_EQ(r.m().name, "Qadro CK2 Rev 1.2 (ttyUSB0)") << c.name;
        EXPECT_EQ(d.hardwareInfo.adapterIdentity, "QD-CK2") << c.name;
        EXPECT_EQ(d.hardwareInfo.firmwareVersion, c.firmware) << c.name;
        EXPECT_EQ(d.hardwareInfo.infoText11, "SN 0042") << c.name;
        ASSERT_TRUE(d.open()) << c.name;
        const int32_t connection = r.loginCan(7);
        ASSERT_GE(connection, 0) << c.name << "\n" << r.dump();
        // The request shows the CAN path still works after the faulty scan; the ECU's answer to 22
        // F1 90 is 62 F1 90 followed by 17 characters.
        r.request(connection, fromHex("22 F1 90"), 100);
        EXPECT_TRUE(r.runUntil([&] { return r.answeredWith(connection, fromHex("62 F1 90") + "WVWZZZ1JZXW000001"); },
                               3000))
            << c.name << "\n" << r.dump();
        EXPECT_TRUE(r.host.logContains(c.logged)) << c.name << "\n" << r.dump();
        std::vector<int> codes;
        for (const auto& command : r.sim.seen().commands)
            codes.push_back(int(std::stoul(command.substr(3, 2), nullptr, 16)));
        // The first five codes are the same in every case and begin with the unfaulted scan's
        // four, so the stray bytes made no command repeat or go missing.
        ASSERT_GE(codes.size(), 5u) << c.name;
        EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 5), (std::vector<int>{0x0F, 0x03, 0x02, 0x0A, 0x0D}))
            << c.name;
    }
}

// After connect the state machine is in command mode; a CAN login moves both it and the simulator
// into CAN mode.
TEST_F(QadroDevice, CanLoginMultiFrameAnswerAndLogout) {
    Qadro& d = rig.make();
    ASSERT_TRUE(rig.connect()) << rig.dump();
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Alive);
    EXPECT_EQ(rig.m().stateCode, Qadro::Sm::CodeCommandMode);
    const int32_t connection = rig.loginCan(7);
    ASSERT_GE(connection, 0) << rig.dump();
    EXPECT_EQ(rig.m().stateCode, Qadro::Sm::CodeCanMode);
    EXPECT_EQ(rig.sim.mode(), fixtures::SimulatedQadro::Mode::Can);

    rig.request(connection, fromHex("22 F1 90"), 100);
    // The 20-byte answer arrives in several ISO-TP frames and is handed over as one answer.
    ASSERT_TRUE(rig.runUntil([&] { return !rig.answers(connection).empty(); }, 3000)) << rig.dump();
    EXPECT_EQ(rig.answers(connection)[0], fromHex("62 F1 90") + "WVWZZZ1JZXW000001");
    EXPECT_TRUE(rig.canEcu.violations().empty());

    d.logout(connection);
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedOut(connection); }, 3000)) << rig.dump();
    // Idle CAN mode goes back to the command mode by itself.
    ASSERT_TRUE(rig.runUntil([&] { return rig.m().stateCode == Qadro::Sm::CodeCommandMode; }, 5000));
    EXPECT_EQ(rig.sim.mode(), fixtures::SimulatedQadro::Mode::Command);
    // The login was answered once, with no second result after the logout or the return to command
    // mode.
    EXPECT_EQ(rig.results(7).size(), 1u);
}

TEST_F(QadroDevice, RawBusFramesAreSentAndOnlyWrittenOnesConfirmed) {
    Qadro& d = rig.make();
    ASSERT_TRUE(rig.connect());
    ASSERT_GE(rig.loginCan(1), 0);
    // Builds a writeBus packet for CAN bus 1 with the given identifier, data, extended flag and
    // packet id, and queues it on the device.
    auto queue = [&](int32_t id, const std::string& data, uint8_t extended, int32_t packetId) {
        Device::Parameter::Data::BusPacket bus;
        bus.bus = BusId(BusId::Can, 1);
        bus.data = Plugin::CanPacket(id, data, extended);
        Device::Packet p(PT::writeBus, bus);
        p.id = packetId;
        d.writeBusQueue(p);
    };
    // Clearing the host first keeps the login's packets and log lines out of the checks below.
    rig.host.clear();
    // Each packet gets its own id, so the confirmations collected below show which frames got
    // through.
    queue(0x7E0, fromHex("02 3E 00"), 0, 501);
    queue(0x18DA10F1, fromHex("02 3E 00"), 1, 502); // 29-bit: no such frame on this interface
    queue(0x7E0, std::string(9, '\x01'), 0, 503);    // longer than CAN
    rig.runFor(5);
    rig.line.failNextWrite();
    queue(0x7E0, fromHex("02 3E 00"), 0, 504);       // the write fails
    rig.runFor(5);
    rig.host.collect();
    std::vector<int32_t> confirmed;
    for (const auto& p : rig.host.packetsOfType(PT::transmitConfirmationBusPacket))
        confirmed.push_back(p.id);
    EXPECT_EQ(confirmed, std::vector<int32_t>{501});
    // A write the port refuses is the adapter lost: that one line says why the frame went unconfirmed.
    EXPECT_TRUE(rig.host.logContains("Qadro (ttyUSB0): adapter lost (a write to the port failed)"));
    // The lost adapter is reported once, without a second per-frame failure line.
    EXPECT_FALSE(rig.host.logContains("CAN TX failed"));
}

TEST_F(QadroDevice, ReceivedCanFramesWithBadLengthsAreRefused) {
    Qadro& d = rig.make();
    ASSERT_TRUE(rig.connect());
    ASSERT_GE(rig.loginCan(1), 0);
    // From here the simulator states a data count one more than the bytes it sends, so the ECU's
    // answer frame is refused with both numbers in the log.
    rig.sim.faults.canCountWrong = true;
    rig.request(rig.results(1)[0].connectionId, fromHex("3E 00"), 9);
    rig.runFor(200);
    EXPECT_TRUE(rig.host.logContains("CAN RX refused: CAN frame says 9 data bytes, 8 there")) << rig.dump();
    (void)d;
}

TEST_F(QadroDevice, EveryWholeFrameIsTakenInOneTurn) {
    rig.make();
    ASSERT_TRUE(rig.connect());
    ASSERT_GE(rig.loginCan(1), 0);
    rig.host.clear();
    std::string burst;
    for (int i = 0; i < 40; ++i) {
        // Each frame is 07 00 07 E9 01, a counter byte and the XOR check: the leading 07 counts
        // all seven bytes, itself and the check included.
        std::string f = fromHex("07 00 07 E9 01") + char(i);
        f.push_back(char(QadroFrames::xorOf(f)));
        burst += f;
    }
    rig.line.feedNow(burst);
    // One tick must drain the whole burst, not one frame per tick.
    rig.tick();
    rig.host.collect();
    EXPECT_EQ(rig.host.packetsOfType(PT::dataFromBus).size(), 40u);
}

TEST_F(QadroDevice, ASuccessfulCanLoginIsAnsweredOnceEvenWhenClosedAtOnce) {
    Qadro& d = rig.make();
    ASSERT_TRUE(rig.connect());
    ASSERT_GE(rig.loginCan(2), 0);
    // Closing straight after the login must not add a second, failed result for it.
    d.close();
    rig.runFor(10);
    EXPECT_EQ(rig.results(2).size(), 1u) << rig.dump();
}

TEST_F(QadroDevice, EveryLoginGetsOneAnswer) {
    struct Case {
        const char* name;
        // Whether the rig connects before the login.
        bool open;
        BusId bus;
        int32_t reason;
    } cases[] = {
        {"disconnected", false, BusId(BusId::Can, 1), Reason::KLineDisconnected},
        {"a bus the interface has not", true, BusId(7, 1), Reason::BusNotServed},
    };
    int32_t id = 1;
    for (const auto& c : cases) {
        QadroRig r;
        r.make();
        if (c.open) {
            ASSERT_TRUE(r.connect());
        }
        // id grows per case, and each login must get exactly one result, failed with the case's
        // reason, within 10 ms.
        r.login(0x01, id, c.bus);
        r.runFor(10);
        const auto got = r.results(id);
        ASSERT_EQ(got.size(), 1u) << c.name << "\n" << r.dump();
        EXPECT_EQ(got[0].state, Device::LoginState::Failed) << c.name;
        EXPECT_EQ(got[0].reason, c.reason) << c.name;
        ++id;
    }
    // Without a port.
    QadroRig r;
    // Without a port the login is answered at once, with no run of the rig.
    r.make(false);
    r.login(0x01, 9, BusId(BusId::Can, 1));
    ASSERT_EQ(r.results(9).size(), 1u);
    EXPECT_EQ(r.results(9)[0].reason, Reason::KLineDisconnected);
}

TEST_F(QadroDevice, ACanLoginPendingWhenClosedIsAnsweredFailed) {
    // A silent ECU keeps the login pending, so it has no result after 20 ms.
    rig.canEcu.setFault(fixtures::IsoTpEcu::Fault::Silence);
    Qadro& d = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x01, 3, BusId(BusId::Can, 1), Device::Protocol::Uds, Device::TransportProtocol::IsoTp);
    rig.runFor(20);
    ASSERT_TRUE(rig.results(3).empty());
    // close answers the pending login at once as failed with reason 0, and the 3000 ms after it
    // add no second answer.
    d.close();
    const auto got = rig.results(3);
    ASSERT_EQ(got.size(), 1u) << rig.dump();
    EXPECT_EQ(got[0].state, Device::LoginState::Failed);
    EXPECT_EQ(got[0].reason, 0);
    rig.runFor(3000);
    EXPECT_EQ(rig.results(3).size(), 1u);
}

TEST_F(QadroDevice, KeepAliveLossDisconnects) {
    Qadro& d = rig.make();
    ASSERT_TRUE(rig.connect());
    // Keep-alives run 300 ms without loss first, so the disconnect below comes from the silence
    // alone.
    rig.runFor(300);
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Alive) << rig.dump();
    rig.sim.faults.silent = true;
    ASSERT_TRUE(rig.runUntil([&] { return d.status.load() == Device::HardwareStatus::Disconnected; }, 10000))
        << rig.dump();
    // The log line names the failed check, the firmware-revision command coming back empty, and
    // the state it happened in.
    EXPECT_TRUE(rig.host.logContains("Disconnected (sm.execHwCmd(hwCmd::getFirmwareRevision) -> answer.empty()) "
                                     "(CommandMode)"));
}

// The interface babbles while a CAN request is in flight: every refused frame is still logged, a
// few a second of each kind and then a count, and the request ends once.
TEST_F(QadroDevice, GarbageKeepsTheLogBoundedAndTheRequestEndsOnce) {
    rig.make();
    ASSERT_TRUE(rig.connect());
    const int32_t connection = rig.loginCan(1);
    ASSERT_GE(connection, 0) << rig.dump();
    const auto outcome = fixtures::babbleDuringCanRequest(rig, connection);
    // The request must end once; its answer and logout counts are printed on failure.
    EXPECT_TRUE(outcome.endedOnce()) << outcome.responses << " " << outcome.loggedOut;
    // Without the limit: a line for every read and every refusal, a thousand and more a second.
    EXPECT_LE(outcome.busiestSecond, 60u);
    // More than a thousand lines were held back while at most 60 were written in any second, and
    // none remain held at the end.
    EXPECT_GT(outcome.held.lines, 1000u);
    EXPECT_GT(rig.logLines("rcvBuffer dropped"), 0);
    EXPECT_EQ(rig.m().repeats.heldBack(), 0u);
}

} // namespace
} // namespace qadro_test
