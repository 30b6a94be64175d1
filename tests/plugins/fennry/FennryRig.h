#pragma once
// A Fennry device in this process on the virtual clock: the simulated interface behind a fake COM
// port, a CAN bus with an ISO-TP ECU on its CAN side and a K-line ECU on its K-line side, and the
// K-line machine's I/O thread stepped by hand once per virtual millisecond.
#include "plugins/fennry/Fennry.h"
#include "plugins/fennry/FennrySm.h"
#include "shared/can/SmIsoTp.h"
#include "shared/framework/Hex.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Payloads.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/cables/SimulatedFennry.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fennry_test {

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
            return std::string("\x62\xF1\x90", 3) + "WVWZZZ1JZXW000001"; // a first and two consecutive frames
        return fixtures::IsoTpEcu::defaultAnswer(request);
    };
    return c;
}

// What a device stands on: the clock (or none, for tests on the real clock) and the simulation.
struct FennryWorld {
    int registryReset = resetIsoTpRegistry();
    fixtures::HostCapture host;
    fixtures::CanBus bus;
    fixtures::IsoTpEcu canEcu{bus, canEcuConfig()};
    fixtures::SimulatedKlineEcu klineEcu;
    fixtures::SimulatedFennry sim{&bus, &klineEcu};
    fixtures::CableLine line{sim, "ttyACM0"};
    std::unique_ptr<Fennry> device;

    FennryWorld() {
        sim.addEcu(canEcu);
        line.open();
    }
    virtual ~FennryWorld() { device.reset(); }

    Fennry& make(const IoThreadOptions& io, zelq::ComPort* port) {
        device.reset();
        device.reset(new Fennry(host.startTime(), host.exitFlag(), port, host.basePath(), host.queue(), host.logger(),
                                0, io));
        device->hardwareInfo.usbId = Fennry::kUsbId;
        device->canIdTable[0x33].ids.push_back({0x7E0, 0x7E8});
        return *device;
    }
    Fennry::Sm& m() { return *device->machine(); }
    bool connect() { return device->scan() && device->open(); }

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
    bool answerCame(int32_t connectionId, const std::string& data) {
        host.collect();
        for (const auto& p : host.connectionPackets(Device::PacketType::dataFromConnection))
            if (p.connectionId == connectionId && p.data == data)
                return true;
        return false;
    }
    void frame(int32_t canId, const std::string& data, int32_t id, uint8_t extended = 0) {
        Device::Parameter::Data::BusPacket payload;
        payload.bus = BusId(BusId::Can, 1);
        payload.data = Plugin::CanPacket(canId, data, extended);
        Device::Packet packet(Device::PacketType::writeBus, payload);
        packet.id = id;
        device->writeBusQueue(packet);
    }
    bool confirmed(int32_t id) {
        host.collect();
        for (const auto& p : host.packetsOfType(Device::PacketType::transmitConfirmationBusPacket))
            if (p.id == id)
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
    template <class State>
    bool in() {
        return device->machine() && device->machine()->state_cast<const State*>() != nullptr;
    }
    std::string dump() {
        std::string out;
        host.collect();
        for (const auto& p : host.packets())
            out += fixtures::HostCapture::describe(p) + "\n";
        for (const auto& t : host.logTexts())
            out += t.substr(0, 300) + "\n";
        for (const auto& c : sim.seen().commands)
            out += "command: " + c + "\n";
        for (const auto& s : klineEcu.seen().rejectedWakeups)
            out += "ecu rejected: " + s + "\n";
        for (const auto& s : klineEcu.seen().errors)
            out += "ecu: " + s + "\n";
        return out;
    }
};

// The clock comes first: everything of the world is made on it.
struct VirtualTime {
    fixtures::VirtualClock clock;
};

struct FennryRig : VirtualTime, FennryWorld {

    Fennry& make(zelq::ComPort* port = nullptr, bool withPort = true) {
        IoThreadOptions io;
        io.startThread = false;
        return FennryWorld::make(io, withPort ? (port ? port : &line) : nullptr);
    }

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
    // Logs in and runs until the login has its answer; exactly one is expected.
    LoginCommandResult loginAndWait(int32_t address, int32_t requestId, BusId bus = BusId(BusId::KLine, 1),
                                    double limitMs = 20000) {
        login(address, requestId, bus);
        runUntil([&] { return answered(requestId); }, limitMs);
        runFor(5);
        const auto r = results(requestId);
        return r.size() == 1 ? r[0] : LoginCommandResult();
    }
};

} // namespace fennry_test
