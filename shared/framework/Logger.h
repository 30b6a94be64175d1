#pragma once
// The host's logger: plug-ins append HTML-wrapped entries, the host takes the oldest first.
#include "platform/Win32Mutex.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The three numbers every log call gives, each its own type so that two of them cannot be swapped
// in a call; they go to the host unchanged (`int32_t(value)`).
enum class LogType : int32_t {
    Default = 0,   // the logger's default type stands in for it
    Can = 1,       // the CAN transports
    Device = 2,    // device, driver and protocol messages (the device objects' default)
    Framework = 6, // framework and K-line library internals
};

// Priority 4 always passes the host's filter; 0 to 3 pass only when the host asks for them.
enum class LogPriority : int32_t {
    Packet = 0, // each packet to the host
    Trace = 1,  // frames, traffic and iterate traces
    Data = 2,   // bytes to and from an ECU, details
    Notice = 3, // worth seeing, but not always
    Always = 4,
};

// The colour numbers of logColourHtml, by colour, and the roles the log texts give them.
enum class LogColour : int32_t {
    Black = 1, Silver = 2, Grey = 3, White = 4, Maroon = 5, Red = 6, Purple = 7, Magenta = 8, Fuchsia = 9,
    Green = 10, Lime = 11, Olive = 12, Yellow = 13, Navy = 14, Blue = 15, Teal = 16, Aqua = 17, Orange = 18,
    Goldenrod = 19,
    Info = Black,
    Error = Red,
    Received = Green, // bytes from an ECU or an adapter
    Sent = Blue,      // bytes to an ECU or an adapter
};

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

// The message types the host lets through below priority 4: bit t-1 enables type t, for t in
// 1..8 (the byte the host keeps); every other type is off. Built from the types, so no caller
// writes the bits.
class LogTypeMask {
public:
    constexpr LogTypeMask() = default; // every type
    static constexpr LogTypeMask all() { return LogTypeMask(0xFF); }
    static constexpr LogTypeMask none() { return LogTypeMask(0x00); }
    // The byte as the host keeps it.
    static constexpr LogTypeMask fromBits(uint8_t bits) { return LogTypeMask(bits); }

    // A type outside 1..8 has no bit: the mask stays as it is.
    constexpr LogTypeMask with(LogType type) const { return LogTypeMask(uint8_t(bits_ | bitOf(type))); }
    constexpr LogTypeMask without(LogType type) const { return LogTypeMask(uint8_t(bits_ & ~bitOf(type))); }

    constexpr uint8_t bits() const { return bits_; }
    bool isSet(int32_t type) const { return type >= 1 && type <= 8 && (bits_ >> (type - 1)) & 1; }
    bool isSet(LogType type) const { return isSet(int32_t(type)); }

private:
    explicit constexpr LogTypeMask(uint8_t bits) : bits_(bits) {}
    static constexpr uint8_t bitOf(LogType type) {
        return int32_t(type) >= 1 && int32_t(type) <= 8 ? uint8_t(1u << (int32_t(type) - 1)) : uint8_t(0);
    }

    uint8_t bits_ = 0xFF;
};

class Logger {
public:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Stamps, wraps and stores one entry (filtered again first).
    void add(const LogEntry& entry);
    void setDefaultType(LogType type) { defaultType = int32_t(type); }

    // Priority 4 always passes; others need enabled, priority >= minimum and the type bit.
    bool passes(int32_t type, int32_t priority) const;
    bool passes(LogType type, LogPriority priority) const { return passes(int32_t(type), int32_t(priority)); }

    // Host side.
    void setEnabled(bool on) { enabled = on; }
    void setMinimumPriority(LogPriority p) { minimumPriority = int32_t(p); }
    void setTypeMask(LogTypeMask mask) { typeMask = mask.bits(); }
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
void logPrintf(Logger* logger, LogType type, LogPriority priority, LogColour colour, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
