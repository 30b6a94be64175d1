/*
 * Collects log entries from the plug-in for the host. logPrintf filters with passes before it
 * formats anything. add filters again, stamps the time, fills in the default type, wraps the text
 * in a font tag and pushes it onto a heap under the mutex. The host then takes entries oldest
 * first through takeOldest or drain.
 */
#include "shared/framework/Logger.h"

#include "platform/Time.h"
#include "shared/framework/Stopwatch.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {
const char* const kColours[] = {"#000000", "#C0C0C0", "#808080", "#FFFFFF", "#800000", "#FF0000", "#800080",
                                "#FF00FF", "#FF00FF", "#008000", "#00FF00", "#808000", "#FFFF00", "#000080",
                                "#0000FF", "#008080", "#00FFFF", "#FFA500", "#b8860b"};
} // namespace

const char* logColourHtml(int32_t colour) {
    if (colour < 1 || colour > 19)
        return "#000000";
    // Colour numbers start at 1, so colour 1 reads kColours[0].
    return kColours[colour - 1];
}

double elapsedMilliseconds() {
    // Started, with offset 0, on the first call; safe for concurrent first callers.
    static const Stopwatch clock = [] {
        Stopwatch s;
        s.start(0.0);
        return s;
    }();
    return clock.elapsedMs();
}

bool Logger::passes(int32_t type, int32_t priority) const {
    // Priority 4 skips the enabled flag, the minimum priority and the type mask.
    if (priority == 4)
        return true;
    return enabled.load(std::memory_order_relaxed) && priority >= minimumPriority.load(std::memory_order_relaxed) &&
           LogTypeMask::fromBits(typeMask.load(std::memory_order_relaxed)).isSet(type);
}

void Logger::add(const LogEntry& entry) {
    if (!passes(entry.type, entry.priority))
        return;
    LogEntry e = entry;
    const int64_t start = startCount.load(std::memory_order_relaxed);
    // Counter ticks since the host's start are turned into milliseconds. For example, 5,000,000
    // ticks at 10,000,000 per second gives 500 ms.
    e.time = start != 0 ? double(platform::performanceCounter() - start) * 1000.0 / double(platform::performanceFrequency())
                        : elapsedMilliseconds();
    const int32_t def = defaultType.load(std::memory_order_relaxed);
    // The filter ran on the type before this substitution. A type-0 entry below priority 4 has no
    // mask bit, so it was already dropped.
    if (e.type == 0 && def != 0)
        e.type = def;
    std::string wrapped;
    wrapped.reserve(e.text.size() + 32);
    wrapped += "<font color=\"";
    wrapped += logColourHtml(e.colour);
    wrapped += "\">";
    wrapped += e.text;
    wrapped += "</font>";
    // Wrapping happens before the lock is taken, so the lock covers only the heap push.
    e.text.swap(wrapped);
    Win32MutexLocker lock(mutex);
    entries.push_back(std::move(e));
    // LogEntryOrder compares with '>', which keeps the smallest time at the front.
    std::push_heap(entries.begin(), entries.end(), order);
}

bool Logger::takeOldest(LogEntry& out) {
    Win32MutexLocker lock(mutex);
    if (entries.empty())
        return false;
    std::pop_heap(entries.begin(), entries.end(), order);
    out = std::move(entries.back());
    entries.pop_back();
    return true;
}

std::vector<LogEntry> Logger::drain() {
    std::vector<LogEntry> out;
    LogEntry e;
    // The lock is taken again for each entry, so entries added during the drain can be returned
    // too.
    while (takeOldest(e))
        out.push_back(std::move(e));
    return out;
}

size_t Logger::size() {
    Win32MutexLocker lock(mutex);
    return entries.size();
}

void logPrintf(Logger* logger, LogType type, LogPriority priority, LogColour colour, const char* format, ...) {
    if (!logger || !format || !logger->passes(int32_t(type), int32_t(priority)))
        return; // filtered: no formatting at all
    char buffer[2000];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A negative result means formatting failed, and the entry is stored empty. A longer text is
    // cut by vsnprintf.
    if (n < 0)
        buffer[0] = '\0';
    LogEntry entry;
    entry.text = buffer; // at most 1999 characters
    entry.colour = int32_t(colour);
    entry.priority = int32_t(priority);
    entry.type = int32_t(type);
    logger->add(entry);
}
