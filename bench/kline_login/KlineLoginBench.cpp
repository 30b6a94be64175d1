// The K-line I/O thread's 1 ms tick on the real clock (jitter and CPU use), and the time from a
// login call to its result on the virtual clock.
#include "tests/kline/login/KlineRig.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace kline_test;

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A session that records the real time of every tick it gets.
class TimingSession : public SmIo::SessionMachine {
public:
    explicit TimingSession(std::vector<std::chrono::steady_clock::time_point>& ticks) : ticks_(ticks) {}
    void start() override {}
    void tick() override { ticks_.push_back(std::chrono::steady_clock::now()); }
    void stop() override {}

private:
    std::vector<std::chrono::steady_clock::time_point>& ticks_;
};

void BM_IoThreadTick(benchmark::State& state) {
    const double seconds = double(state.range(0));
    for (auto _ : state) {
        std::vector<std::chrono::steady_clock::time_point> ticks;
        ticks.reserve(size_t(seconds * 2000));
        KlineRig rig(true, true);
        auto factories = std::make_shared<SmIo::SessionFactories>();
        factories->kwp2000 = [&ticks](SmKkl::Sm*) {
            return std::unique_ptr<SmIo::SessionMachine>(new TimingSession(ticks));
        };
        // A machine of its own with the timing session.
        IoThreadOptions options;
        options.sessions = factories;
        rig.machine.reset();
        rig.machine.reset(new SmKkl::Sm(&rig.hardware, &rig.port, &rig.cancelFlag, 0, options));
        rig.machine->latencyTest = 0;
        rig.machine->initiate();
        rig.open();
        rig.m().process_event(SmKkl::EvLoggedIn(loggedInResult(3, 6), 1));

        const double cpuBefore = cpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        rig.machine->terminate();
        rig.machine.reset(); // joins the thread
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const double cpu = cpuSeconds() - cpuBefore;

        std::vector<double> periods;
        for (size_t i = 1; i < ticks.size(); ++i) {
            periods.push_back(std::chrono::duration<double, std::milli>(ticks[i] - ticks[i - 1]).count());
        }
        std::sort(periods.begin(), periods.end());
        auto pct = [&](double p) { return periods.empty() ? 0.0 : periods[size_t(p * double(periods.size() - 1))]; };
        state.counters["ticks"] = double(ticks.size());
        state.counters["period_p50_ms"] = pct(0.50);
        state.counters["period_p99_ms"] = pct(0.99);
        state.counters["period_max_ms"] = periods.empty() ? 0.0 : periods.back();
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_IoThreadTick)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Logins against a scripted ECU on the virtual clock: real time per login call and the virtual
// time it spans. after() readies the machine for the next login.
template <class After>
void runLogins(benchmark::State& state, ScriptedEcu& ecu, After after) {
    KlineRig rig;
    rig.port.setPeer(&ecu);
    rig.open();
    double virtualMs = 0;
    int logins = 0;
    for (auto _ : state) {
        const double before = rig.clock->nowMs();
        rig.login(0x01);
        virtualMs += rig.clock->nowMs() - before;
        state.PauseTiming();
        const auto results = rig.results();
        rig.host.clear();
        if (!after(rig, results)) {
            state.SkipWithError("unexpected login result");
            break;
        }
        ++logins;
        state.ResumeTiming();
    }
    state.counters["virtual_ms_per_login"] = logins ? virtualMs / logins : 0;
}

// A KWP2000 login at 9600 from a 38400 scan.
void BM_LoginToResult(benchmark::State& state) {
    ScriptedEcu ecu;
    ecu.answers = {{{bytes({0x78, 0x1E, 0x78, 0xFE}), 30}, {bytes({0xE9}), 45}, {bytes({0x8F}), 55}}};
    ecu.keyByte2 = 0x8F;
    ecu.afterInvertedKeyByte2 = bytes({0xFE});
    runLogins(state, ecu, [](KlineRig& rig, const std::vector<std::pair<int32_t, LoginCommandResult>>& results) {
        if (results.size() != 1 || results[0].second.state != Device::LoginState::LoggedIn) return false;
        rig.m().connection->registered.store(0); // the session ended
        rig.iterate();
        return true;
    });
}
BENCHMARK(BM_LoginToResult)->Unit(benchmark::kMillisecond);

// A four-try failed login: real time against the tens of virtual seconds it spans.
void BM_FailedFourTryLogin(benchmark::State& state) {
    ScriptedEcu ecu;
    ecu.answers = {{{bytes({0x12}), 30}}};
    runLogins(state, ecu, [](KlineRig&, const std::vector<std::pair<int32_t, LoginCommandResult>>& results) {
        return results.size() == 1 && results[0].second.state == Device::LoginState::Failed;
    });
}
BENCHMARK(BM_FailedFourTryLogin)->Unit(benchmark::kMillisecond);

} // namespace
