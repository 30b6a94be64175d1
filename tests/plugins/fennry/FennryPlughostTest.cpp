// plughost run with libFennry.so on a pseudo-terminal given the interface's USB id, the simulated
// interface at its far end on the real clock with an ISO-TP ECU on its CAN side and a KWP2000 ECU
// on its K-line: a CAN session, a raw frame, a K-line session through the tunnel, and CAN again.
#include "platform/SerialLine.h"
#include "tests/fixtures/PlughostRun.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/cables/CableFronts.h"
#include "tests/fixtures/cables/SimulatedFennry.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"

#include <gtest/gtest.h>

namespace {

using fixtures::linesWith;

struct FarEnd {
    fixtures::PtyPair pty;
    fixtures::CanBus bus;
    fixtures::IsoTpEcu canEcu{bus, fixtures::IsoTpEcu::Config()};
    fixtures::SimulatedKlineEcu klineEcu;
    fixtures::SimulatedFennry sim{&bus, &klineEcu};
    std::unique_ptr<fixtures::PtyCable> cable;

    FarEnd() {
        platform::setSerialDeviceFolder("/dev");
        sim.addEcu(canEcu);
        // The real clock under a sanitizer, on a loaded machine, is slow: a patient ECU (no byte
        // gap, inverted key byte or pause between requests that a held-back tester could exceed),
        // the same protocol.
        klineEcu.timing.frameGap = 5000;
        klineEcu.timing.invertedKeyByteWait = 10000;
        klineEcu.timing.sessionTimeout = 60000;
        klineEcu.useKwp2000().setAddress(0x01).on("10 89", {"50 89"}).on("1A 9B", {"5A 9B 30 31"}).on("21 01", {"61 01 0A"});
        cable.reset(new fixtures::PtyCable(sim, pty));
    }
    ~FarEnd() { cable->stop(); }
};

TEST(FennryPlughost, CanThenKlineThroughTheTunnelThenCanAgain) {
    FarEnd far;
    const auto r = fixtures::runPlughost(FENNRY_PLUGIN,
                                         {"--port", far.pty.path(), "--usb-id", "16D0:0824", "--can-id",
                                          "0x33:0x7E0:0x7E8"},
                                         "scan\nopen\n"
                                         "login 6 1 0x33 4 5\nsend $ 01 00\nframe 0x7DF 02 01 00 55 55 55 55 55\nlogout $\n"
                                         "login 4 1 0x01 3 6\nsend $ 1A 9B\nsend $ 21 01\nlogout $\n"
                                         "login 6 1 0x33 4 5\nsend $ 01 00\nlogout $\nclose\n");
    far.cable->stop();
    SKIP_IF_FAILED_WHILE_BUSY(r);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "scan -> true").size(), 1u) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "open -> true").size(), 1u) << r.out;
    const auto logins = linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(logins.size(), 3u) << r.out;
    for (const auto& l : logins)
        EXPECT_NE(l.find("state=3"), std::string::npos) << l;
    EXPECT_NE(logins[1].find("keys=ef 8f"), std::string::npos) << logins[1];
    EXPECT_EQ(linesWith(r.out, "data=41 00 be 1f a8 13").size(), 2u) << r.out;
    EXPECT_EQ(linesWith(r.out, "data=5a 9b 30 31").size(), 1u) << r.out;
    EXPECT_EQ(linesWith(r.out, "data=61 01 0a").size(), 1u) << r.out;
    EXPECT_EQ(linesWith(r.out, "transmitConfirmationBusPacket id=3 ").size(), 1u) << r.out; // the raw frame
    EXPECT_EQ(linesWith(r.out, "loggedOut").size(), 3u) << r.out;
    EXPECT_FALSE(far.sim.seen().tunnelled.empty());
    EXPECT_TRUE(far.canEcu.violations().empty());
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos);
}

TEST(FennryPlughost, WithoutTheUsbIdNothingIsFoundAndEveryLoginIsAnswered) {
    FarEnd far;
    const auto r = fixtures::runPlughost(FENNRY_PLUGIN, {"--port", far.pty.path()},
                                         "scan\nopen\nlogin 4 1 0x01 3 6\nclose\n");
    far.cable->stop();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 1u) << r.out;
    const auto logins = linesWith(r.out, "loginCommandResult");
    ASSERT_EQ(logins.size(), 1u) << r.out;
    EXPECT_NE(logins[0].find("reason=5"), std::string::npos) << logins[0];
    EXPECT_TRUE(far.sim.seen().commands.empty());
}

TEST(FennryPlughost, ASilentInterfaceIsNotFound) {
    FarEnd far;
    far.sim.faults.silent = true;
    const auto r = fixtures::runPlughost(FENNRY_PLUGIN, {"--port", far.pty.path(), "--usb-id", "16D0:0824"},
                                         "scan\nclose\n");
    far.cable->stop();
    EXPECT_EQ(linesWith(r.out, "scan -> false").size(), 1u) << r.out << r.err;
    EXPECT_EQ(far.sim.seen().commands.size(), 3u); // q and the two version commands
}

} // namespace
