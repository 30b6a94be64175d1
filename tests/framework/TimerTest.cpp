/*
 * Tests Stopwatch, Timeout and the hex helpers, with a VirtualClock so that elapsed times are
 * exact and expiry edges can be hit to the microsecond. The Timeout cases fix how a repeated start
 * treats a deadline that is still running. They also show expiry happens only after the full
 * duration and how stop, restart and setDuration reset the state.
 */
#include "shared/framework/Hex.h"
#include "shared/framework/Stopwatch.h"
#include "shared/framework/Timeout.h"
#include "tests/fixtures/VirtualClock.h"

#include <gtest/gtest.h>

TEST(Stopwatch, StartStopAndIdle) {
    fixtures::VirtualClock clock;
    Stopwatch s;
    EXPECT_TRUE(s.isIdle());
    EXPECT_FALSE(s.isRunning());
    EXPECT_EQ(s.elapsedMs(), 0.0);
    // Starting with 5.0 counts from 5 ms, so after 10 ms the elapsed time reads 15.
    s.start(5.0);
    EXPECT_FALSE(s.isIdle());
    clock.advanceMs(10);
    EXPECT_DOUBLE_EQ(s.elapsedMs(), 15.0);
    // After stop the elapsed time stays frozen while the clock moves on.
    s.stop();
    clock.advanceMs(10);
    EXPECT_DOUBLE_EQ(s.elapsedMs(), 15.0);
    s.reset();
    EXPECT_TRUE(s.isIdle());
    EXPECT_EQ(s.elapsedMs(), 0.0);
}

TEST(Stopwatch, StartAtCountsFromAnEarlierTick) {
    fixtures::VirtualClock clock;
    // The tick is taken 250 ms before the stopwatch is made, and startAt counts from it.
    const int64_t hostStart = platform::performanceCounter();
    clock.advanceMs(250);
    Stopwatch s;
    s.startAt(hostStart);
    EXPECT_DOUBLE_EQ(s.elapsedMs(), 250.0);
    EXPECT_TRUE(s.isIdle()) << "startAt leaves idle as it was";
}

TEST(Timeout, Rules) {
    fixtures::VirtualClock clock;
    {
        Timeout t;
        EXPECT_FALSE(t.isRunning());
        EXPECT_FALSE(t.isExpired());
        EXPECT_TRUE(t.isStopped());
        EXPECT_EQ(t.elapsedMs(), 0.0);
    }
    {
        Timeout t;
        // A zero duration is expired at once, yet the timeout still counts as started.
        t.start(0);
        EXPECT_TRUE(t.isExpired());
        EXPECT_FALSE(t.isRunning());
        EXPECT_TRUE(t.isStarted());
    }
    {
        // A shorter start keeps the running deadline.
        Timeout t;
        t.start(100);
        clock.advanceMs(10);
        // At 10 ms a 50 ms start would end at 60, but the running deadline of 100 stays: at 99 it
        // still runs, at 101 it has expired.
        t.start(50);
        clock.advanceMs(89);
        EXPECT_TRUE(t.isRunning());
        clock.advanceMs(2);
        EXPECT_FALSE(t.isRunning());
        EXPECT_TRUE(t.isExpired());
        EXPECT_TRUE(t.isStarted()) << "started stays set after expiry";
    }
    {
        // A longer start moves it: 200 ms from the second start, 210 from the first.
        Timeout t;
        t.start(100);
        clock.advanceMs(10);
        t.start(200);
        // At 209 ms from the first start the 210 ms deadline is still ahead, and two more
        // milliseconds take it past.
        clock.advanceMs(199);
        EXPECT_TRUE(t.isRunning());
        clock.advanceMs(2);
        EXPECT_TRUE(t.isExpired());
    }
    {
        // Exactly at the duration is not yet past it.
        Timeout t;
        t.start(30);
        clock.advanceMs(30);
        EXPECT_TRUE(t.isRunning());
        // One microsecond past the exact duration is enough to stop it running.
        clock.advanceUs(1);
        EXPECT_FALSE(t.isRunning());
    }
    {
        // Start after an unnoticed expiry begins anew, even with a shorter time.
        Timeout t;
        t.start(20);
        // At 25 ms the 20 ms timeout has expired without anyone checking, so the next start begins
        // a fresh 5 ms rather than keeping the old deadline.
        clock.advanceMs(25);
        t.start(5);
        EXPECT_TRUE(t.isRunning());
        EXPECT_EQ(t.durationMs(), 5);
        clock.advanceMs(6);
        EXPECT_TRUE(t.isExpired());
        // restart after expiry runs again with the same 5 ms duration.
        t.restart();
        EXPECT_TRUE(t.isRunning());
    }
    {
        Timeout t;
        t.start(-5);
        EXPECT_TRUE(t.isExpired());
        // setDuration clears the started and expired state without starting, so restart is needed
        // before time counts.
        t.setDuration(40);
        EXPECT_FALSE(t.isStarted());
        EXPECT_FALSE(t.isExpired());
        t.restart();
        clock.advanceMs(39);
        EXPECT_TRUE(t.isRunning());
        EXPECT_DOUBLE_EQ(t.elapsedMs(), 39.0);
        // stop clears both running and expired and brings elapsed back to zero.
        t.stop();
        EXPECT_FALSE(t.isRunning());
        EXPECT_FALSE(t.isExpired());
        EXPECT_EQ(t.elapsedMs(), 0.0);
    }
}

TEST(Hex, ToHex) {
    struct Case {
        std::string bytes;
        bool spaced, upper;
        const char* text;
    };
    // spaced puts one space between bytes and upper picks the letter case; empty input gives empty
    // text, and a zero byte still shows as two digits.
    const Case cases[] = {
        {std::string("\x01\xab", 2), true, false, "01 ab"},
        {std::string("\x01\xab", 2), false, true, "01AB"},
        {"", true, false, ""},
        {std::string("\x00", 1), true, true, "00"},
        {std::string("\xff\x10\x7f", 3), true, true, "FF 10 7F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toHex(c.bytes, c.spaced, c.upper), c.text);
}

TEST(Hex, FromHexAndRoundTrip) {
    // fromHex skips characters that are not hex digits and pairs digits from the end, so an odd
    // count gets a leading zero nibble, as "123" gives two bytes; text with no digits gives an
    // empty result.
    const std::pair<const char*, std::string> cases[] = {
        {"01 ab", std::string("\x01\xab", 2)},
        {"01AB", std::string("\x01\xab", 2)},
        {"", ""},
        {"zz", ""},
        {"0x41", std::string("\x00\x41", 2)},  // 'x' is skipped: digits 0 4 1 pair from the end
        {"123", std::string("\x01\x23", 2)},
        {"a-b:c", std::string("\x0a\xbc", 2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fromHex(c.first), c.second) << c.first;
    std::string all;
    // Every one of the 256 byte values must round-trip under all four spacing and case
    // combinations.
    for (int i = 0; i < 256; ++i)
        all += char(i);
    for (bool spaced : {true, false})
        for (bool upper : {true, false})
            EXPECT_EQ(fromHex(toHex(all, spaced, upper)), all);
}
