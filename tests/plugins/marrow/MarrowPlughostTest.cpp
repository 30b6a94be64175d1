// plughost run with libMarrow.so: without a port, and with a pseudo-terminal as the port (a tty
// with no cable and no ECU behind it), named by its full path as a user types it. Either way every
// step runs, the one login gets exactly one failed result, and the failed login fails the run.
#include "host/plughost/Commands.h"
#include "platform/SerialLine.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/plugins/marrow/MarrowRig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace marrow_test {
namespace {

struct RunResult {
    int code;
    std::string out, err;
};

class MarrowPlughost : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0); }

    RunResult run(std::vector<std::string> args, const std::string& script) {
        const std::string path = config.path() + "/script.txt";
        std::ofstream(path) << script;
        args.insert(args.begin(), {"run", MARROW_PLUGIN});
        args.push_back(path);
        std::ostringstream out, err;
        const int code = plughost::dispatch(args, out, err);
        return {code, out.str(), err.str()};
    }
    static std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
        std::vector<std::string> found;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    TempFolder config;
    const std::string script = "scan\nopen\nlogin 4 1 0x01 2 7\nclose\n";
};

TEST_F(MarrowPlughost, WithoutPortADeviceWithoutPort) {
    const RunResult r = run({}, script);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.out.find("device: Marrow (no port)"), std::string::npos) << r.out;
    EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 1u) << r.out;
    EXPECT_EQ(linesWith(r.out, "open -> false (status 0 (constructed))").size(), 1u) << r.out;
    const auto results = linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << r.out;
    EXPECT_NE(results[0].find("state=4 (failed) reason=5 (the K-line interface is disconnected, or the device has no K-line)"), std::string::npos) << results[0];
}

TEST_F(MarrowPlughost, WithAPseudoTerminalTheLoginFailsOnce) {
    fixtures::PtyPair pty;
    platform::setSerialDeviceFolder("/dev"); // as plughost runs; the pair puts its own back
    const RunResult r = run({"--port", pty.path()}, script);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.out.find("device: Marrow (port " + pty.path() + ")"), std::string::npos) << r.out;
    EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 1u) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "open -> true").size(), 1u) << r.out;
    const auto results = linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << r.out << r.err;
    EXPECT_NE(results[0].find("state=4"), std::string::npos) << results[0];
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos);
}

} // namespace
} // namespace marrow_test
