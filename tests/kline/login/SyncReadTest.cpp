// The sync-byte read of the login: garbled sync bytes to a baud-rate divisor, and the divisor to
// the ECU's baud rate.
#include "tests/kline/login/KlineRig.h"

#include "shared/kline/SmLogin.h"

#include <gtest/gtest.h>

using namespace kline_test;

namespace {

struct Fed {
    std::string bytes;
    // Offset from the start of the read at which the bytes reach the port on the virtual clock.
    double atMs; // after the read starts
};

struct SyncReadTest : ::testing::Test {
    KlineRig rig;
    // Built from the rig's hardware, port, I/O and cancel flag, so rig must be declared first.
    SmLogin::Sm login{&rig.hardware, &rig.port, rig.m().io(), &rig.cancelFlag};

    void SetUp() override { login.syncStopwatch.start(0); }

    // Switches the port to the scan rate, queues each fed group at its offset on the virtual
    // clock, then reads for windowMs (580 ms by default); the reported scan rate must equal the
    // one set.
    double read(int scanBaud, const std::vector<Fed>& fed, double windowMs = 580) {
        rig.port.setBaudrate(scanBaud);
        const int64_t now = rig.clock->nowNs();
        for (const Fed& f : fed) rig.port.feed(f.bytes, now + int64_t(f.atMs * kMs));
        int32_t scan = 0;
        const double d = login.readSyncFingerprint(windowMs, &scan);
        EXPECT_EQ(scan, scanBaud);
        return d;
    }
};

} // namespace

TEST_F(SyncReadTest, GarbledSyncBytesGiveTheirDivisor) {
    struct Case {
        const char* name;
        int scan;
        std::vector<Fed> fed;
        double divisor;
    } cases[] = {
        {"sync at the scan baud", 38400, {{bytes({0x55}), 20}}, 1.0},
        {"the other of 9600 and 10400", 10400, {{bytes({0xA9}), 20}}, -102},
        {"exact four-byte fingerprint", 38400, {{bytes({0x3C, 0x0F, 0x3C, 0xFF}), 20}}, 3.6923},
        {"prefix rule for four bytes", 38400, {{bytes({0x78, 0x3E, 0x01, 0x02}), 20}}, 4.0},
        {"unknown two bytes", 38400, {{bytes({0xDB, 0x12}), 20}}, 0},
        {"two-byte table after the gap", 9600, {{bytes({0x38}), 20}, {bytes({0x0E}), 22}}, 3.6923},
        {"nothing at all", 38400, {}, -104},
        // A lone 0x00 waits 55 ms for more: the two bytes 40 ms later still belong to it.
        {"slow ecu behind a single zero", 38400, {{bytes({0x00}), 20}, {bytes({0x00, 0x00}), 60}}, -103},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(read(c.scan, c.fed), c.divisor, 1e-9);
        // Between cases the timeline is cleared, the clock moves 1000 ms past every fed byte and
        // leftover bytes are read away, so the next case starts on an empty line.
        rig.port.clearTimeline();
        rig.clock->advanceMs(1000); // let every fed byte pass
        rig.m().io()->readTrash(5);
    }
}

TEST_F(SyncReadTest, SlowSyncOfTwentyFiveMillisecondsGivesScanBaudOver250) {
    // Zero bytes spread over about 25 ms at 9600: the sync byte itself took that long.
    const double d =
        read(9600, {{bytes({0x00}), 10}, {bytes({0x00}), 15}, {bytes({0x00}), 20}, {bytes({0x00}), 35}});
    // 9600 / 250 = 38.4: the divisor of a sync byte that took about 25 ms.
    EXPECT_NEAR(d, 9600.0 / 250.0, 1e-9);
    rig.host.collect();
    EXPECT_TRUE(rig.host.logContains("syncByteTotalTime"));
}

TEST_F(SyncReadTest, AdapterReportsTheRateAndThePortKeepsItsBaud) {
    const double d = read(38400, {{bytes({0xAA, 0xA0, 0x28, 0x00}), 20}});
    EXPECT_TRUE(login.adapterDivisor);
    // The adapter's report sets measuredBaud to 10400 while the port stays at its 38400 scan rate.
    login.applyDivisor(38400, d);
    EXPECT_EQ(login.measuredBaud, 10400);
    EXPECT_EQ(rig.port.currentBaud(), 38400);
}

TEST_F(SyncReadTest, AdapterValueZeroIsNoDivisionByZero) {
    const double d = read(38400, {{bytes({0xAA, 0x00, 0x00, 0x00}), 20}});
    // An adapter value of zero sets no adapter divisor and still gives a finite result.
    EXPECT_FALSE(login.adapterDivisor);
    EXPECT_TRUE(std::isfinite(d));
}

TEST_F(SyncReadTest, DivisorToBaudRate) {
    struct Case {
        int scan;
        double divisor;
        int measured, alternative, byteTime;
    } cases[] = {
        {38400, 1.0, 38400, 0, 0},   {10400, -102, 9600, 0, 1},   {9600, -102, 10400, 0, 1},
        {38400, 4.0, 9600, 0, 1},    {38400, 10.6666, 3800, 0, 3}, // 3600 counts as 3800
        {38400, -103, 0, 1200, 8},   {9600, -103, -93, 0, 0},     {38400, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh machine per case, so measured, alternative and byte-time values never leak from
        // the case before; a byteTime of 0 in the table means it is not checked. Example: scan
        // 38400 over divisor 4.0 gives 9600, and -102 swaps 9600 and 10400.
        SmLogin::Sm fresh(&rig.hardware, &rig.port, rig.m().io(), &rig.cancelFlag);
        fresh.applyDivisor(c.scan, c.divisor);
        EXPECT_EQ(fresh.measuredBaud, c.measured) << c.scan << " / " << c.divisor;
        EXPECT_EQ(fresh.alternativeBaud, c.alternative) << c.scan << " / " << c.divisor;
        if (c.byteTime) {
            EXPECT_EQ(fresh.byteTime, c.byteTime) << c.scan << " / " << c.divisor;
        }
    }
}
