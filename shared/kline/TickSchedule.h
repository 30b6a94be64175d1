#pragma once
// The I/O thread's tick: turns on a fixed grid of absolute deadlines (start + k * period), so the
// period is the period and not "period plus the turn". A turn that ends late does not shift the
// later deadlines; after a stall longer than a period the missed ticks are skipped, not made up
// in a burst.
#include "platform/Time.h"

#include <cstdint>

class TickSchedule {
public:
    // periodTicks and start in the platform time source's counter units.
    TickSchedule(int64_t periodTicks, int64_t start) : period_(periodTicks > 0 ? periodTicks : 1), next_(start) {}

    // After a turn that ended at `now`: the deadline to sleep until before the next turn (<= now
    // means "at once").
    int64_t next(int64_t now) {
        next_ += period_;
        if (now - next_ >= period_) {
            // Stalled past whole ticks: resume on the last grid point not after now.
            const int64_t missed = (now - next_) / period_;
            next_ += missed * period_;
            skipped_ += missed;
        }
        return next_;
    }

    int64_t period() const { return period_; }
    // Ticks dropped after stalls, since construction.
    int64_t skipped() const { return skipped_; }

private:
    int64_t period_;
    int64_t next_;
    int64_t skipped_ = 0;
};

// The I/O thread's loop: turn() until it returns false, one turn per millisecond of the platform's
// time source (the virtual clock of tests steps it like any other sleep).
template <class Turn>
void runEveryMillisecond(Turn&& turn) {
    TickSchedule schedule(platform::performanceFrequency() / 1000, platform::performanceCounter());
    while (turn())
        platform::sleepUntil(schedule.next(platform::performanceCounter()));
}
