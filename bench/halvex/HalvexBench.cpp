// The multi-mode interface on the virtual clock: CPU time of one iterate per mode, idle and with
// traffic, and the virtual time each mode switch costs with its fixed waits (the 100 ms settle
// after a rate change, the AT interpreter's greeting and reset, the CAN channel's opening
// commands, the K-line machine's bus-idle wait before a login).
#include "shared/adapters/Vantry.h"
#include "tests/fixtures/Bytes.h"
#include "tests/plugins/halvex/HalvexRig.h"

#include <benchmark/benchmark.h>

namespace {

using halvex_test::Box;
using halvex_test::HalvexRig;

void connect(HalvexRig& rig) {
    rig.host.logger()->setEnabled(false);
    Halvex& device = rig.make();
    device.canIdTable[0x01].ids.push_back({0x7E0, 0x7E8});
    device.scan();
    device.open();
}

bool canLogin(HalvexRig& rig, int32_t id) {
    LoginParams p;
    p.bus = BusId(6, 1);
    p.address = 0x01;
    p.protocol = Device::Protocol::Uds;
    p.transport = Device::TransportProtocol::IsoTp;
    rig.device->login(p, id);
    return rig.runUntil([&] { return rig.loggedInConnection(id) > 0; }, 5000);
}

void BM_IterateIdle_CanMode(benchmark::State& state) {
    HalvexRig rig;
    connect(rig);
    for (auto _ : state) rig.tick();
    if (!rig.in<Halvex::CanMode>()) state.SkipWithError("left CanMode");
}
BENCHMARK(BM_IterateIdle_CanMode);

void BM_IterateIdle_KklMode(benchmark::State& state) {
    Box::Config aOnly = Box::plain();
    aOnly.modeC = false;
    aOnly.modeA = true;
    HalvexRig rig(aOnly);
    connect(rig);
    for (auto _ : state) {
        rig.tick();
        if (!rig.in<Halvex::KklMode>()) { // the 1024th iterate looks at mode A: come back
            state.PauseTiming();
            rig.device->close();
            rig.device->scan();
            rig.device->open();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_IterateIdle_KklMode);

void BM_IterateSession_KklMode(benchmark::State& state) {
    Box::Config cOnly = Box::plain();
    cOnly.modeA = false;
    HalvexRig rig(cOnly);
    rig.ecu.useKwp2000().on("10 89", {"50 89"});
    connect(rig);
    if (!rig.loginAnswered(0x33, Device::Protocol::Obd2, 1)) state.SkipWithError("no K-line login");
    for (auto _ : state) rig.tick();
    // Whether the session still ran at the end (the ECU ends a silent one after its timeout).
    state.counters["session_held"] = rig.kline() && rig.kline()->stateCode == SmKkl::CodeDiagnoseSession ? 1 : 0;
}
BENCHMARK(BM_IterateSession_KklMode)->Iterations(3000); // 3 s of virtual time: within the session

void BM_IterateSession_Obd2Mode(benchmark::State& state) {
    HalvexRig rig;
    connect(rig);
    rig.login(0x33, Device::Protocol::Obd2, 1, BusId(1, -1));
    if (!rig.runUntil([&] { return rig.loggedInConnection(1) > 0; }, 20000)) state.SkipWithError("no OBD login");
    for (auto _ : state) rig.tick();
    state.counters["session_held"] = rig.in<Halvex::Obd2Mode>() && rig.m().obdDriver->inSession() ? 1 : 0;
}
BENCHMARK(BM_IterateSession_Obd2Mode)->Iterations(3000);

void BM_RequestRoundTrip_CanMode(benchmark::State& state) {
    HalvexRig rig;
    connect(rig);
    if (!canLogin(rig, 1)) {
        state.SkipWithError("no CAN login");
        return;
    }
    const int32_t conn = rig.loggedInConnection(1);
    int32_t id = 100;
    for (auto _ : state) {
        rig.request(conn, fixtures::bytes("22 F1 90"), ++id);
        const size_t before = rig.dataPackets().size();
        if (!rig.runUntil([&] { return rig.dataPackets().size() > before; }, 2000)) state.SkipWithError("no answer");
        rig.host.clear();
    }
}
BENCHMARK(BM_RequestRoundTrip_CanMode);

// Virtual milliseconds of one switch, reported as a counter (the CPU time is the simulation's).
void BM_SwitchVirtualTime(benchmark::State& state) {
    const int which = int(state.range(0));
    double total = 0;
    Box::Config config = Box::plain();
    if (which == 2) config.modeA = false; // 0x33 then goes to the K-line
    for (auto _ : state) {
        HalvexRig rig(config);
        rig.host.logger()->setEnabled(false);
        Halvex& device = rig.make();
        device.scan();
        double t0 = rig.clock.nowMs();
        switch (which) {
        case 0: // open: Connected, CanMode, the ASCII-CAN driver opens the channel
            device.open();
            break;
        case 1: // CanMode -> Obd2Mode: settle, greeting, reset
            device.open();
            t0 = rig.clock.nowMs();
            rig.login(0x33, Device::Protocol::Obd2, 1, BusId(1, -1));
            break;
        case 2: // CanMode -> KklMode with a fast-init login: settle, K-line machine, bus-idle wait
            rig.ecu.useKwp2000().on("10 89", {"50 89"});
            device.open();
            t0 = rig.clock.nowMs();
            rig.loginAnswered(0x33, Device::Protocol::Obd2, 1, BusId(4, 1), 20000);
            break;
        default:
            break;
        }
        total += rig.clock.nowMs() - t0;
    }
    state.counters["virtual_ms"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SwitchVirtualTime)->Arg(0)->Arg(1)->Arg(2)->Iterations(3);

} // namespace
