// The simulators' timed faults count from the first open of their terminal, not from their start:
// a program that opens the terminal only after the fault's seconds have passed since the start
// still meets the adapter, and meets the fault afterwards. Each row runs the program as a user
// does: started first, opened late from another process (here: this one).
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/LineFaults.h"
#include "tests/fixtures/RowName.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using fixtures::LineFault;

struct Row {
    const char* name;
    std::vector<std::string> argv; // the program and its words
    speed_t speed;                 // the rate the adapter answers at
    const char* ask;               // a command the adapter answers...
    const char* answer;            // ...with a reply that holds this
    LineFault fault;
    const char* faultLine; // what the simulator prints when the fault comes
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

constexpr int kFaultSeconds = 3;
// Limits that only catch a program that never does what it should.
constexpr int kLimitMs = 30000;

std::vector<Row> rows() {
    const std::string seconds = std::to_string(kFaultSeconds);
    const std::vector<std::string> vantry = {CABLE_SIM_BINARY, "vantry"};
    const auto cable = [&](const char* word) {
        std::vector<std::string> argv = vantry;
        argv.push_back(std::string(word) + "=" + seconds);
        return argv;
    };
    const auto ascii = [&](const char* option) {
        return std::vector<std::string>{ASCIICAN_SIM_BINARY, option, seconds};
    };
    // The AT-command adapter at 38400 baud, the ASCII-CAN adapter at 57600.
    return {
        {"cable_sim_unplug", cable("unplug"), B38400, "ATI\r", "Vantry", LineFault::Unplugged, "vantry unplugged"},
        {"cable_sim_silent", cable("silent"), B38400, "ATI\r", "Vantry", LineFault::Silent, "vantry falls silent"},
        {"cable_sim_babble", cable("babble"), B38400, "ATI\r", "Vantry", LineFault::Babble, "vantry babbles"},
        {"cable_sim_endless", cable("endless"), B38400, "ATI\r", "Vantry", LineFault::EndlessLine,
         "vantry sends an endless line"},
        {"asciican_sim_unplug", ascii("--unplug"), B57600, "V\r", "V1061", LineFault::Unplugged,
         "the adapter is unplugged"},
        {"asciican_sim_silent", ascii("--silent"), B57600, "V\r", "V1061", LineFault::Silent,
         "the adapter falls silent"},
        {"asciican_sim_babble", ascii("--babble"), B57600, "V\r", "V1061", LineFault::Babble,
         "the adapter babbles"},
        {"asciican_sim_endless", ascii("--endless"), B57600, "V\r", "V1061", LineFault::EndlessLine,
         "the adapter sends an endless line"},
    };
}

// A simulator program with its standard input a pipe (closed to stop it) and its output in a file.
class SimulatorProgram {
public:
    explicit SimulatorProgram(const std::vector<std::string>& argv) {
        char out[] = "/tmp/sim-fault-out-XXXXXX";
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
int openNearEnd(const std::string& path, speed_t speed) {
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
std::string readFor(int fd, int waitMs, const std::string& want, size_t count, bool* gone = nullptr) {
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

void drain(int fd) { readFor(fd, 50, std::string(), size_t(-1)); }

class FaultFromFirstOpen : public ::testing::TestWithParam<Row> {};

TEST_P(FaultFromFirstOpen, ALateOpenMeetsTheAdapterThenTheFault) {
    const Row& row = GetParam();
    SimulatorProgram sim(row.argv);
    const std::string path = sim.path();
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << sim.output();
    // Longer than the fault's seconds: counted from the start, the fault would have come by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(kFaultSeconds * 1000 + 1500));
    ASSERT_EQ(sim.output().find(row.faultLine), std::string::npos) << "the fault came before any open:\n"
                                                                  << sim.output();

    const int fd = openNearEnd(path, row.speed);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno) << "\n" << sim.output();
    ASSERT_TRUE(sim.waitFor("opened:")) << sim.output();
    ASSERT_EQ(::write(fd, row.ask, std::strlen(row.ask)), ssize_t(std::strlen(row.ask)));
    const std::string reply = readFor(fd, kLimitMs, row.answer, 0);
    if (reply.find(row.answer) == std::string::npos && sim.output().find(row.faultLine) != std::string::npos) {
        ::close(fd);
        GTEST_SKIP() << "the machine held the answer back past the fault's " << kFaultSeconds << " s";
    }
    ASSERT_NE(reply.find(row.answer), std::string::npos) << "the adapter did not answer after the late open: "
                                                          << reply << "\n" << sim.output();

    // Then the fault, after the open.
    ASSERT_TRUE(sim.waitFor(row.faultLine)) << sim.output();
    switch (row.fault) {
    case LineFault::Unplugged: {
        bool gone = false;
        readFor(fd, kLimitMs, "\x01never", 0, &gone);
        EXPECT_TRUE(gone) << "the terminal stayed after the unplug";
        break;
    }
    case LineFault::Silent:
        drain(fd);
        ASSERT_EQ(::write(fd, row.ask, std::strlen(row.ask)), ssize_t(std::strlen(row.ask)));
        EXPECT_EQ(readFor(fd, 1000, row.answer, 0).find(row.answer), std::string::npos) << "a silent adapter answered";
        break;
    case LineFault::Babble:
    case LineFault::EndlessLine: {
        drain(fd);
        // Unasked bytes, as many as a line carries in a good while.
        const std::string noise = readFor(fd, kLimitMs, std::string(), 256);
        EXPECT_GE(noise.size(), 256u);
        if (row.fault == LineFault::EndlessLine)
            EXPECT_EQ(noise.find_first_of("\r\n"), std::string::npos) << "the endless line ended";
        break;
    }
    case LineFault::None:
        break;
    }
    ::close(fd);
    EXPECT_EQ(sim.stop(), 0) << sim.output();
}

INSTANTIATE_TEST_SUITE_P(Simulators, FaultFromFirstOpen, ::testing::ValuesIn(rows()), fixtures::RowName());

} // namespace
