// plughost run driving the emulator plug-in loaded from its shared object.
#include "host/plughost/Commands.h"
#include "plugins/gantry/RecordingContainer.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/PlughostRun.h"
#include "tests/plugins/gantry/GantryTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

using namespace gantrytest;

namespace {

// Each test gets a fresh base folder holding one encrypted recording, with the recording key set
// in the environment. It runs plughost's run command in process through dispatch and captures
// standard output and standard error.
class PlughostRunTest : public ::testing::Test {
protected:
    // The recording sits at emu/0x10.ecx, the name a login to address 0x10 uses. It answers 10 89
    // with 50 89 and 1a 9b with 5a 9b 41 42, both from source address 16. Its header gives the
    // baud rate and keyword bytes that the login result reports.
    PlughostRunTest() {
        std::filesystem::create_directory(dir.file("emu"));
        const std::string text = recordingText({{"protocol", "KWP2000"}, {"baudrate", "10400"}, {"keyword", "EF 8F"}},
                                               {">10 89", "<@16 50 89", ">1a 9b", "<@16 5a 9b 41 42"});
        writeFile(dir.file("emu/0x10.ecx"),
                  GantryRecording::encryptContainer(testKey(), GantryRecording::compressRecording(text),
                                                    GantryRecording::randomIv()));
    }
    // The arguments are run, the plug-in, --base and the folder, any extra options, and the script
    // path last. The return value is the exit code the tests check: 0 when done, 1 when a step
    // fails, 2 for bad arguments or a bad script.
    int run(const std::string& script, std::vector<std::string> extra = {}) {
        writeFile(dir.file("script.txt"), script);
        std::vector<std::string> args = {"run", GANTRY_PLUGIN_PATH, "--base", dir.path()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dir.file("script.txt"));
        return plughost::dispatch(args, out, err);
    }
    TempDir dir;
    ScopedKeySetting key{kKeyHex};
    std::ostringstream out, err;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

// The comment and blank lines are skipped, and $ stands for the connection of the latest
// successful login, here 1. The request 21 05 is not in the recording, and the test expects the
// negative answer 7f 21 31 with no source address (addr=-1). The unused --set value does not fail
// the run.
TEST_F(PlughostRunTest, LogsInSendsAndLogsOut) {
    const int code = run("# comment\n\nopen\nlogin 4 1 0x10 3 6\nsend $ 1a9b\nsend 1 21 05\nlogout $\n",
                         {"--log", dir.file("log.txt"), "--set", "unused=1"});
    const std::string o = out.str();
    EXPECT_EQ(code, 0) << o << err.str();
    EXPECT_TRUE(has(o, "device: ECU-Emulator (no port)")) << o;
    EXPECT_TRUE(has(o, "open -> true (status 5 (alive))")) << o;
    EXPECT_TRUE(has(o, "loginCommandResult id=1 state=3 (logged in) reason=0 baud=10400 conn=1 keys=ef 8f")) << o;
    EXPECT_TRUE(has(o, "dataFromConnection id=2 conn=1 addr=16 data=5a 9b 41 42")) << o;
    EXPECT_TRUE(has(o, "responseComplete id=2 conn=1")) << o;
    EXPECT_TRUE(has(o, "dataFromConnection id=3 conn=1 addr=-1 data=7f 21 31")) << o;
    EXPECT_TRUE(has(o, "loggedOut id=0 conn=1")) << o;
    const std::string log = readFile(dir.file("log.txt"));
    EXPECT_TRUE(has(log, "Gantry KWP2000: read_  [PC <- ECU] Addr: 0x10 Data: 5a 9b 41 42")) << log;
    // The log file must hold the emulator's trace as plain text, with no font markup.
    EXPECT_FALSE(has(log, "<font")) << log;
}

// Each case exits with 2 and a file:line message on standard error while standard output stays
// empty, so the whole script is checked before the device opens. Blank lines count toward the line
// number, as the third case shows.
TEST_F(PlughostRunTest, BadLinesAreReportedWithTheirNumberBeforeAnythingRuns) {
    const std::pair<const char*, const char*> cases[] = {
        {"open\nfly away\n", "script.txt:2: unknown step \"fly\""},
        {"open\n\nlogin 4 1 0x1G 3 6\n", "script.txt:3: not a number: \"0x1G\""},
        {"send $\n", "script.txt:1: wrong number of arguments for send"},
        {"send $ 1a9\n", "script.txt:1: not hex bytes"},
        {"wait -5\n", "script.txt:1: a wait cannot be negative"},
        {"logout x\n", "script.txt:1: not a connection"},
    };
    for (const auto& c : cases) {
        out.str("");
        err.str("");
        EXPECT_EQ(run(c.first), 2) << c.first;
        EXPECT_TRUE(has(err.str(), c.second)) << err.str();
        EXPECT_EQ(out.str(), "") << c.first;
    }
}

// A step that fails gives exit 1 and its file:line message goes to standard output, unlike script
// errors.
TEST_F(PlughostRunTest, StepsThatCannotFinishFailTheRun) {
    EXPECT_EQ(run("send $ 00\n"), 1);
    EXPECT_TRUE(has(out.str(), "script.txt:1: $: no login of this run has succeeded yet")) << out.str();

    // A connection no login gave is refused at once, on the real clock: no step limit to run out.
    out.str("");
    EXPECT_EQ(run("open\nsend 77 01 02\nopen\n"), 1);
    EXPECT_TRUE(has(out.str(), "script.txt:2: connection 77: no login of this run gave it")) << out.str();
    EXPECT_FALSE(has(out.str(), "timed out")) << out.str();
}

// The emulator logs nothing at a logout and has no close of its own; with standard output gone
// (a reader that quits while the run waits), the log file still tells how the run ended, in the
// run's own lines: why, the connection's loggedOut, the close and its status.
TEST_F(PlughostRunTest, WithStandardOutputGoneTheLogTellsTheEnd) {
    // The ten-minute wait keeps the child busy while the reader quits; the test expects the run to
    // end well before the wait would.
    writeFile(dir.file("script.txt"), "open\nlogin 4 1 0x10 3 6\nsend $ 1a 9b\nwait 600000\n");
    const std::string log = dir.file("log.txt");
    int fds[2];
    // The parent closes its write end after spawning, so the child holds the only one, and closing
    // the read end later breaks the pipe for it.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int errFd = ::open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The recording key reaches the child through the environment, as a user's does.
    const pid_t pid = fixtures::spawnWithDescriptors(
        {PLUGHOST_BINARY, "run", GANTRY_PLUGIN_PATH, "--base", dir.path(), "--log", log, dir.file("script.txt")},
        fds[1], errFd);
    ::close(fds[1]);
    ::close(errFd);
    // The wait step's log line shows the login and send are done before the reader quits.
    const bool waiting = fixtures::waitForFileText(log, "run > wait 600000", 60000);
    ::close(fds[0]); // the reader quits
    const fixtures::ChildEnd end = fixtures::waitChild(pid, 60000);
    const std::string text = readFile(log);
    ASSERT_TRUE(waiting) << text << readFile(dir.file("err.txt"));
    EXPECT_TRUE(end.exited) << "killed by " << end.signal;
    // 141 is 128 plus 13, SIGPIPE's number; the child must exit with this code itself, not be
    // killed by the signal.
    EXPECT_EQ(end.code, 141) << text;
    // Only lines containing "run " are the run's own; the last three must be the reason, the
    // logout of the one connection, and the close.
    const auto own = fixtures::linesWith(text, "run ");
    ASSERT_GE(own.size(), 3u) << text;
    EXPECT_EQ(own[own.size() - 3], "run plughost run: " + dir.file("script.txt") +
                                       ":4: standard output gone (its reader quit); logging out 1 connection and "
                                       "closing the device")
        << text;
    EXPECT_TRUE(has(own[own.size() - 2], " loggedOut id=0 conn=1")) << text;
    EXPECT_TRUE(has(own.back(), " close -> done (status 5 (alive))")) << text;
    EXPECT_TRUE(has(text, "dataFromConnection id=2 conn=1 addr=16 data=5a 9b 41 42")) << text;
}

// A plug-in that cannot be loaded exits with 1, not 2, and its message begins with "plughost
// run:".
TEST(PlughostRunArgsTest, RefusesBadArguments) {
    const std::vector<std::string> cases[] = {
        {"run"}, {"run", "x.so", "--set", "novalue"}, {"run", "x.so", "--bogus"}, {"run", "x.so", "a", "b"},
        {"run", "x.so", "--port"},
    };
    for (const auto& args : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(plughost::dispatch(args, out, err), 2) << args.size();
        EXPECT_FALSE(err.str().empty());
    }
    std::ostringstream out, err;
    EXPECT_EQ(plughost::dispatch({"run", "/nonexistent/libNone.so", "/dev/null"}, out, err), 1);
    EXPECT_TRUE(has(err.str(), "plughost run:")) << err.str();
}
