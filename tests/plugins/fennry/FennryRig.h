#pragma once
// A Fennry device in this process on the virtual clock: the simulated interface behind a fake COM
// port, a CAN bus with an ISO-TP ECU on its CAN side and a K-line ECU on its K-line side, and the
// K-line machine's I/O thread stepped by hand once per virtual millisecond.
#include "plugins/fennry/Fennry.h"
#include "plugins/fennry/FennrySm.h"
#include "shared/framework/Hex.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/cables/CableRig.h"
#include "tests/fixtures/cables/SimulatedFennry.h"

#include <algorithm>
#include <memory>
#include <string>

namespace fennry_test {

struct FennryRig : fixtures::CableRig<FennryRig, Fennry> {
    fixtures::SimulatedFennry sim{&bus, &klineEcu};
    fixtures::CableLine line{sim, "ttyACM0"};

    FennryRig() {
        sim.addEcu(canEcu);
        line.open();
    }
    ~FennryRig() { device.reset(); }

    // On the simulated interface's line unless another port (or none) is given.
    Fennry& make(zelq::ComPort* port = nullptr, bool withPort = true) {
        device.reset();
        IoThreadOptions io;
        io.startThread = false;
        device.reset(new Fennry(host.startTime(), host.exitFlag(), withPort ? (port ? port : &line) : nullptr,
                                host.basePath(), host.queue(), host.logger(), 0, io));
        device->hardwareInfo.usbId = Fennry::kUsbId;
        device->canIdTable[0x33].ids.push_back({0x7E0, 0x7E8});
        return *device;
    }
    Fennry::Sm& m() { return *device->machine(); }
    SmKkl::Sm* kline() { return m().kline(); }
    template <class State>
    bool in() {
        return device->machine() && device->machine()->state_cast<const State*>() != nullptr;
    }
    bool confirmedFrame(int32_t id) {
        const auto ids = confirmed();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    // Logs in and runs until the login has its answer and a little beyond: exactly one is expected.
    LoginCommandResult loginAndWait(int32_t address, int32_t requestId, BusId onBus = BusId(BusId::KLine, 1),
                                    double limitMs = 20000) {
        login(address, requestId, onBus);
        runUntil([&] { return answered(requestId); }, limitMs);
        runFor(5);
        const auto r = results(requestId);
        return r.size() == 1 ? r[0] : LoginCommandResult();
    }
    std::string dumpAll() {
        std::string out = dump();
        for (const auto& c : sim.seen().commands)
            out += "command: " + c + "\n";
        return out;
    }
};

} // namespace fennry_test
