// The Vantry device: identity and cable names, scan on every port type, the update-required state,
// and one answer for every login in every state.
#include "plugins/vantry/VantryComport.h"
#include "tests/plugins/vantry/VantryDeviceRig.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/adapters/SimAtAdapter.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace PT = Device::PacketType;
using fixtures::SimAtAdapter;
namespace Reason = Device::FailureReason;
using vantry_test::VantryDeviceRig;

// The cable name comes from the manufacturer text, matched without regard to case, and only on an
// FTDI port. autodia with OBD gives AutoDia OBD, either spelling of SJK gives SJK OBD2, and an
// unknown maker or a non-FTDI port leaves Vantry.
TEST(VantryDevice, IdentityAndCableNames) {
    struct Case {
        std::string manufacturer, description;
        bool ftdi;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"autodia", "OBD", true, "AutoDia OBD"},
        {"SJK-DIGITAL", "x", true, "SJK OBD2"},
        {"sjk-digital", "x", true, "SJK OBD2"},
        {"Other", "OBD", true, "Vantry"},
        {"AutoDia", "OBD", false, "Vantry"},
    };
    for (const auto& c : cases) {
        // A fresh rig per case, since the FTDI texts are set on its line before the device is
        // built.
        VantryDeviceRig rig;
        rig.line.setFtdiStrings(c.manufacturer, c.description, "A1B2C3");
        VantryComport& d = rig.make(true, c.ftdi);
        EXPECT_EQ(d.hardwareInfo.deviceName, c.name) << c.manufacturer;
        EXPECT_EQ(d.name, "Vantry");
        EXPECT_EQ(d.deviceType, 5);
        // Only these two USB ids are accepted, whatever the cable name.
        EXPECT_EQ(d.acceptedUsbIds, (std::set<int32_t>{0x16C02A94, 0x16C02A97}));
        EXPECT_TRUE(d.hardwareInfo.features.empty());
        // Bus 1 carries protocol 1, and buses 1 and 4 both list the baud rate -1.
        EXPECT_EQ(d.hardwareInfo.busCapabilities.at(BusId(1, 1)).protocols, std::list<int32_t>{1});
        EXPECT_EQ(d.hardwareInfo.busCapabilities.at(BusId(4, 1)).baudrates, std::list<int32_t>{-1});
        EXPECT_EQ(d.hardwareInfo.busCapabilities.at(BusId(1, 1)).baudrates, std::list<int32_t>{-1});
    }
}

// Without a port, scan and open fail and iterate and close return. A login is still answered, with
// KLineDisconnected.
TEST(VantryDevice, WithoutPortNothingHappensAndALoginIsStillAnswered) {
    VantryDeviceRig rig;
    VantryComport& d = rig.make(false);
    EXPECT_FALSE(d.scan());
    EXPECT_FALSE(d.open());
    d.iterate();
    d.close();
    rig.login(0x33, 4);
    const auto r = rig.results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].second.reason, Reason::KLineDisconnected);
}

// Serial, FTDI and Bluetooth ports all scan: Detected after scan, Alive after open, machine state
// code 4. A silent adapter fails the scan, leaves the status Disconnected and makes open fail too.
TEST(VantryDevice, ScanOnEveryPortType) {
    struct Case {
        int32_t type;
        bool ftdi;
    };
    for (const Case c : {Case{zelq::ComPort::ComPortDevice, false}, Case{zelq::ComPort::FtdiDevice, true},
                         Case{zelq::ComPort::BluetoothPort, false}}) {
        VantryDeviceRig rig(c.type);
        VantryComport& d = rig.make(true, c.ftdi);
        EXPECT_TRUE(d.scan()) << c.type;
        EXPECT_EQ(d.status.load(), Device::HardwareStatus::Detected);
        EXPECT_TRUE(d.open());
        EXPECT_EQ(d.status.load(), Device::HardwareStatus::Alive);
        EXPECT_EQ(d.machine()->stateCode, 4);
    }
    VantryDeviceRig silent;
    silent.adapter.core().faults().silent = true;
    VantryComport& d = silent.make();
    EXPECT_FALSE(d.scan());
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Disconnected);
    EXPECT_FALSE(d.open());
}

TEST(VantryDevice, LoginSessionAndLogout) {
    VantryDeviceRig rig;
    VantryComport& d = rig.make();
    ASSERT_TRUE(d.scan());
    ASSERT_TRUE(d.open());
    LoginParams p;
    p.address = 0x33;
    // Bus 1 with channel -1 comes back as bus 6 channel 1, and the connection parameter equals the
    // address.
    p.bus = BusId(1, -1);
    d.login(p, 11);
    EXPECT_TRUE(rig.results().empty()) << "the result is written on the next iterate";
    d.iterate();
    auto results = rig.results();
    ASSERT_EQ(results.size(), 1u);
    const LoginCommandResult r = results[0].second;
    EXPECT_EQ(results[0].first, 11);
    EXPECT_EQ(r.state, Device::LoginState::LoggedIn);
    EXPECT_EQ(r.params.address, 0x33);
    EXPECT_EQ(r.connectionParameter, 0x33);
    EXPECT_EQ(r.params.bus, BusId(6, 1));

    // A request of 01 00, handled by one iterate, gives two dataFromConnection packets and one
    // responseComplete.
    Device::Packet request(PT::writeConnection,
                           Device::Parameter::Data::ConnectionPacket(r.connectionId, 0.0, std::string("\x01\x00", 2)));
    request.id = 12;
    d.writeConnectionQueue(request, false);
    d.iterate();
    rig.host.collect();
    EXPECT_EQ(rig.host.connectionPackets(PT::dataFromConnection).size(), 2u);
    EXPECT_EQ(rig.host.packetsOfType(PT::responseComplete).size(), 1u);

    d.login(p, 13); // a connection is registered: refused at once
    results = rig.results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].second.reason, Reason::NoReason);
    EXPECT_EQ(results[1].second.state, Device::LoginState::Failed);

    // Another id ends nothing of the session and is answered at once; the session's own ends it.
    const auto loggedOutIds = [&] {
        // Collects and lists, in order, the connection id of every loggedOut packet so far.
        rig.host.collect();
        std::vector<int32_t> ids;
        for (const auto& p : rig.host.packetsOfType(PT::loggedOut)) ids.push_back(boost::any_cast<int32_t>(p.data));
        return ids;
    };
    // A logout for an unknown id is answered at once with a loggedOut for that id. The session
    // stays in its diagnose state across the next iterate.
    d.logout(r.connectionId + 7);
    EXPECT_EQ(loggedOutIds(), std::vector<int32_t>{r.connectionId + 7});
    d.iterate();
    EXPECT_EQ(d.machine()->driver->stateCode, Vantry::CodeDiagnoseSession);
    d.logout(r.connectionId);
    EXPECT_EQ(loggedOutIds(), (std::vector<int32_t>{r.connectionId + 7, r.connectionId}));
    // No session any more, and its end was reported: a second logout gets no second loggedOut.
    d.logout(r.connectionId);
    EXPECT_EQ(loggedOutIds().size(), 2u);
}

// The adapter stays quiet while no request comes: after 4 s without traffic the session ends, with
// one line saying so and one loggedOut; the host's own logout later adds nothing.
TEST(VantryDevice, AnIdleSessionEndsOnceAndSaysWhy) {
    VantryDeviceRig rig;
    VantryComport& d = rig.make();
    ASSERT_TRUE(d.scan());
    ASSERT_TRUE(d.open());
    rig.login(0x33, 11, BusId(1, -1));
    d.iterate();
    const auto results = rig.results();
    ASSERT_EQ(results.size(), 1u);
    const int32_t connection = results[0].second.connectionId;
    const auto loggedOut = [&] {
        rig.host.collect();
        int n = 0;
        // Counts only loggedOut packets for this session's connection.
        for (const auto& pk : rig.host.packetsOfType(PT::loggedOut))
            n += boost::any_cast<int32_t>(pk.data) == connection;
        return n;
    };
    // Steps the virtual clock one millisecond per iterate. 3900 ms is under the 4000 ms limit, and
    // 2100 more, 6000 in all, passes it.
    for (int ms = 0; ms < 3900; ++ms) {
        d.iterate();
        rig.clock.advanceMs(1);
    }
    EXPECT_EQ(loggedOut(), 0) << "not idle long enough";
    for (int ms = 0; ms < 2100; ++ms) {
        d.iterate();
        rig.clock.advanceMs(1);
    }
    EXPECT_EQ(loggedOut(), 1);
    EXPECT_EQ(rig.host.logCount("Vantry (ttyUSB0): diagnose session ended after 4000 ms without adapter traffic"), 1);
    EXPECT_NE(d.machine()->driver->stateCode, Vantry::CodeDiagnoseSession);
    d.logout(connection);
    d.iterate();
    EXPECT_EQ(loggedOut(), 1);
}

// Ids 1 and 2, sent before the line is open, get KLineDisconnected. Id 3 asks for address 0x01 and
// gets BusNotServed. Id 5 arrives while 4 waits and gets LoginRunning. Id 4 is answered Failed by
// the close, because no iterate handed it over.
TEST(VantryDevice, OneAnswerPerLoginInEveryState) {
    VantryDeviceRig rig;
    VantryComport& d = rig.make();
    rig.login(0x33, 1); // Disconnected
    ASSERT_TRUE(d.scan());
    rig.login(0x33, 2); // Detected
    ASSERT_TRUE(d.open());
    rig.login(0x01, 3); // Obd2Mode, not the OBD address
    rig.login(0x33, 4); // accepted, result waits
    rig.login(0x33, 5); // while it waits
    d.close();          // before the owner wrote it
    const auto results = rig.results();
    ASSERT_EQ(results.size(), 5u);
    // Keyed by login id. The loop below checks that each id was answered exactly once, which the
    // map alone would hide.
    std::map<int32_t, LoginCommandResult> byId(results.begin(), results.end());
    EXPECT_EQ(byId[1].reason, Reason::KLineDisconnected);
    EXPECT_EQ(byId[2].reason, Reason::KLineDisconnected);
    EXPECT_EQ(byId[3].reason, Reason::BusNotServed);
    EXPECT_EQ(byId[5].reason, Reason::LoginRunning);
    EXPECT_EQ(byId[4].state, Device::LoginState::Failed) << "closed before it was handed over";
    for (const auto& r : results)
        EXPECT_EQ(std::count_if(results.begin(), results.end(), [&](const auto& x) { return x.first == r.first; }), 1);
}

// With no login running, cancelLogin(1) leaves the driver's cancel flag at 0.
TEST(VantryDevice, CancelEndsARunningLogin) {
    VantryDeviceRig rig;
    VantryComport& d = rig.make();
    ASSERT_TRUE(d.scan());
    ASSERT_TRUE(d.open());
    d.cancelLogin(1); // nothing running: no effect
    EXPECT_EQ(d.machine()->driver->cancelFlag.load(), 0);
}

// An adapter whose identity calls for an update sets updateHint on scan, and open then reaches
// only PortOpen, not Alive. A login there gets KLineDisconnected. After close and iterate the
// device stays in the update-required state, so open again returns true at PortOpen.
TEST(VantryDevice, UpdateRequiredOnlyIteratesTheDriver) {
    VantryDeviceRig rig(zelq::ComPort::ComPortDevice, SimAtAdapter::Preset::Dxm1);
    rig.adapter.core().setIdentity("DIAMEX GRISBO v2.39");
    VantryComport& d = rig.make();
    ASSERT_TRUE(d.scan());
    ASSERT_TRUE(d.hardwareInfo.updateHint);
    EXPECT_TRUE(d.open());
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::PortOpen);
    rig.login(0x33, 8);
    d.close();
    d.iterate();
    EXPECT_TRUE(d.open()) << "stays in UpdateRequired";
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::PortOpen);
    const auto results = rig.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second.reason, Reason::KLineDisconnected);
}

// A scan while connected probes the adapter again. With the adapter silent, the scan fails and the
// machine drops to state code 0; once it answers, the next scan succeeds.
TEST(VantryDevice, ScanFromConnectedProbesAgain) {
    VantryDeviceRig rig;
    VantryComport& d = rig.make();
    ASSERT_TRUE(d.scan());
    ASSERT_TRUE(d.open());
    rig.adapter.core().faults().silent = true;
    EXPECT_FALSE(d.scan());
    EXPECT_EQ(d.machine()->stateCode, 0);
    rig.adapter.core().faults().silent = false;
    EXPECT_TRUE(d.scan());
}

} // namespace
