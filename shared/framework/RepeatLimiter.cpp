/*
 * Limits log lines per kind. admit and admitTrace find the kind by its text under the mutex, start
 * a new one-second window when the old one has ended, and either count the line as said or hold it
 * back. Held lines are counted both on the kind and in the atomic total. Summaries are gathered
 * while the lock is held and passed to the say callback only after it is released. flush and
 * flushAll sweep every kind, and they skip the lock while the atomic total is zero.
 */
#include "shared/framework/RepeatLimiter.h"

#include <cstdio>
#include <utility>

namespace Plugin {

// repeatSummary("unknown msg->", 12) gives "unknown msg-> ... 12 more like this in the last
// second"; even a 20-digit count fits in the 64 bytes.
std::string repeatSummary(const char* kind, uint64_t count) {
    char text[64];
    std::snprintf(text, sizeof text, " ... %llu more like this in the last second",
                  static_cast<unsigned long long>(count));
    return std::string(kind ? kind : "") + text;
}

// Window start times are milliseconds on this clock, started at construction.
RepeatLimiter::RepeatLimiter(Say say) : say_(std::move(say)) { clock_.start(); }

bool RepeatLimiter::windowEnded(const Kind& kind, double nowMs) const {
    // A clock that went back (another tick source installed) ends the window too: nothing may be
    // held for ever.
    return nowMs - kind.windowStartMs >= kWindowMs || nowMs < kind.windowStartMs;
}

void RepeatLimiter::takeSummary(Kind& kind, std::vector<Summary>& out) {
    if (kind.held == 0)
        return;
    out.push_back({kind.priority, kind.colour, repeatSummary(kind.name.c_str(), kind.held)});
    // The atomic total drops by the same count, so heldBack stays equal to the sum of the kinds'
    // held counts.
    held_.fetch_sub(kind.held, std::memory_order_relaxed);
    kind.held = 0;
}

void RepeatLimiter::sayAll(const std::vector<Summary>& summaries) const {
    if (!say_)
        return;
    for (const Summary& s : summaries)
        say_(s.priority, s.colour, s.text);
}

bool RepeatLimiter::flooded(double nowMs) const {
    // Only non-trace kinds holding lines in an unexpired window count, so traces alone never limit
    // traces.
    for (const Kind& k : kinds_)
        if (!k.trace && k.held > 0 && !windowEnded(k, nowMs))
            return true;
    return false;
}

bool RepeatLimiter::admitLocked(const char* kind, LogPriority priority, LogColour colour, bool trace,
                                std::vector<Summary>& due) {
    const double now = clock_.elapsedMs();
    Kind* found = nullptr;
    // Searches by content. Kinds are never removed, so the list grows with each distinct kind
    // text.
    for (Kind& k : kinds_) {
        if (k.name == kind) {
            found = &k;
            break;
        }
    }
    if (!found) {
        kinds_.push_back({kind, priority, colour, now, 0, 0, trace});
        found = &kinds_.back();
    } else if (windowEnded(*found, now)) {
        takeSummary(*found, due);
        found->windowStartMs = now;
        found->said = 0;
    }
    // The summary takes the priority and colour of the latest line of its kind.
    found->priority = priority;
    found->colour = colour;
    // An unlimited trace line is not counted in said.
    if (trace && !flooded(now))
        return true; // good traffic: every line, and no count
    // With 5 lines a second, the first five in a window are said and the rest are held. The first
    // line after the window ends first queues "... n more", then is said.
    if (found->said < kLinesPerSecond) {
        ++found->said;
        return true;
    }
    ++found->held;
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool RepeatLimiter::admit(const char* kind, LogPriority priority, LogColour colour) {
    std::vector<Summary> due;
    bool sayIt;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sayIt = admitLocked(kind ? kind : "", priority, colour, false, due);
    }
    // Called after the lock is released, so a due summary is logged before the caller's own line.
    sayAll(due);
    return sayIt;
}

bool RepeatLimiter::admitTrace(const char* kind, LogPriority priority, LogColour colour) {
    std::vector<Summary> due;
    bool sayIt;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sayIt = admitLocked(kind ? kind : "", priority, colour, true, due);
    }
    sayAll(due);
    return sayIt;
}

void RepeatLimiter::collect(bool all) {
    // A relaxed read can miss a count added at the same moment; a later flush picks it up.
    if (held_.load(std::memory_order_relaxed) == 0)
        return;
    std::vector<Summary> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const double now = clock_.elapsedMs();
        for (Kind& k : kinds_)
            if (k.held > 0 && (all || windowEnded(k, now)))
                takeSummary(k, due);
    }
    sayAll(due);
}

void RepeatLimiter::flush() { collect(false); }
void RepeatLimiter::flushAll() { collect(true); }

} // namespace Plugin
