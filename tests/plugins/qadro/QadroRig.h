#pragma once
// A Qadro device in this process on the virtual clock: the simulated interface behind a fake FTDI
// port, a CAN bus with an ISO-TP ECU on its CAN side and a K-line ECU on its K-line side, and the
// K-line machine's I/O thread stepped by hand once per virtual millisecond.
#include "plugins/qadro/Qadro.h"
#include "plugins/qadro/QadroSm.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/cables/CableRig.h"
#include "tests/fixtures/cables/SimulatedQadro.h"

#include <memory>

namespace qadro_test {

struct QadroRig : fixtures::CableRig<QadroRig, Qadro> {
    fixtures::SimulatedQadro sim{&bus, &klineEcu};
    fixtures::CableLine line{sim, "ttyUSB0"};
    std::unique_ptr<fixtures::FakeFtdiComPort> port;

    QadroRig() {
        sim.addEcu(canEcu);
        line.setUsbId(Qadro::kUsbId);
        line.setFtdiStrings("Qadro", "Qadro CK2", "QD000042");
        line.open();
        port.reset(new fixtures::FakeFtdiComPort(line));
    }
    ~QadroRig() { device.reset(); }

    Qadro& make(bool withPort = true) {
        device.reset();
        IoThreadOptions io;
        io.startThread = false;
        device.reset(new Qadro(host.startTime(), host.exitFlag(), withPort ? port.get() : nullptr, host.basePath(),
                               host.queue(), host.logger(), 0, io));
        device->canIdTable[0x01].ids.push_back({0x7E0, 0x7E8});
        return *device;
    }
    Qadro::Sm& m() { return *device->machine(); }
    SmKkl::Sm* kline() { return m().kline(); }
};

} // namespace qadro_test
