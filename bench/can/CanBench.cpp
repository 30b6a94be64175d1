// CPU cost of the CAN stack per frame, set beside the time one frame occupies the wire at
// 500 kbit/s (an 8-byte frame with an 11-bit identifier is 111 bits before bit stuffing: 222 us;
// 47 + 8n bits for n data bytes, so a 1-byte acknowledgement takes 110 us).
#include "shared/can/CanManager.h"
#include "shared/can/IsoTpFrame.h"
#include "shared/can/SmCanConnection.h"
#include "shared/can/SmIsoTp.h"
#include "shared/can/SmTp16.h"
#include "shared/kline/Kwp2000Packet.h"
#include "tests/fixtures/can/CanHarness.h"
#include "tests/fixtures/can/Tp16Ecu.h"
#include "tests/fixtures/can/Tp20Ecu.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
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

// Wire time of one frame of n data bytes at 500 kbit/s: 47 + 8n bits, 2 us each (stuffing aside).
double wireNs(size_t dataBytes) { return (47.0 + 8.0 * double(dataBytes)) * 2000.0; }

// Runs one request through a logged-in channel and reports CPU per frame beside the frames' mean
// wire time: "wire_ns_per_frame" is what the bus itself needs for the same frames.
template <class Ecu>
void channelRoundTrips(benchmark::State& state, fixtures::CanHarness& h, fixtures::CanBus& bus, int32_t connection,
                       const std::string& request) {
    double frames = 0;
    double wire = 0;
    int32_t id = 1000;
    for (auto _ : state) {
        bus.clearTrace();
        h.request(connection, request, ++id);
        h.runUntil([&] { return h.completions(id) > 0 || !h.answers(id).empty(); }, 5000);
        for (const auto& s : bus.trace()) {
            frames += 1;
            wire += wireNs(s.frame.data.size());
        }
        h.host.clear();
    }
    const double perIteration = frames / double(std::max<int64_t>(1, state.iterations()));
    state.counters["frames"] = benchmark::Counter(perIteration * double(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["wire_ns_per_frame"] = frames > 0 ? wire / frames : 0.0;
}

// A TP 2.0 request of state.range(0) bytes out and the same size of answer in, acknowledgements
// included (8-byte data frames: 222 us on the wire, a 1-byte acknowledgement 110 us).
void BM_Tp20RoundTrip(benchmark::State& state) {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, {}};
    fixtures::Tp20Ecu ecu{bus, fixtures::Tp20Ecu::Config()};
    h.addEcu(ecu);
    h.login(0x17, 1);
    h.runUntil([&] { return h.connectionOf(1) != -1; }, 2000);
    const int32_t connection = h.connectionOf(1);
    h.runUntil([&] { return h.completions(-4) > 0; }, 2000);
    std::string request(size_t(state.range(0)), '\x21');
    channelRoundTrips<fixtures::Tp20Ecu>(state, h, bus, connection, request);
}
BENCHMARK(BM_Tp20RoundTrip)->Arg(5)->Arg(17)->Arg(110);

// The same over TP 1.6 with KWP1281 framing (blocks with counter and end byte).
void BM_Tp16RoundTrip(benchmark::State& state) {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, {}};
    fixtures::Tp16Ecu ecu{bus, fixtures::Tp16Ecu::Config()};
    h.addEcu(ecu);
    h.login(0x17, 1);
    h.runUntil([&] { return h.connectionOf(1) != -1; }, 2000);
    const int32_t connection = h.connectionOf(1);
    std::string request(size_t(state.range(0)), '\x21');
    channelRoundTrips<fixtures::Tp16Ecu>(state, h, bus, connection, request);
}
BENCHMARK(BM_Tp16RoundTrip)->Arg(2)->Arg(20);

// The ISO 15765-2 ECU of the round trips: a 20-byte routine control gets a 300-byte result (a first
// frame, flow control and 42 consecutive frames each way of the answer); anything else the
// simulator's usual answer.
std::string isoTpAnswer(const std::string& request) {
    if (request.size() == 20 && uint8_t(request[0]) == 0x31)
        return "\x71" + request.substr(1, 3) + std::string(296, '\x5A');
    return fixtures::IsoTpEcu::defaultAnswer(request);
}

// Logs in to the ISO 15765-2 ECU at address 1 (0x7E0 / 0x7E8) and answers the connection id.
int32_t isoTpConnection(fixtures::CanHarness& h) {
    h.login(1, 1);
    h.runUntil([&] { return h.connectionOf(1) != -1; }, 2000);
    return h.connectionOf(1);
}

// An ISO 15765-2 request to its answer through the manager: 3 bytes out and a 3-byte answer in
// (a single frame each way), or 20 bytes out (first frame, flow control, 2 consecutive frames)
// and 300 bytes in, flow control included.
void BM_IsoTpRoundTrip(benchmark::State& state) {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, {{1, {0x7E0, 0x7E8}}}};
    fixtures::IsoTpEcu::Config config;
    config.answer = isoTpAnswer;
    fixtures::IsoTpEcu ecu{bus, config};
    h.addEcu(ecu);
    const int32_t connection = isoTpConnection(h);
    if (connection == -1) {
        state.SkipWithError("no ISO-TP login");
        return;
    }
    std::string request(size_t(state.range(0)), '\x01');
    request[0] = state.range(0) == 20 ? '\x31' : '\x22';
    channelRoundTrips<fixtures::IsoTpEcu>(state, h, bus, connection, request);
}
BENCHMARK(BM_IsoTpRoundTrip)->Arg(3)->Arg(20);

// One iterate of the manager while a segmented request waits for its flow control and
// state.range(0) frames of the responder that are not flow control are held for the reception
// (late answers to an earlier transmission, say). Each iterate looks for the flow control among
// them; the frames stay held, and the clock stands, so the wait never ends.
void BM_IsoTpAwaitFlowControl(benchmark::State& state) {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, {{1, {0x7E0, 0x7E8}}}};
    fixtures::IsoTpEcu ecu{bus, fixtures::IsoTpEcu::Config()};
    h.addEcu(ecu);
    const int32_t connection = isoTpConnection(h);
    if (connection == -1) {
        state.SkipWithError("no ISO-TP login");
        return;
    }
    bus.cutOff(&ecu); // no flow control will come
    bus.clearTrace();
    h.request(connection, std::string(20, '\x31'), 1000);
    h.runUntil([&] { return !h.sent().empty() && (uint8_t(h.sent().back().data[0]) >> 4) == 1; }, 100);
    const Plugin::CanPacket held(0x7E8, std::string("\x03\x7F\x31\x78\x55\x55\x55\x55", 8));
    for (int64_t i = 0; i < state.range(0); ++i)
        h.manager.onReceive(held);
    const auto& machine = dynamic_cast<SmIsoTp::Sm&>(h.manager.connectionList().front()->isoTpTransport());
    for (auto _ : state)
        h.manager.iterate();
    Plugin::CanPacket out;
    int32_t outId = 0;
    if (machine.rxQueue.size() != size_t(state.range(0)))
        state.SkipWithError("the held frames did not stay held");
    else if (machine.stateCode() != Can::StateCode::Connected || h.device.readCanPacket(1, out, outId))
        state.SkipWithError("the request did not wait for its flow control");
    state.counters["held"] = double(machine.rxQueue.size());
}
BENCHMARK(BM_IsoTpAwaitFlowControl)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(512);

// TP 1.6 framing alone: a request wrapped as a KWP1281 block or a KWP2000 frame and cut into frames.
void BM_Tp16Framing(benchmark::State& state) {
    const std::string data(size_t(state.range(0)), '\x21');
    size_t frames = 0;
    for (auto _ : state) {
        auto block = SmTp16::kwp1281Block(data, 5);
        auto pieces = SmTp16::cutMessage(*block);
        Kwp2000Packet packet;
        packet.setTarget(0x61);
        packet.setSource(0xF1);
        packet.setData(data);
        auto more = SmTp16::cutMessage(packet.bytes());
        frames = pieces.size() + more.size();
        benchmark::DoNotOptimize(pieces.data());
        benchmark::DoNotOptimize(more.data());
    }
    wireCounters(state, double(frames));
}
BENCHMARK(BM_Tp16Framing)->Arg(2)->Arg(60)->Arg(250);

} // namespace
