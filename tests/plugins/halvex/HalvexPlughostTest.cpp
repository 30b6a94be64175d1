// plughost run with libHalvex.so against the simulated multi-mode interface at the far end of a
// pseudo-terminal (real clock, its own thread), given the interface's USB id: one run per mode, and
// a run without a port.
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/adapters/MultiModeInterface.h"
#include "tests/fixtures/adapters/SimAtAdapter.h"
#include "tests/fixtures/can/AsciiCanAdapter.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using Box = fixtures::MultiModeInterface;

using RunResult = fixtures::PlughostRun;

using fixtures::linesWith;

// Each run gets a fresh temporary folder as XDG_CONFIG_HOME, which TearDown removes.
class HalvexPlughost : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX inside the array, so the pattern must be a writable char
        // array, not a string literal.
        char pattern[] = "/tmp/halvex_plughost_XXXXXX";
        folder = mkdtemp(pattern);
        ASSERT_EQ(setenv("XDG_CONFIG_HOME", folder.c_str(), 1), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    RunResult run(std::vector<std::string> options, const std::string& script) {
        return fixtures::runPlughost(HALVEX_PLUGIN, options, script);
    }
    // The interface on the pseudo-terminal with its three engines.
    RunResult runAgainst(Box::Config config, const std::string& script) {
        // The simulated bus, ECU, CAN adapter and AT adapter live in this stack frame behind the
        // box. box.stop() runs before they go out of scope, which is why the result is kept and
        // returned only afterwards.
        fixtures::CanBus bus;
        fixtures::IsoTpEcu ecu(bus, fixtures::IsoTpEcu::Config());
        fixtures::AsciiCanAdapter::Config canConfig;
        canConfig.version = "V2521";
        canConfig.rateSwitch = false;
        fixtures::AsciiCanAdapter can(bus, canConfig);
        fixtures::SimAtAdapter at(fixtures::SimAtAdapter::Preset::Qorv);
        at.addStandardEcus();
        fixtures::MultiModeInterfacePty box(pty, config, at, can, bus);
        box.addEcu(&ecu);
        box.kwpAnswer("01 00", "41 00 BE 1F A8 13");
        box.start();
        // 16C0:2AA2 is 0x16C02AA2, one of the accepted USB ids in the probe test. --can-id maps
        // 0x01 to 0x7E0/0x7E8, as canIdTable does in the rig tests.
        RunResult r = run({"--port", pty.path(), "--usb-id", "16C0:2AA2", "--can-id", "0x01:0x7E0:0x7E8"}, script);
        box.stop();
        return r;
    }
    // scan and open succeed exactly once each. There is one loginCommandResult line per login,
    // each with state=3, and as many loggedOut lines.
    void expectCleanRun(const RunResult& r, int logins) {
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(linesWith(r.out, "scan -> true").size(), 1u) << r.out;
        EXPECT_EQ(linesWith(r.out, "open -> true").size(), 1u) << r.out;
        const auto results = linesWith(r.out, "loginCommandResult");
        ASSERT_EQ(results.size(), size_t(logins)) << r.out;
        for (const auto& line : results) EXPECT_NE(line.find("state=3"), std::string::npos) << line;
        EXPECT_EQ(linesWith(r.out, "loggedOut").size(), size_t(logins)) << r.out;
    }

    std::string folder;
    fixtures::PtyPair pty;
};

TEST_F(HalvexPlughost, CanModeIsoTp) {
    const RunResult r = runAgainst(Box::plain(), "scan\nopen\nlogin 6 1 0x01 5 5\nsend $ 22 F1 90\nlogout $\nclose\n");
    SKIP_IF_FAILED_WHILE_BUSY(r);
    expectCleanRun(r, 1);
    // The single request gives exactly one data line.
    EXPECT_EQ(linesWith(r.out, "dataFromConnection").size(), 1u) << r.out;
}

TEST_F(HalvexPlughost, KlineFastInit) {
    // Mode A is off, as in the K-line rig tests, so the OBD login goes to the K-line.
    Box::Config cOnly = Box::plain();
    cOnly.modeA = false;
    const RunResult r = runAgainst(cOnly, "scan\nopen\nlogin 4 1 0x33 4 6\nsend $ 01 00\nlogout $\nclose\n");
    SKIP_IF_FAILED_WHILE_BUSY(r);
    expectCleanRun(r, 1);
    const auto data = linesWith(r.out, "dataFromConnection");
    ASSERT_FALSE(data.empty()) << r.out;
    // plughost prints the data bytes in lower case, unlike the fixtures' upper-case strings.
    EXPECT_NE(data.back().find("41 00 be 1f a8 13"), std::string::npos) << data.back();
}

TEST_F(HalvexPlughost, ObdToTheFunctionalAddress) {
    const RunResult r = runAgainst(Box::plain(), "scan\nopen\nlogin 1 -1 0x33 4 1\nsend $ 01 00\nlogout $\nclose\n");
    SKIP_IF_FAILED_WHILE_BUSY(r);
    expectCleanRun(r, 1);
    EXPECT_GE(linesWith(r.out, "dataFromConnection").size(), 1u) << r.out;
}

// Without options there is no --port: scan and open fail, yet the login still gets exactly one
// failed result.
TEST_F(HalvexPlughost, WithoutAPortEveryLoginIsStillAnswered) {
    const RunResult r = run({}, "scan\nopen\nlogin 4 1 0x01 2 7\nclose\n");
    EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 1u) << r.out;
    EXPECT_EQ(linesWith(r.out, "open -> false").size(), 1u) << r.out;
    const auto results = linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << r.out << r.err;
    EXPECT_NE(results[0].find("state=4 (failed) reason=5 (the K-line interface is disconnected, or the device has no K-line)"), std::string::npos) << results[0];
}

} // namespace
