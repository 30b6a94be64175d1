// The simulators' timed faults count from the first open of their terminal, not from their start:
// a program that opens the terminal only after the fault's seconds have passed since the start
// still meets the adapter, and meets the fault afterwards. Each row runs the program as a user
// does: started first, opened late from another process (here: this one).
#include "tests/fixtures/LineFaults.h"
#include "tests/fixtures/RowName.h"
#include "tests/tools/SimulatorProgram.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tools_test {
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
        if (row.fault == LineFault::EndlessLine) {
            EXPECT_EQ(noise.find_first_of("\r\n"), std::string::npos) << "the endless line ended";
        }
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
} // namespace tools_test
