/*
 * Builds a Pindor device in this process whose serial line is fed by a front that moves bytes
 * between the fake line and the simulated adapter, and lets a test drive it one millisecond at a
 * time. Members are built in declaration order, so the SmIsoTp registry is reset after the clock
 * and host but before the bus, ECU, adapter and device exist. The ECU is added to the front and
 * the port opened before the device is made. iterate then advances the clock, pumps the front and
 * runs one device iteration, in that order.
 */
#pragma once
// A Pindor device in this process on the virtual clock: the simulated ASCII-CAN adapter behind a
// fake port (or the same line posing as the FTDI port of the plain adapter) and an ISO-TP ECU
// (0x01: 0x7E0/0x7E8) on the simulated bus.
#include "plugins/pindor/PindorComport.h"
#include "shared/adapters/Pindor.h"
#include "shared/can/SmIsoTp.h"
#include "shared/framework/Protocol.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/can/AsciiCanAdapter.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"

#include <memory>
#include <string>
#include <vector>

namespace pindor_test {

using fixtures::AsciiCanAdapter;

// Returns an int so the reset can run from the member initialiser list, through the reset field.
inline int resetRegistry() {
    SmIsoTp::Registry::instance().reset();
    return 0;
}

struct DeviceRig {
    explicit DeviceRig(AsciiCanAdapter::Config config = AsciiCanAdapter::Config(), bool ftdiPlain = false)
        : reset(resetRegistry()), ecu(bus, fixtures::IsoTpEcu::Config()), adapter(bus, config),
          front(line, adapter, bus) {
        front.addEcu(ecu);
        // With ftdiPlain the line carries the plain adapter's USB id and the FTDI wrapper over the
        // same line becomes the port; otherwise port stays the line itself, which carries a
        // different id.
        line.setUsbId(ftdiPlain ? Pindor::kUsbIdPlain : 0x04036001);
        ftdi.reset(new fixtures::FakeFtdiComPort(line));
        if (ftdiPlain)
            port = ftdi.get();
        port->open();
        device.reset(new PindorComport(host.startTime(), host.exitFlag(), port, host.basePath(), host.queue(),
                                       host.logger(), 0));
        // Maps address 0x01 to the request/answer pair the ECU serves, as --can-id does for
        // plughost.
        device->canIdTable[0x01].ids.push_back({0x7E0, 0x7E8});
    }

    void iterate(int times = 1) {
        for (int i = 0; i < times; ++i) {
            clock.advanceMs(1);
            front.pump();
            device->iterate();
        }
    }
    std::vector<LoginCommandResult> results(int32_t requestId) {
        return host.loginResults(requestId);
    }
    // Empty entries are dropped, so the probe does not show up in the list.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& c : adapter.commands())
            if (!c.empty())
                out.push_back(c);
        return out;
    }
    int logCount(const std::string& part) {
        return host.logCount(part);
    }
    void login(int32_t address, int32_t id, BusId bus) {
        LoginParams p;
        p.bus = bus;
        p.address = address;
        p.protocol = Device::Protocol::Uds;
        p.transport = Device::TransportProtocol::IsoTp;
        device->login(p, id);
    }

    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    int reset;
    fixtures::CanBus bus;
    fixtures::IsoTpEcu ecu;
    AsciiCanAdapter adapter;
    fixtures::FakeComPort line;
    fixtures::AsciiCanFakeFront front;
    std::unique_ptr<fixtures::FakeFtdiComPort> ftdi;
    zelq::ComPort* port = &line;
    std::unique_ptr<PindorComport> device;
};

} // namespace pindor_test
