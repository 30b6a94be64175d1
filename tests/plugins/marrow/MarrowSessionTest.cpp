// The device end to end in this process: scan, open, logins, requests, logout and close against
// the simulated K-line ECU, and the port remembered for the next device.
#include "tests/plugins/marrow/MarrowRig.h"

#include "shared/framework/PacketType.h"
#include "tests/fixtures/Bytes.h"

#include <gtest/gtest.h>

namespace marrow_test {
namespace {

namespace PT = Device::PacketType;
using fixtures::bytes;
using fixtures::hexOf;
using Kind = fixtures::FakeComPort::LineEvent::Kind;

bool lineTraffic(const fixtures::FakeComPort& port) {
    for (const auto& ev : port.timeline())
        if (ev.kind == Kind::Write || ev.kind == Kind::BreakOn) return true;
    return false;
}

class MarrowSession : public ::testing::Test {
protected:
    MarrowRig rig;

    std::string dump() {
        std::string out;
        rig.host.collect();
        for (const auto& p : rig.host.packets()) out += fixtures::HostCapture::describe(p) + "\n";
        for (const auto& t : rig.host.logTexts()) out += t + "\n";
        for (const auto& s : rig.ecu.seen().errors) out += "ecu: " + s + "\n";
        return out;
    }

    int32_t loggedInConnection(int32_t requestId) {
        for (const auto& r : rig.results())
            if (r.first == requestId && r.second.state == Device::LoginState::LoggedIn) return r.second.connectionId;
        return -1;
    }
    bool answered(int32_t connection, const std::string& hex) {
        for (const auto& p : rig.dataPackets())
            if (p.connectionId == connection && hexOf(p.data) == hex) return true;
        return false;
    }
    bool loggedOut(int32_t connection) {
        rig.host.collect();
        for (const auto& p : rig.host.packetsOfType(PT::loggedOut))
            if (boost::any_cast<int32_t>(p.data) == connection) return true;
        return false;
    }
};

TEST_F(MarrowSession, ScanOpenBothLoginKindsLogoutCloseAndThePortIsRememberedNextTime) {
    rig.ecu.useKwp1281().setAddress(0x01).on("29 01", {"E7 01 02 03"});
    rig.ecu.timing.kwp1281RepeatAfterMs = 20; // the login reads the first byte of its first block
    rig.asFtdi("FTDI", "FT232R USB UART", "A1B2C3");
    Marrow& device = rig.make();
    const std::string id = device.hardwareInfo.interfaceId;
    ASSERT_EQ(id.size(), 10u);

    // One detection target per scan until the ECU answers one.
    int scans = 0;
    bool found = false;
    while (!found && scans < 5) {
        found = device.scan();
        ++scans;
    }
    ASSERT_TRUE(found);
    EXPECT_GT(scans, 1) << "the first target (0x33, even parity) is not this ECU's";
    EXPECT_EQ(device.status.load(), Device::HardwareStatus::Detected);
    EXPECT_EQ(KnownPortList::entries(), std::vector<std::string>{id});

    ASSERT_TRUE(device.open());
    EXPECT_EQ(device.status.load(), Device::HardwareStatus::Alive);

    // 5-baud login and a KWP1281 exchange.
    rig.login(0x01, Device::Protocol::Kwp1281, 11);
    const int32_t c1281 = loggedInConnection(11);
    ASSERT_GT(c1281, 0) << "login results: " << rig.results().size();
    auto r = rig.results().back().second;
    EXPECT_EQ(r.keyByte1, 0x01);
    EXPECT_EQ(r.keyByte2, 0x8A);
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeDiagnoseSession);
    // A logout for another id ends nothing of the session: answered at once, the session goes on.
    rig.device->logout(c1281 + 30);
    EXPECT_TRUE(loggedOut(c1281 + 30));
    rig.request(c1281, bytes("29 01"), 21);
    ASSERT_TRUE(rig.runUntil([&] { return answered(c1281, "E7 01 02 03"); }, 5000)) << dump();
    EXPECT_FALSE(loggedOut(c1281));
    rig.device->logout(c1281);
    ASSERT_TRUE(rig.runUntil([&] { return loggedOut(c1281); }, 5000));
    ASSERT_TRUE(rig.runUntilState(SmKkl::CodeConnected, 5000));
    // No session now: nothing to end, answered at once.
    rig.device->logout(c1281 + 31);
    EXPECT_TRUE(loggedOut(c1281 + 31));

    // The car's emissions ECU: fast init to the OBD address, KWP2000 frames, a request and its answer.
    rig.ecu.useKwp2000().on("10 89", {"50 89"}).on("01 00", {"41 00 BE 1F A8 13"});
    rig.login(0x33, Device::Protocol::Obd2, 12);
    const int32_t c2000 = loggedInConnection(12);
    ASSERT_GT(c2000, 0) << dump();
    EXPECT_EQ(rig.results().back().second.keyByte1, 0xEF);
    EXPECT_GE(rig.ecu.seen().fastInits, 1);
    EXPECT_EQ(rig.results().back().second.params.transport, Device::TransportProtocol::Kwp2000);
    rig.request(c2000, bytes("01 00"), 22);
    ASSERT_TRUE(rig.runUntil([&] { return answered(c2000, "41 00 BE 1F A8 13"); }, 5000)) << dump();
    ASSERT_TRUE(rig.runUntil(
        [&] {
            rig.host.collect();
            for (const auto& p : rig.host.packetsOfType(PT::responseComplete))
                if (p.id == 22) return true;
            return false;
        },
        5000));
    rig.device->logout(c2000);
    ASSERT_TRUE(rig.runUntil([&] { return loggedOut(c2000); }, 5000));
    ASSERT_TRUE(rig.runUntilState(SmKkl::CodeConnected, 5000));

    device.close();
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeDisconnected);
    EXPECT_EQ(device.status.load(), Device::HardwareStatus::Disconnected);

    // Every login had exactly one answer.
    std::map<int32_t, int> answers;
    for (const auto& res : rig.results()) answers[res.first] += 1;
    EXPECT_EQ(answers, (std::map<int32_t, int>{{11, 1}, {12, 1}}));

    // Next time (a new process reading the file): the port is known, no probing on the line.
    rig.device.reset();
    rig.registry.reopen();
    rig.asFtdi("FTDI", "FT232R USB UART", "A1B2C3"); // the next host's port object
    rig.line.clearTimeline();
    Marrow& again = rig.make();
    EXPECT_EQ(again.hardwareInfo.interfaceId, id);
    EXPECT_TRUE(again.scan());
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeHwOpen);
    EXPECT_FALSE(lineTraffic(rig.line));
}

} // namespace
} // namespace marrow_test
