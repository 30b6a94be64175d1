// plughost run with libQadro.so on a pseudo-terminal given as the interface's FTDI port, the
// simulated interface at its far end on the real clock with an ISO-TP ECU on its CAN side.
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/cables/CablePlughost.h"
#include "platform/SerialLine.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/cables/CableFronts.h"
#include "tests/fixtures/cables/SimulatedQadro.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using fixtures::linesWith;

using RunResult = fixtures::PlughostRun;

RunResult plughostRun(const std::vector<std::string>& options, const std::string& script) {
    return fixtures::runPlughost(QADRO_PLUGIN, options, script);
}

TEST(QadroPlughost, CanSessionOnAPseudoTerminalGivenAsFtdi) {
    fixtures::CableOnPty<fixtures::SimulatedQadro> c;
    const RunResult r = plughostRun({"--port", c.pty.path(), "--usb-id", "2493:1011", "--ftdi", "QD000042", "--can-id",
                                     "0x33:0x7E0:0x7E8"},
                                    "scan\nopen\nlogin 6 1 0x33 4 5\nsend $ 01 00\nlogout $\nclose\n");
    c.stop();
    SKIP_IF_FAILED_WHILE_BUSY(r);
    fixtures::expectCleanObdSession(r, c.ecu);
}

TEST(QadroPlughost, APlainTtyIsNoQadroPort) {
    fixtures::PtyPair pty;
    platform::setSerialDeviceFolder("/dev");
    fixtures::SimulatedQadro sim(nullptr, nullptr);
    fixtures::PtyCable far(sim, pty);
    // Without the FTDI identity the scan refuses at once; the login still gets its one answer.
    const RunResult r = plughostRun({"--port", pty.path()}, "scan\nopen\nlogin 6 1 0x33 4 5\nclose\n");
    far.stop();
    EXPECT_EQ(r.code, 1) << r.out << r.err; // a login did not succeed
    EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 1u) << r.out;
    const auto logins = linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(logins.size(), 1u) << r.out;
    EXPECT_NE(logins[0].find("state=4 (failed) reason=5 (the K-line interface is disconnected, or the device has no K-line)"), std::string::npos) << logins[0];
}

} // namespace
