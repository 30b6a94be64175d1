// The Dornik device in this process on the virtual clock: identity, the probe, open with its
// firmware flags, the CAN path, the K-line modes, the keep-alive and one answer for every login.
#include "tests/plugins/dornik/DornikRig.h"

#include "shared/framework/Hex.h"
#include "tests/fixtures/cables/CableGarbage.h"
#include "tests/fixtures/dornik/DornikFlashSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <thread>

namespace dornik_test {
namespace {

namespace PT = Device::PacketType;
namespace Reason = Device::FailureReason;
namespace Status = Device::HardwareStatus;

// Each test gets a fresh rig from this fixture. Tests that loop over a case table build their own
// DornikRig per case, so no sim fault, firmware text or device state carries from one case into
// the next.
class DornikDevice : public ::testing::Test {
protected:
    DornikRig rig;

    // Sends a UDS over ISO-TP login for address 0x01 on CAN bus 1 and runs the virtual clock until
    // that request id has an answer, for at most 5000. Returns the connection id only when exactly
    // one result came back and it is LoggedIn; otherwise it returns -1, which callers reject with
    // ASSERT_GE.
    int32_t loginCan(int32_t requestId, BusId bus = BusId(BusId::Can, 1)) {
        rig.login(0x01, requestId, bus, Device::Protocol::Uds, Device::TransportProtocol::IsoTp);
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with
        // a value. On a timeout the results are still read and the helper returns -1.
        EXPECT_TRUE(rig.runUntil([&] { return rig.answered(requestId); }, 5000)) << rig.dump();
        const auto r = rig.results(requestId);
        return r.size() == 1 && r[0].state == Device::LoginState::LoggedIn ? r[0].connectionId : -1;
    }
};

TEST_F(DornikDevice, Identity) {
    Dornik& d = rig.make();
    const auto& info = d.hardwareInfo;
    EXPECT_EQ(info.deviceName, "Dornik");
    EXPECT_EQ(info.capabilityFlag, 1);
    EXPECT_EQ(d.deviceType, 2);
    // The comparison is on the exact sequence, so both the order and the repeated 7 are part of
    // what is checked.
    EXPECT_EQ(info.features, (std::vector<int32_t>{0, 1, 7, 4, 5, 6, 7}));
    // std::list equality compares element by element, so the leading -1 and the descending order
    // of the K-line rates both matter.
    EXPECT_EQ(info.busCapabilities.at(BusId(BusId::KLine, 1)).baudrates,
              (std::list<int32_t>{-1, 10400, 9600, 4800, 2400, 1200, 250}));
    EXPECT_EQ(info.busCapabilities.at(BusId(BusId::Can, 1)).baudrates, std::list<int32_t>{500000});
    EXPECT_EQ(d.status.load(), Status::Disconnected);
    EXPECT_TRUE(rig.in<Dornik::Disconnected>());
    // A device built with a null third argument has no machine. Its scan returns false instead of
    // probing.
    Dornik none(rig.host.startTime(), rig.host.exitFlag(), nullptr, rig.host.basePath(), rig.host.queue(),
                rig.host.logger(), 0);
    EXPECT_EQ(none.machine(), nullptr);
    EXPECT_FALSE(none.scan());
}

// Scanning sends the "ai" probe only for an accepted USB id. Detection also needs an answer: the
// silent adapter gets its one probe and still counts as not found.
TEST_F(DornikDevice, ScanNeedsAnAcceptedIdAndAnAnswer) {
    struct Case {
        const char* name;
        int32_t usbId;
        bool silent;
        bool found;
        int aiCommands;
    } cases[] = {
        {"Dornik", Dornik::kUsbIdDornik, false, true, 1},
        {"Fennry JSON firmware", Dornik::kUsbIdFennry, false, true, 1},
        {"another USB id: no probe", 0x04036001, false, false, 0},
        {"silent adapter", Dornik::kUsbIdDornik, true, false, 1},
    };
    for (const auto& c : cases) {
        DornikRig r;
        r.sim.faults.silent = c.silent;
        Dornik& d = r.make(c.usbId);
        EXPECT_EQ(d.scan(), c.found) << c.name;
        EXPECT_EQ(r.commandsNamed("ai"), c.aiCommands) << c.name;
        if (c.aiCommands) {
            // Whenever a probe went out, the line is left at 12345678 baud. The K-line tests later
            // expect this same rate after returning to CAN mode.
            EXPECT_EQ(r.line.currentBaud(), 12345678) << c.name;
        }
        EXPECT_EQ(d.status.load(), c.found ? Status::Detected : Status::Disconnected) << c.name;
    }
    // A successful scan copies the probe answer into hardwareInfo: firmware 2.0.0, the two info
    // texts, the adapter identity and a deviceKind of 1.
    DornikRig r;
    Dornik& d = r.make();
    ASSERT_TRUE(d.scan());
    EXPECT_EQ(d.hardwareInfo.firmwareVersion, "2.0.0");
    EXPECT_EQ(d.hardwareInfo.infoText11, "1.0.4");
    EXPECT_EQ(d.hardwareInfo.infoText6, "CS000001");
    EXPECT_EQ(d.hardwareInfo.adapterIdentity, "DK000001");
    EXPECT_EQ(r.m().deviceKind, 1);
}

TEST_F(DornikDevice, OpenSetsTheFirmwareFlags) {
    struct Case {
        const char* version;
        bool kab;
        bool hardwareLogin;
    } cases[] = {{"2.0.0", false, false}, {"2.0.1", true, false}, {"2.1.0", true, true}, {"2.1", false, false}};
    for (const auto& c : cases) {
        DornikRig r;
        r.firmware(c.version);
        Dornik& d = r.make();
        ASSERT_TRUE(r.connect()) << c.version << r.dump();
        EXPECT_EQ(d.status.load(), Status::Alive) << c.version;
        EXPECT_TRUE(r.in<Dornik::CanMode>()) << c.version;
        // The flags are integers, so each is compared through != 0 against the expected bool.
        EXPECT_EQ(r.m().kab != 0, c.kab) << c.version;
        EXPECT_EQ(r.m().hardwareLogin != 0, c.hardwareLogin) << c.version;
        EXPECT_EQ(r.commandsNamed("kab"), c.kab ? 1 : 0) << c.version;
        EXPECT_EQ(r.commandsNamed("ama"), 1) << c.version;
    }
}

// Two routes into UpdateRequired: an empty firmware_info object in the probe answer, and an
// adapter that never answers "ama". Both leave the status at PortOpen with an update hint whose
// first value is 2.
TEST_F(DornikDevice, OpenWithoutAFirmwareVersionOrAnApplicationEndsInUpdateRequired) {
    {
        DornikRig r;
        r.sim.config.ai["firmware_info"] = dornik::Json::object();
        Dornik& d = r.make();
        ASSERT_TRUE(r.connect());
        EXPECT_TRUE(r.in<Dornik::UpdateRequired>());
        EXPECT_EQ(d.status.load(), Status::PortOpen);
        ASSERT_TRUE(d.hardwareInfo.updateHint);
        EXPECT_EQ(d.hardwareInfo.updateHint->first, 2);
    }
    {
        DornikRig r;
        r.sim.faults.silentFor = {"ama"};
        Dornik& d = r.make();
        ASSERT_TRUE(r.connect());
        EXPECT_TRUE(r.in<Dornik::UpdateRequired>());
        ASSERT_TRUE(d.hardwareInfo.updateHint);
        // Only the keep-alive leaves it.
        r.sim.faults.silent = true;
        // With the whole sim silent, the keep-alive gets no answers and moves the device to
        // Disconnected within 5000 of virtual time.
        ASSERT_TRUE(r.runUntil([&] { return d.status.load() == Status::Disconnected; }, 5000));
        EXPECT_TRUE(r.host.logContains("UpdateRequired -> Disconnected"));
        EXPECT_FALSE(d.hardwareInfo.updateHint); // Disconnected removes it
    }
}

// switchToBootloader judges the answer to "amb", not the stored bootloaderMode. Preset to 1, it
// still returns false when the adapter stays in its application and when "amb" gets no answer.
// Only after the faults are cleared does it succeed and set the field to 1.
TEST_F(DornikDevice, TheBootloaderGateReadsTheFreshAnswer) {
    Dornik& d = rig.make();
    ASSERT_TRUE(d.scan());
    // A stale 1 from an earlier answer does not open the gate when the adapter stays in its application.
    rig.m().bootloaderMode = 1;
    rig.sim.faults.noBootloader = true; // "amb" answered, the adapter stays in its application
    EXPECT_FALSE(rig.m().switchToBootloader());
    rig.sim.faults.silentFor = {"amb"};
    EXPECT_FALSE(rig.m().switchToBootloader());
    // A default-constructed Faults clears noBootloader and silentFor in one step.
    rig.sim.faults = fixtures::SimulatedDornik::Faults();
    rig.m().bootloaderMode = 0;
    EXPECT_TRUE(rig.m().switchToBootloader());
    EXPECT_EQ(rig.sim.mode(), "bootloader");
    EXPECT_EQ(rig.m().bootloaderMode, 1);
}

// With an image pending but "amb" unanswered, open reports true yet the device remains Detected at
// PortOpen. No "bu" or "bub" is sent, so the flash never starts.
TEST_F(DornikDevice, AFailedFlashOutsideTheBootloaderStaysDetected) {
    Dornik& d = rig.make();
    ASSERT_TRUE(d.scan());
    rig.m().pendingImage.size = 1024;
    rig.m().pendingImage.hash = "abcd";
    rig.m().pendingImage.versionText = "2.0.5";
    rig.m().pendingImage.blocks = {{"b0", "00"}};
    rig.sim.faults.silentFor = {"amb"};
    EXPECT_TRUE(d.open()); // status 4
    EXPECT_EQ(d.status.load(), Status::PortOpen);
    EXPECT_TRUE(rig.in<Dornik::Detected>());
    EXPECT_EQ(rig.commandsNamed("bu"), 0);
    EXPECT_EQ(rig.commandsNamed("bub"), 0);
}

// Builds a fixed image whose size of 8 equals its two blocks of four hex-coded bytes each.
FirmwareImage flashableImage(int32_t type) {
    FirmwareImage image;
    image.versionText = "2.2.0";
    image.versionNumber = 2002000;
    image.type = type;
    image.size = 8;
    image.hash = "9f86d081884c7d65";
    image.blocks = {{"b0", "00112233"}, {"b1", "44556677"}};
    return image;
}

// An application flash ends with open false and Disconnected. A bootloader flash ends with open
// true, PortOpen and one unplugAndReattach packet. An application refused at "bus" ends with open
// true, PortOpen and UpdateRequired. "bu" goes out exactly once in all three cases.
TEST_F(DornikDevice, WhatFollowsAFlash) {
    struct Case {
        const char* name;
        int32_t type;
        std::string failing; // a flash command the bootloader refuses
        bool openResult;
        int32_t status;
        bool reattachPacket;
    } cases[] = {
        {"application", FirmwareImage::Application, "", false, Status::Disconnected, false},
        {"bootloader", FirmwareImage::Bootloader, "", true, Status::PortOpen, true},
        {"refused in the bootloader", FirmwareImage::Application, "bus", true, Status::PortOpen, false},
    };
    for (const auto& c : cases) {
        DornikRig r;
        fixtures::DornikFlashSim flash;
        // An empty name leaves the flash sim answering every command normally.
        if (!c.failing.empty())
            flash.faults.replies[c.failing] = fixtures::DornikFlashSim::Reply::Failure;
        r.sim.attachFlash(&flash);
        Dornik& d = r.make();
        ASSERT_TRUE(d.scan()) << c.name;
        r.m().pendingImage = flashableImage(c.type);
        EXPECT_EQ(d.open(), c.openResult) << c.name << r.dump();
        EXPECT_EQ(d.status.load(), c.status) << c.name;
        // Packets are gathered from the host queue before they are counted.
        r.host.collect();
        EXPECT_EQ(r.host.packetsOfType(PT::unplugAndReattach).size(), c.reattachPacket ? 1u : 0u) << c.name;
        EXPECT_EQ(flash.count("bu"), 1) << c.name;
        // The probe count is taken here so the bootloader case can show that a later scan sends no
        // further "ai".
        const int probes = r.commandsNamed("ai");
        if (c.reattachPacket) {
            // The adapter starts anew as another USB device: this object finds it no more.
            EXPECT_TRUE(r.in<Dornik::UpdateRequired>()) << c.name;
            EXPECT_FALSE(d.scan()) << c.name;
            EXPECT_EQ(r.commandsNamed("ai"), probes) << c.name;
        } else if (c.failing.empty()) {
            // The next scan reads the new version.
            EXPECT_TRUE(d.scan()) << c.name;
            EXPECT_EQ(d.hardwareInfo.firmwareVersion, "2.2.0") << c.name;
            EXPECT_TRUE(d.open()) << c.name;
            EXPECT_TRUE(r.in<Dornik::CanMode>()) << c.name;
        } else {
            EXPECT_TRUE(r.in<Dornik::UpdateRequired>()) << c.name;
            ASSERT_TRUE(d.hardwareInfo.updateHint) << c.name;
            EXPECT_EQ(d.hardwareInfo.updateHint->first, 2) << c.name;
        }
        // flash is declared after r and is therefore destroyed before it. Detaching first leaves
        // the sim holding no pointer to it while r is torn down.
        r.sim.attachFlash(nullptr);
    }
}

TEST_F(DornikDevice, CanLoginRequestAndTheRefusalsAroundIt) {
    Dornik& d = rig.make();
    ASSERT_TRUE(rig.connect()) << rig.dump();
    const int32_t connection = loginCan(7);
    ASSERT_GE(connection, 0) << rig.dump();
    // After the login, the adapter filters receive traffic to the single id 0x7E8.
    EXPECT_EQ(rig.sim.filter(), std::set<int>{0x7E8});
    rig.request(connection, fromHex("22 F1 90"), 100);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answeredWith(connection, fromHex("62 F1 90") + "WVWZZZ1JZXW000001"); }, 3000)) << rig.dump();
    EXPECT_TRUE(rig.canEcu.violations().empty());

    // Reason 7: the address is connected; the CAN stack is not asked.
    rig.login(0x01, 8, BusId(BusId::Can, 1), Device::Protocol::Uds, Device::TransportProtocol::IsoTp);
    // No clock run happens between login and this read. All three refusals below are answered
    // inside the login call itself, without the CAN stack or the K-line being tried.
    ASSERT_EQ(rig.results(8).size(), 1u);
    EXPECT_EQ(rig.results(8)[0].reason, Reason::AddressAlreadyConnected);
    // Reason 3: a K-line login while a CAN connection is open.
    rig.login(0x33, 9, BusId(BusId::KLine, 1));
    ASSERT_EQ(rig.results(9).size(), 1u);
    EXPECT_EQ(rig.results(9)[0].reason, Reason::CanConnectionsOpen);
    // The refused K-line login leaves the device in CAN mode.
    EXPECT_TRUE(rig.in<Dornik::CanMode>());
    // Reason 6: a bus this device has not.
    rig.login(0x02, 10, BusId(7, 1));
    ASSERT_EQ(rig.results(10).size(), 1u);
    EXPECT_EQ(rig.results(10)[0].reason, Reason::BusNotServed);

    d.logout(connection);
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedOut(connection); }, 3000)) << rig.dump();
    // The logout adds no second result for request 7.
    EXPECT_EQ(rig.results(7).size(), 1u);
}

// Of four queued frames, only 1 and 4 are confirmed. Frame 2 carries nine bytes, one more than a
// classic CAN frame holds. Frame 3 is marked 29-bit by its last argument. Dropped frames never
// reach the adapter, so only two "c1t" commands are written.
TEST_F(DornikDevice, RawFramesAreSentOnceConfirmedOrDropped) {
    Dornik& d = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.queueFrame(0x7E0, fromHex("02 10 01"), 1);
    rig.queueFrame(0x7E0, fromHex("01 02 03 04 05 06 07 08 09"), 2); // nine bytes
    rig.queueFrame(0x18DAF110, fromHex("02 10 01"), 3, 1);            // 29-bit
    rig.queueFrame(0x7E0, fromHex("11 22 33 44 55 66 77 88"), 4);
    rig.runFor(5);
    EXPECT_EQ(rig.confirmed(), (std::vector<int32_t>{1, 4}));
    const auto sent = rig.sim.seen().transmitted;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].data, fromHex("11 22 33 44 55 66 77 88"));
    EXPECT_EQ(rig.commandsNamed("c1t"), 2);
    // The "c1t" text carries the id in lowercase hex and the eight data bytes as one 0x-prefixed
    // hex number.
    EXPECT_NE(std::find(rig.sim.seen().commands.begin(), rig.sim.seen().commands.end(), "c1t 0x7e0 0x1122334455667788"),
              rig.sim.seen().commands.end());

    // An adapter that does not answer "c1t": the frame is written once, not confirmed.
    rig.sim.faults.silentFor = {"c1t"};
    rig.queueFrame(0x7E0, fromHex("02 3E 00"), 5);
    rig.runFor(200);
    // The unanswered frame raises the "c1t" count from 2 to 3 exactly once over 200 ticks, is not
    // added to the confirmed list, and does not cost the device its Alive status.
    EXPECT_EQ(rig.commandsNamed("c1t"), 3);
    EXPECT_EQ(rig.confirmed(), (std::vector<int32_t>{1, 4}));
    EXPECT_TRUE(d.status.load() == Status::Alive);
}

TEST_F(DornikDevice, EventsInEveryEndFormReachTheCanStack) {
    // Each end form shapes how the sim terminates its JSON objects. Every one of them has to carry
    // a full login and a request with its answer.
    for (auto form : {fixtures::SimulatedDornik::EndForm::Brace, fixtures::SimulatedDornik::EndForm::Nul,
                      fixtures::SimulatedDornik::EndForm::Pretty}) {
        DornikRig r;
        r.sim.config.endForm = form;
        r.make();
        ASSERT_TRUE(r.connect()) << int(form) << r.dump();
        r.login(0x01, 7, BusId(BusId::Can, 1), Device::Protocol::Uds, Device::TransportProtocol::IsoTp);
        ASSERT_TRUE(r.runUntil([&] { return r.answered(7); }, 5000));
        const auto got = r.results(7);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].state, Device::LoginState::LoggedIn) << int(form) << r.dump();
        r.request(got[0].connectionId, fromHex("22 F1 90"), 100);
        EXPECT_TRUE(r.runUntil([&] { return r.answeredWith(got[0].connectionId, fromHex("62 F1 90") + "WVWZZZ1JZXW000001"); }, 3000))
            << int(form);
    }
}

TEST_F(DornikDevice, LinkFaultsDoNotStopTheCanPath) {
    Dornik& d = rig.make();
    ASSERT_TRUE(rig.connect());
    // Echoed commands, replies split across reads, an unsolicited can1_rx before every reply, a
    // malformed pair before the next reply, and below a frame with the bad id "0x7e8x". The
    // request is still answered, and the bad input only shows up in the log.
    rig.sim.faults.echo = true;
    rig.sim.faults.split = true;
    rig.sim.faults.beforeEvery = R"({"event":"can1_rx","id":"0x7e9","data":"0x01"})";
    rig.sim.faults.beforeNext = R"({"cmd":"x","late":true}{"cmd":oops})";
    const int32_t connection = loginCan(7);
    ASSERT_GE(connection, 0) << rig.dump();
    rig.sim.sendRaw(R"({"event":"can1_rx","id":"0x7e8x","data":"0x01"})");
    rig.request(connection, fromHex("22 F1 90"), 100);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answeredWith(connection, fromHex("62 F1 90") + "WVWZZZ1JZXW000001"); }, 3000)) << rig.dump();
    EXPECT_TRUE(rig.host.logContains("JSON-RX not valid"));
    EXPECT_TRUE(rig.host.logContains("CAN RX dropped"));
    EXPECT_EQ(d.status.load(), Status::Alive);
}

TEST_F(DornikDevice, KeepAliveLossDisconnects) {
    Dornik& d = rig.make();
    ASSERT_TRUE(rig.connect());
    // Over 600 ticks of working keep-alive, the status stays Alive.
    rig.runFor(600);
    EXPECT_EQ(d.status.load(), Status::Alive);
    rig.sim.faults.silent = true;
    ASSERT_TRUE(rig.runUntil([&] { return d.status.load() == Status::Disconnected; }, 10000));
    // The log line names getFilter as the command whose empty answer ended CAN mode.
    EXPECT_TRUE(rig.host.logContains("Disconnected (sm.execHwCmd(hwCmd::getFilter) -> answer.empty()) (CanMode)"));
}

TEST_F(DornikDevice, AnEndlessObjectIsDroppedInBoundedPieces) {
    Dornik& d = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.sim.faults.endless = true;
    // The size bound is checked on every one of the 400 ticks, not just at the end, so the receive
    // buffer never grows past kMaxReceiveBuffer even for a moment.
    for (int i = 0; i < 400; ++i) {
        rig.tick();
        ASSERT_LE(rig.m().link.receiveBuffer().size(), dornik::Link::kMaxReceiveBuffer);
    }
    EXPECT_TRUE(rig.host.logContains("receive buffer full"));
    EXPECT_EQ(d.status.load(), Status::Alive);
}

// An OBD2 login at 0x33 switches the device to KklMode with one fast init. Logging out returns it
// to CAN mode with the line back at 12345678 baud, and request 5 ends with exactly one result.
TEST_F(DornikDevice, KlineLoginRequestLogoutAndBackToCommandMode) {
    Dornik& d = rig.make();
    ASSERT_TRUE(rig.connect());
    const LoginCommandResult r =
        rig.loginAndWait(0x33, 5, BusId(BusId::KLine, 1), Device::Protocol::Obd2);
    ASSERT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dump();
    EXPECT_TRUE(rig.in<Dornik::KklMode>());
    EXPECT_EQ(rig.klineEcu.seen().fastInits, 1);

    rig.request(r.connectionId, fromHex("01 00"), 50);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answeredWith(r.connectionId, fromHex("41 00 BE 1F A8 13")); }, 5000))
        << rig.dump();
    // A logout naming another connection leaves the K-line session alone.
    d.logout(r.connectionId + 100);
    rig.runFor(50);
    EXPECT_FALSE(rig.loggedOut(r.connectionId));
    EXPECT_TRUE(rig.in<Dornik::KklMode>());

    d.logout(r.connectionId);
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedOut(r.connectionId); }, 8000)) << rig.dump();
    ASSERT_TRUE(rig.runUntil([&] { return rig.in<Dornik::CanMode>(); }, 5000));
    EXPECT_EQ(rig.line.currentBaud(), 12345678);
    EXPECT_EQ(rig.results(5).size(), 1u);
}

// With the K-line ECU silent, the login fails (allowed up to 30000 of virtual time). A queued raw
// CAN frame is then confirmed within 2000, and the device is back in CanMode.
TEST_F(DornikDevice, QueuedFramesTakeTheLineBackWithoutASession) {
    rig.klineEcu.faults.silent = true;
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x33, 5, BusId(BusId::KLine, 1), Device::Protocol::Obd2, Device::TransportProtocol::Kwp2000);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answered(5); }, 30000)) << rig.dump();
    EXPECT_EQ(rig.results(5)[0].state, Device::LoginState::Failed);
    rig.queueFrame(0x7E0, fromHex("02 3E 00"), 9);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.confirmed().empty(); }, 2000)) << rig.dump();
    EXPECT_TRUE(rig.in<Dornik::CanMode>());
}

TEST_F(DornikDevice, AnyBusLoginIsRetriedOnTheKline) {
    rig.canEcu.setFault(fixtures::IsoTpEcu::Fault::Silence);
    rig.make();
    ASSERT_TRUE(rig.connect());
    const LoginCommandResult r = rig.loginAndWait(0x33, 30, BusId(BusId::Any, -1), Device::Protocol::Obd2);
    EXPECT_EQ(r.state, Device::LoginState::LoggedIn) << rig.dump();
    EXPECT_EQ(r.params.bus, BusId(BusId::KLine, 1));
    EXPECT_EQ(rig.results(30).size(), 1u);
}

// With firmware 2.1.0 the hardwareLogin flag is set, as the open test shows. A K-line login is
// then refused inside the call with InterfaceLoginFailed, and mode and baud stay as they were. Ten
// more ticks add no second result.
TEST_F(DornikDevice, FirmwareThatLogsInItselfIsAnsweredAndReturnsToCanMode) {
    rig.firmware("2.1.0");
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x33, 5, BusId(BusId::KLine, 1), Device::Protocol::Obd2);
    const auto got = rig.results(5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, Reason::InterfaceLoginFailed);
    EXPECT_TRUE(rig.in<Dornik::CanMode>());
    EXPECT_TRUE(rig.host.logContains("K-line login refused"));
    EXPECT_EQ(rig.line.currentBaud(), 12345678);
    rig.runFor(10);
    EXPECT_EQ(rig.results(5).size(), 1u);
}

// In Disconnected, Detected and UpdateRequired, a CAN login gets exactly one result with reason
// KLineDisconnected. A device made with a null argument still answers once.
TEST_F(DornikDevice, EveryLoginGetsOneAnswer) {
    enum Where { Disconnected, Detected, UpdateRequired };
    struct Case {
        const char* name;
        Where where;
    } cases[] = {{"disconnected", Disconnected}, {"detected", Detected}, {"update required", UpdateRequired}};
    int32_t id = 1;
    for (const auto& c : cases) {
        DornikRig r;
        if (c.where == UpdateRequired)
            r.sim.config.ai["firmware_info"] = dornik::Json::object();
        Dornik& d = r.make();
        if (c.where != Disconnected) {
            ASSERT_TRUE(d.scan());
        }
        if (c.where == UpdateRequired) {
            ASSERT_TRUE(d.open());
        }
        r.login(0x01, id, BusId(BusId::Can, 1));
        r.runFor(10);
        const auto got = r.results(id);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].reason, Reason::KLineDisconnected) << c.name;
        ++id;
    }
    DornikRig r;
    r.make(nullptr);
    r.login(0x01, 9, BusId(BusId::Can, 1));
    ASSERT_EQ(r.results(9).size(), 1u);
}

// The CAN ECU is silent, so the login is still pending after 20 ticks. close answers it at once
// with reason 0, and 3000 more ticks produce no second answer.
TEST_F(DornikDevice, ACanLoginPendingWhenCanModeIsLeftIsAnswered) {
    rig.canEcu.setFault(fixtures::IsoTpEcu::Fault::Silence);
    Dornik& d = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x01, 3, BusId(BusId::Can, 1), Device::Protocol::Uds, Device::TransportProtocol::IsoTp);
    rig.runFor(20);
    ASSERT_TRUE(rig.results(3).empty());
    d.close();
    const auto got = rig.results(3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, 0);
    rig.runFor(3000);
    EXPECT_EQ(rig.results(3).size(), 1u);
}

// A scan while in CAN mode sends one more probe and drops the device to Detected. open then brings
// it back to CanMode.
TEST_F(DornikDevice, ScanInConnectedProbesAgain) {
    Dornik& d = rig.make();
    ASSERT_TRUE(rig.connect());
    const int before = rig.commandsNamed("ai");
    EXPECT_TRUE(d.scan());
    EXPECT_TRUE(rig.in<Dornik::Detected>());
    EXPECT_EQ(rig.commandsNamed("ai"), before + 1);
    EXPECT_TRUE(d.open());
    EXPECT_TRUE(rig.in<Dornik::CanMode>());
}

// The canceller calls cancelLogin over and over while this thread ticks the device. Afterwards the
// cancel flag is set and nothing else is checked.
TEST_F(DornikDevice, ACancelFromAnotherThreadOnlyRaisesTheFlag) {
    rig.make();
    ASSERT_TRUE(rig.connect());
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        // do-while guarantees at least one cancelLogin call, even if stop is already true when the
        // thread starts.
        do
            rig.device->cancelLogin(1);
        while (!stop);
    });
    for (int i = 0; i < 200; ++i)
        rig.tick();
    stop = true;
    canceller.join();
    EXPECT_TRUE(rig.m().cancelRequested());
}

// The adapter babbles while a CAN request is in flight: every text that is no JSON object is still
// logged, a few a second and then a count, and the request ends once.
TEST_F(DornikDevice, GarbageKeepsTheLogBoundedAndTheRequestEndsOnce) {
    rig.make();
    ASSERT_TRUE(rig.connect()) << rig.dump();
    const int32_t connection = loginCan(1);
    ASSERT_GE(connection, 0) << rig.dump();
    const auto outcome = fixtures::babbleDuringCanRequest(rig, connection);
    EXPECT_TRUE(outcome.endedOnce()) << outcome.responses << " " << outcome.loggedOut;
    // Without the limit: thousands of "JSON-RX not valid" a second.
    EXPECT_LE(outcome.busiestSecond, 60u);
    EXPECT_GT(outcome.held.lines, 1000u);
    EXPECT_GT(rig.logLines("JSON-RX not valid"), 0);
    // By the end nothing is left held back, so every suppressed repeat has been reported in a
    // count.
    EXPECT_EQ(rig.m().repeats.heldBack(), 0u);
}

} // namespace
} // namespace dornik_test
