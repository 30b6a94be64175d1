/*
 * A deadline kept on a Stopwatch. The expired flag is set only when start, isRunning or isExpired
 * finds the time past, and then the stopwatch is stopped.
 */
#include "shared/framework/Timeout.h"

void Timeout::start(int32_t ms) {
    // A non-positive duration is expired at once, without touching the stopwatch or the stored
    // duration.
    if (ms <= 0) {
        started = true;
        expired = true;
        return;
    }
    if (started && !expired) {
        const double elapsed = stopwatch.elapsedMs();
        // With 1000 ms running and 300 ms elapsed, start(500) returns because 500 <= 700, while
        // start(900) restarts the deadline at 900 ms.
        if (elapsed > duration) {
            expired = true;
            stopwatch.stop();
        } else if (ms <= duration - elapsed) {
            return; // never shorten a running deadline
        }
    }
    duration = ms;
    stopwatch.start(0.0);
    started = true;
    expired = false;
}

void Timeout::setDuration(int32_t ms) {
    duration = ms;
    started = false;
    expired = false;
}

void Timeout::stop() {
    // The stopwatch keeps running, but elapsedMs reports 0 while not started.
    started = false;
    expired = false;
}

bool Timeout::checkExpiry() {
    if (stopwatch.elapsedMs() > duration) {
        expired = true;
        // Freezes the elapsed reading at the moment expiry is noticed.
        stopwatch.stop();
    }
    return expired;
}

bool Timeout::isRunning() {
    if (!started || expired)
        return false;
    return !checkExpiry();
}

bool Timeout::isExpired() {
    if (!started)
        return false;
    if (expired)
        return true;
    return checkExpiry();
}

double Timeout::elapsedMs() const { return started ? stopwatch.elapsedMs() : 0.0; }
