#pragma once
// One process-wide monotonic tick source. Everything that waits goes through it, so tests can
// install a virtual clock on which a sleep advances time at once.
#include <cstdint>

namespace platform {

class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual int64_t counter() = 0;          // ticks since an arbitrary origin
    virtual int64_t frequency() = 0;        // ticks per second
    virtual void sleepMs(uint32_t ms) = 0;
    // Sleeps until the counter reads at least deadline (at once when it does already). The default
    // rounds the rest up to whole milliseconds; the real clock sleeps to the exact tick.
    virtual void sleepUntil(int64_t deadline);
};

int64_t performanceCounter();
int64_t performanceFrequency();
void sleepMs(uint32_t ms);
// Sleeps to an absolute counter reading, so a loop of them keeps its period whatever each turn took.
void sleepUntil(int64_t deadline);
// Milliseconds of the tick source (for log stamps and deadlines).
double counterToMs(int64_t ticks);

// The one hook: nullptr restores the real clock. Returns the previous source.
ClockSource* installClock(ClockSource* clock);

} // namespace platform
