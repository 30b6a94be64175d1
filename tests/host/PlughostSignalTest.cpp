// plughost run ended from outside, as a user's shell and terminal end it (Ctrl-C, kill, a closed
// terminal, a reader that quits), in a child process whose output goes to a file, a pipe or a
// pseudo-terminal: every line printed before the signal is kept, the run's connections are logged
// out and the device closed (their lines follow the one that names the signal), and the exit status
// is 128 + the signal (141 for a reader that quit, 129 for a terminal that went away). A logout the
// device never answers is waited for a bounded time; a device that hangs in its logout is ended by
// a second SIGINT or SIGTERM, at once.
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/RowName.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSerialPlugin = TEST_PLUGIN_DIR "/libTestSerial.so";
const std::string kStacksPlugin = TEST_PLUGIN_DIR "/libTestStacks.so";
// Limits that only catch a run that never gets there.
constexpr int kSeenMs = 60000;
constexpr int kEndMs = 60000;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using fixtures::linesOf;

// The index of the first line holding part; -1 when none does.
int lineWith(const std::vector<std::string>& lines, const std::string& part) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (has(lines[i], part))
            return int(i);
    return -1;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A line for the run's standard output: a pseudo-terminal (far: its master) or a pipe (far: its
// reading end). The child keeps no copy of the far end: it goes when the test closes it.
bool openLine(bool terminal, int& far, int& near) {
    if (!terminal) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        far = fds[0];
        near = fds[1];
        return true;
    }
    far = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (far < 0 || ::grantpt(far) != 0 || ::unlockpt(far) != 0)
        return false;
    near = ::open(::ptsname(far), O_RDWR | O_NOCTTY);
    return near >= 0;
}

class PlughostSignal : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/plughost-signal-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Starts plughost run PLUGIN OPTIONS... SCRIPT, its output to out and its errors to err.
    pid_t start(const std::string& plugin, std::vector<std::string> options, const std::string& script) {
        std::ofstream(dir + "/script.txt") << script;
        std::vector<std::string> argv = {PLUGHOST_BINARY, "run", plugin};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(dir + "/script.txt");
        return fixtures::spawnProgram(argv, out(), err());
    }
    std::string out() const { return dir + "/out.txt"; }
    std::string err() const { return dir + "/err.txt"; }

    std::string dir;
};

// A request the ECU keeps pending for 12 s on the stacks' ISO-TP, ended by Ctrl-C after its first
// "response pending": what was printed stays, the step is abandoned, the connection is logged out
// once the stack has let the request end within the step limit of the signal (its answer is
// printed), and the device is closed.
TEST_F(PlughostSignal, ASignalDuringALongSendKeepsTheOutputAndLogsOut) {
    // Two device steps per iterate: the chain takes several seconds on the real clock too, well
    // inside a step limit that a loaded machine still meets.
    const std::string logFile = dir + "/device.log";
    const pid_t pid = start(kStacksPlugin, {"--set", "steps=2", "--step-timeout", "60000", "--log", logFile},
                            "open\nlogin 6 1 0x01 5 5\noption fault pending\nsend $ 22 F1 90\nlogout $\nclose\n");
    const bool pending = fixtures::waitForFileText(out(), "data=7f 22 78", kSeenMs);
    const std::string before = fixtures::readWholeFile(out());
    const std::string logBefore = fixtures::readWholeFile(logFile);
    ::kill(pid, SIGINT);
    const fixtures::ChildEnd end = fixtures::waitChild(pid, kEndMs);
    ASSERT_TRUE(pending) << before;
    EXPECT_TRUE(end.exited) << "killed by " << end.signal;
    EXPECT_EQ(end.code, 130);
    const std::string after = fixtures::readWholeFile(out());
    if (!has(after, "ended by SIGINT") && has(after, "> logout"))
        GTEST_SKIP() << "the machine was so busy that the chain was over before the signal came";
    // Every line that was out before the signal is in the file as it was, and more follows.
    ASSERT_EQ(after.compare(0, before.size(), before), 0) << before << "\n---\n" << after;
    EXPECT_EQ(before.back(), '\n') << "whole lines only: " << before;
    // So does the device's log: its lines were in the file as they came, the login's among them.
    const std::string logAfter = fixtures::readWholeFile(logFile);
    EXPECT_TRUE(has(logBefore, "log ")) << logBefore;
    EXPECT_EQ(logAfter.compare(0, logBefore.size(), logBefore), 0) << logBefore << "\n---\n" << logAfter;
    const auto lines = linesOf(after.substr(before.size()));
    const int said = lineWith(lines, "plughost run: ");
    ASSERT_GE(said, 0) << after;
    EXPECT_EQ(lines[size_t(said)], "plughost run: " + dir + "/script.txt:4: ended by SIGINT; logging out 1 connection "
                                                            "and closing the device");
    const int answered = lineWith(lines, "data=62 f1 90");
    const int loggedOut = lineWith(lines, " loggedOut id=0 conn=");
    const int closed = lineWith(lines, " close -> done (status ");
    EXPECT_GT(answered, said) << after;
    EXPECT_GT(loggedOut, answered) << after;
    EXPECT_GT(closed, loggedOut) << after;
    EXPECT_EQ(closed, int(lines.size()) - 1) << after;
    EXPECT_EQ(linesOf(after).size(), linesOf(before).size() + lines.size());
    // The script's own logout and close never ran.
    EXPECT_FALSE(has(after, "> logout")) << after;
    EXPECT_FALSE(has(after, "no loggedOut")) << after;
}

// The same request kept pending past the step limit of the signal: the end waits on none of it.
// The wind-down's limit counts from its start and no pending answer starts it again; when it runs
// out the device is closed all the same, and the line names the connection that was not logged out.
// The ECU's answer, 12 s of the device's clock after the request (one step per iterate: that clock
// runs no faster than the host's), never comes.
TEST_F(PlughostSignal, ASignalDuringARequestKeptPendingEndsWithinTheStepLimit) {
    const pid_t pid = start(kStacksPlugin, {"--set", "steps=1", "--step-timeout", "4000"},
                            "open\nlogin 6 1 0x01 5 5\noption fault pending\nsend $ 22 F1 90\nlogout $\nclose\n");
    const bool pending = fixtures::waitForFileText(out(), "data=7f 22 78", kSeenMs);
    ::kill(pid, SIGTERM);
    const fixtures::ChildEnd end = fixtures::waitChild(pid, kEndMs);
    ASSERT_TRUE(pending) << fixtures::readWholeFile(out());
    EXPECT_TRUE(end.exited) << "killed by " << end.signal;
    EXPECT_EQ(end.code, 143);
    const std::string text = fixtures::readWholeFile(out());
    const auto lines = linesOf(text);
    const int said = lineWith(lines, "plughost run: ");
    ASSERT_GE(said, 0) << text;
    EXPECT_EQ(lines[size_t(said)], "plughost run: " + dir + "/script.txt:4: ended by SIGTERM; logging out 1 connection "
                                                            "and closing the device");
    const int left = lineWith(lines, "plughost run: connection ");
    ASSERT_GT(left, said) << text;
    EXPECT_TRUE(has(lines[size_t(left)], " sent no loggedOut within 4000 ms of the wind-down's start; closing the "
                                         "device all the same"))
        << text;
    const int closed = lineWith(lines, " close -> done (status ");
    EXPECT_GT(closed, left) << text;
    EXPECT_FALSE(has(text, "data=62 f1 90")) << text;
    EXPECT_FALSE(has(text, "> logout")) << text;
}

// The same Ctrl-C ends a tee the output is piped to: writes into that pipe fail, and the run still
// logs out and closes, and says so in its log, rather than dying of SIGPIPE half-way.
TEST_F(PlughostSignal, APipeWhoseReaderWentWithTheSignalDoesNotStopTheLogout) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::ofstream(dir + "/script.txt") << "open\nlogin 4 1 0x01 3 6\nwait 600000\n";
    const int errFd = ::open(err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid =
        fixtures::spawnWithDescriptors({PLUGHOST_BINARY, "run", kSerialPlugin, dir + "/script.txt"}, pipeFds[1], errFd);
    ::close(pipeFds[1]);
    ::close(errFd);
    std::string seen;
    char chunk[256];
    while (!has(seen, "> wait")) {
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        seen.append(chunk, size_t(n));
    }
    ::close(pipeFds[0]); // the reader goes, as tee does on Ctrl-C
    ::kill(pid, SIGINT);
    const fixtures::ChildEnd end = fixtures::waitChild(pid, kEndMs);
    ASSERT_TRUE(has(seen, "> wait")) << seen;
    EXPECT_TRUE(end.exited) << "killed by " << end.signal;
    EXPECT_EQ(end.code, 130);
    const std::string log = fixtures::readWholeFile(err());
    EXPECT_TRUE(has(log, "Test device: logout of connection ")) << log;
}

// A device that never answers the logout: the run waits the step limit (here 300 ms) for it, says
// so and closes the device all the same.
TEST_F(PlughostSignal, ALogoutTheDeviceNeverAnswersIsWaitedForABoundedTime) {
    const pid_t pid = start(kSerialPlugin, {"--step-timeout", "300"}, "open\nlogin 4 1 0x04 3 6\nwait 600000\n");
    const bool waiting = fixtures::waitForFileText(out(), "> wait", kSeenMs);
    ::kill(pid, SIGTERM);
    const fixtures::ChildEnd end = fixtures::waitChild(pid, kEndMs);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(end.code, 143);
    const auto lines = linesOf(fixtures::readWholeFile(out()));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "plughost run: " + dir + "/script.txt:3: ended by SIGTERM; logging out "
                                                                "1 connection and closing the device");
    EXPECT_TRUE(has(lines[lines.size() - 2], "plughost run: connection ")) << lines[lines.size() - 2];
    EXPECT_TRUE(has(lines[lines.size() - 2], " sent no loggedOut within 300 ms")) << lines[lines.size() - 2];
    EXPECT_TRUE(has(lines.back(), " close -> done (status ")) << lines.back();
}

// A device hung in its logout holds the clean end; a second signal ends the process at once, by
// that signal, without the close.
TEST_F(PlughostSignal, ASecondSignalEndsTheRunAtOnce) {
    const pid_t pid = start(kSerialPlugin, {}, "open\nlogin 4 1 0x03 3 6\nwait 600000\n");
    const bool waiting = fixtures::waitForFileText(out(), "> wait", kSeenMs);
    ::kill(pid, SIGINT);
    const bool stopping = fixtures::waitForFileText(out(), "ended by SIGINT", kSeenMs);
    ::kill(pid, SIGINT);
    const fixtures::ChildEnd end = fixtures::waitChild(pid, kEndMs);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(stopping) << fixtures::readWholeFile(out());
    EXPECT_FALSE(end.hung);
    EXPECT_FALSE(end.exited) << end.code;
    EXPECT_EQ(end.signal, SIGINT);
    EXPECT_FALSE(has(fixtures::readWholeFile(out()), "close -> done")) << fixtures::readWholeFile(out());
}

// Each signal that ends a run from outside, while the run waits in a step with two connections
// open, one of which the device never logs out: one line names the signal, both are logged out
// (the device's log says so), the one loggedOut comes, the silent one is waited for the step limit,
// the device is closed, and the status is 128 + the signal. A closed terminal sends SIGHUP twice
// (the kernel, then the shell): the second, during the wind-down, changes nothing.
struct EndCase {
    const char* name;
    int signal;
    int times;
    int code;
};

class PlughostEnd : public PlughostSignal, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PlughostEnd, TheConnectionsAreLoggedOutAndTheDeviceClosed) {
    const EndCase& c = GetParam();
    const std::string logFile = dir + "/device.log";
    const pid_t pid = start(kSerialPlugin, {"--step-timeout", "2000", "--log", logFile},
                            "open\nlogin 4 1 0x01 3 6\nlogin 4 1 0x04 3 6\nwait 600000\n");
    const bool waiting = fixtures::waitForFileText(out(), "> wait", kSeenMs);
    ::kill(pid, c.signal);
    const std::string named = std::string("ended by ") + (c.signal == SIGINT    ? "SIGINT"
                                                          : c.signal == SIGTERM ? "SIGTERM"
                                                                                : "SIGHUP");
    const bool stopping = fixtures::waitForFileText(out(), named, kSeenMs);
    for (int i = 1; i < c.times; ++i)
        ::kill(pid, c.signal);
    const fixtures::ChildEnd end = fixtures::waitChild(pid, kEndMs);
    ASSERT_TRUE(waiting) << fixtures::readWholeFile(out());
    ASSERT_TRUE(stopping) << fixtures::readWholeFile(out());
    EXPECT_TRUE(end.exited) << "killed by " << end.signal;
    EXPECT_EQ(end.code, c.code);
    const std::string text = fixtures::readWholeFile(out());
    const auto lines = linesOf(text);
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_EQ(lines[lines.size() - 4], "plughost run: " + dir + "/script.txt:4: " + named +
                                           "; logging out 2 connections and closing the device")
        << text;
    EXPECT_EQ(count(text, " loggedOut id=0 conn="), 1u) << text;
    EXPECT_TRUE(has(lines[lines.size() - 2], " sent no loggedOut within 2000 ms")) << text;
    EXPECT_TRUE(has(lines.back(), " close -> done (status ")) << text;
    const std::string log = fixtures::readWholeFile(logFile);
    EXPECT_EQ(count(log, "Test device: logout of connection "), 2u) << log;
    EXPECT_EQ(count(log, "Test device: close"), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(EverySignal, PlughostEnd,
                         ::testing::Values(EndCase{"SIGINT", SIGINT, 1, 130}, EndCase{"SIGTERM", SIGTERM, 1, 143},
                                           EndCase{"SIGHUP twice", SIGHUP, 2, 129}),
                         fixtures::RowName());

// Standard output gone while the run prints, with a connection open: a pipe whose reader quits
// (| head, | grep -m1: EPIPE) and a pseudo-terminal whose far end went away (EIO). The run stops
// its step, writes nothing more there, logs the connection out once and closes the device (the
// device's log says both), and ends as SIGPIPE (141) and SIGHUP (129) would say, by exit, not
// killed half-way.
struct GoneCase {
    const char* name;
    bool terminal;
    int code;
};

class PlughostOutputGone : public PlughostSignal, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(PlughostOutputGone, TheConnectionIsLoggedOutAndTheDeviceClosed) {
    const GoneCase& c = GetParam();
    std::string script = "open\nlogin 4 1 0x01 3 6\n";
    for (int i = 0; i < 5000; ++i)
        script += "send $ 01 02\n";
    std::ofstream(dir + "/script.txt") << script;
    const std::string logFile = dir + "/device.log";
    int readEnd = -1, writeEnd = -1;
    ASSERT_TRUE(openLine(c.terminal, readEnd, writeEnd));
    const int errFd = ::open(err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = fixtures::spawnWithDescriptors(
        {PLUGHOST_BINARY, "run", kSerialPlugin, "--log", logFile, dir + "/script.txt"}, writeEnd, errFd);
    ::close(writeEnd);
    ::close(errFd);
    std::string seen;
    char chunk[256];
    while (!has(seen, "responseComplete")) {
        const ssize_t n = ::read(readEnd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        seen.append(chunk, size_t(n));
    }
    ::close(readEnd); // the reader goes, or the terminal
    const fixtures::ChildEnd end = fixtures::waitChild(pid, kEndMs);
    ASSERT_TRUE(has(seen, "responseComplete")) << seen;
    EXPECT_FALSE(end.hung);
    EXPECT_TRUE(end.exited) << "killed by " << end.signal;
    EXPECT_EQ(end.code, c.code);
    const std::string log = fixtures::readWholeFile(logFile);
    EXPECT_EQ(count(log, "Test device: logout of connection "), 1u) << log;
    EXPECT_EQ(count(log, "Test device: close"), 1u) << log;
    EXPECT_EQ(fixtures::readWholeFile(err()), "");
}

INSTANTIATE_TEST_SUITE_P(EveryReader, PlughostOutputGone,
                         ::testing::Values(GoneCase{"a pipe whose reader quits", false, 141},
                                           GoneCase{"a terminal that went away", true, 129}),
                         fixtures::RowName());

// The run's own streams go while a step runs inside the device or waits, with nothing printed
// meanwhile: a reader that quits (or a parent that died) during a wait, a terminal that hangs up
// during a wait where SIGHUP is ignored (as under nohup), and a reader that quits during a K-line
// login on a silent ECU (held on the device's clock until a cancel comes). The run sees it during
// the step, not at its end: the login is cancelled, the run winds down and ends with 141 or 129,
// and the log file tells how it ended, with the run's own lines marked "run".
struct StreamGoneCase {
    const char* name;
    std::string plugin;
    std::string script;    // typed at the terminal, or the script file
    bool terminal;         // a pseudo-terminal as standard input and output, SIGHUP ignored
    std::string seenInLog; // the device log says the step is under way: the stream goes then
    int code;
    std::vector<std::string> logHas;
};

void PrintTo(const StreamGoneCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "plugin", c.plugin, "script", c.script, "terminal", c.terminal, "seenInLog",
                       c.seenInLog, "code", c.code, "logHas", c.logHas);
}

class PlughostStreamGone : public PlughostSignal, public ::testing::WithParamInterface<StreamGoneCase> {};

TEST_P(PlughostStreamGone, IsSeenDuringTheStepAndTheRunWindsDown) {
    const StreamGoneCase& c = GetParam();
    const std::string logFile = dir + "/device.log";
    int near = -1, far = -1;
    ASSERT_TRUE(openLine(c.terminal, far, near));
    std::vector<std::string> argv = {PLUGHOST_BINARY, "run", c.plugin, "--log", logFile};
    if (c.terminal) {
        // SIGHUP ignored, as a user's nohup or trap leaves it: only the terminal itself says it went.
        argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""});
    } else {
        std::ofstream(dir + "/script.txt") << c.script;
        argv.push_back(dir + "/script.txt");
    }
    const int errFd = ::open(err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = fixtures::spawnWithDescriptors(argv, near, errFd, c.terminal ? near : -1);
    ::close(near);
    ::close(errFd);
    if (c.terminal)
        ASSERT_EQ(::write(far, c.script.data(), c.script.size()), ssize_t(c.script.size()));
    // Nothing is read from the far end: the few lines shown before the step fit in its buffer, and
    // the log file says when the step is under way.
    const bool underWay = fixtures::waitForFileText(logFile, c.seenInLog, kSeenMs);
    ::close(far); // the reader quits, or the terminal goes
    const fixtures::ChildEnd end = fixtures::waitChild(pid, kEndMs);
    const std::string log = fixtures::readWholeFile(logFile);
    ASSERT_TRUE(underWay) << log;
    EXPECT_FALSE(end.hung) << log;
    EXPECT_TRUE(end.exited) << "killed by " << end.signal;
    EXPECT_EQ(end.code, c.code) << log;
    for (const std::string& part : c.logHas) EXPECT_TRUE(has(log, part)) << part << "\n" << log;
    const auto own = fixtures::linesWith(log, "run ");
    ASSERT_FALSE(own.empty()) << log;
    EXPECT_TRUE(has(own.back(), " close -> done (status ")) << log;
    EXPECT_EQ(fixtures::readWholeFile(err()), "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryStream, PlughostStreamGone,
    ::testing::Values(
        StreamGoneCase{"a reader that quits during a wait", kSerialPlugin,
                       "open\nlogin 4 1 0x01 3 6\nwait 600000\n", false, "run > wait 600000",
                       141,
                       {":3: standard output gone (its reader quit); logging out 1 connection and closing the device",
                        "Test device: logout of connection ", " loggedOut id=0 conn=", "Test device: close"}},
        StreamGoneCase{"a terminal that hangs up during a wait, SIGHUP ignored", kSerialPlugin,
                       "open\nlogin 4 1 0x01 3 6\nwait 600000\n", true, "run > wait 600000", 129,
                       {"run plughost run: stdin:3: ", " hung up", "; logging out 1 connection and closing the device",
                        "Test device: logout of connection ", " loggedOut id=0 conn=", "Test device: close"}},
        StreamGoneCase{"a reader that quits during a K-line login", kStacksPlugin,
                       "open\noption kline silent\noption hold 2000\nlogin 4 1 0x01 3 6\nwait 600000\n", false,
                       "K-line login held at", 141,
                       {"hold ended at", "(cancelled)", "LOGIN CANCELLED", " state=5 (cancelled) ",
                        ":4: standard output gone (its reader quit); closing the device"}}),
    fixtures::RowName());

} // namespace
