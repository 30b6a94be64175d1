// Frame codec throughput: building and parsing KWP2000 and ISO 9141 frames of 1, 63 and 255 data bytes.
#include "shared/kline/Iso9141Packet.h"
#include "shared/kline/Kwp2000Packet.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Byte i of the payload is (i * 7 + 1) cut to a char, so i = 0 gives 1 and i = 37 gives 260, which
// wraps to 4; the 255-byte payload includes a zero byte at i = 73.
std::string payload(int64_t n) {
    std::string data(size_t(n), '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + 1);
    return data;
}

void Kwp2000Build(benchmark::State& state) {
    const std::string data = payload(state.range(0));
    // A fresh packet each turn, so construction cost is part of the measured time.
    for (auto _ : state) {
        Kwp2000Packet p;
        p.setTarget(0x10);
        p.setSource(0xF1);
        p.setData(data);
        benchmark::DoNotOptimize(p.bytes());
    }
    // Throughput counts only the data bytes, not the whole built frame.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Kwp2000Parse(benchmark::State& state) {
    Kwp2000Packet built;
    built.setTarget(0x10);
    built.setSource(0xF1);
    built.setData(payload(state.range(0)));
    // The frame is built once outside the loop, so only setBytes is timed, on one reused packet.
    const std::string frame = built.bytes();
    Kwp2000Packet p;
    for (auto _ : state)
        benchmark::DoNotOptimize(p.setBytes(frame));
    // Here throughput counts the whole frame, so Build and Parse figures differ by the frame
    // overhead.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

void Iso9141Build(benchmark::State& state) {
    const std::string data = payload(state.range(0));
    for (auto _ : state) {
        Iso9141Packet p;
        p.setHeader(true, false);
        p.setAddress(0xF1, false);
        p.setData(data, true);
        benchmark::DoNotOptimize(p.bytes().data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Iso9141Parse(benchmark::State& state) {
    Iso9141Packet built;
    built.setHeader(false, false);
    built.setAddress(0x10, false);
    built.setData(payload(state.range(0)), true);
    const std::string message = built.bytes();
    for (auto _ : state) {
        Iso9141Packet p(message);
        // Both data and checksum are read so the parse done by the constructor is not optimized
        // away.
        benchmark::DoNotOptimize(p.data().data());
        benchmark::DoNotOptimize(p.checksum());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}

} // namespace

BENCHMARK(Kwp2000Build)->Arg(1)->Arg(63)->Arg(255);
BENCHMARK(Kwp2000Parse)->Arg(1)->Arg(63)->Arg(255);
BENCHMARK(Iso9141Build)->Arg(1)->Arg(63)->Arg(255);
BENCHMARK(Iso9141Parse)->Arg(1)->Arg(63)->Arg(255);
