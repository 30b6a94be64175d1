#pragma once
// Keeps refused or unknown input from flooding the log. Lines of one kind (one call site, whatever
// bytes they quote) are said at most kLinesPerSecond times a second; the rest are counted, and once
// that second has ended one summary line says how many were held back ("unknown msg-> ... 1234 more
// like this in the last second"). Nothing is dropped silently: the summary counts every line held
// back. One limiter belongs to one device or driver object (no state shared between plug-ins); it
// may be used from several threads (a K-line I/O thread beside the host's).
//
// Use:
//   if (repeats.admit("unknown msg->"))
//       logLine(..., "unknown msg-> %s", ...);   // the line itself, exactly as before
//   ...
//   repeats.flush();                              // from the owner's iterate
#include "shared/framework/Logger.h"
#include "shared/framework/Stopwatch.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Plugin {

class RepeatLimiter {
public:
    static constexpr int kLinesPerSecond = 5;
    static constexpr double kWindowMs = 1000.0;

    // Says one summary line, already worded, with the priority and colour of the lines it sums up;
    // the owner puts its own prefix in front, as on every other line it logs.
    using Say = std::function<void(LogPriority priority, LogColour colour, const std::string& text)>;

    explicit RepeatLimiter(Say say);
    RepeatLimiter(const RepeatLimiter&) = delete;
    RepeatLimiter& operator=(const RepeatLimiter&) = delete;

    // True when a line of `kind` may be said now; false when it is held back (and counted). A
    // summary still due for this kind is said first. `kind` is a fixed text that names the line (a
    // literal at the call site, compared by its content); the summary repeats it in the HTML log as
    // it stands, so it is written escaped ("[PC &lt;- ECU]"). `priority` and `colour` are the
    // line's, which its summary takes.
    bool admit(const char* kind, LogPriority priority = LogPriority::Always, LogColour colour = LogColour::Error);
    // The same for a trace of received bytes ("readSerial ..."): said in full while input is good, so
    // a real session keeps every line; limited like a refusal only while the owner refuses input
    // faster than it may say (a kind of `admit` is holding lines back in its current second).
    bool admitTrace(const char* kind, LogPriority priority, LogColour colour);

    // The summaries of kinds whose second has ended, so a count is said even when no line of its
    // kind follows. Costs one atomic read while nothing is held back: call it from every iterate.
    void flush();
    // Every count still held, second ended or not: before the owner goes, or its connection ends.
    void flushAll();

    // Lines held back and not yet summed up, over all kinds.
    uint64_t heldBack() const { return held_.load(std::memory_order_relaxed); }

private:
    struct Kind {
        std::string name;
        LogPriority priority;
        LogColour colour;
        double windowStartMs;
        int said;        // in the current window
        uint64_t held;   // in the current window, not yet summed up
        bool trace;
    };
    struct Summary {
        LogPriority priority;
        LogColour colour;
        std::string text;
    };

    bool windowEnded(const Kind& kind, double nowMs) const;
    bool admitLocked(const char* kind, LogPriority priority, LogColour colour, bool trace,
                     std::vector<Summary>& due);
    bool flooded(double nowMs) const;
    // Moves the counts of `kind` into a summary, when it holds any.
    void takeSummary(Kind& kind, std::vector<Summary>& out);
    void sayAll(const std::vector<Summary>& summaries) const;
    void collect(bool all);

    Say say_;
    Stopwatch clock_;
    mutable std::mutex mutex_; // guards kinds_ and clock_ reads; say_ runs outside it
    std::vector<Kind> kinds_;
    std::atomic<uint64_t> held_{0};
};

// The summary's wording: "<kind> ... <count> more like this in the last second".
std::string repeatSummary(const char* kind, uint64_t count);

} // namespace Plugin
