// The Pindor device: its identity, its slots without a port, on a Bluetooth link and on a fake port
// with the simulated ASCII-CAN adapter and an ISO-TP ECU behind it.
#include "plugins/pindor/PindorComport.h"
#include "tests/plugins/pindor/PindorRig.h"
#include "shared/adapters/Pindor.h"
#include "shared/can/SmIsoTp.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Protocol.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/can/AsciiCanAdapter.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using fixtures::AsciiCanAdapter;
using pindor_test::DeviceRig;
namespace PT = Device::PacketType;

// The same checks run without and with a port: every identity field is the same either way. Only
// the status (1 with a port, 0 without) and whether a driver exists depend on the port.
TEST(PindorDevice, Identity) {
    fixtures::HostCapture host;
    for (bool withPort : {false, true}) {
        fixtures::FakeComPort line;
        line.open();
        PindorComport device(host.startTime(), host.exitFlag(), withPort ? &line : nullptr, host.basePath(),
                             host.queue(), host.logger(), 0);
        EXPECT_EQ(device.hardwareInfo.deviceName, "Pindor");
        EXPECT_EQ(device.name, "Pindor");
        EXPECT_EQ(device.acceptedUsbIds, (std::set<int32_t>{0x0403FFA8}));
        EXPECT_EQ(device.deviceType, 7);
        EXPECT_EQ(device.hardwareInfo.busCapabilities[BusId(1, 1)].protocols, std::list<int32_t>{1});
        EXPECT_EQ(device.hardwareInfo.busCapabilities[BusId(6, 1)].baudrates, std::list<int32_t>{500000});
        EXPECT_EQ(device.busQueueSize(BusId(6, 1)), 0); // the raw-frame channel exists
        EXPECT_EQ(device.hardwareInfo.features, (std::vector<int32_t>{7, 1}));
        EXPECT_EQ(device.status.load(), withPort ? 1 : 0);
        EXPECT_EQ(device.driver() != nullptr, withPort);
        // The constructor touches no line.
        EXPECT_TRUE(line.writtenBytes().empty());
    }
}

// Without a port, scan and open fail, and iterate, logout and setCanFilter run without effect.
TEST(PindorDevice, WithoutAPortEverySlotIsHarmlessAndALoginIsAnswered) {
    fixtures::HostCapture host;
    PindorComport device(host.startTime(), host.exitFlag(), nullptr, host.basePath(), host.queue(), host.logger(),
                         0);
    EXPECT_FALSE(device.scan());
    EXPECT_FALSE(device.open());
    device.iterate();
    device.logout(3);
    device.setCanFilter({0x7E8});
    LoginParams p;
    p.bus = BusId(6, 1);
    device.login(p, 4);
    // The result is read right after login, with no iterate, so without a port the answer comes at
    // once.
    const auto results = host.loginResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 4);
    EXPECT_EQ(results[0].second.state, 4);
    EXPECT_EQ(results[0].second.reason, 6);
}

TEST(PindorDevice, BluetoothPortIsNotScanned) {
    // The timeline is cleared after the rig's setup, so only line events caused by scan are
    // counted; there must be none.
    DeviceRig rig;
    rig.line.setPortType(zelq::ComPort::BluetoothPort);
    rig.line.clearTimeline();
    EXPECT_FALSE(rig.device->scan());
    EXPECT_TRUE(rig.line.timeline().empty());
}

TEST(PindorDevice, OpenBeforeScanFails) {
    DeviceRig rig;
    EXPECT_FALSE(rig.device->open());
    // A failed open leaves the status at 1, the value a device with a port has after construction.
    EXPECT_EQ(rig.device->status.load(), 1);
}

TEST(PindorDevice, ScanThenOpen) {
    struct Case {
        const char* version;
        bool ftdiPlain;
        int32_t variant;
        const char* name;
        std::vector<std::string> commands;
    };
    // Only the adapter's version text differs between the first two cases; it decides the variant
    // and the name. With ftdiPlain the variant is 1 and the M/m filter commands are never sent.
    const std::vector<Case> cases = {
        {"V1011", false, 3, "Pindor", {"V", "I", "M000", "m000", "C", "S6", "M000", "m000", "O"}},
        // Named by its version, but this device never uses the 29-bit filter form.
        {"V2521", false, 3, "QORVE XCAN Mode", {"V", "I", "M000", "m000", "C", "S6", "M000", "m000", "O"}},
        {"V1061", true, 1, "Pindor", {"V", "I", "C", "S6", "O"}},
    };
    for (const auto& c : cases) {
        AsciiCanAdapter::Config config;
        config.version = c.version;
        DeviceRig rig(config, c.ftdiPlain);
        ASSERT_TRUE(rig.device->scan()) << c.version;
        EXPECT_EQ(rig.device->status.load(), 3);
        EXPECT_EQ(rig.device->driver()->adapterVariant, c.variant) << c.version;
        EXPECT_EQ(rig.device->hardwareInfo.deviceName, c.name);
        // The success line must appear exactly once per scan.
        EXPECT_EQ(rig.logCount("Pindor (ttyFAKE0): scan success ######"), 1);
        ASSERT_TRUE(rig.device->open());
        EXPECT_EQ(rig.device->status.load(), 5);
        EXPECT_EQ(rig.commands(), c.commands) << c.version;
        EXPECT_TRUE(rig.adapter.violations().empty());
    }
}

TEST(PindorDevice, ScanWhileConnectedKeepsTheConnectionsFilter) {
    DeviceRig rig;
    ASSERT_TRUE(rig.device->scan());
    ASSERT_TRUE(rig.device->open());
    rig.login(0x01, 1, BusId(6, 1));
    // The loop is bounded at 2000 iterations, so a login that never completes fails the assertion
    // instead of hanging.
    for (int i = 0; i < 2000 && rig.results(1).empty(); ++i)
        rig.iterate();
    ASSERT_EQ(rig.results(1).size(), 1u);
    ASSERT_EQ(rig.results(1)[0].state, 3);
    // Commands are cleared so that only those sent by the second scan are compared.
    rig.adapter.clearCommands();
    EXPECT_TRUE(rig.device->scan());
    EXPECT_EQ(rig.logCount("scan success ######"), 2);
    EXPECT_EQ(rig.device->driver()->adapterVariant, 3);
    // The open connection keeps receiving: its identifier, not an empty set.
    EXPECT_EQ(rig.commands(), (std::vector<std::string>{"M7e8", "m000"}));
    EXPECT_EQ(rig.device->status.load(), 5);
}

TEST(PindorDevice, LoginsAreAnsweredByIterate) {
    DeviceRig rig;
    ASSERT_TRUE(rig.device->scan());
    ASSERT_TRUE(rig.device->open());
    rig.login(0x01, 7, BusId(4, 1));
    // This login is not answered inside login(); one iterate delivers its single result.
    EXPECT_TRUE(rig.results(7).empty());
    rig.iterate();
    ASSERT_EQ(rig.results(7).size(), 1u);
    EXPECT_EQ(rig.results(7)[0].reason, 11);
    rig.login(0x01, 8, BusId(1, -1));
    for (int i = 0; i < 2000 && rig.results(8).empty(); ++i)
        rig.iterate();
    ASSERT_EQ(rig.results(8).size(), 1u);
    EXPECT_EQ(rig.results(8)[0].state, 3);
    // logout is given the connection id from the successful result, and one loggedOut packet must
    // follow.
    rig.device->logout(rig.results(8)[0].connectionId);
    for (int i = 0; i < 500 && rig.host.packetsOfType(PT::loggedOut).empty(); ++i)
        rig.iterate();
    EXPECT_EQ(rig.host.packetsOfType(PT::loggedOut).size(), 1u);
    // 500 more iterations show that no second result arrives for either login.
    rig.iterate(500);
    EXPECT_EQ(rig.results(7).size(), 1u);
    EXPECT_EQ(rig.results(8).size(), 1u);
}

TEST(PindorDevice, DestroyingSendsNoClosingCommand) {
    DeviceRig rig;
    ASSERT_TRUE(rig.device->scan());
    ASSERT_TRUE(rig.device->open());
    rig.adapter.clearCommands();
    // Destroying the device must send nothing to the adapter and must leave the adapter open.
    rig.device.reset();
    EXPECT_TRUE(rig.commands().empty());
    EXPECT_TRUE(rig.adapter.isOpen());
}

} // namespace
