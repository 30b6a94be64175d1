/*
 * Tests a rate limiter for repeated log lines, where each kind of line is identified by its text
 * and time comes from a VirtualClock. The play helper runs a script of Step values against a fresh
 * limiter. It records each admitted line as its kind and each summary the limiter reports through
 * its callback, all in one ordered vector, so the checks also cover how lines and summaries
 * interleave. The Scripts test compares that vector, and the count still held at the end, with
 * each case's expectation.
 */
#include "shared/framework/RepeatLimiter.h"
#include "tests/fixtures/VirtualClock.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Plugin::RepeatLimiter;

// One step of a script: `n` lines of `kind`, `gapMs` apart (time moves on after each), or a pause,
// or a flush.
struct Step {
    // Lines calls admit and Traces calls admitTrace with Data priority and Received colour; Pause
    // only moves the clock on; Flush and FlushAll call the limiter's flush and flushAll.
    enum What { Lines, Traces, Pause, Flush, FlushAll } what;
    const char* kind = nullptr;
    int n = 0;
    double gapMs = 0;
};
Step lines(const char* kind, int n, double gapMs = 0) { return {Step::Lines, kind, n, gapMs}; }
Step traces(const char* kind, int n, double gapMs = 0) { return {Step::Traces, kind, n, gapMs}; }
// For a pause, gapMs carries the length of the pause.
Step pause(double ms) { return {Step::Pause, nullptr, 0, ms}; }
Step flush() { return {Step::Flush}; }
Step flushAll() { return {Step::FlushAll}; }

// What the log would show: every admitted line as "<kind>", every summary as its text, in order.
struct Played {
    // Admitted kinds are pushed here by play and summary texts by the limiter's callback, so the
    // order of both is kept.
    std::vector<std::string> shown;
    std::map<std::string, int> said;
    uint64_t heldAtEnd = 0;
};

Played play(const std::vector<Step>& script) {
    // The clock is made before the limiter and lives as long as it, so every time the limiter
    // reads during the script is one the script set.
    fixtures::VirtualClock clock;
    Played run;
    RepeatLimiter limiter([&](LogPriority, LogColour, const std::string& text) { run.shown.push_back(text); });
    for (const Step& s : script) {
        switch (s.what) {
        case Step::Lines:
        case Step::Traces:
            for (int i = 0; i < s.n; ++i) {
                const bool say = s.what == Step::Lines ? limiter.admit(s.kind)
                                                       : limiter.admitTrace(s.kind, LogPriority::Data, LogColour::Received);
                if (say) {
                    run.shown.push_back(s.kind);
                    ++run.said[s.kind];
                }
                // Time moves on after every line, the last included, so a gap also follows the
                // final line of a step.
                clock.advanceMs(s.gapMs);
            }
            break;
        case Step::Pause: clock.advanceMs(s.gapMs); break;
        case Step::Flush: limiter.flush(); break;
        case Step::FlushAll: limiter.flushAll(); break;
        }
    }
    // Read without a final flush, so lines still held and not yet summed up show here.
    run.heldAtEnd = limiter.heldBack();
    return run;
}

// Expected summaries are built by the same repeatSummary, so the cases do not repeat its wording,
// which SummaryWording checks once.
std::string summary(const char* kind, int count) { return Plugin::repeatSummary(kind, uint64_t(count)); }

std::vector<std::string> repeated(const char* kind, int n) { return std::vector<std::string>(size_t(n), kind); }

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(RepeatLimiter, SummaryWording) {
    EXPECT_EQ(Plugin::repeatSummary("unknown msg->", 1234), "unknown msg-> ... 1234 more like this in the last second");
}

TEST(RepeatLimiter, Scripts) {
    // Most cases derive their counts from this limit, but the interleaved case spells out five
    // lines of A shown and three summed up, so it holds only for a limit of five.
    const int limit = RepeatLimiter::kLinesPerSecond;
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> shown;
        uint64_t heldAtEnd;
    };
    const Case cases[] = {
        {"a burst: the first few, then one summary once the second is over",
         {lines("A", 100), pause(999), flush(), pause(1), flush(), flush()},
         concat({repeated("A", limit), {summary("A", 100 - limit)}}),
         0},
        {"a trickle under the limit is said in full, and never summed up",
         {lines("A", 4 * 10, 250), flush()},
         repeated("A", 40),
         0},
        {"two kinds interleaved each have their own few",
         {lines("A", 1), lines("B", 1), lines("A", 1), lines("B", 1), lines("A", 1), lines("B", 1),
          lines("A", 1), lines("B", 1), lines("A", 1), lines("B", 1), lines("A", 3), lines("B", 1), pause(1000),
          flush()},
         concat({{"A", "B", "A", "B", "A", "B", "A", "B", "A", "B"}, {summary("A", 3), summary("B", 1)}}),
         0},
        {"after a quiet spell the next line of the kind brings the summary first",
         {lines("A", limit + 7), pause(3000), lines("A", 1)},
         concat({repeated("A", limit), {summary("A", 7), "A"}}),
         0},
        {"a kind without held lines says no summary when its second ends",
         {lines("A", limit), pause(2000), flush(), lines("A", 1)},
         repeated("A", limit + 1),
         0},
        {"a flood over three seconds: a few and one exact count per second",
         {lines("A", 3000, 1), flush()},
         concat({repeated("A", limit), {summary("A", 1000 - limit)}, repeated("A", limit),
                 {summary("A", 1000 - limit)}, repeated("A", limit), {summary("A", 1000 - limit)}}),
         0},
        {"held lines wait for the end of their second; flushAll says them at once",
         {lines("A", limit + 2), pause(500), flush(), flushAll()},
         concat({repeated("A", limit), {summary("A", 2)}}),
         0},
        {"traces of good traffic are said in full",
         {traces("T", 100), pause(1000), flush()},
         repeated("T", 100),
         0},
        {"while refusals are held back, traces are limited like them",
         {lines("A", limit + 5), traces("T", 20), pause(1000), flush()},
         concat({repeated("A", limit), repeated("T", limit), {summary("A", 5), summary("T", 20 - limit)}}),
         0},
        {"once the flood's second is over, traces pass in full again",
         {lines("A", limit + 5), pause(1000), flush(), traces("T", 20)},
         concat({repeated("A", limit), {summary("A", 5)}, repeated("T", 20)}),
         0},
        {"lines still held are counted until somebody flushes",
         {lines("A", limit + 3), pause(200)},
         repeated("A", limit),
         3},
    };
    // Each case gets its own clock and limiter through play, and a failure is tagged with the
    // case's name.
    for (const Case& c : cases) {
        const Played run = play(c.script);
        EXPECT_EQ(run.shown, c.shown) << c.name;
        EXPECT_EQ(run.heldAtEnd, c.heldAtEnd) << c.name;
    }
}

TEST(RepeatLimiter, KindsAreTheirTextNotTheirAddress) {
    fixtures::VirtualClock clock;
    int summaries = 0;
    RepeatLimiter limiter([&](LogPriority, LogColour, const std::string&) { ++summaries; });
    // The two strings hold the same text at different addresses, and the loop alternates between
    // them.
    std::string a = "dropped", b = "dropped"; // two buffers, one kind
    int said = 0;
    for (int i = 0; i < 10; ++i)
        said += limiter.admit((i % 2 ? a : b).c_str()) ? 1 : 0;
    // Only kLinesPerSecond of the ten pass between them, so both buffers count as one kind.
    EXPECT_EQ(said, RepeatLimiter::kLinesPerSecond);
    EXPECT_EQ(limiter.heldBack(), 10u - RepeatLimiter::kLinesPerSecond);
}

TEST(RepeatLimiter, SummaryTakesTheLinesPriorityAndColour) {
    fixtures::VirtualClock clock;
    std::vector<std::pair<LogPriority, LogColour>> seen;
    RepeatLimiter limiter([&](LogPriority p, LogColour c, const std::string&) { seen.emplace_back(p, c); });
    for (int i = 0; i < 10; ++i)
        limiter.admit("Command Error", LogPriority::Data, LogColour::Received);
    // A full second passes before the flush, so the second of those ten lines is over and exactly
    // one summary comes out.
    clock.advanceMs(1000);
    limiter.flush();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, LogPriority::Data);
    EXPECT_EQ(seen[0].second, LogColour::Received);
}
