// CPU cost of the CAN stack per frame, set beside the time one frame occupies the wire at
// 500 kbit/s (an 8-byte frame with an 11-bit identifier is 111 bits before bit stuffing: 222 us).
#include "shared/can/CanManager.h"
#include "shared/can/IsoTpFrame.h"
#include "tests/fixtures/can/CanHarness.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr double kWireNsPerFrame = 111 * 2000.0;

void wireCounters(benchmark::State& state, double framesPerIteration) {
    state.counters["frames"] = benchmark::Counter(framesPerIteration * double(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["wire_ns_per_frame"] = kWireNsPerFrame;
}

std::string message(size_t n) {
    std::string m(n, '\0');
    for (size_t i = 0; i < n; ++i)
        m[i] = char(i * 31);
    return m;
}

// Segmenting a 4095-byte request into padded frames; "frames" is the time per frame.
void BM_Segment4095(benchmark::State& state) {
    const std::string m = message(4095);
    size_t frames = 0;
    for (auto _ : state) {
        auto parts = IsoTp::segment(m);
        for (auto& p : parts)
            benchmark::DoNotOptimize(IsoTp::pad(std::move(p)));
        frames = parts.size();
    }
    wireCounters(state, double(frames));
}
BENCHMARK(BM_Segment4095);

// Parsing and reassembling a 4095-byte answer from its frames.
void BM_Reassemble4095(benchmark::State& state) {
    std::vector<std::string> frames;
    for (auto& f : IsoTp::segment(message(4095)))
        frames.push_back(IsoTp::pad(f));
    for (auto _ : state) {
        IsoTp::Reassembly r;
        r.begin(IsoTp::parseFirstFrame(frames[0]).value());
        for (size_t i = 1; i < frames.size(); ++i)
            r.add(IsoTp::parseConsecutiveFrame(frames[i]).value());
        benchmark::DoNotOptimize(r.data().data());
    }
    wireCounters(state, double(frames.size()));
}
BENCHMARK(BM_Reassemble4095);

// One received frame through the manager with 1 to 4 connected ISO 15765-2 connections: the
// dispatch to every connection and the connection iterate that follows.
void BM_ManagerDispatch(benchmark::State& state) {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    const std::map<int32_t, std::pair<int32_t, int32_t>> ids = {
        {1, {0x7E0, 0x7E8}}, {2, {0x7E1, 0x7E9}}, {3, {0x7E2, 0x7EA}}, {4, {0x7E3, 0x7EB}}};
    fixtures::CanHarness h{clock, bus, ids};
    std::vector<std::unique_ptr<fixtures::IsoTpEcu>> ecus;
    const int n = int(state.range(0));
    for (int a = 1; a <= n; ++a) {
        fixtures::IsoTpEcu::Config c;
        c.requestId = ids.at(a).first;
        c.responseId = ids.at(a).second;
        ecus.push_back(std::make_unique<fixtures::IsoTpEcu>(bus, c));
        h.addEcu(*ecus.back());
        h.login(a, a);
        h.runUntil([&] { return h.connectionOf(a) != -1; }, 2000);
    }
    h.host.clear();
    const Plugin::CanPacket frame(0x123, std::string(8, '\x11'));
    for (auto _ : state)
        benchmark::DoNotOptimize(h.manager.onReceive(frame));
    wireCounters(state, 1.0);
}
BENCHMARK(BM_ManagerDispatch)->DenseRange(1, 4);

} // namespace
