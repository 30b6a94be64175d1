// A KWP2000 session through the tunnel on the real clock: the K-line machine's own I/O thread
// writes and reads through the command link while the host's thread ticks the device, which also
// uses the link (CAN frames, keep-alives) before and after the session. Runs under ThreadSanitizer.
#include "tests/plugins/fennry/FennryRig.h"

#include "platform/Time.h"

#include <gtest/gtest.h>

namespace fennry_test {
namespace {

struct RealTimeRig : FennryWorld {
    RealTimeRig() {
        // The host's ticks and the tunnel's round trips are slower under a sanitizer: the ECU is
        // patient, the protocol is the same.
        klineEcu.timing.frameGap = 300;
        klineEcu.timing.invertedKeyByteWait = 1000;
        klineEcu.timing.sessionTimeout = 20000;
        make(IoThreadOptions(), &line);
    }
    bool runUntil(const std::function<bool()>& done, double limitMs) {
        Stopwatch watch;
        watch.start();
        while (!done()) {
            if (watch.elapsedMs() > limitMs)
                return false;
            device->iterate();
            platform::sleepMs(1);
        }
        return true;
    }
};

TEST(FennryThreads, Kwp2000SessionOnTheIoThreadWhileTheHostTicks) {
    RealTimeRig rig;
    rig.klineEcu.useKwp2000().setAddress(0x01).on("1A 9B", {"5A 9B 30 31"}).on("21 01", {"61 01 0A 0B 0C"});
    ASSERT_TRUE(rig.connect()) << rig.dump();
    // CAN traffic through the same link first.
    rig.frame(0x7DF, fromHex("02 01 00"), 30);
    ASSERT_TRUE(rig.runUntil([&] { return rig.confirmed(30); }, 5000)) << rig.dump();

    rig.login(0x01, 5, BusId(BusId::KLine, 1));
    ASSERT_TRUE(rig.runUntil([&] { return rig.answered(5); }, 20000)) << rig.dump();
    const auto r = rig.results(5);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].state, Device::LoginState::LoggedIn) << rig.dump();
    ASSERT_NE(rig.m().kline(), nullptr);
    EXPECT_TRUE(rig.m().kline()->ioThread()->running());

    rig.request(r[0].connectionId, fromHex("1A 9B"), 50);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answerCame(r[0].connectionId, fromHex("5A 9B 30 31")); }, 10000))
        << rig.dump();
    rig.request(r[0].connectionId, fromHex("21 01"), 51);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answerCame(r[0].connectionId, fromHex("61 01 0A 0B 0C")); }, 10000))
        << rig.dump();
    EXPECT_EQ(rig.klineEcu.seen().badRequests, 0);

    rig.device->logout(r[0].connectionId);
    ASSERT_TRUE(rig.runUntil([&] { return rig.loggedOut(r[0].connectionId); }, 10000)) << rig.dump();
    ASSERT_TRUE(rig.runUntil([&] { return rig.in<Fennry::CanMode>(); }, 10000)) << rig.dump();

    // Back in CanMode: the link serves the host's thread alone again.
    rig.frame(0x7DF, fromHex("02 01 00"), 31);
    ASSERT_TRUE(rig.runUntil([&] { return rig.confirmed(31); }, 5000)) << rig.dump();
    rig.device.reset();
}

} // namespace
} // namespace fennry_test
