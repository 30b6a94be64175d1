/*
 * Routes all timing through a replaceable ClockSource held in an atomic pointer, with a monotonic
 * nanosecond clock as the default. The free functions load the pointer on every call, so
 * installClock takes effect from the next call onward.
 */
#include "platform/Time.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <ctime>

namespace platform {
namespace {

} // namespace

void ClockSource::sleepUntil(int64_t deadline) {
    const int64_t rest = deadline - counter();
    if (rest <= 0)
        return;
    const int64_t perMs = frequency() / 1000;
    // Rounds the remaining time up to whole milliseconds. At 1,000,000 ticks per second, 2500
    // ticks left sleep 3 ms. Below 1000 ticks per second, perMs is 0 and the sleep lasts 1 ms.
    const int64_t ms = perMs > 0 ? (rest + perMs - 1) / perMs : 1;
    sleepMs(uint32_t(ms > int64_t(UINT32_MAX) ? UINT32_MAX : ms));
}

namespace {

class RealClock : public ClockSource {
public:
    int64_t counter() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    }
    int64_t frequency() override { return 1000000000LL; }
    void sleepMs(uint32_t ms) override {
        timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
        // When a signal interrupts clock_nanosleep, it writes the time still left back into ts, so
        // the loop resumes with only the remainder.
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
    }
    void sleepUntil(int64_t deadline) override {
        // Deadlines are absolute nanosecond counter values, and non-positive ones return at once.
        // TIMER_ABSTIME makes a retry after a signal wait for the same instant.
        if (deadline <= 0)
            return;
        const timespec ts{time_t(deadline / 1000000000LL), long(deadline % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
};

RealClock realClock;
std::atomic<ClockSource*> current{&realClock};

} // namespace

int64_t performanceCounter() { return current.load()->counter(); }
int64_t performanceFrequency() { return current.load()->frequency(); }
void sleepMs(uint32_t ms) { current.load()->sleepMs(ms); }
void sleepUntil(int64_t deadline) { current.load()->sleepUntil(deadline); }
double counterToMs(int64_t ticks) { return double(ticks) * 1000.0 / double(performanceFrequency()); }

ClockSource* installClock(ClockSource* clock) {
    // A null clock reinstalls the real one. The previous clock is returned unless it was the real
    // one, so the result is either null or a caller's own clock to reinstall.
    ClockSource* previous = current.exchange(clock ? clock : &realClock);
    return previous == &realClock ? nullptr : previous;
}

} // namespace platform
