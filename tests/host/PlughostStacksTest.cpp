// plughost against the system's own CAN transports and K-line session (the test-stacks plug-in and
// its simulated ECUs): a connection that ends under a send ends the step on the tick that brings its
// loggedOut, and the run exits 1 with one line naming the connection, on every transport; the
// response-complete the stacks give the request right before that loggedOut does not count as done.
// A request that had its answer before the connection closed is done, and a later send on that
// connection fails at once.
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/RowName.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kStacksPlugin = TEST_PLUGIN_DIR "/libTestStacks.so";

using fixtures::linesWith;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string lastLine(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line))
        last = line;
    return last;
}

// The connection id of the run's first login, from its result line.
std::string firstConnection(const std::string& out) {
    const auto results = linesWith(out, "loginCommandResult");
    if (results.empty())
        return "?";
    const std::string& line = results.front();
    const size_t at = line.find(" conn=") + 6;
    return line.substr(at, line.find(' ', at) - at);
}

// "{c}": the connection of the first login.
std::string withConnection(std::string text, const std::string& connection) {
    for (size_t at; (at = text.find("{c}")) != std::string::npos;)
        text.replace(at, 3, connection);
    return text;
}

struct EndCase {
    const char* name;
    std::string script;
    int code;
    std::string failedAt;   // "LINE: connection {c} ended": the run's last line names it; empty: none
    std::string failedTail; // what follows "(loggedOut at T ms)" on that line
    std::vector<std::string> outHas, outHasNot;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

const std::string kWaiting = " while waiting for response-complete of request 3";
const std::string kNotSent = ": the request is not sent";

class PlughostStacks : public ::testing::TestWithParam<EndCase> {};

TEST_P(PlughostStacks, AConnectionThatEndsUnderASendEndsTheStep) {
    const EndCase& c = GetParam();
    const fixtures::PlughostRun r = fixtures::runPlughost(kStacksPlugin, {}, c.script);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    const std::string connection = firstConnection(r.out);
    ASSERT_TRUE(has(r.out, "state=3 (logged in)")) << r.out << r.err;
    for (const auto& part : c.outHas)
        EXPECT_TRUE(has(r.out, withConnection(part, connection))) << part << "\n" << r.out;
    for (const auto& part : c.outHasNot)
        EXPECT_FALSE(has(r.out, withConnection(part, connection))) << part << "\n" << r.out;
    if (c.failedAt.empty()) {
        EXPECT_EQ(linesWith(r.out, " ended (loggedOut at ").size(), 0u) << r.out;
        return;
    }
    // One line says it, the last: the script line, the connection, when it ended, what was waited for.
    const std::string last = lastLine(r.out);
    EXPECT_EQ(last.rfind("plughost run: ", 0), 0u) << last;
    EXPECT_TRUE(has(last, ":" + withConnection(c.failedAt, connection) + " (loggedOut at ")) << last;
    const std::string tail = " ms)" + c.failedTail;
    EXPECT_TRUE(last.size() > tail.size() && last.compare(last.size() - tail.size(), tail.size(), tail) == 0) << last;
    EXPECT_EQ(linesWith(r.out, " ended (loggedOut at ").size(), 1u) << r.out;
    if (c.failedTail == kWaiting) {
        // Ended under the send: the step gave up on the tick that brought the loggedOut, and the
        // device, which counts, got no iterate after it.
        EXPECT_TRUE(has(r.err, "Test stacks: 0 iterates after the last loggedOut")) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlughostStacks,
    ::testing::Values(
        EndCase{"ISO-TP, the device gives up", "open\nlogin 6 1 0x01 5 5\noption fault giveup\nsend $ 22 F1 90\nclose\n",
                1, "4: connection {c} ended", kWaiting,
                {"responseComplete id=3 conn={c}", "loggedOut id=0 conn={c}"},
                {"dataFromConnection id=3", "> close"}},
        EndCase{"TP 2.0, the ECU goes silent mid-answer",
                "open\nlogin 6 1 0x17 3 2\noption fault silent\nsend $ 21 02\nclose\n", 1, "4: connection {c} ended",
                kWaiting,
                // Two frames of the 40-byte answer reached the tester, the rest never came.
                {"00 28 61 44 44 44 44", "responseComplete id=3 conn={c}", "loggedOut id=0 conn={c}"},
                {"dataFromConnection id=3", "> close"}},
        EndCase{"TP 2.0, the ECU closes the channel", "open\nlogin 6 1 0x17 3 2\noption fault close\nsend $ 21 02\nclose\n",
                1, "4: connection {c} ended", kWaiting, {"responseComplete id=3 conn={c}", "loggedOut id=0 conn={c}"},
                {"dataFromConnection id=3", "> close"}},
        EndCase{"TP 2.0, the device gives up", "open\nlogin 6 1 0x17 3 2\noption fault giveup\nsend $ 21 02\nclose\n", 1,
                "4: connection {c} ended", kWaiting, {"responseComplete id=3 conn={c}", "loggedOut id=0 conn={c}"},
                {"dataFromConnection id=3", "> close"}},
        EndCase{"TP 1.6, the ECU closes the channel", "open\nlogin 6 1 0x17 3 3\noption fault close\nsend $ 21 02\nclose\n",
                1, "4: connection {c} ended", kWaiting, {"responseComplete id=3 conn={c}", "loggedOut id=0 conn={c}"},
                {"dataFromConnection id=3", "> close"}},
        EndCase{"TP 1.6, the device gives up", "open\nlogin 6 1 0x17 3 3\noption fault giveup\nsend $ 21 02\nclose\n", 1,
                "4: connection {c} ended", kWaiting, {"responseComplete id=3 conn={c}", "loggedOut id=0 conn={c}"},
                {"dataFromConnection id=3", "> close"}},
        // Three failed writes end the K-line session under the request.
        EndCase{"K-line KWP2000, the line goes dead",
                "open\nlogin 4 1 0x33 4 6\noption fault silent\nsend $ 1A 9B\nclose\n", 1,
                "4: connection {c} ended", kWaiting, {"responseComplete id=3 conn={c}", "loggedOut id=0 conn={c}"},
                {"dataFromConnection id=3", "> close"}},
        // Answered, then the ECU closes the channel: the send is done; the next one is not sent.
        EndCase{"TP 2.0, answered and closed later",
                "open\nlogin 6 1 0x17 3 2\noption fault closelater\nsend $ 21 02\nwait 400\nsend $ 21 01\nclose\n", 1,
                "6: connection {c} ended", kNotSent,
                {"dataFromConnection id=3 conn={c} addr=-1 data=61 02", "responseComplete id=3 conn={c}",
                 "loggedOut id=0 conn={c}"},
                {"> close"}},
        // The stop request's answer, its response-complete and the session's end come at once: the
        // request was answered, so the step is done.
        EndCase{"K-line KWP2000, stop communication answered",
                "open\nlogin 4 1 0x33 4 6\nsend $ 82\nsend $ 21 01\nclose\n", 1, "4: connection {c} ended", kNotSent,
                {"dataFromConnection id=2 conn={c} addr=16 data=c2", "responseComplete id=2 conn={c}",
                 "loggedOut id=0 conn={c}"},
                {"> close"}},
        // KWP1281 on TP 1.6 sends no response-complete: the answer block ends the step.
        EndCase{"TP 1.6 KWP1281, a request and a logout", "open\nlogin 6 1 0x17 2 4\nsend $ 29 01\nlogout $\nclose\n", 0,
                "", "", {"dataFromConnection id=2 conn={c} addr=-1 data=69 01", "loggedOut id=0 conn={c}", "close -> done"},
                {"responseComplete id=2", "timed out"}},
        // A UDS tester-present with its answer suppressed gets no response-complete by design: its
        // transmit confirmation ends the step, and the next request is answered as usual.
        EndCase{"ISO-TP UDS, a request with no answer by design",
                "open\nlogin 6 1 0x01 5 5\nsend $ 3E 80\nsend $ 3E 00\nlogout $\nclose\n", 0, "", "",
                {"transmitConfirmationConnection id=2 conn={c} addr=-1 data=3e 80",
                 "dataFromConnection id=3 conn={c} addr=2024 data=7e 00", "responseComplete id=3 conn={c}",
                 "close -> done"},
                {"responseComplete id=2", "dataFromConnection id=2", "timed out"}}),
    fixtures::RowName());

} // namespace
