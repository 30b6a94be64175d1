// plughost run with libVantry.so on a pseudo-terminal named by its full path, the simulated
// AT-command adapter serving the far end on its own thread at the rate the plug-in set: the whole
// host path on the real clock, and a silent line.
#include "host/plughost/Commands.h"
#include "platform/SerialLine.h"
#include "tests/fixtures/MachineLoad.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/adapters/SimAtAdapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

struct RunResult {
    int code;
    std::string out, err;
};

class VantryPlughost : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vantry_plughost_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        ASSERT_EQ(setenv("XDG_CONFIG_HOME", folder.c_str(), 1), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    RunResult run(const std::string& port, const std::string& script) {
        const std::string path = folder + "/script.txt";
        std::ofstream(path) << script;
        std::ostringstream out, err;
        const int code = plughost::dispatch({"run", VANTRY_PLUGIN, "--port", port, path}, out, err);
        return {code, out.str(), err.str()};
    }
    static std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
        std::vector<std::string> found;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        return found;
    }
    // Index of the first command equal to `what` at or after `from`; -1 when none.
    static long find(const std::vector<std::string>& c, const std::string& what, long from = 0) {
        // A search from "not found" (-1) finds nothing.
        if (from < 0)
            return -1;
        const auto it = std::find(c.begin() + std::min<long>(from, long(c.size())), c.end(), what);
        return it == c.end() ? -1 : long(it - c.begin());
    }

    std::string folder;
};

TEST_F(VantryPlughost, CanLoginAnsweredByTwoEcus) {
    fixtures::PtyPair pty;
    platform::setSerialDeviceFolder("/dev");
    fixtures::SimAtAdapterPty adapter(pty);
    adapter.core().addStandardEcus();
    adapter.start();
    fixtures::LoadWatch load;
    const RunResult r = run(pty.path(), "scan\nopen\nwait 2000\nlogin 1 -1 0x33 4 1\nsend $ 01 00\nlogout $\nclose\n");
    load.stop();
    adapter.stop();
    if (r.code != 0 && load.wasTooBusy()) GTEST_SKIP() << load.skipReason();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "scan -> true").size(), 1u) << r.out;
    EXPECT_EQ(linesWith(r.out, "open -> true (status 5 (alive))").size(), 1u) << r.out;
    const auto results = linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << r.out;
    EXPECT_NE(results[0].find("state=3"), std::string::npos) << results[0];
    EXPECT_NE(results[0].find("baud=500000"), std::string::npos) << results[0];
    const auto data = linesWith(r.out, "dataFromConnection");
    ASSERT_EQ(data.size(), 2u) << r.out;
    EXPECT_NE(data[0].find("addr=2024 data=41 00 be 3e b8 11"), std::string::npos) << data[0];
    EXPECT_NE(data[1].find("addr=2025 data=41 00 98 18 00 01"), std::string::npos) << data[1];
    EXPECT_EQ(linesWith(r.out, "transmitConfirmationConnection").size(), 1u) << r.out;
    EXPECT_EQ(linesWith(r.out, "responseComplete").size(), 1u) << r.out;
    EXPECT_EQ(linesWith(r.out, "loggedOut").size(), 1u) << r.out;

    // The commands in their order: probe and identification, the OBD mode's protocol close, the
    // keep-alive during the wait, the login, the request, the session's end. The keep-alive comes
    // on every 256th tick once the line was quiet for 500 ms (held exactly on the virtual clock by
    // VantryKeepAlive); a machine too busy to give the 2 s wait that many ticks may go without it.
    const auto c = adapter.commands();
    const long ati = find(c, "ati");
    const long reset = find(c, "atz", ati);
    const long pps = find(c, "atpps", reset);
    const long close = find(c, "atpc", pps);
    const long select = find(c, "atsp6", close);
    const long keepAlive = find(c, "ati", close);
    const bool keptAlive = keepAlive >= 0 && keepAlive < select;
    if (!load.wasTooBusy()) {
        EXPECT_TRUE(keptAlive) << "no keep-alive during the wait\n" << ::testing::PrintToString(c);
    }
    const long probe = find(c, "0100", select);
    const long protocol = find(c, "atdpn", probe);
    const long request = find(c, "01 00", protocol);
    const long end = find(c, "atpc", request);
    for (long at : {ati, reset, pps, close, select, probe, protocol, request, end})
        EXPECT_GE(at, 0) << ::testing::PrintToString(c);
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos);
}

TEST_F(VantryPlughost, SilentLineScanFailsAndTheLoginIsRefusedOnce) {
    fixtures::PtyPair pty;
    platform::setSerialDeviceFolder("/dev");
    const RunResult r = run(pty.path(), "scan\nlogin 1 -1 0x33 4 1\nclose\n");
    EXPECT_EQ(r.code, 1) << "a failed login fails the run";
    EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 1u) << r.out << r.err;
    const auto results = linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << r.out;
    EXPECT_NE(results[0].find("state=4 (failed) reason=5 ("), std::string::npos) << results[0];
}

TEST_F(VantryPlughost, MissingPortIsAClearError) {
    const RunResult r = run("/dev/pts/no-such-port", "scan\n");
    EXPECT_NE(r.code, 0);
    EXPECT_FALSE(r.err.empty());
}

} // namespace
