// plughost run fed on standard input as its users feed it, in a child process: a program that writes
// a line and waits for its answer before it writes the next (a pipe held open), a stream longer than
// any script, a line in a pipe that is no step, a signal while the run waits for its next line, and a
// user typing at a terminal (a pseudo-terminal as standard input) who mistypes, has a step time
// out, gets an answer and ends the session with Ctrl-D.
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/PlughostRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kSerialPlugin = TEST_PLUGIN_DIR "/libTestSerial.so";
// Limits that only catch a run that never gets there.
constexpr int kSeenMs = 60000;
constexpr int kEndMs = 120000;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Writes all of text, however slowly the reader takes it; false when the reader went.
bool writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

class PlughostStream : public ::testing::Test {
protected:
    void SetUp() override {
        // A run that stops reading fails the writer's next write instead of killing this process.
        std::signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/plughost-stream-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        if (input >= 0) ::close(input);
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // plughost run PLUGIN OPTIONS... with its standard input the write end `input`, its output to
    // out() and its errors to err().
    pid_t startOnPipe(std::vector<std::string> options) {
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        std::vector<std::string> argv = {PLUGHOST_BINARY, "run", kSerialPlugin};
        argv.insert(argv.end(), options.begin(), options.end());
        const int outFd = ::open(out().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = ::open(err().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[0], 0);
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            ::close(fds[1]);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        ::close(outFd);
        ::close(errFd);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        input = fds[1];
        return pid;
    }
    void closeInput() {
        ::close(input);
        input = -1;
    }
    std::string out() const { return dir + "/out.txt"; }
    std::string err() const { return dir + "/err.txt"; }
    std::string output() const { return fixtures::readWholeFile(out()); }

    std::string dir;
    int input = -1;
};

// A program that waits for each answer before it writes its next line: every step runs as soon as
// its line is complete, its answer is out while the pipe is still open, and the end of the pipe
// logs out the connection the script left open and closes the device.
TEST_F(PlughostStream, APipeHeldOpenRunsEachStepAsItsLineComes) {
    const pid_t pid = startOnPipe({});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(writeAll(input, "open\nlogin 4 1 0x01 3 6\nsend $ 01 02\n"));
    const bool first = fixtures::waitForFileText(out(), "responseComplete id=2 ", kSeenMs);
    EXPECT_TRUE(first) << output();
    EXPECT_TRUE(has(output(), "dataFromConnection id=2 conn=")) << output();
    // Half a line is no step yet.
    ASSERT_TRUE(writeAll(input, "send $ 03 0"));
    ASSERT_TRUE(writeAll(input, "4\n"));
    const bool second = fixtures::waitForFileText(out(), "responseComplete id=3 ", kSeenMs);
    EXPECT_TRUE(second) << output();
    EXPECT_TRUE(has(output(), "data=04 03")) << output();
    EXPECT_FALSE(has(output(), "loggedOut")) << "the pipe is still open\n" << output();
    closeInput();
    EXPECT_EQ(fixtures::waitExit(pid, kEndMs), 0) << output() << fixtures::readWholeFile(err());
    const auto lines = fixtures::linesOf(output());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3],
              "plughost run: stdin: end of input; logging out 1 connection and closing the device");
    EXPECT_TRUE(has(lines[lines.size() - 2], " loggedOut id=0 conn=")) << output();
    EXPECT_TRUE(has(lines.back(), " close -> done (status ")) << output();
}

// Ctrl-C while the run waits for its next line ends it as during a step: one line, the logout, the
// close, 130.
TEST_F(PlughostStream, ASignalEndsTheWaitForTheNextLine) {
    const pid_t pid = startOnPipe({});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(writeAll(input, "open\nlogin 4 1 0x01 3 6\nsend $ 01 02\n"));
    const bool answered = fixtures::waitForFileText(out(), "responseComplete id=2 ", kSeenMs);
    ::kill(pid, SIGINT);
    const fixtures::ChildEnd end = fixtures::waitChild(pid, kEndMs);
    ASSERT_TRUE(answered) << output();
    EXPECT_TRUE(end.exited) << "killed by " << end.signal;
    EXPECT_EQ(end.code, 130);
    const auto lines = fixtures::linesOf(output());
    ASSERT_GE(lines.size(), 3u);
    // Named by no line when it came during the wait for one; by the send's when the machine was so
    // slow that the send had not yet returned after its answer was out.
    const std::string said = lines[lines.size() - 3];
    const std::string tail = ": ended by SIGINT; logging out 1 connection and closing the device";
    EXPECT_TRUE(said == "plughost run: stdin" + tail || said == "plughost run: stdin:3" + tail) << said;
    EXPECT_TRUE(has(lines[lines.size() - 2], " loggedOut id=0 conn=")) << output();
    EXPECT_TRUE(has(lines.back(), " close -> done (status ")) << output();
}

// A line that is no step ends a piped run once the steps before it have run (one line says why; the connection is logged out and the device closed; 2); with --keep-going the run
// goes on past it and ends with 2.
TEST_F(PlughostStream, ABadLineInAPipeEndsTheRunAfterTheStepsBeforeIt) {
    for (const bool keepGoing : {false, true}) {
        SCOPED_TRACE(keepGoing ? "--keep-going" : "plain");
        const pid_t pid = startOnPipe(keepGoing ? std::vector<std::string>{"--keep-going"} : std::vector<std::string>{});
        ASSERT_GT(pid, 0);
        writeAll(input, "open\nlogin 4 1 0x01 3 6\nsend $ 01 02\nfly 1\nsend $ 03 04\n");
        closeInput();
        EXPECT_EQ(fixtures::waitExit(pid, kEndMs), 2);
        const std::string said = output();
        std::vector<std::string> lines = {"plughost run: stdin:4: unknown step \"fly\"; steps: scan, open, close, login, "
                                          "send, frame, wait, logout, option, help, ? (help shows their forms)"};
        if (keepGoing)
            lines.push_back("plughost run: stdin: end of input; logging out 1 connection and closing the device");
        EXPECT_EQ(fixtures::linesWith(said, "plughost run: "), lines) << said;
        EXPECT_TRUE(has(said, "data=02 01")) << said;
        EXPECT_EQ(has(said, "data=04 03"), keepGoing) << said;
        EXPECT_EQ(count(said, " loggedOut id=0 conn="), 1u) << said;
        EXPECT_TRUE(has(fixtures::linesOf(said).back(), " close -> done (status ")) << said;
    }
}

// A failed step ends a piped run as the end of its input does, the pipe still open: one line (the
// failure, then what the end does), the connection logged out (the device hears the logout and the
// close), exit 1; the line after it never runs.
TEST_F(PlughostStream, AFailedStepInAPipeEndsTheRunAsTheEndOfInputDoes) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string failed; // the failure, after "plughost run: stdin:3: "
    };
    const Case cases[] = {
        {"a connection no login gave", {}, "connection 7: no login of this run gave it"},
        // The device takes EA and holds its answer: the step limit runs out.
        {"a send that times out", {"--step-timeout", "300"},
         "timed out after 300 ms waiting for response-complete of request 2 (the step limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = startOnPipe(c.options);
        ASSERT_GT(pid, 0);
        const std::string step = c.options.empty() ? "send 7 01 00" : "send $ EA 01";
        ASSERT_TRUE(writeAll(input, "open\nlogin 4 1 0x01 3 6\n" + step + "\nsend $ 01 02\n"));
        const int code = fixtures::waitExit(pid, kEndMs);
        closeInput();
        const std::string said = output(), log = fixtures::readWholeFile(err());
        EXPECT_EQ(code, 1) << said << log;
        const auto run = fixtures::linesWith(said, "plughost run: ");
        ASSERT_EQ(run.size(), 1u) << said;
        EXPECT_EQ(run[0].rfind("plughost run: stdin:3: " + c.failed, 0), 0u) << run[0];
        const std::string tail = "; logging out 1 connection and closing the device";
        EXPECT_EQ(run[0].compare(run[0].size() - tail.size(), tail.size(), tail), 0) << run[0];
        const auto lines = fixtures::linesOf(said);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(has(lines[lines.size() - 2], " loggedOut id=0 conn=")) << said;
        EXPECT_TRUE(has(lines.back(), " close -> done (status ")) << said;
        EXPECT_EQ(count(log, "Test device: logout of connection "), 1u) << log;
        EXPECT_EQ(count(log, "Test device: close"), 1u) << log;
        EXPECT_FALSE(has(said, "> send $ 01 02")) << said;
        EXPECT_FALSE(has(log, "took request 3")) << log;
    }
}

// An endless line on standard input (a device without line ends) is refused once it passes the
// limit of one line, after the steps before it ran; the device is closed; 2.
TEST_F(PlughostStream, AnEndlessLineOnStandardInputIsRefused) {
    const pid_t pid = startOnPipe({});
    ASSERT_GT(pid, 0);
    std::thread writer([&] {
        bool ok = writeAll(input, "open\n");
        const std::string chunk(64 * 1024, 'a');
        while (ok) ok = writeAll(input, chunk); // until the run stops reading
        closeInput();
    });
    const int code = fixtures::waitExit(pid, kEndMs);
    writer.join();
    EXPECT_EQ(code, 2);
    const std::string said = output();
    EXPECT_EQ(fixtures::linesWith(said, "plughost run: "),
              std::vector<std::string>{"plughost run: stdin:2: line longer than 1048576 bytes"})
        << said.substr(0, 2000);
    EXPECT_TRUE(has(fixtures::linesOf(said).back(), " close -> done (status ")) << said.substr(0, 2000);
}

// More than 20 MiB through a pipe, from a thread that writes as fast as the run reads: no limit on
// the whole, every step in it runs.
TEST_F(PlughostStream, AStreamOfMoreThan20MiBRunsToItsEnd) {
    constexpr int kMiB = 21;
    const pid_t pid = startOnPipe({});
    ASSERT_GT(pid, 0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        const std::string comment = "# " + std::string(1021, 'x') + "\n";
        std::string mib;
        while (mib.size() + comment.size() <= (size_t(1) << 20) - 16) mib += comment;
        bool ok = writeAll(input, "open\nlogin 4 1 0x01 3 6\n");
        for (int i = 0; ok && i < kMiB; ++i)
            ok = writeAll(input, mib + "send $ 01 02\n");
        ok = ok && writeAll(input, "logout $\nclose\n");
        closeInput();
        written = ok;
    });
    const int code = fixtures::waitExit(pid, kEndMs);
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(code, 0) << fixtures::readWholeFile(err());
    const std::string said = output();
    EXPECT_EQ(count(said, " responseComplete id="), size_t(kMiB)) << said.substr(0, 2000);
    EXPECT_TRUE(has(said, " responseComplete id=" + std::to_string(kMiB + 1) + " ")) << "the last request";
    EXPECT_TRUE(has(said, "> close")) << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
}

// plughost run at a pseudo-terminal as standard input and output, as a user's terminal: what it
// shows is read as it comes, so the run never waits on a full terminal.
class Terminal {
public:
    explicit Terminal(const std::vector<std::string>& options) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave < 0) return;
        std::vector<std::string> argv = {PLUGHOST_BINARY, "run", kSerialPlugin};
        argv.insert(argv.end(), options.begin(), options.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(slave);
        reader_ = std::thread([this] {
            char chunk[4096];
            while (true) {
                const ssize_t n = ::read(master_, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break; // EIO once the child has gone
                std::lock_guard<std::mutex> hold(lock_);
                for (ssize_t i = 0; i < n; ++i)
                    if (chunk[i] != '\r') screen_ += chunk[i];
            }
        });
    }
    ~Terminal() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            fixtures::waitExit(pid_, kEndMs);
        }
        if (reader_.joinable()) reader_.join();
        if (master_ >= 0) ::close(master_);
    }
    bool started() const { return pid_ > 0; }
    bool type(const std::string& text) { return writeAll(master_, text); }
    // Whether the screen shows part within the limit.
    bool shows(const std::string& part) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSeenMs);
        while (std::chrono::steady_clock::now() < until) {
            if (has(screen(), part)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string screen() {
        std::lock_guard<std::mutex> hold(lock_);
        return screen_;
    }
    // Ctrl-D, then the exit status once the run has ended and all it showed is read.
    int end() {
        type("\x04");
        const int code = fixtures::waitExit(pid_, kEndMs);
        ended_ = true;
        if (reader_.joinable()) reader_.join();
        return code;
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::thread reader_;
    std::mutex lock_;
    std::string screen_;
};

// A pseudo-terminal as standard input (and output), as a user's terminal: each line runs as it is
// typed; a typo is refused with one line and the session goes on, so does a step that times out;
// a send is answered; Ctrl-D ends the session: both connections are logged out (the one whose
// logout the device never answers is waited for the step limit), the device closed, and the exit
// status says a step failed.
TEST_F(PlughostStream, ASessionTypedAtATerminalGoesOnAfterMistakesAndEndsWithCtrlD) {
    Terminal t({"--step-timeout", "300"});
    ASSERT_TRUE(t.started());
    EXPECT_TRUE(t.type("open\n") && t.shows("open -> true"));
    EXPECT_TRUE(t.type("login 4 1 0x04 3 6\n") && t.shows("state=3 (logged in)"));
    EXPECT_TRUE(t.type("sned $ 01 02\n") && t.shows("plughost run: stdin:3: unknown step \"sned\""));
    EXPECT_TRUE(t.type("logout $\n") && t.shows("timed out after 300 ms waiting for loggedOut of connection"));
    EXPECT_TRUE(t.type("login 4 1 0x01 3 6\n") && t.shows("> login 4 1 0x01 3 6"));
    EXPECT_TRUE(t.type("send $ 01 02\n") && t.shows("responseComplete id=3 "));
    const int code = t.end();
    const std::string screen = t.screen();
    EXPECT_EQ(code, 1) << screen;
    EXPECT_TRUE(has(screen, "data=02 01")) << screen;
    EXPECT_TRUE(has(screen, "plughost run: stdin: end of input; logging out 2 connections and closing the device"))
        << screen;
    EXPECT_EQ(count(screen, " loggedOut id=0 conn="), 1u) << screen;
    EXPECT_TRUE(has(screen, " sent no loggedOut within 300 ms")) << screen;
    EXPECT_TRUE(has(fixtures::linesOf(screen).back(), " close -> done (status ")) << screen;
}

// At a terminal a refused line helps the user on and the session goes on: an unknown step is told
// the steps, help and ? show every step's form, a wrong count of arguments shows the step's form, a
// frame before open is refused at once (a failed step), a second logout says there is nothing to
// log out; the session goes on after each.
TEST_F(PlughostStream, AtATerminalARefusedLineSaysWhatToType) {
    Terminal t({});
    ASSERT_TRUE(t.started());
    EXPECT_TRUE(t.type("fly\n") &&
                t.shows("plughost run: stdin:1: unknown step \"fly\"; steps: scan, open, close, login, send, frame, "
                        "wait, logout, option, help, ? (help shows their forms)\n"));
    EXPECT_TRUE(t.type("help\n") && t.shows("  logout CONNECTION "));
    EXPECT_TRUE(t.type("?\n") && t.shows("> ?\n  scan | open | close "));
    EXPECT_TRUE(t.type("send $\n") &&
                t.shows("plughost run: stdin:4: wrong number of arguments for send; send CONNECTION HEX...\n"));
    EXPECT_TRUE(t.type("frame 0x7E0 02 11 01\n") &&
                t.shows("plughost run: stdin:5: the device is not open (no open since the run began or since its "
                        "close): the frame is not sent\n"));
    EXPECT_TRUE(t.type("open\nlogin 4 1 0x01 3 6\nlogout $\n") && t.shows(" loggedOut id=0 conn="));
    EXPECT_TRUE(t.type("logout $\n") && t.shows("): nothing to log out\n"));
    const int code = t.end();
    const std::string screen = t.screen();
    EXPECT_EQ(code, 1) << "the frame failed\n" << screen;
    EXPECT_EQ(count(screen, "  frame ID HEX... "), 2u) << screen;
    EXPECT_EQ(count(screen, " loggedOut id=0 conn="), 1u) << screen;
    EXPECT_FALSE(has(screen, "transmitConfirmationBusPacket")) << screen;
    EXPECT_TRUE(has(fixtures::linesOf(screen).back(), " close -> done (status ")) << screen;
}

} // namespace
