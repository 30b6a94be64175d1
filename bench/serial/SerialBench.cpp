// How closely the timed reads keep their timeouts on a real tty (a pseudo-terminal), and what a
// cached port enumeration costs.
#include "shared/serial/ComPortWin32.h"
#include "shared/serial/PortEnumeration.h"
#include "tests/fixtures/FakeRegistry.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/SysfsTree.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Overshoot past a timeout, or latency, in milliseconds.
void report(benchmark::State& state, const std::vector<double>& ms, const std::string& what = "over") {
    state.counters["p50_" + what + "_ms"] = percentile(ms, 0.50);
    state.counters["p99_" + what + "_ms"] = percentile(ms, 0.99);
    state.counters["max_" + what + "_ms"] = percentile(ms, 1.0);
}

// readByte on a silent line: how far past its timeout it returns.
void BM_ReadByteTimeoutOnPty(benchmark::State& state) {
    fixtures::PtyPair pty;
    zelq::ComPortWin32 port;
    port.openByName(pty.name());
    const double timeoutMs = double(state.range(0));
    std::vector<double> overshoot;
    for (auto _ : state) {
        uint8_t b = 0;
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(port.readByte(&b, timeoutMs, nullptr));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        overshoot.push_back(ms - timeoutMs);
    }
    report(state, overshoot);
}
BENCHMARK(BM_ReadByteTimeoutOnPty)->Arg(5)->Arg(20)->Iterations(100)->Unit(benchmark::kMillisecond);

// readBytes ended by its inter-byte limit after one byte: how far past the limit it returns.
void BM_ReadBytesInterByteOnPty(benchmark::State& state) {
    fixtures::PtyPair pty;
    zelq::ComPortWin32 port;
    port.openByName(pty.name());
    const double gapMs = double(state.range(0));
    std::vector<double> overshoot;
    for (auto _ : state) {
        pty.send("x");
        char buffer[8];
        uint8_t first = 0;
        while (!port.peekByte(&first))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(port.readBytes(buffer, 8, 1000, gapMs, true, 1));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        overshoot.push_back(ms - gapMs);
    }
    report(state, overshoot);
}
BENCHMARK(BM_ReadBytesInterByteOnPty)->Arg(5)->Arg(20)->Iterations(100)->Unit(benchmark::kMillisecond);

// A byte sent by the far end: how long until readByte has it.
void BM_ByteLatencyOnPty(benchmark::State& state) {
    fixtures::PtyPair pty;
    zelq::ComPortWin32 port;
    port.openByName(pty.name());
    std::vector<double> latency;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pty.send("y");
        uint8_t b = 0;
        benchmark::DoNotOptimize(port.readByte(&b, 100, nullptr));
        latency.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, latency, "latency");
}
BENCHMARK(BM_ByteLatencyOnPty)->Iterations(200)->Unit(benchmark::kMicrosecond);

void fillRegistry(fixtures::FakeRegistry& r, int ports) {
    const std::string enumKey = "SYSTEM\\CurrentControlSet\\Enum\\";
    for (int i = 0; i < ports; ++i) {
        const std::string n = std::to_string(i);
        r.setText("HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\Serial" + n, "COM" + n);
        r.setText(enumKey + "BTHENUM\\svc\\i" + n, "Class", "Ports");
        if (i % 4 == 0)
            r.createKey(enumKey + "BTHENUM\\svc\\i" + n + "\\Control");
        r.setText(enumKey + "BTHENUM\\svc\\i" + n + "\\Device Parameters", "PortName", "COM" + n);
    }
}

// The Bluetooth set with an unchanged port list: one read of the port list, no enumerator walk.
void BM_BluetoothPortsCachedRegistry(benchmark::State& state) {
    fixtures::FakeRegistry registry;
    fillRegistry(registry, int(state.range(0)));
    bluetoothPorts();
    for (auto _ : state)
        benchmark::DoNotOptimize(bluetoothPorts());
}
BENCHMARK(BM_BluetoothPortsCachedRegistry)->Arg(4)->Arg(32);

// The same over the device-tree view: each answer re-reads the tty class.
void BM_BluetoothPortsCachedSysfs(benchmark::State& state) {
    fixtures::SysfsTree tree;
    for (int i = 0; i < 32; ++i)
        tree.addUart("ttyS" + std::to_string(i), i < 2 ? "4" : "0");
    for (int i = 0; i < 64; ++i)
        tree.addOther("tty" + std::to_string(i));
    tree.addFtdi("ttyUSB0", "A1");
    tree.addRfcomm("rfcomm0", "00:11:22:33:44:55");
    auto previous = platform::installRegistryHive(platform::RegistryRoot::LocalMachine, platform::makeSysfsMachineHive());
    bluetoothPorts();
    for (auto _ : state)
        benchmark::DoNotOptimize(bluetoothPorts());
    platform::installRegistryHive(platform::RegistryRoot::LocalMachine, previous);
}
BENCHMARK(BM_BluetoothPortsCachedSysfs);

void BM_IsFtdiComPortCached(benchmark::State& state) {
    fixtures::FakeRegistry registry;
    fillRegistry(registry, 8);
    isFtdiComPort("COM3");
    for (auto _ : state)
        benchmark::DoNotOptimize(isFtdiComPort("COM3"));
}
BENCHMARK(BM_IsFtdiComPortCached);

} // namespace
