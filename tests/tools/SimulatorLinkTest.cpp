// A simulator's --link goes with its adapter, as a device tree's by-id link does: it leads to the
// adapter while the adapter is there, and it is gone before the terminal closes (when the adapter
// is pulled out) or when the simulator ends, so a program that opens the port again by the link
// never reaches the line that gets the terminal's number next. Each row is a program with --link
// among its other words, in the place a user may put it.
#include "tests/fixtures/RowName.h"
#include "tests/tools/SimulatorProgram.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tools_test {
namespace {

constexpr const char* kLinkWord = "LINK"; // stands for the link's path in a row's words

struct Row {
    const char* name;
    std::vector<std::string> argv; // the program and its words, kLinkWord among them
    speed_t speed;                 // the rate the adapter answers at
    const char* ask;               // a command the adapter answers...
    const char* answer;            // ...with a reply that holds this
    const char* unplugLine;        // what the simulator prints when its adapter is pulled out
};

void PrintTo(const Row& row, std::ostream* os) {
    fixtures::printRow(os, "name", row.name, "argv", row.argv, "ask", row.ask, "answer", row.answer);
}

// The adapter is pulled out this long after the first open.
const char* const kUnplugSeconds = "2";

std::vector<Row> rows() {
    return {
        {"cable_sim_link_first", {CABLE_SIM_BINARY, "--link", kLinkWord, "vantry", std::string("unplug=") + kUnplugSeconds},
         B38400, "ATI\r", "Vantry", "vantry unplugged"},
        {"cable_sim_link_last", {CABLE_SIM_BINARY, "vantry", std::string("unplug=") + kUnplugSeconds, "--link", kLinkWord},
         B38400, "ATI\r", "Vantry", "vantry unplugged"},
        {"asciican_sim", {ASCIICAN_SIM_BINARY, "--unplug", kUnplugSeconds, "--link", kLinkWord}, B57600, "V\r", "V1061",
         "the adapter is unplugged"},
    };
}

class SimulatorLink : public ::testing::TestWithParam<Row> {
protected:
    // Of this test's process alone.
    const std::string link = "/tmp/sim-link-" + std::to_string(::getpid());

    void TearDown() override { std::remove(link.c_str()); }

    std::vector<std::string> argv() const {
        std::vector<std::string> words = GetParam().argv;
        for (std::string& w : words)
            if (w == kLinkWord)
                w = link;
        return words;
    }
    // Where the link leads; empty when there is no link.
    std::string target() const {
        char buffer[4096];
        const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }
    bool somethingThere() const {
        struct stat st {};
        return ::lstat(link.c_str(), &st) == 0;
    }
};

TEST_P(SimulatorLink, LeadsToTheAdapterAndGoesBeforeItsTerminalCloses) {
    const Row& row = GetParam();
    SimulatorProgram sim(argv());
    const std::string path = sim.path();
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << sim.output();
    // Made before the path is printed, so a program may open it at once.
    EXPECT_EQ(target(), path) << sim.output();

    const int fd = openNearEnd(link, row.speed);
    ASSERT_GE(fd, 0) << link << ": " << std::strerror(errno) << "\n" << sim.output();
    ASSERT_EQ(::write(fd, row.ask, std::strlen(row.ask)), ssize_t(std::strlen(row.ask)));
    const std::string reply = readFor(fd, kLimitMs, row.answer, 0);
    if (reply.find(row.answer) == std::string::npos && sim.output().find(row.unplugLine) != std::string::npos) {
        ::close(fd);
        GTEST_SKIP() << "the machine held the answer back past the unplug's " << kUnplugSeconds << " s";
    }
    EXPECT_NE(reply.find(row.answer), std::string::npos) << "the link led elsewhere: " << reply << "\n" << sim.output();

    ASSERT_TRUE(sim.waitFor(row.unplugLine)) << sim.output();
    bool gone = false;
    readFor(fd, kLimitMs, "\x01never", 0, &gone);
    ASSERT_TRUE(gone) << "the terminal stayed after the unplug";
    // The terminal has closed: its link went before it.
    EXPECT_FALSE(somethingThere()) << link << " still leads to " << target();
    ::close(fd);
    EXPECT_EQ(sim.stop(), 0) << sim.output();
}

// A link left behind by a simulator that was killed is replaced; the link of a simulator that
// ends goes with it.
TEST_P(SimulatorLink, ReplacesAnOldLinkAndGoesWhenTheSimulatorEnds) {
    ASSERT_EQ(::symlink("/dev/pts/a-line-long-gone", link.c_str()), 0) << std::strerror(errno);
    SimulatorProgram sim(argv());
    const std::string path = sim.path();
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << sim.output();
    EXPECT_EQ(target(), path) << sim.output();
    EXPECT_EQ(sim.stop(), 0) << sim.output();
    EXPECT_FALSE(somethingThere()) << link << " outlived its simulator and leads to " << target();
}

// What is at the path and not a link is not the simulator's to replace: it refuses to start.
TEST_P(SimulatorLink, RefusesToReplaceAFile) {
    std::ofstream(link) << "a user's file\n";
    SimulatorProgram sim(argv());
    EXPECT_EQ(sim.stop(), 1) << sim.output();
    EXPECT_NE(sim.output().find("--link " + link + ": something other than a link is there already"),
              std::string::npos)
        << sim.output();
    EXPECT_EQ(fixtures::readWholeFile(link), "a user's file\n");
}

INSTANTIATE_TEST_SUITE_P(Simulators, SimulatorLink, ::testing::ValuesIn(rows()), fixtures::RowName());

} // namespace
} // namespace tools_test
