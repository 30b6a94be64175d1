// plughost run with libWexley.so on a pseudo-terminal given as an FTDI port: the simulated
// interface on the far end (its own thread, the real clock), holding a CAN connection.
#include "platform/Time.h"
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/PtyPeer.h"
#include "tests/fixtures/obd/WexleyInterface.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>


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

// Pulled out while the session waits (its pseudo-terminal closes under plughost): the read that
// fails names the loss once, the connection ends with its loggedOut at once, and the interface
// that is gone is no longer found. plughost reaches it by a link that goes with it, as a device
// tree's by-id link does: the scan after the loss opens the port again by its name, and the
// terminal's own name may belong to another test's line by then.
TEST(WexleyPlughost, AnInterfacePulledOutEndsTheSessionAndIsNotFoundAgain) {
    fixtures::PtyPair pty;
    const std::string link = "/tmp/wexley-plughost-" + std::to_string(::getpid());
    ASSERT_TRUE(pty.linkAs(link)) << link << ": " << std::strerror(errno);
    fixtures::WexleyInterface iface;
    iface.heldProtocol = 128;
    std::atomic<fixtures::PtyPeer*> self{nullptr}; // the peer's own thread reads it
    double answeredAt = 0;
    fixtures::PtyPeer peer(
        pty,
        [&](const std::string& bytes, int baud) {
            iface.onBytes(bytes, baud, nowMs());
            return iface.takeDue(nowMs());
        },
        [&](int) {
            // A while after the request's data frame went out (time for plughost to read it), the
            // interface goes.
            if (answeredAt > 0 && nowMs() - answeredAt > 300 && self.load())
                self.load()->setFault(fixtures::LineFault::Unplugged);
            const std::string due = iface.takeDue(nowMs());
            if (answeredAt == 0 && iface.requests() == 1 && !due.empty() && due[0] == '\x02')
                answeredAt = nowMs();
            return due;
        });
    self = &peer;

    const fixtures::PlughostRun r = fixtures::runPlughost(
        WEXLEY_PLUGIN, {"--port", link, "--usb-id", "0403:bcf0", "--ftdi", "WX000001"},
        "scan\nopen\nlogin 1 -1 0x33 4 1\nsend $ 01 00\nwait 3000\nscan\nopen\nclose\n");
    SKIP_IF_FAILED_WHILE_BUSY(r);
    EXPECT_EQ(fixtures::linesWith(r.out, "dataFromConnection").size(), 1u) << r.out << r.err;
    EXPECT_EQ(fixtures::linesWith(r.out, "loggedOut").size(), 1u) << r.out;
    EXPECT_EQ(fixtures::linesWith(r.err, "adapter lost").size(), 1u) << r.err;
    EXPECT_TRUE(fixtures::linesWith(r.err, "request refused").empty()) << r.err;
    EXPECT_EQ(fixtures::linesWith(r.out, "scan -> false (status 1").size(), 1u) << r.out;
    EXPECT_EQ(fixtures::linesWith(r.out, "open -> false (status 1").size(), 1u) << r.out;
}

} // namespace
