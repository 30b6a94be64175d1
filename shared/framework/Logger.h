#pragma once
// The host's logger: plug-ins append HTML-wrapped entries, the host takes the oldest first.
#include "platform/Win32Mutex.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct LogEntry {
    std::string text;   // already wrapped in its font tag once stored
    int32_t colour = 1; // 1..19
    int32_t priority = 0;
    int32_t type = 0;
    double time = 0.0;  // milliseconds since the host's start (the packets' time base) once the host
                        // gave its start time; else on the plug-in's process clock
};

// Heap order: the entry with the smallest time is on top.
struct LogEntryOrder {
    bool operator()(const LogEntry& a, const LogEntry& b) const { return a.time > b.time; }
};

struct LogTypeMask {
    uint8_t bits = 0xFF;
    // Bit t-1 enables type t, for t in 1..8; every other type is off.
    bool isSet(int32_t type) const { return type >= 1 && type <= 8 && (bits >> (type - 1)) & 1; }
};

class Logger {
public:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Stamps, wraps and stores one entry (filtered again first).
    void add(const LogEntry& entry);
    void setDefaultType(int32_t type) { defaultType = type; }

    // Priority 4 always passes; others need enabled, priority >= minimum and the type bit.
    bool passes(int32_t type, int32_t priority) const;

    // Host side.
    void setEnabled(bool on) { enabled = on; }
    void setMinimumPriority(int32_t p) { minimumPriority = p; }
    void setTypeMask(uint8_t bits) { typeMask = bits; }
    // The host's start (performance counter): entries are stamped on the clock of the packets.
    void setStartTime(int64_t counter) { startCount = counter; }
    bool takeOldest(LogEntry& out);
    std::vector<LogEntry> drain();
    size_t size();

    Win32Mutex mutex;
    std::atomic<int32_t> defaultType{0};
    std::atomic<bool> enabled{false};
    std::atomic<int32_t> minimumPriority{3};
    std::atomic<uint8_t> typeMask{0xFF};
    std::atomic<int64_t> startCount{0}; // 0: not given
    std::vector<LogEntry> entries; // heap under LogEntryOrder, guarded by mutex
    LogEntryOrder order;
};

// HTML colour of a colour number; "#000000" outside 1..19.
const char* logColourHtml(int32_t colour);

// Milliseconds on this plug-in file's own clock, started on the first call.
double elapsedMilliseconds();

// The one logging call: filters before formatting, cuts at 1999 characters.
void logPrintf(Logger* logger, int32_t type, int32_t priority, int32_t colour, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
