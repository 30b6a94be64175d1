#pragma once
// A deadline in milliseconds. start never shortens a running deadline; expiry is noticed when asked.
#include "shared/framework/Stopwatch.h"

#include <cstdint>

class Timeout {
public:
    Timeout() = default;
    // ms <= 0 expires at once; a running, unexpired timeout is only ever lengthened.
    void start(int32_t ms);
    void restart() { start(duration); }
    // Stores the duration without starting; clears started and expired.
    void setDuration(int32_t ms);
    void stop();
    // False when not started or expired (marks expiry when the time is past).
    bool isRunning();
    // False when not started; true once the time is past (marks expiry).
    bool isExpired();
    bool isStarted() const { return started; }
    bool isStopped() const { return !started; }
    double elapsedMs() const;
    int32_t durationMs() const { return duration; }

    Stopwatch stopwatch;
    int32_t duration = 0;
    bool started = false;
    bool expired = false;

private:
    bool checkExpiry();
};
