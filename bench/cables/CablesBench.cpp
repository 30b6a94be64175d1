// CPU cost of one 8-byte CAN frame through each cable's byte codec, out (framing a transmit) and in
// (cutting a received frame from the receive buffer and checking it), set beside the time the
// frame's bytes take on the serial line and the frame itself on the CAN bus:
//   Qadro: 14 bytes at 500000 baud, 280 us; Teplo: 14 bytes at 833333 baud, 168 us; CAN at
//   500 kbit/s, 111 bits before bit stuffing, 222 us.
#include "plugins/qadro/QadroFrames.h"
#include "plugins/teplo/TeploFrames.h"

#include <benchmark/benchmark.h>

namespace {

const std::string kData("\x10\x14\x62\xF1\x90\x57\x56\x57", 8);

void counters(benchmark::State& state, double serialWireUs) {
    state.counters["frame"] = benchmark::Counter(double(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["serial_wire_us"] = serialWireUs;
    state.counters["can_wire_us"] = 222;
}

void BM_QadroTransmit(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(QadroFrames::canTransmitCommand(QadroFrames::kTableA, 0x7E0, kData).frame);
    counters(state, 14 * 10 * 1e6 / 500000);
}
BENCHMARK(BM_QadroTransmit);

void BM_QadroReceive(benchmark::State& state) {
    std::string frame{char(14), 0x00, 0x07, char(0xE8), 0x08};
    frame += kData;
    frame.push_back(char(QadroFrames::xorOf(frame)));
    QadroFrames::ReceiveBuffer buffer;
    for (auto _ : state) {
        buffer.append(frame);
        const auto cut = buffer.next(QadroFrames::kMinCanFrame);
        benchmark::DoNotOptimize(QadroFrames::parseCanFrame(*cut));
    }
    counters(state, 14 * 10 * 1e6 / 500000);
}
BENCHMARK(BM_QadroReceive);

void BM_TeploTransmit(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(TeploFrames::canTransmitFrame(0x7E0, kData));
    counters(state, 14 * 10 * 1e6 / 833333);
}
BENCHMARK(BM_TeploTransmit);

void BM_TeploReceive(benchmark::State& state) {
    const std::string frame = std::string{0x70, 0x0C} + TeploFrames::encodeCanId(0x7E8) + kData;
    TeploFrames::ReceiveBuffer buffer;
    for (auto _ : state) {
        buffer.append(frame);
        const auto cut = buffer.next();
        benchmark::DoNotOptimize(TeploFrames::parseCanFrame(*cut));
    }
    counters(state, 14 * 10 * 1e6 / 833333);
}
BENCHMARK(BM_TeploReceive);

} // namespace
