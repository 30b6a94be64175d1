/*
 * Builds a Wexley device in this process against the simulated OBD interface. The interface sits
 * as the peer behind a fake FTDI port, and the fake FTDI driver lists that port's handle under a
 * given USB id. Tests drive the device step by step: each step runs one device iteration and then
 * moves the virtual clock 1 ms, so step counts are virtual milliseconds. Helpers log in, queue
 * requests and sort the host's captured packets by type and request id. sent() checks the exact
 * commands the interface received.
 */
#pragma once
// A Wexley device in this process on the virtual clock: the simulated OBD interface behind a fake
// FTDI port, listed by the FTDI driver under the interface's USB id.
#include "plugins/wexley/Wexley.h"
#include "shared/framework/Hex.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/FakeFtdiDriver.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/obd/WexleyInterface.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wexley_test {

namespace PT = Device::PacketType;
using Device::Parameter::Data::ConnectionPacket;
using fixtures::WexleyInterface;

// Despite its name, this turns hex text into raw bytes, the form the decoders and the interface
// work on.
inline std::string hex(const std::string& text) { return fromHex(text); }

struct Rig {
    // With the default id the scan succeeds. A listed id the device does not accept makes scan()
    // fail, as the Refusals test checks.
    explicit Rig(uint32_t listedId = 0x0403BCF0) {
        fixtures::FakeFtdiDriver::Device d;
        d.usbId = listedId;
        d.serialNumber = "WX0001";
        handle = driver.addDevice(d);
        port.ftdi().handle = handle;
        line.open();
        line.setEcho(false);
        line.setPeer(&iface);
        make();
    }
    void make() {
        device = std::make_unique<Wexley>(host.startTime(), host.exitFlag(), &port, host.basePath(), host.queue(),
                                          host.logger(), 0);
        device->hardwareInfo.usbId = Wexley::kUsbId;
    }
    ~Rig() { device.reset(); }

    bool connect() { return device->scan() && device->open(); }
    void step(int n = 1) {
        for (int i = 0; i < n; ++i) {
            device->iterate();
            clock.advanceMs(1);
        }
    }
    // Checks done before every step and once more after the last one. So it returns true at once
    // when done already holds, and maxSteps bounds the wait in virtual ms.
    bool runUntil(const std::function<bool()>& done, int maxSteps = 50000) {
        for (int i = 0; i < maxSteps; ++i) {
            if (done()) return true;
            step();
        }
        return done();
    }
    void login(int32_t requestId, BusId bus = BusId(BusId::Any, -1), int32_t address = 0x33) {
        LoginParams p;
        p.bus = bus;
        p.address = address;
        device->login(p, requestId);
    }
    std::vector<LoginCommandResult> results(int32_t requestId) {
        return host.loginResults(requestId);
    }
    // Returns -1 unless exactly one result arrived and its state is 3. The two extra steps let the
    // session start before any request is queued.
    int32_t loginAndWait(int32_t requestId) {
        login(requestId);
        runUntil([&] { return !results(requestId).empty(); });
        const auto r = results(requestId);
        if (r.size() != 1 || r[0].state != 3) return -1;
        step(2); // the session starts
        return r[0].connectionId;
    }
    void request(int32_t connectionId, const std::string& data, int32_t requestId) {
        Device::Packet packet(PT::writeConnection, ConnectionPacket(connectionId, 0.0, data, -1), 4);
        packet.id = requestId;
        device->writeConnectionQueue(packet, false);
    }
    // Only for packet types whose data is a ConnectionPacket: any_cast throws on other data, such
    // as the int32_t that loggedOut carries.
    std::vector<ConnectionPacket> of(int32_t type, int32_t requestId) {
        std::vector<ConnectionPacket> out;
        for (const auto& p : host.packetsOfType(type))
            if (p.id == requestId) out.push_back(boost::any_cast<ConnectionPacket>(p.data));
        return out;
    }
    bool complete(int32_t requestId) { return !of(PT::responseComplete, requestId).empty(); }
    bool sent(const std::string& command) {
        for (const auto& c : iface.commands())
            if (c == command) return true;
        return false;
    }

    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    fixtures::FakeFtdiDriver driver;
    platform::FtdiHandle handle = nullptr;
    fixtures::FakeComPort line{"ttyUSB5", zelq::ComPort::FtdiDevice};
    fixtures::FakeFtdiComPort port{line};
    WexleyInterface iface;
    std::unique_ptr<Wexley> device;
};

} // namespace wexley_test
