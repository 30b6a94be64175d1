#pragma once
// A Dornik device in this process on the virtual clock: the simulated adapter behind a fake port, a
// CAN bus with an ISO-TP ECU (0x01: 0x7E0/0x7E8) on its CAN side, a K-line OBD ECU at 0x33 on its
// K-line side, and the K-line machine's I/O thread stepped by hand once per virtual millisecond.
#include "plugins/dornik/Dornik.h"
#include "plugins/dornik/DornikSm.h"
#include "tests/fixtures/cables/CableFronts.h"
#include "tests/fixtures/cables/CableRig.h"
#include "tests/fixtures/dornik/SimulatedDornik.h"

#include <boost/statechart/state.hpp>

#include <memory>
#include <string>

namespace dornik_test {

struct DornikRig : fixtures::CableRig<DornikRig, Dornik> {
    fixtures::SimulatedDornik sim{&bus, &klineEcu};
    fixtures::CableLine line{sim, "ttyACM0"};

    DornikRig() {
        sim.addEcu(canEcu);
        line.open();
        klineEcu.useKwp2000().setAddress(0x33).on("01 00", {"41 00 BE 1F A8 13"});
    }
    ~DornikRig() { device.reset(); }

    void firmware(const std::string& version) { sim.config.ai["firmware_info"]["version"] = version; }

    Dornik& make(zelq::ComPort* port, int32_t usbId = Dornik::kUsbIdDornik) {
        device.reset();
        IoThreadOptions io;
        io.startThread = false;
        device.reset(new Dornik(host.startTime(), host.exitFlag(), port, host.basePath(), host.queue(), host.logger(),
                                0, io));
        device->hardwareInfo.usbId = usbId;
        device->canIdTable[0x01].ids.push_back({0x7E0, 0x7E8});
        if (device->machine())
            device->machine()->firmwareFolder = "/nonexistent"; // no description files in these tests
        return *device;
    }
    Dornik& make(int32_t usbId = Dornik::kUsbIdDornik) { return make(&line, usbId); }
    Dornik::Sm& m() { return *device->machine(); }
    template <class State>
    bool in() {
        return m().state_cast<const State*>() != nullptr;
    }
    SmKkl::Sm* kline() {
        const Dornik::KklMode* mode = m().state_cast<const Dornik::KklMode*>();
        return mode ? mode->kline.machine() : nullptr;
    }
    int commandsNamed(const std::string& word) {
        int n = 0;
        for (const auto& c : sim.seen().commands)
            n += c.substr(0, c.find(' ')) == word;
        return n;
    }
};

} // namespace dornik_test
