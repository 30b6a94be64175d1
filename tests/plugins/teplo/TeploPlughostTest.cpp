// plughost run with libTeplo.so on a pseudo-terminal as a plain serial port, the
// simulated cable at its far end on the real clock with an ISO-TP ECU on its CAN side.
#include "tests/fixtures/PlughostRun.h"
#include "platform/SerialLine.h"
#include "platform/FtdiSysfs.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/SysfsTree.h"
#include "tests/fixtures/cables/CableFronts.h"
#include "tests/fixtures/cables/SimulatedTeplo.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using fixtures::linesWith;

using RunResult = fixtures::PlughostRun;

RunResult plughostRun(const std::vector<std::string>& options, const std::string& script) {
    return fixtures::runPlughost(TEPLO_PLUGIN, options, script);
}

TEST(TeploPlughost, CanSessionOnAPseudoTerminal) {
    fixtures::PtyPair pty;
    platform::setSerialDeviceFolder("/dev");
    fixtures::CanBus bus;
    fixtures::IsoTpEcu ecu(bus, fixtures::IsoTpEcu::Config());
    fixtures::SimulatedTeplo sim(&bus, nullptr);
    sim.addEcu(ecu);
    fixtures::PtyCable far(sim, pty);

    const RunResult r = plughostRun({"--port", pty.path(), "--can-id", "0x33:0x7E0:0x7E8"},
                              "scan\nopen\nlogin 6 1 0x33 4 5\nsend $ 01 00\nlogout $\nclose\n");
    far.stop();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "scan -> true").size(), 1u) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "open -> true").size(), 1u) << r.out;
    const auto logins = linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(logins.size(), 1u) << r.out;
    EXPECT_NE(logins[0].find("state=3"), std::string::npos) << logins[0];
    EXPECT_FALSE(linesWith(r.out, "data=41 00 be 1f a8 13").empty()) << r.out;
    EXPECT_EQ(linesWith(r.out, "loggedOut").size(), 1u) << r.out;
    EXPECT_TRUE(ecu.violations().empty());
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos);
}

} // namespace

namespace {

// A tty the device tree names as an FTDI device reaches the device as the host's FTDI port: the
// cable table reads its EEPROM texts.
TEST(TeploPlughost, ATtyTheDeviceTreeNamesFtdiIsHandedOverAsAnFtdiPort) {
    fixtures::PtyPair pty;
    fixtures::SysfsTree tree;
    tree.manufacturer = "sjk-digital";
    tree.productText = "SJK Teplo VAG";
    tree.addFtdi(pty.name(), "TP000001");
    platform::FtdiDriver* previous = platform::installFtdiDriver(&platform::sysfsFtdiDriver());
    fixtures::SimulatedTeplo sim(nullptr, nullptr);
    fixtures::PtyCable far(sim, pty);
    const RunResult r = plughostRun({"--port", pty.name()}, "scan\nclose\n");
    far.stop();
    platform::installFtdiDriver(previous);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("device: SJK Teplo VAG (port " + pty.name() + ")"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "scan -> true").size(), 1u) << r.out;
}

} // namespace
