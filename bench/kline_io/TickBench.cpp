// The K-line I/O thread's 1 ms tick on the real clock: ticks in 10 s, p50/p99/max period and the
// loop thread's CPU share, idle and with every core kept busy. "absolute" is the loop the I/O
// thread runs (absolute deadlines); "relative" sleeps 1 ms after each turn, for comparison.
#include "platform/Thread.h"
#include "platform/Time.h"
#include "shared/kline/TickSchedule.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr double kRunSeconds = 10.0;

double threadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Keeps every core busy until destroyed.
class Load {
public:
    explicit Load(bool on) {
        if (!on)
            return;
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    x = x + 1;
            });
    }
    ~Load() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void tick(benchmark::State& state) {
    const bool absolute = state.range(0) == 1;
    const bool loaded = state.range(1) == 1;
    Load load(loaded);
    std::vector<int64_t> starts;
    double cpu = 0;
    for (auto _ : state) {
        starts.clear();
        starts.reserve(size_t(kRunSeconds * 1100));
        // The loop runs on a thread of its own at the I/O thread's priority, as in the plug-ins.
        std::thread loop([&] {
            platform::setCurrentThreadPriority(platform::ThreadPriority::TimeCritical);
            const double cpuStart = threadCpuSeconds();
            const int64_t end = platform::performanceCounter() + int64_t(kRunSeconds * platform::performanceFrequency());
            auto turn = [&] {
                starts.push_back(platform::performanceCounter());
                return starts.back() < end;
            };
            if (absolute) {
                runEveryMillisecond(turn);
            } else {
                while (turn())
                    platform::sleepMs(1);
            }
            cpu = threadCpuSeconds() - cpuStart;
        });
        loop.join();
    }
    std::vector<double> periods;
    for (size_t i = 1; i < starts.size(); ++i)
        periods.push_back(platform::counterToMs(starts[i] - starts[i - 1]));
    std::sort(periods.begin(), periods.end());
    auto at = [&](double q) { return periods.empty() ? 0.0 : periods[size_t(q * double(periods.size() - 1))]; };
    state.counters["ticks_per_10s"] = double(starts.size());
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = periods.empty() ? 0.0 : periods.back();
    state.counters["cpu_pct"] = 100.0 * cpu / kRunSeconds;
    state.SetLabel(std::string(absolute ? "absolute" : "relative") + (loaded ? ", every core busy" : ", idle"));
}

} // namespace

BENCHMARK(tick)
    ->ArgNames({"absolute", "loaded"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
