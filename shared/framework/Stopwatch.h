#pragma once
// Millisecond stopwatch over the process-wide tick source (platform/Time.h).
#include <cstdint>

class Stopwatch {
public:
    Stopwatch();
    // The constructor's values, keeping the tick rate read at construction.
    void reset();
    // Starts from now; the reading begins at offsetMs.
    void start(double offsetMs = 0.0);
    // Starts from an earlier tick count (the host's start), keeping offset and idle as they are.
    void startAt(const int64_t& count);
    // Freezes the reading.
    void stop();
    double elapsedMs() const;
    bool isRunning() const { return running; }
    // True until the first start after construction or reset.
    bool isIdle() const { return idle; }

    bool running = false;
    bool idle = true;
    double unused = 0.0;
    double lastElapsedMs = 0.0;
    double offsetMs = 0.0;
    double ticksPerMs = 1.0;
    int64_t startCount = 0;
};
