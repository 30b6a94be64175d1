// A KWP2000 session through the tunnel on the real clock: the K-line machine's own I/O thread
// writes and reads through the command link while the host's thread ticks the device, which also
// uses the link (CAN frames, keep-alives) before and after the session. Runs under ThreadSanitizer.
#include "tests/plugins/fennry/FennryRig.h"

#include "shared/framework/Hex.h"

#include "platform/Time.h"
#include "tests/fixtures/MachineLoad.h"

#include <gtest/gtest.h>

namespace fennry_test {
namespace {

// Waits on the real clock end as soon as their condition holds; this limit only catches a hang.
constexpr double kHangMs = 60000;

// The device with its own I/O thread on the real clock, the host's side kept to what this needs.
struct RealTimeRig {
    int registryReset = fixtures::resetIsoTpRegistry();
    fixtures::HostCapture host;
    fixtures::CanBus bus;
    fixtures::IsoTpEcu canEcu{bus, fixtures::cableRigCanEcuConfig()};
    fixtures::SimulatedKlineEcu klineEcu;
    fixtures::SimulatedFennry sim{&bus, &klineEcu};
    fixtures::CableLine line{sim, "ttyACM0"};
    std::unique_ptr<Fennry> device;

    RealTimeRig() {
        sim.addEcu(canEcu);
        line.open();
        // The host's ticks and the tunnel's round trips are slower under a sanitizer: the ECU is
        // patient, the protocol is the same.
        klineEcu.timing.frameGap = 5000;
        klineEcu.timing.invertedKeyByteWait = 10000;
        klineEcu.timing.sessionTimeout = 60000;
        device.reset(new Fennry(host.startTime(), host.exitFlag(), &line, host.basePath(), host.queue(),
                                host.logger(), 0));
        device->hardwareInfo.usbId = Fennry::kUsbId;
    }
    ~RealTimeRig() { device.reset(); }

    bool runUntil(const std::function<bool()>& done, double limitMs) {
        Stopwatch watch;
        watch.start();
        while (!done()) {
            if (watch.elapsedMs() > limitMs)
                return false;
            device->iterate();
            platform::sleepMs(1);
        }
        return true;
    }
    bool came(int32_t type, const std::function<bool(const Device::Packet&)>& match) {
        host.collect();
        for (const auto& p : host.packetsOfType(type))
            if (match(p))
                return true;
        return false;
    }
    bool confirmed(int32_t id) {
        return came(Device::PacketType::transmitConfirmationBusPacket, [&](const Device::Packet& p) { return p.id == id; });
    }
    bool answerCame(int32_t connection, const std::string& data) {
        host.collect();
        for (const auto& p : host.connectionPackets(Device::PacketType::dataFromConnection))
            if (p.connectionId == connection && p.data == data)
                return true;
        return false;
    }
    std::vector<LoginCommandResult> results(int32_t requestId) {
        host.collect();
        std::vector<LoginCommandResult> out;
        for (const auto& r : host.loginResults())
            if (r.first == requestId)
                out.push_back(r.second);
        return out;
    }
    std::string dump() {
        std::string out;
        host.collect();
        for (const auto& p : host.packets())
            out += fixtures::HostCapture::describe(p) + "\n";
        return out;
    }
};

// A raw frame for bus {6,1} and a request on a connection, as the host queues them.
void queueFrame(Fennry& device, int32_t id) {
    Device::Parameter::Data::BusPacket b;
    b.bus = BusId(BusId::Can, 1);
    b.data = Plugin::CanPacket(0x7DF, fromHex("02 01 00 55 55 55 55 55"));
    Device::Packet p(Device::PacketType::writeBus, b);
    p.id = id;
    device.writeBusQueue(p);
}
void queueRequest(Fennry& device, int32_t connection, const char* hex, int32_t id) {
    Device::Packet p(Device::PacketType::writeConnection,
                     Device::Parameter::Data::ConnectionPacket(connection, 0, fromHex(hex)));
    p.id = id;
    device.writeConnectionQueue(p, false);
}

TEST(FennryThreads, Kwp2000SessionOnTheIoThreadWhileTheHostTicks) {
    RealTimeRig rig;
    rig.klineEcu.useKwp2000().setAddress(0x01).on("1A 9B", {"5A 9B 30 31"}).on("21 01", {"61 01 0A 0B 0C"});
    ASSERT_TRUE(rig.device->scan() && rig.device->open()) << rig.dump();
    // CAN traffic through the same link first.
    queueFrame(*rig.device, 30);
    ASSERT_TRUE(rig.runUntil([&] { return rig.confirmed(30); }, kHangMs)) << rig.dump();

    LoginParams params;
    params.bus = BusId(BusId::KLine, 1);
    params.address = 0x01;
    fixtures::LoadWatch load;
    rig.device->login(params, 5);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.results(5).empty(); }, kHangMs)) << rig.dump();
    const auto r = rig.results(5);
    ASSERT_EQ(r.size(), 1u);
    // The interface's login has answer windows of its own on the real clock.
    if (r[0].state != Device::LoginState::LoggedIn && load.wasTooBusy())
        GTEST_SKIP() << load.skipReason();
    ASSERT_EQ(r[0].state, Device::LoginState::LoggedIn) << rig.dump();
    const int32_t connection = r[0].connectionId;
    ASSERT_NE(rig.device->machine()->kline(), nullptr);
    EXPECT_TRUE(rig.device->machine()->kline()->ioThread()->running());

    queueRequest(*rig.device, connection, "1A 9B", 50);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answerCame(connection, fromHex("5A 9B 30 31")); }, kHangMs))
        << rig.dump();
    queueRequest(*rig.device, connection, "21 01", 51);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answerCame(connection, fromHex("61 01 0A 0B 0C")); }, kHangMs))
        << rig.dump();
    EXPECT_EQ(rig.klineEcu.seen().badRequests, 0);

    rig.device->logout(connection);
    ASSERT_TRUE(rig.runUntil(
        [&] {
            return rig.came(Device::PacketType::loggedOut,
                            [&](const Device::Packet& p) { return boost::any_cast<int32_t>(p.data) == connection; });
        },
        kHangMs))
        << rig.dump();
    ASSERT_TRUE(rig.runUntil([&] { return rig.device->machine()->state_cast<const Fennry::CanMode*>() != nullptr; },
                             kHangMs))
        << rig.dump();

    // Back in CanMode: the link serves the host's thread alone again.
    queueFrame(*rig.device, 31);
    ASSERT_TRUE(rig.runUntil([&] { return rig.confirmed(31); }, kHangMs)) << rig.dump();
}

} // namespace
} // namespace fennry_test
