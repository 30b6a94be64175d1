#pragma once
// A Teplo device in this process on the virtual clock: the simulated cable behind a fake FTDI port
// (the FTDI driver lists its device under the port's handle), a CAN bus with an ISO-TP ECU on the
// cable's CAN side, a K-line ECU on its K-line side, and the K-line machine's I/O thread stepped by
// hand once per virtual millisecond.
#include "plugins/teplo/Teplo.h"
#include "plugins/teplo/TeploSm.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/FakeFtdiDriver.h"
#include "tests/fixtures/cables/CableRig.h"
#include "tests/fixtures/cables/SimulatedTeplo.h"

#include <boost/statechart/state.hpp>

#include <memory>

namespace teplo_test {

struct TeploRig : fixtures::CableRig<TeploRig, Teplo> {
    fixtures::FakeFtdiDriver driver;
    fixtures::SimulatedTeplo sim{&bus, &klineEcu};
    fixtures::CableLine line{sim, "ttyUSB3"};
    std::unique_ptr<fixtures::FakeFtdiComPort> port;

    TeploRig() {
        sim.addEcu(canEcu);
        line.open();
        asFtdi(0x04036001, "FTDI", "FT232R USB UART");
    }
    ~TeploRig() { device.reset(); }

    // The cable as the host's FTDI port, listed by the driver with this USB id.
    void asFtdi(uint32_t usbId, const std::string& manufacturer, const std::string& description) {
        fixtures::FakeFtdiDriver::Device d;
        d.usbId = usbId;
        d.manufacturer = manufacturer;
        d.description = description;
        d.serialNumber = "TP000001";
        const platform::FtdiHandle h = driver.addDevice(d);
        line.setFtdiStrings(manufacturer, description, "TP000001");
        line.setUsbId(int32_t(usbId));
        port.reset(new fixtures::FakeFtdiComPort(line));
        port->ftdi().handle = h;
        port->ftdi().echoTestFlag = 1; // as the host keeps it between echo tests
        sim.config.ftdi = &port->ftdi();
    }

    Teplo& make(zelq::ComPort* portObject) {
        device.reset();
        IoThreadOptions io;
        io.startThread = false;
        device.reset(new Teplo(host.startTime(), host.exitFlag(), portObject, host.basePath(), host.queue(),
                               host.logger(), 0, io));
        device->canIdTable[0x01].ids.push_back({0x7E0, 0x7E8});
        return *device;
    }
    Teplo& make() { return make(port.get()); }
    Teplo::Sm& m() { return *device->machine(); }
    SmKkl::Sm* kline() {
        const Teplo::KklMode* mode = m().state_cast<const Teplo::KklMode*>();
        return mode ? mode->kline.machine() : nullptr;
    }
};

} // namespace teplo_test
