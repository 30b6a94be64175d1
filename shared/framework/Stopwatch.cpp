/*
 * Turns the platform performance counter into milliseconds: the ticks since start divided by
 * ticksPerMs, plus the offset. stop freezes the reading into lastElapsedMs, which elapsedMs
 * returns while not running.
 */
#include "shared/framework/Stopwatch.h"

#include "platform/Time.h"

// A 10,000,000 Hz counter gives 10,000 ticks per millisecond.
Stopwatch::Stopwatch() : ticksPerMs(double(platform::performanceFrequency()) / 1000.0) {}

void Stopwatch::reset() {
    running = false;
    idle = true;
    unused = 0.0;
    lastElapsedMs = 0.0;
    offsetMs = 0.0;
    startCount = 0;
}

void Stopwatch::start(double offset) {
    startCount = platform::performanceCounter();
    offsetMs = offset;
    running = true;
    idle = false;
}

void Stopwatch::startAt(const int64_t& count) {
    // Leaves idle and offsetMs as they are.
    startCount = count;
    running = true;
}

void Stopwatch::stop() {
    if (!running)
        return;
    // Reads the time before clearing running, while the reading is still live.
    lastElapsedMs = elapsedMs();
    running = false;
}

double Stopwatch::elapsedMs() const {
    if (!running)
        return lastElapsedMs;
    return double(platform::performanceCounter() - startCount) / ticksPerMs + offsetMs;
}
