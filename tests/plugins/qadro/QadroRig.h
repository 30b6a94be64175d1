#pragma once
// A Qadro device in this process on the virtual clock: the simulated interface behind a fake FTDI
// port, a CAN bus with an ISO-TP ECU on its CAN side and a K-line ECU on its K-line side, and the
// K-line machine's I/O thread stepped by hand once per virtual millisecond.
#include "plugins/qadro/Qadro.h"
#include "plugins/qadro/QadroSm.h"
#include "shared/can/SmIsoTp.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Payloads.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/cables/SimulatedQadro.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"

#include <functional>
#include <memory>
#include <string>

namespace qadro_test {

inline int resetIsoTpRegistry() {
    SmIsoTp::Registry::instance().reset();
    return 0;
}

inline fixtures::IsoTpEcu::Config canEcuConfig() {
    fixtures::IsoTpEcu::Config c;
    c.requestId = 0x7E0;
    c.responseId = 0x7E8;
    c.answer = [](const std::string& request) {
        if (request == std::string("\x22\xF1\x90", 3))
            return std::string("\x62\xF1\x90", 3) + "WVWZZZ1JZXW000001"; // takes a first and two consecutive frames
        return fixtures::IsoTpEcu::defaultAnswer(request);
    };
    return c;
}

struct QadroRig {
    int registryReset = resetIsoTpRegistry();
    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    fixtures::CanBus bus;
    fixtures::IsoTpEcu canEcu{bus, canEcuConfig()};
    fixtures::SimulatedKlineEcu klineEcu;
    fixtures::SimulatedQadro sim{&bus, &klineEcu};
    fixtures::CableLine line{sim, "ttyUSB0"};
    std::unique_ptr<fixtures::FakeFtdiComPort> port;
    std::unique_ptr<Qadro> device;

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

    // One host tick and, during a K-line session, one I/O-thread turn per virtual millisecond.
    void tick() {
        device->iterate();
        if (device->machine())
            if (SmKkl::Sm* k = m().kline())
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
    void request(int32_t connectionId, const std::string& data, int32_t id) {
        Device::Packet packet(Device::PacketType::writeConnection,
                              Device::Parameter::Data::ConnectionPacket(connectionId, 0, data));
        packet.id = id;
        device->writeConnectionQueue(packet, false);
    }
    std::vector<std::string> answers(int32_t connectionId) {
        host.collect();
        std::vector<std::string> out;
        for (const auto& p : host.connectionPackets(Device::PacketType::dataFromConnection))
            if (p.connectionId == connectionId)
                out.push_back(p.data);
        return out;
    }
    bool loggedOut(int32_t connection) {
        host.collect();
        for (const auto& p : host.packetsOfType(Device::PacketType::loggedOut))
            if (boost::any_cast<int32_t>(p.data) == connection)
                return true;
        return false;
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
        for (const auto& s : klineEcu.seen().errors)
            out += "ecu: " + s + "\n";
        return out;
    }
    // Scan and open; true when the device is alive.
    bool connect() {
        return device->scan() && device->open();
    }
};

} // namespace qadro_test
