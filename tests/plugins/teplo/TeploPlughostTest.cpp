// plughost run with libTeplo.so on a pseudo-terminal as a plain serial port, the
// simulated cable at its far end on the real clock with an ISO-TP ECU on its CAN side.
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/cables/CablePlughost.h"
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
    fixtures::CableOnPty<fixtures::SimulatedTeplo> c;
    const RunResult r = plughostRun({"--port", c.pty.path(), "--can-id", "0x33:0x7E0:0x7E8"},
                                    "scan\nopen\nlogin 6 1 0x33 4 5\nsend $ 01 00\nlogout $\nclose\n");
    c.stop();
    SKIP_IF_FAILED_WHILE_BUSY(r);
    fixtures::expectCleanObdSession(r, c.ecu);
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
    SKIP_IF_FAILED_WHILE_BUSY(r);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("device: SJK Teplo VAG (port " + pty.name() + ")"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "scan -> true").size(), 1u) << r.out;
}

} // namespace
