// plughost against the system's own CAN transports and K-line session (the test-stacks plug-in and
// its simulated ECUs): a connection that ends under a send ends the step on the tick that brings its
// loggedOut, and the run exits 1 with one line naming the connection, on every transport; the
// response-complete the stacks give the request right before that loggedOut does not count as done.
// A request that had its answer before the connection closed is done, and a later send on that
// connection fails at once. A request the stack keeps alive (an ECU answering "response pending"
// for 12 s) is waited for past the step limit, which starts again with every packet for it; one
// whose ECU goes silent still ends at the limit, and the line names it.
#include "host/plughost/RunOptions.h"
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/VirtualClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kStacksPlugin = TEST_PLUGIN_DIR "/libTestStacks.so";

using fixtures::linesWith;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

void PrintTo(const EndCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "script", c.script, "code", c.code, "failedAt", c.failedAt, "failedTail",
                       c.failedTail, "outHas", c.outHas, "outHasNot", c.outHasNot);
}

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
    // One line says it: the script line, the connection, when it ended, what was waited for, and
    // that the run closes the device (its connection has ended: nothing to log out); the close is
    // the last line.
    const auto lines = fixtures::linesOf(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    const std::string& said = lines[lines.size() - 2];
    EXPECT_EQ(said.rfind("plughost run: ", 0), 0u) << said;
    EXPECT_TRUE(has(said, ":" + withConnection(c.failedAt, connection) + " (loggedOut at ")) << said;
    const std::string tail = " ms)" + c.failedTail + "; closing the device";
    EXPECT_TRUE(said.size() > tail.size() && said.compare(said.size() - tail.size(), tail.size(), tail) == 0) << said;
    EXPECT_TRUE(has(lines.back(), " close -> done (status ")) << lines.back();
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

// The stamp a packet line starts with.
double stampOf(const std::string& line) { return std::strtod(line.c_str(), nullptr); }

struct LimitCase {
    const char* name;
    std::vector<std::string> options;
    std::string script;
    int code;
    std::string pending;  // the ECU's "response pending" answer, as printed; empty: none expected
    std::string answer;   // the answer that ends the chain, as printed; empty: none comes
    std::string failure;  // what the run's failure line holds; empty: no step fails
    bool hostWaited;      // the host's own clock ran past the default limit too
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "options", c.options, "script", c.script, "code", c.code, "pending",
                       c.pending, "answer", c.answer, "failure", c.failure, "hostWaited", c.hostWaited);
}

class PlughostStepLimit : public ::testing::TestWithParam<LimitCase> {};

// The host's clock is virtual here, and the device, told "steps 1", moves its own clock one
// millisecond per iterate (its K-line machine's own waits move it a little further), so the two
// keep step whatever the machine's load, and a 12 s chain costs a blink.
TEST_P(PlughostStepLimit, ARequestKeptAliveIsWaitedForAndASilentOneEndsAtTheLimit) {
    const LimitCase& c = GetParam();
    // From where the device's clock starts too, so the stamps read from the host's start.
    fixtures::VirtualClock hostClock(platform::performanceCounter());
    std::vector<std::string> options = {"--set", "steps=1"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const fixtures::PlughostRun r = fixtures::runPlughost(kStacksPlugin, options, c.script);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    ASSERT_TRUE(has(r.out, "state=3 (logged in)")) << r.out << r.err;
    // Each pending answer came under the request's id, so each started the step limit again.
    std::vector<std::string> pendings;
    for (const auto& line : linesWith(r.out, "dataFromConnection id=3 "))
        if (!c.pending.empty() && has(line, c.pending))
            pendings.push_back(line);
    if (!c.pending.empty()) {
        EXPECT_EQ(pendings.size(), 4u) << r.out;
    }
    if (!c.answer.empty()) {
        const auto answers = linesWith(r.out, c.answer);
        ASSERT_EQ(answers.size(), 1u) << r.out;
        ASSERT_FALSE(pendings.empty());
        // The ECU kept the request pending for 12 s, longer than the default limit.
        EXPECT_GE(stampOf(answers[0]) - stampOf(pendings[0]), 11900.0) << r.out;
    }
    if (c.hostWaited) {
        // open's and close's lines carry the host's own time.
        const auto opened = linesWith(r.out, "open -> true"), closed = linesWith(r.out, "close -> done");
        ASSERT_EQ(opened.size(), 1u) << r.out;
        ASSERT_EQ(closed.size(), 1u) << r.out;
        EXPECT_GT(stampOf(closed[0]) - stampOf(opened[0]), double(plughost::kDefaultStepTimeoutMs)) << r.out;
    }
    if (c.failure.empty()) {
        EXPECT_FALSE(has(r.out, "timed out")) << r.out;
        EXPECT_TRUE(has(r.out, "close -> done")) << r.out;
        return;
    }
    // One line says it: the step, the limit, what was waited for, how to set the limit, and that
    // the run winds down (its logout is waited for the same limit: a stack that lets the request
    // run out its own waits first may miss it); the device is closed either way.
    const auto failed = linesWith(r.out, "plughost run: ");
    ASSERT_FALSE(failed.empty()) << r.out;
    EXPECT_TRUE(has(failed[0], c.failure)) << failed[0];
    EXPECT_TRUE(has(failed[0], "--step-timeout MS sets it)")) << failed[0];
    EXPECT_TRUE(has(failed[0], "; logging out 1 connection and closing the device")) << failed[0];
    EXPECT_EQ(linesWith(r.out, " close -> done (status ").size(), 1u) << r.out;
    EXPECT_FALSE(has(r.out, "> close")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlughostStepLimit,
    ::testing::Values(
        LimitCase{"ISO-TP, pending for 12 s, the default limit", {},
                  "open\nlogin 6 1 0x01 5 5\noption fault pending\nsend $ 22 F1 90\nlogout $\nclose\n", 0,
                  "addr=2024 data=7f 22 78", "addr=2024 data=62 f1 90", "", true},
        // The K-line's line I/O moves the device's clock by itself, ahead of the host's: this row
        // shows the session hands every pending answer up under the request, as the CAN rows need.
        LimitCase{"K-line KWP2000, pending for 12 s", {},
                  "open\nlogin 4 1 0x33 4 6\noption fault pending\nsend $ 21 01\nlogout $\nclose\n", 0,
                  "data=7f 21 78", "data=61 01 0a 0b", "", false},
        LimitCase{"ISO-TP, pending for 12 s, a limit longer than each pause", {"--step-timeout", "4000"},
                  "open\nlogin 6 1 0x01 5 5\noption fault pending\nsend $ 22 F1 90\nlogout $\nclose\n", 0,
                  "data=7f 22 78", "data=62 f1 90", "", true},
        // The ECU pauses 3 s between its pending answers: past a 2 s limit.
        LimitCase{"ISO-TP, a limit shorter than the ECU's pauses", {"--step-timeout", "2000"},
                  "open\nlogin 6 1 0x01 5 5\noption fault pending\nsend $ 22 F1 90\nclose\n", 1, "", "",
                  "4: timed out after 2000 ms waiting for response-complete of request 3 (the step limit, since "
                  "its last packet at ", false},
        LimitCase{"ISO-TP, the ECU goes silent", {"--step-timeout", "500"},
                  "open\nlogin 6 1 0x01 5 5\noption fault silent\nsend $ 22 F1 90\nclose\n", 1, "", "",
                  "4: timed out after 500 ms waiting for response-complete of request 3 (the step limit", false}),
    fixtures::RowName());

} // namespace
