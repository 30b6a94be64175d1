// Ctrl-C while a K-line login runs inside the device (the test-stacks plug-in's K-line machine on
// its own virtual clock, a silent ECU): the run's watch prints the device's log lines as they come,
// and cancels the login from its own thread as soon as the signal is noted, so the login ends as
// cancelled a few hundred milliseconds of the device's time later instead of running out its
// 5-baud tries; the run then ends as after any signal. The device holds its clock still from 2 s
// into the login until the cancel comes, as a user's reaction takes no time of the login's own.
// In this process, so ThreadSanitizer sees the watch and the host's thread meet.
#include "host/plughost/Commands.h"
#include "host/plughost/StopSignals.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/PlughostRun.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

const std::string kStacksPlugin = TEST_PLUGIN_DIR "/libTestStacks.so";
// Limits that only catch a run that never gets there.
constexpr int kSeenMs = 60000;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The number after part in text ("held at 2001.0 ms" -> 2001.0); -1 when part is not there.
double numberAfter(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + part.size());
}

// The stamp of the device's first log line that holds part ("log   2329.5 ..." -> 2329.5); -1: none.
double stampOf(const std::string& log, const std::string& part) {
    const auto lines = fixtures::linesWith(log, part);
    return lines.empty() ? -1 : numberAfter(lines.front(), "log ");
}

class PlughostCancel : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/plughost-cancel-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        plughost::clearStopSignal();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
};

TEST_F(PlughostCancel, CtrlCDuringAKlineLoginCancelsItAtOnce) {
    const std::string script = dir + "/script.txt", log = dir + "/device.log";
    std::ofstream(script) << "open\noption kline silent\noption hold 2000\nlogin 4 1 0x01 3 6\nwait 600000\n";
    // Ctrl-C once the device says its login is held: its log line is out while the login runs.
    bool held = false;
    std::thread user([&] {
        held = fixtures::waitForFileText(log, "K-line login held at", kSeenMs);
        plughost::noteStopSignal(SIGINT);
    });
    std::ostringstream out, err;
    const int code = plughost::dispatch({"run", kStacksPlugin, "--log", log, script}, out, err);
    user.join();
    const std::string text = out.str(), logText = fixtures::readWholeFile(log);
    ASSERT_TRUE(held) << logText;
    EXPECT_EQ(code, 130) << text << err.str();
    EXPECT_TRUE(has(logText, "(cancelled)")) << logText;
    const auto results = fixtures::linesWith(text, "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << text;
    EXPECT_TRUE(has(results[0], " state=5 (cancelled) ")) << results[0];
    // On the device's clock, from the moment the user pressed Ctrl-C to the end of the login: the
    // line's quiet period after a cancelled login (800 ms) and no more; uncancelled, its 5-baud
    // tries would run on for seconds.
    const double heldAt = stampOf(logText, "K-line login held at ");
    const double endedAt = stampOf(logText, "LOGIN CANCELLED");
    ASSERT_GE(heldAt, 0) << logText;
    EXPECT_GE(endedAt, heldAt) << logText;
    EXPECT_LT(endedAt - heldAt, 1000) << logText;
    EXPECT_TRUE(has(text, "script.txt:4: ended by SIGINT; closing the device")) << text;
    EXPECT_TRUE(has(fixtures::linesOf(text).back(), " close -> done (status ")) << text;
}

} // namespace
