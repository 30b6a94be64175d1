#pragma once
// A simulator program of tools/ run as a user runs it, and the near end of its terminal opened as a
// plug-in opens it, for the tests of tools/.
#include "tests/fixtures/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tools_test {

// Limits that only catch a program that never does what it should.
constexpr int kLimitMs = 30000;

// A simulator program with its standard input a pipe (closed to stop it) and its output in a file.
class SimulatorProgram {
public:
    explicit SimulatorProgram(const std::vector<std::string>& argv) {
        char out[] = "/tmp/sim-out-XXXXXX";
        const int outFd = ::mkstemp(out);
        outPath_ = out;
        int in[2];
        if (outFd < 0 || ::pipe2(in, O_CLOEXEC) != 0)
            return;
        pid_ = fixtures::spawnWithDescriptors(argv, outFd, outFd, in[0]);
        ::close(in[0]);
        ::close(outFd);
        input_ = in[1];
    }
    ~SimulatorProgram() {
        stop();
        std::remove(outPath_.c_str());
    }
    SimulatorProgram(const SimulatorProgram&) = delete;
    SimulatorProgram& operator=(const SimulatorProgram&) = delete;

    // Closes its input, which stops it; its exit code (-9: it did not stop).
    int stop() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
        if (pid_ > 0)
            code_ = fixtures::waitExit(pid_, kLimitMs);
        pid_ = -1;
        return code_;
    }
    // Standard output and error, as far as it has come.
    std::string output() const { return fixtures::readWholeFile(outPath_); }
    bool waitFor(const std::string& text) const { return fixtures::waitForFileText(outPath_, text, kLimitMs); }
    // The terminal's path, its first line.
    std::string path() const {
        if (!waitFor("\n"))
            return std::string();
        const std::string out = output();
        return out.substr(0, out.find('\n'));
    }

private:
    std::string outPath_;
    pid_t pid_ = -1;
    int input_ = -1;
    int code_ = -1;
};

// The near end, raw at the adapter's rate; -1 when it cannot be opened.
inline int openNearEnd(const std::string& path, speed_t speed) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Reads what comes within waitMs, until it holds `want` (or, with want empty, `count` bytes);
// `gone` is set when the far end has closed (a read ends in EIO or nothing, or poll says hang-up).
inline std::string readFor(int fd, int waitMs, const std::string& want, size_t count, bool* gone = nullptr) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < until) {
        if (want.empty() ? got.size() >= count : got.find(want) != std::string::npos)
            break;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, size_t(n));
        } else if ((n == 0 || (n < 0 && errno == EIO) || (p.revents & POLLHUP)) && gone) {
            *gone = true;
            break;
        }
    }
    return got;
}

} // namespace tools_test
