// plughost run with libWexley.so on a pseudo-terminal given as an FTDI port: the simulated
// interface on the far end (its own thread, the real clock), holding a CAN connection.
#include "platform/Time.h"
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/PtyPeer.h"
#include "tests/fixtures/obd/WexleyInterface.h"

#include <gtest/gtest.h>


namespace {

double nowMs() { return platform::counterToMs(platform::performanceCounter()); }

TEST(WexleyPlughost, ScanOpenLoginRequestLogoutOnAPseudoTerminal) {
    fixtures::PtyPair pty;
    fixtures::WexleyInterface iface;
    iface.heldProtocol = 128;
    fixtures::PtyPeer peer(
        pty,
        [&](const std::string& bytes, int baud) {
            iface.onBytes(bytes, baud, nowMs());
            return iface.takeDue(nowMs());
        },
        [&](int) { return iface.takeDue(nowMs()); });

    const fixtures::PlughostRun r = fixtures::runPlughost(WEXLEY_PLUGIN, {"--port", pty.path(), "--usb-id", "0403:bcf0", "--ftdi", "WX000001"},
                                                          "scan\nopen\nlogin 1 -1 0x33 4 1\nsend $ 01 00\nlogout $\nclose\n");
    SKIP_IF_FAILED_WHILE_BUSY(r);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(fixtures::linesWith(r.out, "scan -> true").size(), 1u) << r.out << r.err;
    EXPECT_EQ(fixtures::linesWith(r.out, "open -> true").size(), 1u) << r.out;
    const auto results = fixtures::linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << r.out;
    EXPECT_NE(results[0].find("state=3"), std::string::npos) << results[0];
    EXPECT_FALSE(fixtures::linesWith(r.out, "dataFromConnection").empty()) << r.out;
    EXPECT_FALSE(fixtures::linesWith(r.out, "loggedOut").empty()) << r.out;
}

} // namespace
