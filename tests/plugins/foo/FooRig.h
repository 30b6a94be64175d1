#pragma once
// The test device Foo (tests/fixtures/foo) in this process on the virtual clock: its simulated
// adapter behind a fake port, a CAN bus with an ISO-TP ECU (0x01: 0x7E0/0x7E8), a K-line ECU, and
// the K-line machine's I/O thread stepped by hand once per virtual millisecond.
#include "tests/fixtures/cables/CableFronts.h"
#include "tests/fixtures/cables/CableRig.h"
#include "tests/fixtures/foo/Foo.h"
#include "tests/fixtures/foo/FooSm.h"
#include "tests/fixtures/foo/SimulatedFoo.h"

#include <boost/statechart/state.hpp>

namespace foo_test {

struct FooRig : fixtures::CableRig<FooRig, Foo> {
    fixtures::SimulatedFoo sim{&bus, &klineEcu};
    fixtures::CableLine line{sim, "ttyUSB0"};

    FooRig() {
        sim.addEcu(canEcu);
        line.open();
    }
    ~FooRig() { device.reset(); }

    Foo& make() {
        device.reset();
        IoThreadOptions io;
        io.startThread = false;
        device.reset(new Foo(host.startTime(), host.exitFlag(), &line, host.basePath(), host.queue(), host.logger(), 0,
                             io));
        device->hardwareInfo.usbId = Foo::kUsbId;
        device->canIdTable[0x01].ids.push_back({0x7E0, 0x7E8});
        return *device;
    }
    Foo::Sm& m() { return *device->machine(); }
    SmKkl::Sm* kline() {
        const Foo::KklMode* mode = m().state_cast<const Foo::KklMode*>();
        return mode ? mode->kline.machine() : nullptr;
    }
};

} // namespace foo_test
