// plughost run as a user drives it: the port argument in every form a user types (and the forms it
// refuses), the USB identity options reaching the device across the plug-in boundary, the CAN
// identifier table, the frame step, help and usage errors; what the device hands up is printed as
// valid UTF-8, on standard output, standard error and in the log file alike.
#include "host/plughost/Commands.h"
#include "platform/SerialLine.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/Utf8.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/VirtualClock.h"

#include <gtest/gtest.h>


#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

const std::string kSerialPlugin = TEST_PLUGIN_DIR "/libTestSerial.so";

struct RunResult {
    int code;
    std::string out, err;
};

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/plughost_test_XXXXXX";
        path_ = ::mkdtemp(pattern) ? pattern : "";
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class PlughostRun : public ::testing::Test {
protected:
    // The pseudo-terminal is reached as a user reaches it: by its full path, the device folder /dev.
    void SetUp() override { platform::setSerialDeviceFolder("/dev"); }

    RunResult run(std::vector<std::string> args, const std::string& script = "scan\nopen\nclose\n") {
        const std::string path = folder.path() + "/script.txt";
        std::ofstream(path) << script;
        args.insert(args.begin(), {"run", kSerialPlugin});
        args.push_back(path);
        std::ostringstream out, err;
        const int code = plughost::dispatch(args, out, err);
        return {code, out.str(), err.str()};
    }

    TempFolder folder;
    fixtures::PtyPair pty; // sets the device folder to /dev/pts; SetUp puts it back to /dev
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t lineCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST_F(PlughostRun, PortsAUserTypesOpen) {
    const std::string link = folder.path() + "/usb-Maker_Cable_A1B2-if00-port0";
    ASSERT_EQ(::symlink(pty.path().c_str(), link.c_str()), 0);
    for (const std::string& typed : {pty.path(), link}) {
        const RunResult r = run({"--port", typed});
        EXPECT_EQ(r.code, 0) << typed << "\n" << r.err;
        // The path as typed: a link stays a link, followed anew by every open of the port.
        EXPECT_TRUE(has(r.out, "device: Test device (port " + typed + ")")) << r.out;
        EXPECT_TRUE(has(r.out, "open -> true (status 5 (alive))")) << r.out;
    }
}

TEST_F(PlughostRun, PortsThatAreNoSerialLineAreRefused) {
    const std::string file = folder.path() + "/notes.txt";
    std::ofstream(file) << "not a tty";
    const std::string fifo = folder.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string typed, reason;
    };
    const Case cases[] = {
        {file, "a regular file, not a serial device"},
        {fifo, "a FIFO, not a serial device"},
        {"/dev/null", "not a tty"},
        {"/dev/zero", "not a tty"},
        {folder.path(), "a directory, not a serial device"},
        {folder.path() + "/missing", "No such file or directory"},
        {"", "empty port name"},
        {"ttyNoSuchPort77", "No such file or directory"},
        {"..", "port name contains \"..\""},
    };
    for (const Case& c : cases) {
        const RunResult r = run({"--port", c.typed});
        EXPECT_EQ(r.code, 2) << c.typed;
        EXPECT_EQ(r.out, "") << c.typed;
        EXPECT_EQ(r.err, "plughost run: --port \"" + c.typed + "\": " + c.reason + "\n") << r.err;
    }
}

TEST_F(PlughostRun, UsbIdentityReachesTheDevice) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> logHas;
    };
    const Case cases[] = {
        // No identity: a pseudo-terminal is a COM port without a USB id.
        {{}, {"Test device port: type 2 usb ffffffff serial \"\"", "Test device ftdi list:\n"}},
        {{"--usb-id", "16C0:2AA2"}, {"Test device port: type 2 usb 16c02aa2 serial \"\""}},
        {{"--usb-id", "2493:1011", "--ftdi", "SER42"},
         {"Test device port: type 1 usb 24931011 serial \"SER42\"", "Test device ftdi list: SER42=24931011 opened",
          "Test device (FTDI): open"}},
        // An FTDI port without an id has the common chip's.
        {{"--ftdi", "A1B2C3"}, {"type 1 usb 04036001 serial \"A1B2C3\""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--port", pty.path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        for (const auto& part : c.logHas) EXPECT_TRUE(has(r.err, part)) << part << "\n" << r.err;
    }
    // Nothing of it stays behind for the next run.
    const RunResult after = run({"--port", pty.path()});
    EXPECT_TRUE(has(after.err, "type 2 usb ffffffff")) << after.err;
}

TEST_F(PlughostRun, CanIdsFillTheTableAndFramesAreConfirmed) {
    const RunResult r = run({"--can-id", "0x01:0x7E0:0x7E8", "--can-id", "0x17:0x6f1:0x6F9"},
                            "open\nframe 0x7E0 02 10 03\nframe 0x18DA10F1 0211\nframe 0x123\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Test device can ids: 01=7e0/7e8 17=6f1/6f9")) << r.err;
    EXPECT_TRUE(has(r.out, "transmitConfirmationBusPacket id=1 bus=6/1 frame=(7e0) 02 10 03")) << r.out;
    EXPECT_TRUE(has(r.out, "transmitConfirmationBusPacket id=2 bus=6/1 frame=(18da10f1) 02 11")) << r.out;
    EXPECT_TRUE(has(r.out, "transmitConfirmationBusPacket id=3 bus=6/1 frame=(123)")) << r.out;
}

// The stamp at the start of the first line holding part; -1 when there is none.
double stampOf(const std::string& text, const std::string& part, const std::string& prefix = "") {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) {
            std::istringstream words(line.substr(prefix.size()));
            double t = -1;
            words >> t;
            return t;
        }
    return -1;
}

TEST_F(PlughostRun, ResultsReadableOnOneClockAndAFailedLoginFailsTheRun) {
    const RunResult r = run({}, "scan\nopen\nlogin 4 1 0x01 3 6\nsend $ 0102\nlogin 4 1 0x55 3 6\nclose\n");
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "open -> true (status 5 (alive))")) << r.out;
    EXPECT_TRUE(has(r.out, "state=3 (logged in) reason=0 baud=10400")) << r.out;
    EXPECT_TRUE(has(r.out, "protocol=3 (KWP2000) transport=6 (KWP2000)")) << r.out;
    EXPECT_TRUE(has(r.out, "data=02 01")) << r.out; // every step after the failed login still ran
    EXPECT_TRUE(has(r.out, "state=4 (failed) reason=0")) << r.out;
    EXPECT_TRUE(has(r.out, "close -> done (status")) << r.out;
    // The device logs its open while open() runs: on one clock its log stamp lies between the
    // stamp of the scan line, taken before open() was called, and that of the open line, after.
    const double scanned = stampOf(r.out, "scan -> true");
    const double logged = stampOf(r.err, "Test device (__DUMMY__): open", "log ");
    const double opened = stampOf(r.out, "open -> true");
    ASSERT_GE(scanned, 0) << r.out;
    ASSERT_GE(logged, 0) << r.err;
    ASSERT_GE(opened, 0) << r.out;
    EXPECT_LE(scanned, logged) << r.out << r.err;
    EXPECT_LE(logged, opened) << r.out << r.err;
}

using fixtures::linesOf;

// The connection ids the run's logins got, in order (the plug-in's counter runs on across runs).
std::vector<std::string> connectionsOf(const std::string& out) {
    std::vector<std::string> ids;
    for (const auto& line : fixtures::linesWith(out, "loginCommandResult")) {
        const size_t at = line.find(" conn=") + 6;
        ids.push_back(line.substr(at, line.find(' ', at) - at));
    }
    return ids;
}

// "{1}", "{2}": the connection of the first and second login.
std::string withConnections(std::string text, const std::vector<std::string>& ids) {
    for (size_t i = 0; i < ids.size(); ++i)
        for (size_t at; (at = text.find("{" + std::to_string(i + 1) + "}")) != std::string::npos;)
            text.replace(at, 3, ids[i]);
    return text;
}

// A step whose connection the device ends (the test device: EE goes silent half-way through its
// answer and is given up after its own 50 ms, ED is answered by the ECU's disconnect, a login to
// 0x02 is logged out at the next iterate) ends at once with one line naming the connection, and so
// does every later send on it; the run exits 1. The loggedOut a logout waits for is its success.
TEST_F(PlughostRun, AConnectionThatEndsEndsItsStepAtOnce) {
    struct Case {
        const char* name;
        std::string script;
        int code;
        std::string failure;   // the run's last line, after "SCRIPT:"; empty: none
        std::vector<std::string> outHas, errHas;
        std::vector<std::string> outHasNot;
    };
    const std::string waiting = " while waiting for response-complete of request 2";
    const std::string notSent = ": the request is not sent";
    const Case cases[] = {
        {"silent mid-answer", "open\nlogin 4 1 0x01 3 6\nsend $ EE 01 02 03\nclose\n", 1,
         "3: connection {1} ended" + waiting,
         {"dataFromConnection id=2 conn={1} addr=1 data=03 02", "loggedOut id=0 conn={1}"},
         {"Test device: connection {1} ended (silent mid-answer)", "Test device: 0 iterates after the device ended"},
         {"responseComplete", "> close", "timed out"}},
        {"disconnected by the ECU", "open\nlogin 4 1 0x01 3 6\nsend $ ED 01\n", 1, "3: connection {1} ended" + waiting,
         {"loggedOut id=0 conn={1}"},
         {"Test device: connection {1} ended (disconnected by the ECU)", "Test device: 0 iterates after the device ended"},
         {"dataFromConnection", "responseComplete", "timed out"}},
        {"ended while the script waited", "open\nlogin 4 1 0x02 3 6\nwait 1\nsend $ 01 02\nclose\n", 1,
         "4: connection {1} ended" + notSent, {"loggedOut id=0 conn={1}"}, {"Test device: connection {1} ended (idle)"},
         {"dataFromConnection", "> close"}},
        {"logged out by the script", "open\nlogin 4 1 0x01 3 6\nlogout $\nsend $ 01 02\n", 1,
         "4: connection {1} ended" + notSent, {"loggedOut id=0 conn={1}"}, {}, {"dataFromConnection"}},
        // Another connection ending during a send is no reason to stop waiting for this one.
        {"another connection ends", "open\nlogin 4 1 0x02 3 6\nlogin 4 1 0x01 3 6\nsend $ 01 02\nlogout $\nclose\n", 0,
         "",
         {"loggedOut id=0 conn={1}", "dataFromConnection id=3 conn={2} addr=1 data=02 01", "responseComplete id=3 conn={2}",
          "loggedOut id=0 conn={2}", "close -> done"},
         {}, {" ended (loggedOut"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run({}, c.script);
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        const auto ids = connectionsOf(r.out);
        ASSERT_FALSE(ids.empty()) << r.out;
        for (const auto& part : c.outHas)
            EXPECT_TRUE(has(r.out, withConnections(part, ids))) << part << "\n" << r.out;
        for (const auto& part : c.errHas)
            EXPECT_TRUE(has(r.err, withConnections(part, ids))) << part << "\n" << r.err;
        for (const auto& part : c.outHasNot) EXPECT_FALSE(has(r.out, part)) << part << "\n" << r.out;
        if (c.failure.empty())
            continue;
        const auto lines = linesOf(r.out);
        ASSERT_GE(lines.size(), 3u) << r.out;
        // One line says it and that the run closes the device (the connection has ended: nothing
        // to log out); it names the connection and when it ended. The close is the last line.
        const std::string failure = withConnections(c.failure, ids);
        const size_t cut = failure.find(" ended") + 6;
        const std::string head = "plughost run: " + folder.path() + "/script.txt:" + failure.substr(0, cut) +
                                 " (loggedOut at ";
        const std::string tail = " ms)" + failure.substr(cut) + "; closing the device";
        const std::string& said = lines[lines.size() - 2];
        EXPECT_EQ(said.compare(0, head.size(), head), 0) << said;
        EXPECT_TRUE(said.size() > tail.size() && said.compare(said.size() - tail.size(), tail.size(), tail) == 0)
            << said;
        EXPECT_TRUE(has(lines.back(), " close -> done (status ")) << r.out;
        EXPECT_EQ(fixtures::linesWith(r.out, " ended (loggedOut at ").size(), 1u) << r.out;
        // Ended during the step: its loggedOut is the last packet shown, so the step gave up on
        // the tick that brought it (and, as the device counts, no iterate came after it).
        if (failure.find(waiting) != std::string::npos) {
            EXPECT_TRUE(has(lines[lines.size() - 3], "loggedOut id=0 conn=" + ids[0])) << r.out;
        }
    }
}

// A step reported as failed leaves nothing that reaches the device later (the test device logs every
// frame and request it takes): a frame before open is refused at once, and a frame or request still
// queued when its step times out (the device kept from its queues by "option busy 1") is taken back
// out of its queue; the device takes what comes after it as before. One the device had taken (EA:
// held until "option late answer") is said to be so, and its late answer is printed under its id
// after the failure line.
TEST_F(PlughostRun, AFailedStepLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::string script;
        std::string failure;                // the failure line, after "SCRIPT:"
        std::vector<std::string> outAfter;  // lines after the failure line
        std::vector<std::string> outHasNot;
        std::vector<std::string> errHas, errHasNot; // the device's log: what it took
    };
    const std::string limit = " (the step limit; --step-timeout MS sets it)";
    const Case cases[] = {
        {"a frame before open", "frame 0x7E0 02 11 01\nopen\nwait 10\nframe 0x7E0 02 10 03\n",
         "1: the device is not open (no open since the run began or since its close): the frame is not sent",
         {"transmitConfirmationBusPacket id=1 bus=6/1 frame=(7e0) 02 10 03"},
         {"frame=(7e0) 02 11 01"},
         {"Test device took frame 1: (7e0) 02 10 03"},
         {"02 11 01"}},
        {"a frame queued while the device is busy",
         "open\noption busy 1\nframe 0x7E0 02 11 01\noption busy 0\nwait 10\nframe 0x7E0 02 10 03\n",
         "3: timed out after 300 ms waiting for the transmit confirmation of frame 2" + limit +
             "; the frame was still queued: taken back, never sent",
         {"transmitConfirmationBusPacket id=4 bus=6/1 frame=(7e0) 02 10 03"},
         {"frame=(7e0) 02 11 01"},
         {"Test device took frame 4: (7e0) 02 10 03"},
         {"02 11 01", "took frame 2"}},
        {"a request queued while the device is busy",
         "open\nlogin 4 1 0x01 3 6\noption busy 1\nsend $ 22 F1 90\noption busy 0\nwait 10\nsend $ 21 01\n",
         "4: timed out after 300 ms waiting for response-complete of request 3" + limit +
             "; the request was still queued: taken back, never sent",
         {"dataFromConnection id=5 conn=", "data=01 21", "responseComplete id=5 "},
         {"data=90 f1 22", "id=3 "},
         {"Test device took request 5: 21 01"},
         {"22 f1 90", "took request 3"}},
        {"a frame the device took is confirmed late", "open\nframe 0x7E0 EA 01\noption late answer\n",
         "2: timed out after 300 ms waiting for the transmit confirmation of frame 1" + limit +
             "; the device had taken the frame: a late confirmation is printed under id 1",
         {"transmitConfirmationBusPacket id=1 bus=6/1 frame=(7e0) ea 01"},
         {"never sent", "not sent"},
         {"Test device took frame 1: (7e0) ea 01"},
         {}},
        {"a request the device took is answered late", "open\nlogin 4 1 0x01 3 6\nsend $ EA 01\noption late answer\n",
         "3: timed out after 300 ms waiting for response-complete of request 2" + limit +
             "; the device had taken the request: a late answer is printed under id 2",
         {"dataFromConnection id=2 conn=", "data=01 ea", "responseComplete id=2 "},
         {"never sent", "not sent"},
         {"Test device took request 2: ea 01"},
         {}},
    };
    fixtures::VirtualClock clock; // the step limits cost nothing
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run({"--keep-going", "--step-timeout", "300"}, c.script);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        const auto lines = linesOf(r.out);
        const std::string failure = "plughost run: " + folder.path() + "/script.txt:" + c.failure;
        const auto at = std::find(lines.begin(), lines.end(), failure);
        EXPECT_NE(at, lines.end()) << failure << "\n" << r.out;
        EXPECT_EQ(fixtures::linesWith(r.out, "plughost run: ").size(), 2u) << "the failure and the end\n" << r.out;
        std::string after;
        for (auto line = at; line != lines.end() && ++line != lines.end();) after += *line + "\n";
        for (const auto& part : c.outAfter) EXPECT_TRUE(has(after, part)) << part << "\n" << r.out;
        for (const auto& part : c.outHasNot) EXPECT_FALSE(has(r.out, part)) << part << "\n" << r.out;
        for (const auto& part : c.errHas) EXPECT_TRUE(has(r.err, part)) << part << "\n" << r.err;
        for (const auto& part : c.errHasNot) EXPECT_FALSE(has(r.err, part)) << part << "\n" << r.err;
    }
}

// Lines that help the user on, from a script file as at a terminal: help and ? list every step with
// its form and the run goes on; help STEP shows that one; a second logout of a connection says in one
// line that there is nothing to log out, asks the device nothing and fails nothing.
TEST_F(PlughostRun, HelpAndASecondLogoutSayWhatThereIs) {
    const RunResult r = run({}, "help\n?\nhelp frame\nopen\nlogin 4 1 0x01 3 6\nlogout $\nlogout $\n");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    for (const char* form : {"  scan | open | close ", "  login BUSTYPE BUSNUMBER ADDRESS PROTOCOL TRANSPORT [BAUD]",
                             "  send CONNECTION HEX... ", "  wait MS ", "  logout CONNECTION ", "  option KEY VALUE ",
                             "  help | ? [STEP] "})
        EXPECT_EQ(fixtures::linesWith(r.out, form).size(), 2u) << form << "\n" << r.out;
    EXPECT_EQ(fixtures::linesWith(r.out, "  frame ID HEX... ").size(), 3u) << r.out;
    const auto ids = connectionsOf(r.out);
    ASSERT_EQ(ids.size(), 1u) << r.out;
    const auto said = fixtures::linesWith(r.out, "plughost run: ");
    ASSERT_EQ(said.size(), 2u) << "the logout's line and the end's\n" << r.out;
    const std::string head = "plughost run: " + folder.path() + "/script.txt:7: connection " + ids[0] + " ended (loggedOut at ";
    EXPECT_EQ(said[0].compare(0, head.size(), head), 0) << said[0];
    EXPECT_TRUE(has(said[0], " ms): nothing to log out")) << said[0];
    EXPECT_EQ(fixtures::linesWith(r.err, "Test device: logout of connection").size(), 1u) << r.err;
    EXPECT_EQ(fixtures::linesWith(r.out, " loggedOut id=0").size(), 1u) << r.out;
}

// --keep-going: a step that times out (a logout the device never answers) and one whose connection
// the device ends are each reported with their line, and the run goes on to its end; exit 1. Without it the first failure ends the run, its last
// line.
TEST_F(PlughostRun, KeepGoingRunsOnPastATimedOutStepAndALostConnection) {
    const std::string script = "open\nlogin 4 1 0x04 3 6\nlogout $\nlogin 4 1 0x01 3 6\nsend $ EE 01 02 03\n"
                               "send $ 01 02\nlogin 4 1 0x01 3 6\nsend $ 01 02\nlogout $\nclose\n";
    const std::string name = "plughost run: " + folder.path() + "/script.txt";
    for (const bool keepGoing : {true, false}) {
        SCOPED_TRACE(keepGoing ? "--keep-going" : "plain");
        std::vector<std::string> options = {"--step-timeout", "300"};
        if (keepGoing) options.push_back("--keep-going");
        const RunResult r = run(options, script);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        const auto failures = fixtures::linesWith(r.out, name);
        if (!keepGoing) {
            // The run ends there as at the end of its input: the connection whose logout timed
            // out is waited for once more (not asked again), and the device is closed.
            ASSERT_EQ(failures.size(), 1u) << r.out;
            EXPECT_TRUE(has(failures[0], ":3: timed out after 300 ms waiting for loggedOut of connection ")) << r.out;
            EXPECT_TRUE(has(failures[0], "; logging out 1 connection and closing the device")) << r.out;
            const auto lines = linesOf(r.out);
            ASSERT_GE(lines.size(), 2u);
            EXPECT_TRUE(has(lines[lines.size() - 2], " sent no loggedOut within 300 ms; closing the device all the same"))
                << r.out;
            EXPECT_TRUE(has(lines.back(), " close -> done (status ")) << r.out;
            EXPECT_EQ(fixtures::linesWith(r.err, "Test device: logout of connection ").size(), 1u) << r.err;
            continue;
        }
        ASSERT_EQ(failures.size(), 3u) << r.out;
        EXPECT_TRUE(has(failures[0], ":3: timed out after 300 ms waiting for loggedOut of connection ")) << r.out;
        EXPECT_TRUE(has(failures[1], ":5: connection ") && has(failures[1], " while waiting for response-complete of request 3"))
            << r.out;
        EXPECT_TRUE(has(failures[2], ":6: connection ") && has(failures[2], ": the request is not sent")) << r.out;
        // The run went on: the third login's request is answered under its own id, its logout and
        // the close ran, and the close ends the run with nothing left to do.
        EXPECT_TRUE(has(r.out, " responseComplete id=5 ")) << r.out;
        EXPECT_EQ(fixtures::linesWith(r.out, " loggedOut id=0 conn=").size(), 2u) << r.out;
        EXPECT_TRUE(has(linesOf(r.out).back(), " close -> done (status ")) << r.out;
    }
}

// A send or logout names a connection some login of this run gave ("$": the last successful
// one): any other is refused at once with one line, and exit 1; the device hears nothing of it.
// The run ends there as at the end of its input: the line says so, the connection the run has is
// logged out and the device closed, so no ECU is left in its session.
TEST_F(PlughostRun, AConnectionNoLoginGaveIsRefusedAtOnce) {
    struct Case {
        const char* name;
        std::string script;
        std::string failure; // the failure's line, after "SCRIPT:"
        bool loggedIn;       // a login of the run gave a connection, which the end logs out
    };
    const Case cases[] = {
        {"send, no login", "open\nsend 7 01 02\nclose\n", "2: connection 7: no login of this run gave it", false},
        {"logout, no login", "open\nlogout 7\nclose\n", "2: connection 7: no login of this run gave it", false},
        {"send, another login's connection", "open\nlogin 4 1 0x01 3 6\nsend 0x7FFFFFFF 01\n",
         "3: connection 2147483647: no login of this run gave it", true},
        {"logout, a negative one", "open\nlogin 4 1 0x01 3 6\nlogout -1\n",
         "3: connection -1: no login of this run gave it", true},
        {"$, no login", "open\nsend $ 01 02\n", "2: $: no login of this run has succeeded yet", false},
        {"$, only a failed login", "open\nlogin 4 1 0x55 3 6\nlogout $\n",
         "3: $: no login of this run has succeeded yet", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit no refusal may wait for: a wait would show as a hung test, not a slow pass.
        const RunResult r = run({"--step-timeout", "600000"}, c.script);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        const auto lines = linesOf(r.out);
        ASSERT_GE(lines.size(), 2u);
        const std::string windDown =
            c.loggedIn ? "; logging out 1 connection and closing the device" : "; closing the device";
        EXPECT_EQ(fixtures::linesWith(r.out, "plughost run: "),
                  std::vector<std::string>{"plughost run: " + folder.path() + "/script.txt:" + c.failure + windDown})
            << r.out;
        EXPECT_TRUE(has(lines.back(), " close -> done (status ")) << r.out;
        EXPECT_FALSE(has(r.out, "> close")) << r.out;
        EXPECT_FALSE(has(r.out, "responseComplete")) << r.out;
        // Nothing of the refused step reached the device; the end's logout did.
        EXPECT_EQ(fixtures::linesWith(r.out, " loggedOut id=0 conn=").size(), c.loggedIn ? 1u : 0u) << r.out;
        EXPECT_EQ(fixtures::linesWith(r.err, "Test device: logout of connection ").size(), c.loggedIn ? 1u : 0u)
            << r.err;
        EXPECT_FALSE(has(r.err, "Test device: logout of connection 7")) << r.err;
        EXPECT_FALSE(has(r.err, "Test device: logout of connection -1")) << r.err;
        EXPECT_FALSE(has(r.err, "Test device took request")) << r.err;
    }
}

// A long run keeps nothing per request: after every one of 100,000 requests, each answered once,
// the run holds no more records than the connection its login gave.
TEST_F(PlughostRun, ALongRunKeepsNothingPerRequest) {
    constexpr int kRequests = 100000;
    fixtures::VirtualClock clock; // the host's 1 ms ticks cost nothing
    std::string script = "open\nlogin 4 1 0x01 3 6\n";
    for (int i = 0; i < kRequests; ++i)
        script += i % 2 ? "send $ 22 F1 90\n" : "send $ 21 01\n";
    script += "logout $\nclose\n";
    size_t steps = 0, most = 0;
    plughost::observeRunRecords([&](size_t kept) {
        ++steps;
        most = std::max(most, kept);
    });
    const RunResult r = run({}, script);
    plughost::observeRunRecords({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(steps, size_t(kRequests) + 4);
    EXPECT_EQ(most, 1u);
    size_t completes = 0, answers = 0;
    for (size_t at = 0; (at = r.out.find(" responseComplete id=", at)) != std::string::npos; ++at)
        ++completes;
    for (size_t at = 0; (at = r.out.find(" dataFromConnection id=", at)) != std::string::npos; ++at)
        ++answers;
    EXPECT_EQ(completes, size_t(kRequests));
    EXPECT_EQ(answers, size_t(kRequests));
    EXPECT_TRUE(has(r.out, " responseComplete id=" + std::to_string(kRequests + 1) + " ")) << "the last request";
}

// The heap this process has in use: the allocator's own count, so a test reads what a run keeps
// without timing anything.
#if defined(__SANITIZE_ADDRESS__)
#define PLUGHOST_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLUGHOST_TEST_ASAN 1
#endif
#endif
#ifdef PLUGHOST_TEST_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t heapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
size_t heapInUse() { return mallinfo2().uordblks; }
#endif

// Output that is counted, not kept: a million requests print too much to hold.
class CountingOutput : public std::streambuf {
public:
    explicit CountingOutput(std::vector<std::string> parts) : parts_(std::move(parts)), counts_(parts_.size()) {}
    size_t count(size_t part) const { return counts_[part]; }
    const std::string& lastLine() const { return last_; }

protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        if (c != '\n') {
            if (line_.size() < 4096) line_.push_back(char(c));
            return c;
        }
        for (size_t i = 0; i < parts_.size(); ++i)
            if (line_.find(parts_[i]) != std::string::npos) ++counts_[i];
        last_.swap(line_);
        line_.clear();
        return c;
    }

private:
    std::vector<std::string> parts_;
    std::vector<size_t> counts_;
    std::string line_, last_;
};

// A script file of a million sends (over 16 MB) is checked whole, then run with memory that does not
// grow: the heap in use once the run is under way is the heap in use at its end, every request is
// answered once, and the run holds no record beyond its one connection.
TEST_F(PlughostRun, AMillionSendsAreCheckedAndRunWithFlatMemory) {
    constexpr size_t kRequests = 1000000;
    constexpr size_t kUnderWay = 10000;
    const std::string path = folder.path() + "/million.txt";
    {
        std::ofstream script(path);
        script << "open\nlogin 4 1 0x01 3 6\n";
        for (size_t i = 0; i < kRequests; ++i) script << (i % 2 ? "send $ 22 F1 90\n" : "send $ 21 01\n");
        // The last line is wrong first: nothing of the file runs.
        script << "logout $\nclose\nsend $\n";
    }
    CountingOutput outBuffer({" responseComplete id=", " dataFromConnection id=", "> send $ "}), errBuffer({});
    std::ostream out(&outBuffer), err(&errBuffer);
    std::ostringstream refusedErr;
    std::ostringstream refusedOut;
    EXPECT_EQ(plughost::dispatch({"run", kSerialPlugin, path}, refusedOut, refusedErr), 2);
    EXPECT_EQ(refusedOut.str(), "");
    EXPECT_EQ(refusedErr.str(), "plughost run: " + path + ":" + std::to_string(kRequests + 5) +
                                    ": wrong number of arguments for send; send CONNECTION HEX...\n");
    ASSERT_EQ(::truncate(path.c_str(), off_t(std::filesystem::file_size(path) - std::string("send $\n").size())), 0);

    fixtures::VirtualClock clock; // the host's 1 ms ticks cost nothing
    size_t steps = 0, most = 0, underWay = 0, end = 0;
    plughost::observeRunRecords([&](size_t kept) {
        ++steps;
        most = std::max(most, kept);
        if (steps == kUnderWay) underWay = heapInUse();
        if (steps == kRequests + 2) end = heapInUse();
    });
    const int code = plughost::dispatch({"run", kSerialPlugin, path}, out, err);
    plughost::observeRunRecords({});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(steps, kRequests + 4);
    EXPECT_EQ(most, 1u);
    EXPECT_EQ(outBuffer.count(0), kRequests);
    EXPECT_EQ(outBuffer.count(1), kRequests);
    EXPECT_EQ(outBuffer.count(2), kRequests);
    EXPECT_TRUE(has(outBuffer.lastLine(), " close -> done")) << outBuffer.lastLine();
    // Kept per request, even 1 byte would show as a megabyte here.
    EXPECT_LT(end, underWay + 256 * 1024) << "under way " << underWay << ", at the end " << end;
}

using fixtures::validUtf8;

TEST_F(PlughostRun, WhatTheDeviceHandsUpIsPrintedAsValidUtf8) {
    // A request starting EB comes back as text in an adapter message, a session message and a log
    // line: a screen clear, a bell, a stray byte, an overlong slash, a backslash and one valid é.
    const std::string script = "open\nlogin 4 1 0x01 3 6\nsend $ EB 1B 5B 32 4A 07 80 FF C0 AF 5C 41 C3 A9\nlogout $\n";
    const std::string shown = "\\x1b[2J\\x07\\x80\\xff\\xc0\\xaf\\\\A\xc3\xa9";
    const std::string logPath = folder.path() + "/device.log";
    for (const bool toFile : {false, true}) {
        const RunResult r = run(toFile ? std::vector<std::string>{"--log", logPath} : std::vector<std::string>{}, script);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        std::string log = r.err;
        if (toFile) {
            std::ifstream in(logPath, std::ios::binary);
            log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        for (const std::string* text : std::vector<const std::string*>{&r.out, &r.err, &log}) {
            EXPECT_TRUE(validUtf8(*text)) << *text;
            for (char c : *text) EXPECT_TRUE(c == '\n' || (unsigned char)c >= 0x20) << int(c) << "\n" << *text;
        }
        // The device's log messages go with its log lines: into the log file when there is one.
        const std::string& messages = toFile ? log : r.out;
        EXPECT_TRUE(has(messages, "logAdapterMsgEcuSession id=0 conn=") && has(messages, "dir=1 text=" + shown))
            << messages;
        EXPECT_TRUE(has(messages, "logMsgDiagnoseSession id=0 text=" + shown)) << messages;
        EXPECT_TRUE(has(log, "Test device heard: " + shown)) << log;
        if (toFile) {
            EXPECT_FALSE(has(r.out, "logAdapterMsgEcuSession")) << r.out;
            EXPECT_FALSE(has(r.out, "logMsgDiagnoseSession")) << r.out;
        }
    }
}

// With --log FILE what the device says on its own goes to the file with its log lines, so it does
// not come between the lines a user types: the frames the bus hands up and the confirmations of the
// device's own frames. A frame step's own confirmation stays on standard output; without --log
// all of it does.
TEST_F(PlughostRun, WithALogFileTheBusTrafficNoStepAskedForGoesThere) {
    const std::string logPath = folder.path() + "/device.log";
    const std::string script = "open\nframe 0x7E0 EC 10 03\nclose\n";
    const std::vector<std::string> unasked = {"dataFromBus id=0 bus=6/1 frame=(7e8) 03 10 ec",
                                              "transmitConfirmationBusPacket id=0 bus=6/1 frame=(740) a3"};
    const std::string own = "transmitConfirmationBusPacket id=1 bus=6/1 frame=(7e0) ec 10 03";
    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "--log" : "no log file");
        std::remove(logPath.c_str());
        const RunResult r = run(toFile ? std::vector<std::string>{"--log", logPath} : std::vector<std::string>{}, script);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        const std::string log = fixtures::readWholeFile(logPath);
        EXPECT_TRUE(has(r.out, own)) << r.out;
        for (const std::string& line : unasked) {
            EXPECT_EQ(has(r.out, line), !toFile) << line << "\n" << r.out;
            EXPECT_EQ(has(log, "run ") && has(log, line), toFile) << line << "\n" << log;
        }
        if (toFile) {
            // The file holds the run's own lines too, the close last.
            EXPECT_TRUE(has(log, "run > frame 0x7E0 EC 10 03")) << log;
            EXPECT_TRUE(has(fixtures::linesWith(log, "run ").back(), " close -> done (status ")) << log;
        }
    }
}

TEST_F(PlughostRun, UsageErrorsSayWhatToType) {
    struct Case {
        std::vector<std::string> args;
        std::string errHas;
    };
    const Case cases[] = {
        {{"--usb-id", "0403-6001", "--port", "x"}, "--usb-id wants VVVV:PPPP in hex (e.g. 0403:6001)"},
        {{"--usb-id", "04031:6001", "--port", "x"}, "--usb-id wants VVVV:PPPP"},
        {{"--usb-id", "0403:6001"}, "--usb-id describes a port: give --port too"},
        {{"--ftdi", "", "--port", "x"}, "an FTDI serial cannot be empty"},
        {{"--ftdi", "SIXTEEN_CHARS_XX", "--port", "x"}, "at most 15 characters"},
        {{"--ftdi", "A\\B", "--port", "x"}, "no \"\\\""},
        {{"--can-id", "1:2"}, "--can-id wants ADDRESS:REQUEST:RESPONSE (e.g. 0x01:0x7E0:0x7E8)"},
        {{"--can-id", "1:2:0x20000000"}, "--can-id wants"},
        {{"--can-id", "1:2:3:4"}, "--can-id wants"},
        {{"--port"}, "--port needs a value"},
        {{"--step-timeout"}, "--step-timeout needs a value"},
        {{"--step-timeout", "soon"}, "--step-timeout wants a number of milliseconds above 0, not \"soon\""},
        {{"--step-timeout", "0"}, "--step-timeout wants a number of milliseconds above 0"},
        {{"--step-timeout", "-100"}, "--step-timeout wants a number of milliseconds above 0"},
        {{"--step-timeout", "99999999999"}, "--step-timeout wants a number of milliseconds above 0"},
        {{"--colour"}, "unknown option \"--colour\""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"run", kSerialPlugin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::ostringstream out, err;
        EXPECT_EQ(plughost::dispatch(argv, out, err), 2) << c.errHas;
        EXPECT_TRUE(has(err.str(), c.errHas)) << err.str();
        EXPECT_TRUE(has(err.str(), "see plughost run --help")) << err.str();
        EXPECT_EQ(lineCount(err.str()), 1u) << err.str();
    }
}

TEST_F(PlughostRun, ScriptStepsAreCheckedFirst) {
    struct Case {
        std::string script, errHas;
    };
    const Case cases[] = {
        {"frame\n", "wrong number of arguments for frame"},
        {"frame 0x7E0 1\n", "not hex bytes"},
        {"frame 0x7E0 00 11 22 33 44 55 66 77 88\n", "at most 8 bytes"},
        {"frame 0x20000000 00\n", "not a CAN identifier"},
        {"frame -1\n", "not a CAN identifier"},
    };
    for (const Case& c : cases) {
        const RunResult r = run({}, c.script);
        EXPECT_EQ(r.code, 2) << c.script;
        EXPECT_TRUE(has(r.err, c.errHas)) << r.err;
    }
}

} // namespace
