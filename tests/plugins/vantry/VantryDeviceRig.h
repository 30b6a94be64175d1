/*
 * Builds a VantryComport in this process against the simulated AT-command adapter on a fake serial
 * line, with the virtual clock and a host capture that gathers what the device reports. The
 * constructor gives the adapter its standard ECUs. make() opens the port, attaches the adapter and
 * creates the device, so it must run before login(). results() collects the host queue before it
 * reads the login results.
 */
#pragma once
// A Vantry device in this process on the virtual clock: the simulated AT-command adapter behind a
// fake port (plain, or posing as an FTDI port), with its standard ECUs behind it.
#include "plugins/vantry/VantryComport.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/adapters/SimAtAdapter.h"

#include <memory>
#include <utility>
#include <vector>

namespace vantry_test {

struct VantryDeviceRig {
    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    // When FtdiDevice is asked for, this line is still built as a plain device. Posing as FTDI is
    // done only by wrapping this line in make().
    fixtures::FakeComPort line;
    std::unique_ptr<fixtures::FakeFtdiComPort> ftdi;
    fixtures::SimAtAdapterPeer adapter;
    std::unique_ptr<VantryComport> device;

    explicit VantryDeviceRig(int32_t portType = zelq::ComPort::ComPortDevice,
                             fixtures::SimAtAdapter::Preset preset = fixtures::SimAtAdapter::Preset::Generic)
        : line("ttyUSB0", portType == zelq::ComPort::FtdiDevice ? zelq::ComPort::ComPortDevice : portType),
          adapter(preset) {
        adapter.core().addStandardEcus();
    }
    ~VantryDeviceRig() {
        device.reset();
        line.setPeer(nullptr);
    }
    VantryComport& make(bool withPort = true, bool asFtdi = false) {
        zelq::ComPort* port = nullptr;
        if (withPort) {
            if (asFtdi) {
                ftdi.reset(new fixtures::FakeFtdiComPort(line));
                port = ftdi.get();
            } else {
                port = &line;
            }
            port->open();
            // The adapter attaches to the underlying line even when the device talks through the
            // FTDI wrapper. Without a port, the device gets null and no adapter is attached.
            adapter.attach(line);
        }
        device.reset(new VantryComport(host.startTime(), host.exitFlag(), port, host.basePath(), host.queue(),
                                       host.logger(), 0));
        return *device;
    }
    void login(int address, int32_t id, BusId bus = LoginParams().bus) {
        LoginParams p;
        p.address = address;
        p.bus = bus;
        device->login(p, id);
    }
    std::vector<std::pair<int32_t, LoginCommandResult>> results() {
        host.collect();
        return host.loginResults();
    }
};

} // namespace vantry_test
