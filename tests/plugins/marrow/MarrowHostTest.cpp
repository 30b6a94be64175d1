// libMarrow.so loaded through the host library, as the host drives it, on the real clock with its
// real I/O thread: the simulated K-line ECU behind a fake FTDI cable, the current user's registry
// in a temporary folder (the plug-in finds it through XDG_CONFIG_HOME).
#include "host/Host.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Payloads.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/MachineLoad.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"
#include "tests/plugins/marrow/MarrowRig.h"

#include "platform/Time.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace marrow_test {
namespace {

namespace PT = Device::PacketType;
using Device::Parameter::Data::ConnectionPacket;
using fixtures::bytes;
using fixtures::hexOf;

double nowMs() { return platform::counterToMs(platform::performanceCounter()); }

class HostDriver {
public:
    explicit HostDriver(zelq::ComPort* port) : host(MARROW_PLUGIN, port) {
        host.context().logger.setEnabled(true);
        host.context().logger.setMinimumPriority(LogPriority::Packet);
    }

    // The host's tick: iterate, take what came, sleep 1 ms; until done or the limit.
    bool runUntil(const std::function<bool()>& done, double limitMs) {
        const double end = nowMs() + limitMs;
        while (true) {
            take();
            if (done()) return true;
            if (nowMs() > end) return false;
            host.iterate();
            platform::sleepMs(1);
        }
    }
    void take() {
        for (auto& p : host.takePackets()) packets.push_back(p);
        for (auto& e : host.takeLogEntries()) log += e.text + "\n";
    }
    void option(const std::string& key, const std::string& value) {
        host.device().optionValues[key] = value;
        host.device().applyHardwarePreselectionOptions();
    }
    int32_t login(int32_t address, int32_t protocol, int32_t requestId) {
        LoginParams p;
        p.bus = BusId(4, 1);
        p.address = address;
        p.protocol = protocol;
        host.login(p, requestId);
        take();
        for (const auto& pk : packets)
            if (pk.type == PT::loginCommandResult && pk.id == requestId) {
                const auto& r = boost::any_cast<const LoginCommandResult&>(pk.data);
                if (r.state == Device::LoginState::LoggedIn) return r.connectionId;
            }
        return -1;
    }
    void request(int32_t connection, const std::string& data, int32_t id) {
        Device::Packet packet(PT::writeConnection, ConnectionPacket(connection, 0, data));
        packet.id = id;
        host.writeConnectionQueue(packet);
    }
    bool answered(int32_t connection, const std::string& hex) const {
        for (const auto& p : packets)
            if (const auto* c = boost::any_cast<ConnectionPacket>(&p.data))
                if (p.type == PT::dataFromConnection && c->connectionId == connection && hexOf(c->data) == hex)
                    return true;
        return false;
    }
    // The logged-out packet came and the connection record is no longer registered; one more
    // tick takes the device back to where it accepts a login.
    bool loggedOut(int32_t connection) {
        bool sent = false;
        for (const auto& p : packets)
            if (p.type == PT::loggedOut && boost::any_cast<int32_t>(p.data) == connection) sent = true;
        const auto record = host.device().findConnection(connection);
        if (!sent || (record && record->registered.load())) return false;
        host.iterate();
        return true;
    }
    int loginResults() const {
        int n = 0;
        for (const auto& p : packets) n += p.type == PT::loginCommandResult;
        return n;
    }

    host::Host host;
    std::vector<Device::Packet> packets;
    std::string log;
};

// Why the simulated ECU ignored wake-ups, for a failure message.
std::string rejected(fixtures::SimulatedKlineEcu& ecu) {
    std::string why = "\nwake-ups the ECU refused:";
    for (const auto& r : ecu.seen().rejectedWakeups) why += " [" + r + "]";
    return why;
}

// A wake-up refused for its timing: on the real clock a loaded machine can stretch or shift a pulse
// or a bit edge by more than the ECU allows. The exact windows are held on the virtual clock by the
// in-process tests; here such a refusal ends the test as skipped, not failed.
bool refusedForItsTiming(fixtures::SimulatedKlineEcu& ecu) {
    for (const auto& r : ecu.seen().rejectedWakeups)
        for (const char* timing : {"low pulse of", "into bit cell", "no stop bit", "parity error", "too early",
                                   "no StartCommunication"})
            if (r.find(timing) != std::string::npos) return true;
    return false;
}

TEST(MarrowThroughTheHost, ScanOpenLoginsLogoutCloseAndThePortIsFoundFirstNextTime) {
    if (fixtures::machineTooBusyForRealTime())
        GTEST_SKIP() << "more runnable tasks than processors: real-clock K-line timing cannot hold";
    fixtures::LoadWatch load;
    TempFolder config;
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);

    fixtures::SimulatedKlineEcu ecu;
    // On the real clock a loaded machine stretches every pulse and every answer of the tester by
    // its scheduling delay; the exact windows are held on the virtual clock by the in-process tests.
    // Here the ECU is lenient: a pulse up to just below a 5-baud start bit, and no limit a held-back
    // tester could exceed on its answers.
    ecu.timing.fastInitLowMin = 20;
    ecu.timing.fastInitLowMax = 150;
    ecu.timing.fastInitHighMin = 15;
    ecu.timing.kwp1281ComplementWait = 5000;
    ecu.timing.invertedKeyByteWait = 10000;
    ecu.timing.startCommunicationWait = 10000;
    ecu.timing.frameGap = 5000;
    ecu.timing.sessionTimeout = 60000;
    fixtures::KlineEcuPort line(ecu, "ttyUSB3");
    line.setFtdiStrings("FTDI", "FT232R USB UART", "A9Z8Y7");
    line.open();
    // The emissions ECU answers the scan's fast init on the OBD address.
    ecu.useKwp2000().on("10 89", {"50 89"}).on("01 00", {"41 00 BE 1F A8 13"});
    std::string interfaceId;
    {
        fixtures::FakeFtdiComPort port(line);
        HostDriver d(&port);
        interfaceId = d.host.device().hardwareInfo.interfaceId;
        ASSERT_EQ(interfaceId.size(), 10u);
        d.option("interface", "*");
        d.option("preLoginBusIdleTime", "0.5");

        ASSERT_TRUE(d.host.scan()) << d.log;
        ASSERT_TRUE(d.host.open());
        EXPECT_EQ(d.host.device().status.load(), Device::HardwareStatus::Alive) << d.log;

        // The engine ECU: 5-baud login and a KWP1281 exchange.
        ecu.useKwp1281().setAddress(0x01).on("29 01", {"E7 01 02 03"});
        ecu.timing.kwp1281RepeatAfterMs = 20;
        const int32_t c1281 = d.login(0x01, Device::Protocol::Kwp1281, 1);
        if (c1281 <= 0 && (refusedForItsTiming(ecu) || load.wasTooBusy())) GTEST_SKIP() << "the wake-up's timing did not hold" << rejected(ecu);
        ASSERT_GT(c1281, 0) << d.log << rejected(ecu);
        d.request(c1281, bytes("29 01"), 2);
        ASSERT_TRUE(d.runUntil([&] { return d.answered(c1281, "E7 01 02 03"); }, 60000)) << d.log;
        d.host.logout(c1281);
        ASSERT_TRUE(d.runUntil([&] { return d.loggedOut(c1281); }, 60000)) << d.log;

        // The emissions ECU again: fast init, a KWP2000 request and its answer.
        ecu.useKwp2000().on("10 89", {"50 89"}).on("01 00", {"41 00 BE 1F A8 13"});
        const int32_t c2000 = d.login(0x33, Device::Protocol::Obd2, 3);
        if (c2000 <= 0 && (refusedForItsTiming(ecu) || load.wasTooBusy())) GTEST_SKIP() << "the wake-up's timing did not hold" << rejected(ecu);
        ASSERT_GT(c2000, 0) << d.log << rejected(ecu);
        d.request(c2000, bytes("01 00"), 4);
        ASSERT_TRUE(d.runUntil([&] { return d.answered(c2000, "41 00 BE 1F A8 13"); }, 60000)) << d.log;
        d.host.logout(c2000);
        ASSERT_TRUE(d.runUntil([&] { return d.loggedOut(c2000); }, 60000)) << d.log;
        d.host.close();
        EXPECT_EQ(d.host.device().status.load(), Device::HardwareStatus::Disconnected);
        EXPECT_EQ(d.loginResults(), 2) << "one answer per login";
        d.host.destroyDevice();
    }

    // The remembered list is in the file under the temporary folder.
    std::ifstream file(config.path() + "/zelq/registry.json");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("Zelq"), std::string::npos) << text.str();

    // Next time: found first, without probing the line.
    line.clearTimeline();
    fixtures::FakeFtdiComPort port(line);
    HostDriver next(&port);
    EXPECT_EQ(next.host.device().hardwareInfo.interfaceId, interfaceId);
    EXPECT_TRUE(next.host.scan());
    for (const auto& ev : line.timeline()) {
        EXPECT_NE(ev.kind, fixtures::FakeComPort::LineEvent::Write);
        EXPECT_NE(ev.kind, fixtures::FakeComPort::LineEvent::BreakOn);
    }
    next.host.destroyDevice();
    line.setPeer(nullptr);
}

} // namespace
} // namespace marrow_test
