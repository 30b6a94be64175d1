// CPU time of one request round trip through a session machine: request popped, frame or block
// written byte by byte with its echo, the ECU's answer read and handed to the host. The ECU is
// scripted behind the fake cable on the virtual clock, so the protocol's own waits cost nothing but
// the polls that sample them.
#include "shared/framework/PacketType.h"
#include "shared/kline/SmIso9141.h"
#include "shared/kline/SmKwp1281.h"
#include "shared/kline/SmKwp2000.h"
#include "tests/kline/sessions/ScriptedEcu.h"
#include "tests/kline/sessions/SessionRig.h"

#include <benchmark/benchmark.h>

namespace {

using namespace sessions_test;
namespace PT = Device::PacketType;

template <class Machine, class Iterate>
bool runUntilDone(SessionRig&, Driver<Machine, Iterate>& d, int32_t type, size_t n) {
    return d.runUntil([&] { return d.count(type) >= n; }, 60000);
}

void BM_Kwp2000RoundTrip(benchmark::State& state) {
    SessionRig rig;
    rig.logger.setEnabled(false);
    FrameEcu ecu;
    rig.login(3, 6, 0x10, 10400);
    rig.port.setPeer(&ecu);
    Driver<SmKwp2000::Sm, SmKwp2000::EvIterate> d(rig);
    d.create();
    for (auto _ : state) {
        ecu.expect(withSum("82 10 F1 21 01"), {{20, withSum("84 F1 10 61 01 12 34")}});
        rig.request(bytes("21 01"), 1);
        if (!runUntilDone(rig, d, PT::responseComplete, 1))
            state.SkipWithError("no response complete");
        d.got.clear(), d.tickOf.clear(), d.timeOf.clear();
        rig.clearRecords();
    }
}
BENCHMARK(BM_Kwp2000RoundTrip);

void BM_Iso9141RoundTrip(benchmark::State& state) {
    SessionRig rig;
    rig.logger.setEnabled(false);
    FrameEcu ecu;
    rig.login(4, 8, 0x33, 10400);
    rig.port.setPeer(&ecu);
    Driver<SmIso9141::Sm, SmIso9141::EvIterate> d(rig);
    d.create();
    for (auto _ : state) {
        ecu.expect(withSum("68 6A F1 01 00"),
                   {{30, bytes("48 6B 10 41 00 BE 1F B8 10 A9")}, {5, bytes("48 6B 18 41 00 98 18 80 10 4C")}});
        rig.request(bytes("01 00"), 1);
        if (!runUntilDone(rig, d, PT::responseComplete, 1))
            state.SkipWithError("no response complete");
        d.got.clear(), d.tickOf.clear(), d.timeOf.clear();
        rig.clearRecords();
    }
}
BENCHMARK(BM_Iso9141RoundTrip);

// One acknowledge block out and the ECU's next block back.
void BM_Kwp1281RoundTrip(benchmark::State& state) {
    SessionRig rig;
    rig.logger.setEnabled(false);
    Kwp1281Ecu ecu;
    rig.login(2, 7, -1, 10400);
    rig.port.setPeer(&ecu);
    Driver<SmKwp1281::Sm, SmKwp1281::EvIterate> d(rig);
    d.create();
    ecu.send(bytes("0F 01 F6 31 32 33 34 35 36 37 38 39 30 41 42 03"));
    ecu.start(rig.port);
    if (!runUntilDone(rig, d, PT::dataFromConnection, 1)) {
        state.SkipWithError("no first block");
        return;
    }
    for (auto _ : state) {
        d.got.clear(), d.tickOf.clear(), d.timeOf.clear();
        const int counter = (d.sm->blockCounter + 1) & 0xFF;
        ecu.receive();
        ecu.send(bytes("03") + char(counter) + bytes("09 03"));
        rig.request(bytes("09"), 1);
        if (!runUntilDone(rig, d, PT::dataFromConnection, 1))
            state.SkipWithError("no answer block");
        rig.clearRecords();
    }
}
BENCHMARK(BM_Kwp1281RoundTrip);

} // namespace
