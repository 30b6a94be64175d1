// plughost run with libSorvik.so on a pseudo-terminal given as an FTDI port: the simulated adapter
// on the far end (its own thread, the real clock) with an ISO 15765-2 ECU on its simulated bus.
#include "shared/can/SmIsoTp.h"
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/PtyPeer.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/usbcan/SorvikAdapter.h"

#include <gtest/gtest.h>


namespace {

TEST(SorvikPlughost, ScanOpenLoginRequestLogoutOnAPseudoTerminal) {
    // Resetting the SmIsoTp registry first keeps state left by an earlier test in the same process
    // out of this run.
    SmIsoTp::Registry::instance().reset();
    fixtures::PtyPair pty;
    fixtures::CanBus bus;
    // The simulated adapter answers only at 3000000 baud, so the plughost has to reach that rate
    // on the pseudo-terminal.
    fixtures::SorvikAdapter adapter(bus, 3000000);
    fixtures::IsoTpEcu::Config config;
    config.answer = fixtures::IsoTpEcu::defaultAnswer;
    fixtures::IsoTpEcu ecu(bus, config);
    // Bytes the plughost writes go to the adapter with the current baud; the idle callback ticks
    // the ECU and delivers bus frames, adding no bytes of its own.
    fixtures::PtyPeer peer(
        pty, [&](const std::string& bytes, int baud) { return adapter.onBytes(bytes, baud); },
        [&](int) {
            ecu.tick();
            bus.deliver();
            return std::string();
        });

    const fixtures::PlughostRun r = fixtures::runPlughost(
        SORVIK_PLUGIN,
        {"--port", pty.path(), "--usb-id", "0403:6015", "--ftdi", "SV000001", "--can-id", "0x33:0x7E0:0x7E8"},
        "scan\nopen\nlogin 6 1 0x33 4 5\nsend $ 01 00\nlogout $\nclose\n");
    SKIP_IF_FAILED_WHILE_BUSY(r);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(fixtures::linesWith(r.out, "scan -> true").size(), 1u) << r.out;
    EXPECT_EQ(fixtures::linesWith(r.out, "open -> true").size(), 1u) << r.out;
    const auto results = fixtures::linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(results.size(), 1u) << r.out;
    // state=3 is the logged-in state, the same value the in-process tests expect after a
    // successful login.
    EXPECT_NE(results[0].find("state=3"), std::string::npos) << results[0];
    EXPECT_FALSE(fixtures::linesWith(r.out, "dataFromConnection").empty()) << r.out;
    EXPECT_FALSE(fixtures::linesWith(r.out, "loggedOut").empty()) << r.out;
    // The adapter and ECU run on the peer's thread, so its lock is held while their violations are
    // read.
    std::lock_guard<std::mutex> guard(peer.lock());
    EXPECT_TRUE(adapter.violations().empty());
    EXPECT_TRUE(ecu.violations().empty());
}

} // namespace
