#pragma once
// A Teplo device in this process on the virtual clock: the simulated cable behind a fake FTDI port
// (the FTDI driver lists its device under the port's handle), a CAN bus with an ISO-TP ECU on the
// cable's CAN side, a K-line ECU on its K-line side, and the K-line machine's I/O thread stepped by
// hand once per virtual millisecond.
#include "plugins/teplo/Teplo.h"
#include "plugins/teplo/TeploSm.h"
#include "shared/can/SmIsoTp.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Payloads.h"
#include "shared/kline/SmKkl.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/FakeFtdiDriver.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/cables/SimulatedTeplo.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"

#include <boost/statechart/state.hpp>

#include <functional>
#include <memory>
#include <string>

namespace teplo_test {

inline int resetIsoTpRegistry() {
    SmIsoTp::Registry::instance().reset();
    return 0;
}

inline fixtures::IsoTpEcu::Config canEcuConfig() {
    fixtures::IsoTpEcu::Config c;
    c.answer = [](const std::string& request) {
        if (request == std::string("\x22\xF1\x90", 3))
            return std::string("\x62\xF1\x90", 3) + "WVWZZZ1JZXW000001";
        return fixtures::IsoTpEcu::defaultAnswer(request);
    };
    return c;
}

struct TeploRig {
    int registryReset = resetIsoTpRegistry();
    fixtures::VirtualClock clock;
    fixtures::FakeFtdiDriver driver;
    fixtures::HostCapture host;
    fixtures::CanBus bus;
    fixtures::IsoTpEcu canEcu{bus, canEcuConfig()};
    fixtures::SimulatedKlineEcu klineEcu;
    fixtures::SimulatedTeplo sim{&bus, &klineEcu};
    fixtures::CableLine line{sim, "ttyUSB3"};
    std::unique_ptr<fixtures::FakeFtdiComPort> port;
    std::unique_ptr<Teplo> device;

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

    void tick() {
        device->iterate();
        if (device->machine())
            if (SmKkl::Sm* k = kline())
                k->ioThread()->runOnce();
        clock.advanceMs(1);
    }
    bool runUntil(const std::function<bool()>& done, double limitMs) {
        const double end = clock.nowMs() + limitMs;
        while (!done()) {
            if (clock.nowMs() > end)
                return false;
            tick();
        }
        return true;
    }
    void runFor(double ms) {
        runUntil([] { return false; }, ms);
    }

    void login(int32_t address, int32_t requestId, BusId bus, int32_t protocol = 1, int32_t transport = 1) {
        LoginParams p;
        p.bus = bus;
        p.address = address;
        p.protocol = protocol;
        p.transport = transport;
        device->login(p, requestId);
    }
    std::vector<LoginCommandResult> results(int32_t requestId) {
        host.collect();
        std::vector<LoginCommandResult> out;
        for (const auto& r : host.loginResults())
            if (r.first == requestId)
                out.push_back(r.second);
        return out;
    }
    bool answered(int32_t requestId) { return !results(requestId).empty(); }
    LoginCommandResult loginAndWait(int32_t address, int32_t requestId, BusId bus, int32_t protocol = 1,
                                    double limitMs = 20000) {
        login(address, requestId, bus, protocol);
        runUntil([&] { return answered(requestId); }, limitMs);
        const auto r = results(requestId);
        return r.size() == 1 ? r[0] : LoginCommandResult();
    }
    void request(int32_t connectionId, const std::string& data, int32_t id) {
        Device::Packet packet(Device::PacketType::writeConnection,
                              Device::Parameter::Data::ConnectionPacket(connectionId, 0, data));
        packet.id = id;
        device->writeConnectionQueue(packet, false);
    }
    bool answeredWith(int32_t connectionId, const std::string& data) {
        host.collect();
        for (const auto& p : host.connectionPackets(Device::PacketType::dataFromConnection))
            if (p.connectionId == connectionId && p.data == data)
                return true;
        return false;
    }
    bool loggedOut(int32_t connection) {
        host.collect();
        for (const auto& p : host.packetsOfType(Device::PacketType::loggedOut))
            if (boost::any_cast<int32_t>(p.data) == connection)
                return true;
        return false;
    }
    void queueFrame(int32_t id, const std::string& data, int32_t packetId, uint8_t extended = 0) {
        Device::Parameter::Data::BusPacket b;
        b.bus = BusId(BusId::Can, 1);
        b.data = Plugin::CanPacket(id, data, extended);
        Device::Packet p(Device::PacketType::writeBus, b);
        p.id = packetId;
        device->writeBusQueue(p);
    }
    std::vector<int32_t> confirmed() {
        host.collect();
        std::vector<int32_t> ids;
        for (const auto& p : host.packetsOfType(Device::PacketType::transmitConfirmationBusPacket))
            ids.push_back(p.id);
        return ids;
    }
    std::string dump() {
        std::string out;
        host.collect();
        for (const auto& p : host.packets())
            out += fixtures::HostCapture::describe(p) + "\n";
        for (const auto& t : host.logTexts())
            out += t.substr(0, 300) + "\n";
        for (const auto& s : klineEcu.seen().rejectedWakeups)
            out += "ecu rejected: " + s + "\n";
        return out;
    }
    bool connect() { return device->scan() && device->open(); }
};

} // namespace teplo_test
