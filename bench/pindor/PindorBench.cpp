// CPU per frame through the ASCII-CAN line codec, beside the time the frame takes on the wire: an
// 8-byte 11-bit frame is about 222 us on the bus at 500 kbit/s, and its 22-byte line takes 3.8 ms on
// the serial line at 57600 baud and 0.9 ms at 250000.
#include "shared/adapters/PindorLine.h"
#include "shared/can/CanManager.h"
#include "tests/adapters/pindor/PindorRig.h"

#include <benchmark/benchmark.h>

namespace {

const std::string kLine = "t12380102030405060708\r"; // 22 bytes
const Plugin::CanPacket kFrame(0x7E0, std::string("\x02\x10\x03\x55\x55\x55\x55\x55", 8));

void wireTimes(benchmark::State& state) {
    state.counters["bus_us_500k"] = 222;
    state.counters["line_us_57600"] = kLine.size() * 10 * 1e6 / 57600;
    state.counters["line_us_250000"] = kLine.size() * 10 * 1e6 / 250000;
}

void BM_FrameToLine(benchmark::State& state) {
    Pindor::FrameLine out;
    for (auto _ : state) {
        Pindor::formatFrameLine(kFrame, out);
        benchmark::DoNotOptimize(out.text.data());
    }
    wireTimes(state);
}
BENCHMARK(BM_FrameToLine);

void BM_LineCutAndParsed(benchmark::State& state) {
    Pindor::LineCutter cutter;
    std::vector<std::string> lines;
    for (auto _ : state) {
        lines.clear();
        cutter.feed(kLine.data(), kLine.size(), lines);
        auto frame = Pindor::parseFrameLine(lines.front());
        benchmark::DoNotOptimize(frame);
    }
    wireTimes(state);
}
BENCHMARK(BM_LineCutAndParsed);

// The whole receive path of a connected driver: the port read, the cut, the parse, the host's
// data-from-bus packet and the manager (with no connection open).
void BM_LineThroughTheDriver(benchmark::State& state) {
    pindor_test::Rig rig;
    rig.make();
    if (!rig.connect()) {
        state.SkipWithError("adapter not connected");
        return;
    }
    size_t n = 0;
    for (auto _ : state) {
        rig.port.feedNow(kLine);
        for (const std::string& line : rig.driver->readLines())
            rig.driver->processRxLine(line);
        if (++n % 1024 == 0) {
            state.PauseTiming();
            rig.host.context().takePackets();
            rig.host.context().takeLogEntries();
            state.ResumeTiming();
        }
    }
    wireTimes(state);
}
BENCHMARK(BM_LineThroughTheDriver);

} // namespace
