// plughost run with libDornik.so on a pseudo-terminal reporting the adapter's USB id, the simulated
// adapter at its far end on the real clock: an ISO-TP ECU on its CAN side, an OBD ECU at 0x33 on
// its K-line side. A run per mode, and the runs a user gets wrong.
#include "tests/fixtures/cables/CablePlughost.h"
#include "tests/fixtures/dornik/SimulatedDornik.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using fixtures::linesWith;
using fixtures::PlughostRun;

std::vector<std::string> portOptions(const fixtures::PtyPair& pty) {
    return {"--port", pty.path(), "--usb-id", "FE92:5201", "--can-id", "0x33:0x7E0:0x7E8"};
}

struct Far : fixtures::CableOnPty<fixtures::SimulatedDornik> {
    Far() { sim.klineAnswer("01 00", "41 00 BE 1F A8 13"); }
    PlughostRun run(const std::string& script) {
        PlughostRun r = fixtures::runPlughost(DORNIK_PLUGIN, portOptions(pty), script);
        stop();
        return r;
    }
};

TEST(DornikPlughost, IsoTpLoginRequestAndARawFrame) {
    Far far;
    const PlughostRun r = far.run("scan\nopen\nlogin 6 1 0x33 4 5\nsend $ 01 00\nframe 0x700 02 01 00\nlogout $\nclose\n");
    SKIP_IF_FAILED_WHILE_BUSY(r);
    fixtures::expectCleanObdSession(r, far.ecu);
    const auto seen = far.sim.seen();
    EXPECT_EQ(seen.bauds.back(), 12345678);
    int c1t = 0;
    for (const auto& c : seen.commands)
        c1t += c == "c1t 0x700 0x020100";
    EXPECT_EQ(c1t, 1);
}

TEST(DornikPlughost, KlineFastInitLoginRequestLogoutAndBackToCommandMode) {
    Far far;
    const PlughostRun r = far.run("scan\nopen\nlogin 4 1 0x33 4 6\nsend $ 01 00\nlogout $\nwait 200\nclose\n");
    SKIP_IF_FAILED_WHILE_BUSY(r);
    fixtures::expectCleanObdSession(r, far.ecu);
    const auto seen = far.sim.seen();
    // Command mode, the K-line at 9600 (then the ECU's rate), command mode again.
    const auto command = std::find(seen.bauds.begin(), seen.bauds.end(), 12345678);
    ASSERT_NE(command, seen.bauds.end()) << r.out;
    EXPECT_NE(std::find(command, seen.bauds.end(), 9600), seen.bauds.end()) << r.out;
    EXPECT_EQ(seen.bauds.back(), 12345678);
    ASSERT_FALSE(seen.klineRequests.empty());
    EXPECT_EQ(seen.klineRequests.front(), "81");
}

TEST(DornikPlughost, ASilentPortIsNotFoundAndItsLoginIsAnswered) {
    fixtures::PtyPair pty; // nothing at the far end
    const PlughostRun r = fixtures::runPlughost(DORNIK_PLUGIN, portOptions(pty), "scan\nopen\nlogin 6 1 0x33 4 5\n");
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 1u) << r.out << r.err;
    const auto logins = linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(logins.size(), 1u) << r.out;
    EXPECT_NE(logins[0].find("state=4"), std::string::npos) << logins[0];
}

TEST(DornikPlughost, AnotherUsbIdOrNoPortFindsNothing) {
    {
        Far far;
        const PlughostRun r = fixtures::runPlughost(DORNIK_PLUGIN, {"--port", far.pty.path(), "--usb-id", "0403:6001"},
                                                    "scan\n");
        far.stop();
        EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 1u) << r.out << r.err;
        EXPECT_TRUE(far.sim.seen().commands.empty());
    }
    const PlughostRun r = fixtures::runPlughost(DORNIK_PLUGIN, {}, "scan\nopen\nlogin 4 1 0x33 4 6\n");
    EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 1u) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "loginCommandResult").size(), 1u) << r.out;
}

} // namespace
