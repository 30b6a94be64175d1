// The closing account a simulator prints when its standard input closes: its count says how many
// protocol violations of the PC side are listed beneath it, whoever saw them (the adapter or an
// ECU behind it), and its exit status is 1 exactly when there is one. Each row speaks the
// adapter's own protocol at the real program through its terminal, as a plug-in would.
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/usbcan/SorvikAdapter.h"
#include "tests/tools/SimulatorProgram.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace tools_test {
namespace {

struct Row {
    const char* name;
    std::vector<std::string> argv;   // the program and its words
    speed_t speed;                   // the rate the adapter answers at
    std::string sent;                // what the PC side sends...
    std::string answer;              // ...and a reply that shows it has all been taken in
    const char* summary;             // the account's first line begins with this...
    const char* count;               // ...and ends with this
    std::vector<std::string> listed; // the lines that list the violations, in order
    int exitCode;
};

void PrintTo(const Row& row, std::ostream* os) {
    fixtures::printRow(os, "name", row.name, "sent", fixtures::Hex{row.sent}, "count", row.count, "listed",
                       row.listed, "exitCode", row.exitCode);
}

// ASCII-CAN: the bit rate, the channel open, then one frame to the ISO-TP ECU at 0x7E0; its
// answer on 0x7E8 comes only once the frame has been through it.
std::string asciiCanSession(const std::string& frameLine) { return "S6\rO\r" + frameLine + "\r"; }

// A command of the CRC-framed adapter (command byte, length, bytes, CRC), as it frames its replies.
std::string sorvikCommand(uint8_t op, const std::string& bytes) { return fixtures::SorvikAdapter::frame(op, bytes); }

std::vector<Row> rows() {
    const std::vector<std::string> asciiCan = {ASCIICAN_SIM_BINARY};
    const std::vector<std::string> sorvik = {CABLE_SIM_BINARY, "sorvik"};
    // The probe 00 is answered 00, after everything sent before it.
    const std::string probe(1, '\0');
    return {
        {"asciican_sim_padded_single_frame", asciiCan, B57600, asciiCanSession("t7E080210035555555555"), "t7E8",
         "asciican-sim: ", ", 0 protocol violations", {}, 0},
        // A single frame of 3 bytes, not padded to 8: the ECU's violation, the adapter saw none.
        {"asciican_sim_unpadded_single_frame", asciiCan, B57600, asciiCanSession("t7E03021003"), "t7E8",
         "asciican-sim: ", ", 1 protocol violation", {"  ECU: single frame of 3 bytes: 02 10 03"}, 1},
        // Lower-case hex as well: one of each, both counted.
        {"asciican_sim_lower_case_unpadded_single_frame", asciiCan, B57600, asciiCanSession("t7e03021003"), "t7E8",
         "asciican-sim: ", ", 2 protocol violations",
         {"  adapter: lower-case hex: t7e03021003", "  ECU: single frame of 3 bytes: 02 10 03"}, 1},
        {"cable_sim_sorvik_probe", sorvik, B3000000, probe, probe, "cable-sim: sorvik saw ", ", 0 protocol violations",
         {}, 0},
        {"cable_sim_sorvik_unknown_command", sorvik, B3000000, sorvikCommand(0x55, "") + probe, probe,
         "cable-sim: sorvik saw ", ", 1 protocol violation", {"  violation: unknown command 55 00"}, 1},
    };
}

// The lines of a text, without the blanks some end in.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        all.push_back(line.erase(line.find_last_not_of(' ') + 1));
    return all;
}

class ClosingAccount : public ::testing::TestWithParam<Row> {};

TEST_P(ClosingAccount, CountsEveryViolationItListsAndExitsOneWhenThereIsOne) {
    const Row& row = GetParam();
    SimulatorProgram sim(row.argv);
    const std::string path = sim.path();
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << sim.output();
    const int fd = openNearEnd(path, row.speed);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno) << "\n" << sim.output();
    ASSERT_EQ(::write(fd, row.sent.data(), row.sent.size()), ssize_t(row.sent.size()));
    const std::string reply = readFor(fd, kLimitMs, row.answer, 0);
    ::close(fd);
    ASSERT_NE(reply.find(row.answer), std::string::npos) << "no answer to what was sent\n" << sim.output();
    const int code = sim.stop();

    const std::vector<std::string> out = lines(sim.output());
    size_t summary = 0;
    while (summary < out.size() && out[summary].rfind(row.summary, 0) != 0)
        ++summary;
    ASSERT_LT(summary, out.size()) << "no account\n" << sim.output();
    const std::string& first = out[summary];
    EXPECT_TRUE(first.size() >= std::strlen(row.count) &&
                first.compare(first.size() - std::strlen(row.count), std::string::npos, row.count) == 0)
        << first;
    // The lines beneath it, indented, list the violations.
    std::vector<std::string> listed;
    for (size_t i = summary + 1; i < out.size() && out[i].rfind("  ", 0) == 0; ++i)
        listed.push_back(out[i]);
    EXPECT_EQ(listed, row.listed) << sim.output();
    EXPECT_EQ(code, row.exitCode) << sim.output();
}

INSTANTIATE_TEST_SUITE_P(Simulators, ClosingAccount, ::testing::ValuesIn(rows()), fixtures::RowName());

} // namespace
} // namespace tools_test
