#include "platform/Time.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace platform {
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
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
        }
    }
};

RealClock realClock;
std::atomic<ClockSource*> current{&realClock};

} // namespace

int64_t performanceCounter() { return current.load()->counter(); }
int64_t performanceFrequency() { return current.load()->frequency(); }
void sleepMs(uint32_t ms) { current.load()->sleepMs(ms); }
double counterToMs(int64_t ticks) { return double(ticks) * 1000.0 / double(performanceFrequency()); }

ClockSource* installClock(ClockSource* clock) {
    ClockSource* previous = current.exchange(clock ? clock : &realClock);
    return previous == &realClock ? nullptr : previous;
}

} // namespace platform
