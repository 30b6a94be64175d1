// The programs themselves: plughost check starting portcheck, the single instance, the end on
// --quit, and refusals, each in a runtime folder of the test's own.
#include "platform/PrivateDir.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/SysfsTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct ProgramRun {
    int code = -1;
    std::string out, err;
};

using fixtures::spawnProgram;
using fixtures::waitExit;

std::string readFile(const std::string& path) { return fixtures::readWholeFile(path); }

bool canConnect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

class PortcheckProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/portcheck-prog-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
        const char* saved = std::getenv("XDG_RUNTIME_DIR");
        hadRuntime = saved != nullptr;
        savedRuntime = saved ? saved : "";
        ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
        folder = base + "/portcheck";
        socketPath = folder + "/PluginMgrHelper";
    }
    void TearDown() override {
        run({PLUGHOST_BINARY, "check", "--quit"});
        waitForEnd();
        if (hadRuntime)
            ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::system(("rm -rf '" + base + "'").c_str());
    }

    // The limit only catches a program that never ends.
    ProgramRun run(const std::vector<std::string>& argv, int timeoutMs = 60000) {
        ProgramRun r;
        const pid_t pid = spawnProgram(argv, base + "/out", base + "/err");
        r.code = waitExit(pid, timeoutMs);
        r.out = readFile(base + "/out");
        r.err = readFile(base + "/err");
        return r;
    }

    // The daemon has ended once its instance lock is free. The limit only catches a daemon that
    // never ends; it stays below the 30 s after which an idle one ends by itself.
    bool waitForEnd(int timeoutMs = 25000) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < until) {
            struct stat st {};
            if (::stat(folder.c_str(), &st) != 0)
                return true;
            bool busy = false;
            std::string why;
            const int fd = platform::lockFileExclusive(folder + "/portcheck.lock", busy, why);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string base, folder, socketPath, savedRuntime;
    bool hadRuntime = false;
};

TEST_F(PortcheckProgram, CheckStartsItAnswersAndQuitEndsIt) {
    ProgramRun r = run({PLUGHOST_BINARY, "check", "__DUMMY__"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "__DUMMY__: OK\n");
    EXPECT_TRUE(canConnect(socketPath));
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The shortest name it answers, and one with a space inside (as FTDI device names have).
    r = run({PLUGHOST_BINARY, "check", "__DUMMY__", "NOPE", "__DUMMY__", "C1", " a b"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("__DUMMY__: OK\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("NOPE: ERROR\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("C1: ERROR\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" a b: ERROR\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.size(), std::string("__DUMMY__: OK\nNOPE: ERROR\nC1: ERROR\n a b: ERROR\n").size())
        << "each port once: " << r.out;
    EXPECT_EQ(r.err, "") << r.err;

    // A second instance leaves at once, and leaves the first one serving: it ends without having
    // started a server of its own (which would have logged its start).
    r = run({PORTCHECK_BINARY});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("App: portcheck"), std::string::npos) << r.err;
    EXPECT_TRUE(canConnect(socketPath));

    const std::string log = readFile(folder + "/portcheck.log");
    EXPECT_NE(log.find("Pipe: " + socketPath), std::string::npos) << log;
    EXPECT_NE(log.find("App: portcheck"), std::string::npos) << log;
    EXPECT_NE(log.find("RESULT: __DUMMY__: OK"), std::string::npos) << log;

    r = run({PLUGHOST_BINARY, "check", "--quit"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(waitForEnd());
    EXPECT_FALSE(canConnect(socketPath));
    r = run({PLUGHOST_BINARY, "check", "--quit"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "portcheck is not running\n");
}

TEST_F(PortcheckProgram, UsageErrorsAndAnUnsafeFolderAreRefused) {
    const std::string usage = "usage: plughost check [--quit] PORT...\n";
    // Names the program would never answer under the name asked for are refused before anything
    // is started: one line, no wait for an answer that cannot come.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, usage},
        {{"--bogus"}, usage},
        {{"COM1", "--bogus"}, usage},
        {{"1"}, "plughost check: \"1\": a port name has at least 2 characters; portcheck answers no shorter one\n"},
        {{"--quit", "C"}, "plughost check: \"C\": a port name has at least 2 characters; portcheck answers no shorter one\n"},
        {{""}, "plughost check: \"\": an empty port name\n"},
        {{"ttyS0 "}, "plughost check: \"ttyS0 \": a port name does not end in a space; portcheck would check it without\n"},
        {{"  "}, "plughost check: \"  \": a port name does not end in a space; portcheck would check it without\n"},
        {{"two\nlines"}, "plughost check: \"two\\x0alines\": a port name holds no control character\n"},
        {{"tab\tname"}, "plughost check: \"tab\\x09name\": a port name holds no control character\n"},
        {{"ttyS0", std::string(300, 'x')},
         "plughost check: \"" + std::string(40, 'x') + "...\": a port name has at most 240 bytes\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {PLUGHOST_BINARY, "check"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramRun r = run(argv);
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        struct stat st {};
        EXPECT_NE(::lstat(folder.c_str(), &st), 0) << "nothing started for " << c.err;
    }
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ProgramRun r = run({PLUGHOST_BINARY, "check", "__DUMMY__"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(folder + " has mode 0755, must be 0700"), std::string::npos) << r.err;
    r = run({PORTCHECK_BINARY});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("portcheck: refusing to start: " + folder + " has mode 0755"), std::string::npos) << r.err;
    struct stat st {};
    EXPECT_NE(::lstat(socketPath.c_str(), &st), 0) << "no socket in an open folder";
    ::chmod(folder.c_str(), 0700);
}

TEST_F(PortcheckProgram, ReadsItsDeviceTreeAndDeviceFolder) {
    fixtures::SysfsTree tree;
    tree.addUart("ttyS0");
    const std::string devices = base + "/dev";
    ASSERT_EQ(::mkdir(devices.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string logFile = base + "/daemon.log";
    const pid_t daemon =
        spawnProgram({PORTCHECK_BINARY, "--sysfs", tree.root(), "--device-folder", devices}, base + "/daemon.out", logFile);
    const auto until = Clock::now() + std::chrono::seconds(25);
    while (!canConnect(socketPath) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    ProgramRun r = run({PLUGHOST_BINARY, "check", "ttyS0", "ttyS1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("ttyS0: ERROR\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ttyS1: ERROR\n"), std::string::npos) << r.out;
    r = run({PLUGHOST_BINARY, "check", "--quit"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(waitExit(daemon, 25000), 0);

    const std::string log = readFile(logFile);
    EXPECT_NE(log.find("Cmd 1: --sysfs"), std::string::npos) << log;
    EXPECT_NE(log.find("Cmd 4: " + devices), std::string::npos) << log;
    // ttyS0 is listed by the tree and tried; ttyS1 is not a port of this machine.
    EXPECT_EQ(log.find("Refused CHECK of ttyS0"), std::string::npos) << log;
    EXPECT_NE(log.find("Refused CHECK of ttyS1"), std::string::npos) << log;
}


// A stand-in server in the folder answers one of our ports, a port another client asked for and
// our port a second time, then goes away before our other port is answered.
TEST_F(PortcheckProgram, OnlyOurFirstResultsArePrintedAndALostServerIsNamed) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::thread server([listener] {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            return;
        std::string lines;
        char c = 0;
        while (std::count(lines.begin(), lines.end(), '\n') < 2 && ::recv(client, &c, 1, 0) == 1)
            lines += c;
        const std::string answers = "OTHER: OK\nAA: OK\nAA: ERROR\n";
        (void)!::send(client, answers.data(), answers.size(), MSG_NOSIGNAL);
        ::close(client);
    });
    const ProgramRun r = run({PLUGHOST_BINARY, "check", "AA", "BB"});
    ::shutdown(listener, SHUT_RDWR); // wakes the server when plughost never came
    server.join();
    ::close(listener);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "AA: OK\n");
    EXPECT_EQ(r.err, "BB: connection to portcheck lost before the answer\n");
}

} // namespace
