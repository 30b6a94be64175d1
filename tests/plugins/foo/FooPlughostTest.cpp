// plughost run with libFoo.so, the device docs/adding-a-device.md builds, on a pseudo-terminal: its
// simulated adapter at the far end on the real clock with an ISO-TP ECU on its CAN side.
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/cables/CablePlughost.h"
#include "tests/fixtures/foo/SimulatedFoo.h"

#include <gtest/gtest.h>

namespace {

using fixtures::linesWith;

const char* const kCleanSession = "scan\nopen\nlogin 6 1 0x33 4 5\nsend $ 01 00\nlogout $\nclose\n";

TEST(FooPlughost, CanSessionOnAPseudoTerminalGivenTheAdaptersUsbId) {
    fixtures::CableOnPty<fixtures::SimulatedFoo> c;
    const fixtures::PlughostRun r = fixtures::runPlughost(
        FOO_PLUGIN, {"--port", c.pty.path(), "--usb-id", "F00D:0001", "--can-id", "0x33:0x7E0:0x7E8"}, kCleanSession);
    c.stop();
    SKIP_IF_FAILED_WHILE_BUSY(r);
    fixtures::expectCleanObdSession(r, c.ecu);
}

// The scan checks the port's USB id against the accepted ones before it asks the adapter anything.
TEST(FooPlughost, APortWithAnotherUsbIdIsNotScanned) {
    fixtures::CableOnPty<fixtures::SimulatedFoo> c;
    const fixtures::PlughostRun r =
        fixtures::runPlughost(FOO_PLUGIN, {"--port", c.pty.path(), "--usb-id", "0403:6001"}, "scan\nclose\n");
    c.stop();
    SKIP_IF_FAILED_WHILE_BUSY(r);
    EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 1u) << r.out << r.err;
    EXPECT_TRUE(c.sim.commands().empty()) << "the adapter was asked nothing";
}

} // namespace
