// plughost run with libWexley.so on a pseudo-terminal given as an FTDI port: the simulated
// interface on the far end (its own thread, the real clock), holding a CAN connection.
#include "host/plughost/Commands.h"
#include "platform/Time.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/PtyPeer.h"
#include "tests/fixtures/obd/WexleyInterface.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

double nowMs() { return platform::counterToMs(platform::performanceCounter()); }

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
}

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

    char path[] = "/tmp/wexley-script-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "scan\nopen\nlogin 1 -1 0x33 4 1\nsend $ 01 00\nlogout $\nclose\n";
    std::ostringstream out, err;
    const int code = plughost::dispatch(
        {"run", WEXLEY_PLUGIN, "--port", pty.path(), "--usb-id", "0403:bcf0", "--ftdi", "WX000001", path}, out, err);
    std::remove(path);
    EXPECT_EQ(code, 0) << out.str() << err.str();
    EXPECT_EQ(linesWith(out.str(), "scan -> true").size(), 1u) << out.str() << err.str();
    EXPECT_EQ(linesWith(out.str(), "open -> true").size(), 1u) << out.str();
    const auto results = linesWith(out.str(), "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << out.str();
    EXPECT_NE(results[0].find("state=3"), std::string::npos) << results[0];
    EXPECT_FALSE(linesWith(out.str(), "dataFromConnection").empty()) << out.str();
    EXPECT_FALSE(linesWith(out.str(), "loggedOut").empty()) << out.str();
}

} // namespace
