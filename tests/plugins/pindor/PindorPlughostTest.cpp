// plughost run with libPindor.so against the simulated ASCII-CAN adapter on a pseudo-terminal, served
// by its own thread on the real clock with an ISO-TP ECU behind it on the simulated bus.
#include "tests/fixtures/PlughostRun.h"
#include "platform/SerialLine.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/can/AsciiCanAdapter.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using fixtures::AsciiCanAdapter;
using fixtures::IsoTpEcu;

using RunResult = fixtures::PlughostRun;

using fixtures::linesWith;

// Answers long enough to need several frames, whatever the request's length.
std::string longAnswer(const std::string& request) {
    // Only requests whose first byte is 0x22 or 0x2E get the 17-character tail, so the login
    // probes keep their default answers and the ECU sends exactly two ISO-TP first frames. For 22
    // F1 90 the answer checked below is 20 bytes, more than one classic ISO-TP single frame
    // carries.
    std::string answer = IsoTpEcu::defaultAnswer(request);
    // The emptiness test keeps request[0] from being read on an empty request.
    if (!request.empty() && (request[0] == 0x22 || request[0] == 0x2E))
        answer += "WVWZZZ1KZAW000001";
    return answer;
}

class PindorPlughost : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX of pattern in place and returns null on failure, which leaves
    // folder empty and stops the test. XDG_CONFIG_HOME is overwritten (third argument 1) to point
    // at that folder, so configuration that follows the XDG convention lands where TearDown
    // deletes it.
    void SetUp() override {
        char pattern[] = "/tmp/pindor_test_XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(folder.empty());
        ASSERT_EQ(setenv("XDG_CONFIG_HOME", folder.c_str(), 1), 0);
        // The pseudo-terminal is reached as a user reaches it: by its full path.
        platform::setSerialDeviceFolder("/dev");
    }
    // The error_code overload of remove_all keeps a missing or half-removed folder from throwing
    // out of TearDown.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Runs plughost with the plugin named by PINDOR_PLUGIN, the given command-line options and the
    // script of commands; the result carries the exit code, output, error output and whether the
    // run was busy.
    RunResult run(const std::vector<std::string>& options, const std::string& script) {
        return fixtures::runPlughost(PINDOR_PLUGIN, options, script);
    }

    std::string folder;
    // A fresh pseudo-terminal pair for each test; its path is what the runs pass with --port.
    fixtures::PtyPair pty;
};

TEST_F(PindorPlughost, ScanOpenLoginRequestsAndLogout) {
    // The ECU and adapter need the bus, the server needs the adapter and bus, and the ECU is added
    // before start() hands the pty to the server's thread.
    fixtures::CanBus bus;
    IsoTpEcu::Config ecuConfig;
    ecuConfig.answer = longAnswer;
    IsoTpEcu ecu(bus, ecuConfig);
    AsciiCanAdapter adapter(bus);
    fixtures::AsciiCanPtyServer server(pty, adapter, bus);
    server.addEcu(ecu);
    server.start();

    // --can-id maps address 0x01 to request id 0x7E0 and answer id 0x7E8, the pair the ECU serves.
    const RunResult r = run({"--port", pty.path(), "--can-id", "0x01:0x7E0:0x7E8"},
                            "scan\n"
                            "open\n"
                            "login 6 1 0x01 5 5\n"
                            "send $ 22 F1 90\n"
                            "send $ 2E F1 90 57 56 57 5A 5A 5A 31 4B 5A\n"
                            "logout $\n");
    // A K-line login at this CAN-only adapter; plughost ends with 1 after a login that failed.
    const RunResult kline = run({"--port", pty.path(), "--can-id", "0x01:0x7E0:0x7E8"},
                                "scan\nopen\nlogin 6 1 0x01 5 5\nlogin 4 1 0x01 5 5\nlogout $\n");
    // Both runs share one server and adapter, so the adapter's command record below starts with
    // the first run's commands.
    server.stop();
    SKIP_IF_FAILED_WHILE_BUSY(r);
    // When the K-line run was busy and its first login never reached state 3, the test is skipped
    // with the run's reason rather than judged.
    if (kline.busy && linesWith(kline.out, "id=1 state=3").empty()) GTEST_SKIP() << kline.busyReason();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "scan -> true").size(), 1u) << r.out;
    EXPECT_EQ(linesWith(r.out, "open -> true (status 5 (alive))").size(), 1u) << r.out;

    const auto results = linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << r.out;
    EXPECT_NE(results[0].find("id=1 state=3"), std::string::npos) << results[0];
    // Exit code 1 comes from the second login's failure, even though the first login and the
    // logout went through.
    EXPECT_EQ(kline.code, 1) << kline.out << kline.err;
    const auto klineResults = linesWith(kline.out, "loginCommandResult");
    ASSERT_EQ(klineResults.size(), 2u) << kline.out;
    EXPECT_NE(klineResults[0].find("id=1 state=3"), std::string::npos) << klineResults[0];
    EXPECT_NE(klineResults[1].find("id=2 state=4 (failed) reason=11 (bus refused)"), std::string::npos) << klineResults[1];
    EXPECT_EQ(linesWith(kline.out, "loggedOut").size(), 1u) << kline.out;

    const auto answers = linesWith(r.out, "dataFromConnection");
    ASSERT_EQ(answers.size(), 2u) << r.out;
    EXPECT_NE(answers[0].find("data=62 f1 90 57 56 57 5a 5a 5a 31 4b 5a 41 57 30 30 30 30 30 31"), std::string::npos)
        << answers[0];
    // find only asks that these bytes appear in the line, so longer data still passes.
    EXPECT_NE(answers[1].find("data=6e f1 90 57 56 57 5a 5a 5a 31 4b 5a 57 56"), std::string::npos) << answers[1];
    EXPECT_EQ(linesWith(r.out, "loggedOut").size(), 1u) << r.out;

    // The lock keeps the server's thread away from the adapter's and bus's records while they are
    // read, although the server is already stopped.
    auto guard = server.lock();
    // The commands in the driver's order: probe, information, the scan's filter, the channel.
    const std::vector<std::string> expected = {"", "V", "I", "M000", "m000", "C", "S6", "M000", "m000", "O"};
    ASSERT_GE(adapter.commands().size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(adapter.commands().begin(), adapter.commands().begin() + long(expected.size())),
              expected);
    // Every answer came in several frames: first frame and consecutive frames, twice.
    size_t firstFrames = 0;
    // An ISO-TP first frame has 1 in the high nibble of its first byte; one per long answer gives
    // 2, while the login probes' answers fit single frames.
    for (const auto& sent : bus.trace())
        if (sent.from == &ecu && !sent.frame.data.empty() && (uint8_t(sent.frame.data[0]) >> 4) == 1)
            ++firstFrames;
    EXPECT_EQ(firstFrames, 2u);
    EXPECT_EQ(ecu.requests().size(), 4u); // two login probes and the two requests
    EXPECT_TRUE(adapter.violations().empty()) << adapter.violations().front();
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
    // In a sanitizer build, a memory error in the plugin prints an AddressSanitizer report to the
    // error output even when the exit code is 0.
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos);
}

TEST_F(PindorPlughost, SilentAdapterAndWrongPort) {
    fixtures::CanBus bus;
    AsciiCanAdapter adapter(bus);
    // A silenced adapter answers nothing, so scan and open report status 1 (disconnected) and the
    // login is refused with reason 6.
    adapter.faults().silence = true;
    fixtures::AsciiCanPtyServer server(pty, adapter, bus);
    server.start();
    const RunResult silent = run({"--port", pty.path()}, "scan\nopen\nlogin 6 1 0x01 5 5\n");
    server.stop();
    EXPECT_EQ(silent.code, 1) << silent.out << silent.err; // its login failed
    EXPECT_EQ(linesWith(silent.out, "scan -> false (status 1 (disconnected))").size(), 1u) << silent.out;
    EXPECT_EQ(linesWith(silent.out, "open -> false (status 1 (disconnected))").size(), 1u) << silent.out;
    const auto results = linesWith(silent.out, "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << silent.out;
    EXPECT_NE(results[0].find("state=4 (failed) reason=6 (the requested bus is not served in the current mode)"), std::string::npos) << results[0];

    // A port path inside the temporary folder that does not exist must make plughost end non-zero
    // and say why on its error output.
    const RunResult wrong = run({"--port", folder + "/no-such-tty"}, "scan\n");
    EXPECT_NE(wrong.code, 0);
    EXPECT_FALSE(wrong.err.empty());
}

} // namespace
