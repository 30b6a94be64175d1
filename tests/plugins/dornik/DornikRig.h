#pragma once
// A Dornik device in this process on the virtual clock: the simulated adapter behind a fake port, a
// CAN bus with an ISO-TP ECU (0x01: 0x7E0/0x7E8) on its CAN side, a K-line ECU on its K-line side,
// and the K-line machine's I/O thread stepped by hand once per virtual millisecond.
#include "plugins/dornik/Dornik.h"
#include "plugins/dornik/DornikSm.h"
#include "shared/can/SmIsoTp.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Payloads.h"
#include "shared/kline/SmKkl.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/cables/CableFronts.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/dornik/SimulatedDornik.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"

#include <boost/statechart/state.hpp>

#include <functional>
#include <memory>
#include <string>

namespace dornik_test {

inline int resetIsoTpRegistry() {
    SmIsoTp::Registry::instance().reset();
    return 0;
}

struct DornikRig {
    int registryReset = resetIsoTpRegistry();
    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    fixtures::CanBus bus;
    fixtures::IsoTpEcu canEcu{bus, fixtures::IsoTpEcu::Config()};
    fixtures::SimulatedKlineEcu klineEcu;
    fixtures::SimulatedDornik sim{&bus, &klineEcu};
    fixtures::CableLine line{sim, "ttyACM0"};
    std::unique_ptr<Dornik> device;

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
                                    int32_t transport = 1, double limitMs = 20000) {
        login(address, requestId, bus, protocol, transport);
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
    int commandsNamed(const std::string& word) {
        int n = 0;
        for (const auto& c : sim.seen().commands)
            n += c.substr(0, c.find(' ')) == word;
        return n;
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
        return out;
    }
    bool connect() { return device->scan() && device->open(); }
};

} // namespace dornik_test
