// The AT-command driver's CPU per command on the virtual clock (the simulated adapter answers at
// once in virtual time, so what is measured is our own work), and on a pseudo-terminal at 38400
// baud the real time from request to response-complete beside the time the characters need on the
// wire (ten bits a character: 0.26 ms).
#include "shared/serial/ComPortWin32.h"
#include "tests/fixtures/PtyPair.h"
#include "tests/fixtures/adapters/VantryRig.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

namespace PT = Device::PacketType;
using fixtures::SimAtAdapter;

constexpr double kWireMsPerChar = 10.0 / 38400 * 1000;

std::string b(std::initializer_list<int> bytes) {
    std::string out;
    for (int x : bytes)
        out.push_back(char(x));
    return out;
}

void BM_AtiCommand(benchmark::State& state) {
    fixtures::VantryRig rig;
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.sm->execAtCmd("ati", 1000));
}
BENCHMARK(BM_AtiCommand);

// One request of the session through the virtual line: 0 single frame, 1 two ECUs, 2 multi-frame.
void BM_SessionRequest(benchmark::State& state) {
    fixtures::VantryRig rig;
    SimAtAdapter::Ecu engine;
    engine.address = 0x7E8;
    engine.answers[b({0x01, 0x0D})] = {b({0x41, 0x0D, 0x20})};
    engine.answers[b({0x01, 0x00})] = {b({0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11})};
    engine.answers[b({0x09, 0x02})] = {b({0x49, 0x02, 0x01}) + "WVWZZZ1KZAW123456"};
    SimAtAdapter::Ecu gearbox;
    gearbox.address = 0x7E9;
    gearbox.answers[b({0x01, 0x00})] = {b({0x41, 0x00, 0x98, 0x18, 0x00, 0x01})};
    rig.core().addEcu(engine);
    rig.core().addEcu(gearbox);
    rig.connectAndLogin();
    const std::string requests[] = {b({0x01, 0x0D}), b({0x01, 0x00}), b({0x09, 0x02})};
    const std::string& request = requests[state.range(0)];
    int32_t id = 1;
    for (auto _ : state) {
        rig.sm->activity.start(0); // virtual time runs fast: keep the session from its idle end
        rig.send(request, id++);
        state.PauseTiming();
        rig.host.collect();
        rig.host.clear();
        state.ResumeTiming();
    }
    state.SetLabel(state.range(0) == 0 ? "single frame" : state.range(0) == 1 ? "two ECUs" : "20-byte multi-frame");
}
BENCHMARK(BM_SessionRequest)->Arg(0)->Arg(1)->Arg(2);

// Real clock: "01 00" answered by two ECUs over a pseudo-terminal at 38400 baud.
void BM_PtyRequestLatency(benchmark::State& state) {
    fixtures::PtyPair pty;
    fixtures::SimAtAdapterPty adapter(pty);
    adapter.core().addStandardEcus();
    adapter.start();
    fixtures::HostCapture host;
    zelq::ComPortWin32 port;
    port.setPortName(pty.name());
    port.open();
    Plugin::HardwareSerial device(host.startTime(), host.exitFlag(), &port, host.basePath(), host.queue(),
                                  host.logger(), 0);
    Vantry::Sm sm(&device, &port, 0, 0);
    sm.initiate();
    sm.process_event(Vantry::EvScan());
    sm.terminate();
    sm.reconnect = 1;
    sm.initiate();
    LoginParams params;
    params.address = 0x33;
    sm.process_event(Vantry::EvLogin(params, 1));
    LoginCommandResult r = sm.loginResult;
    sm.connectionId = device.loginCommandResult(r, 1);
    sm.resultReady = 0;
    sm.process_event(Vantry::EvDiagnoseSession());
    // "01 00\r" out; echo-free answer of two single frames with headers, then "\r\r>".
    const double chars = 6 + 2 * 26 + 3;
    double total = 0;
    int32_t id = 10;
    for (auto _ : state) {
        Device::Packet packet(PT::writeConnection,
                              Device::Parameter::Data::ConnectionPacket(sm.connectionId, 0.0, b({0x01, 0x00}), -1));
        packet.id = id++;
        device.writeConnectionQueue(packet, false);
        const auto t0 = std::chrono::steady_clock::now();
        sm.process_event(Vantry::EvIterate());
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        host.collect();
        host.clear();
    }
    state.counters["request_to_complete_ms"] = total / double(state.iterations());
    state.counters["wire_ms"] = chars * kWireMsPerChar;
    sm.terminate();
    port.close();
    adapter.stop();
}
BENCHMARK(BM_PtyRequestLatency)->Iterations(20)->UseRealTime();

} // namespace
