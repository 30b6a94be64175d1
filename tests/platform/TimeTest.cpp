#include "platform/Thread.h"
#include "platform/Time.h"
#include "platform/Win32Mutex.h"
#include "tests/fixtures/VirtualClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

TEST(Time, RealClockIsMonotonicAndSleeps) {
    const int64_t a = platform::performanceCounter();
    platform::sleepMs(2);
    const int64_t b = platform::performanceCounter();
    EXPECT_GE(platform::counterToMs(b - a), 1.5);
}

TEST(Time, VirtualClockAdvancesOnSleepAndRestoresRealClock) {
    int64_t before;
    {
        fixtures::VirtualClock clock;
        before = platform::performanceCounter();
        platform::sleepMs(2000);
        EXPECT_DOUBLE_EQ(platform::counterToMs(platform::performanceCounter() - before), 2000.0);
        clock.advanceMs(0.5);
        EXPECT_DOUBLE_EQ(platform::counterToMs(platform::performanceCounter() - before), 2000.5);
    }
    // Back on the real clock (the system's monotonic clock, in nanoseconds): its reading lies
    // between two readings of that clock taken around it.
    const int64_t earlier = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t counter = platform::performanceCounter();
    const int64_t later = std::chrono::steady_clock::now().time_since_epoch().count();
    EXPECT_LE(earlier, counter);
    EXPECT_LE(counter, later);
    EXPECT_EQ(platform::performanceFrequency(), 1000000000LL);
}

TEST(Win32Mutex, OwnerMayLockAgainOtherThreadWaits) {
    Win32Mutex m;
    m.lock();
    EXPECT_TRUE(m.tryLock());
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = m.tryLock(); }).join();
    EXPECT_FALSE(otherGotIt);
    m.unlock();
    m.unlock();
    std::thread([&] { otherGotIt = m.tryLock(); if (otherGotIt) m.unlock(); }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(ThreadPriority, BestEffortNeverThrows) {
    platform::ScopedThreadPriority raised(platform::ThreadPriority::TimeCritical);
    SUCCEED();
}

// On the virtual clock a sleeping thread never gives its processor up, so no thread may take
// real-time priority there; the switch is back as it was once the clock is gone.
TEST(ThreadPriority, NoRealTimePriorityWhileTheVirtualClockIsInstalled) {
    const bool before = platform::allowRealtimePriority(true);
    {
        fixtures::VirtualClock clock;
        std::thread([] {
            std::string why;
            EXPECT_FALSE(platform::setCurrentThreadPriority(platform::ThreadPriority::TimeCritical, &why));
            EXPECT_EQ(why, "real-time priority is switched off");
            platform::ScopedThreadPriority raised(platform::ThreadPriority::Highest);
            EXPECT_FALSE(raised.raised());
            EXPECT_TRUE(platform::setCurrentThreadPriority(platform::ThreadPriority::Normal));
        }).join();
    }
    EXPECT_TRUE(platform::allowRealtimePriority(before));
}
