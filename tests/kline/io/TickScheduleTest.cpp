// The I/O tick keeps time: deadlines on a fixed grid, late turns do not shift later ticks, a long
// stall skips ahead instead of bursting. On the virtual clock, with turns that take chosen times.
#include "shared/kline/TickSchedule.h"
#include "tests/fixtures/VirtualClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t kMs = 1000000; // virtual clock ticks per millisecond

TEST(TickSchedule, DeadlinesStayOnTheGrid) {
    struct Case {
        const char* what;
        std::vector<int64_t> turnEnds;   // when each turn ended (ticks after the start)
        std::vector<int64_t> deadlines;  // the deadline handed back after it
        int64_t skipped;
    };
    const Case cases[] = {
        {"turns shorter than the period", {300000, kMs + 400000, 2 * kMs + 10}, {kMs, 2 * kMs, 3 * kMs}, 0},
        {"a late turn shifts nothing", {300000, 2 * kMs + 500000, 2 * kMs + 600000}, {kMs, 2 * kMs, 3 * kMs}, 0},
        {"a stall of several periods resumes on the grid", {100, 5 * kMs + 300000, 5 * kMs + 400000},
         {kMs, 5 * kMs, 6 * kMs}, 3},
        {"a turn ending exactly on the next deadline", {kMs}, {kMs}, 0},
    };
    for (const Case& c : cases) {
        TickSchedule s(kMs, 0);
        for (size_t i = 0; i < c.turnEnds.size(); ++i)
            EXPECT_EQ(s.next(c.turnEnds[i]), c.deadlines[i]) << c.what << ", turn " << i;
        EXPECT_EQ(s.skipped(), c.skipped) << c.what;
    }
}

TEST(TickSchedule, TheLoopTicksOncePerMillisecondWhateverTheTurnTakes) {
    fixtures::VirtualClock clock;
    const int64_t start = clock.nowNs();
    std::vector<int64_t> starts;
    // Turns of 0.3 ms, one of 2.5 ms (late: the next one runs at once), one stall of 10 ms.
    runEveryMillisecond([&] {
        starts.push_back(clock.nowNs() - start);
        const size_t n = starts.size();
        clock.advanceUs(n == 20 ? 2500 : n == 40 ? 10000 : 300);
        return n < 100;
    });
    ASSERT_EQ(starts.size(), 100u);
    for (size_t i = 1; i < 20; ++i)
        EXPECT_EQ(starts[i], int64_t(i) * kMs) << i;
    // Turn 20 started at 19 ms and ended at 21.5 ms: turn 21 at once (21.5), then back on the grid at 22 ms.
    EXPECT_EQ(starts[20], 21 * kMs + 500000);
    EXPECT_EQ(starts[21], 22 * kMs);
    // Turn 40 stalled 10 ms: one turn at once on the last grid point, no burst after it.
    const int64_t stallEnd = starts[39] + 10 * kMs;
    EXPECT_EQ(starts[40], (stallEnd / kMs) * kMs);
    EXPECT_EQ(starts[41] - starts[40], kMs);
    // 100 turns in about 100 ms less the skipped ticks: the period held.
    EXPECT_LE(starts[99], 110 * kMs);
}

} // namespace
