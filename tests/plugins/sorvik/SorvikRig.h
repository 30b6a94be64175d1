/*
 * Keeps a Sorvik device, its fake port, the simulated adapter, the bus and an ECU together on the
 * virtual clock. The constructor connects the port to the adapter and builds the device on the
 * captured host. It also gives the device the id pair 0x7E0/0x7E8 for address 0x33. step advances
 * one millisecond of the whole set-up and runUntil repeats it. The other helpers either queue work
 * into the device or read back what the host captured: login results, packets, log lines and baud
 * changes. Tests call connect before logging in or sending requests.
 */
#pragma once
// A Sorvik device in this process on the virtual clock: the simulated USB CAN adapter behind a fake
// port and an ISO 15765-2 ECU (0x33: 0x7E0/0x7E8) on the simulated bus.
#include "plugins/sorvik/Sorvik.h"
#include "shared/can/SmIsoTp.h"
#include "shared/framework/Hex.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/usbcan/SorvikAdapter.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvik_test {

namespace PT = Device::PacketType;
using Device::Parameter::Data::BusPacket;
using Device::Parameter::Data::ConnectionPacket;
using fixtures::SorvikAdapter;

// Turns text of hex bytes into the raw bytes.
inline std::string hex(const std::string& text) { return fromHex(text); }

inline fixtures::IsoTpEcu::Config ecuConfig() {
    fixtures::IsoTpEcu::Config c;
    c.requestId = 0x7E0;
    c.responseId = 0x7E8;
    // The 20-byte answer to 09 02 does not fit in a single ISO 15765-2 frame, so it exercises a
    // multi-frame reply. Every other request gets the default answer.
    c.answer = [](const std::string& request) {
        if (request == hex("09 02")) return hex("49 02 01") + std::string("WVWZZZ1JZ3W386752");
        return fixtures::IsoTpEcu::defaultAnswer(request);
    };
    return c;
}

struct Rig {
    explicit Rig(int32_t usbId = -1, int adapterBaud = 921600)
        : adapter(bus, adapterBaud), ecu((SmIsoTp::Registry::instance().reset(), bus), ecuConfig()) {
        line.open();
        line.setEcho(false);
        line.setPeer(&adapter);
        // The device holds a pointer to line, which must outlive it.
        device = std::make_unique<Sorvik>(host.startTime(), host.exitFlag(), &line, host.basePath(), host.queue(),
                                          host.logger(), 0);
        device->hardwareInfo.usbId = usbId;
        device->canIdTable[0x33].ids.push_back({0x7E0, 0x7E8});
    }
    ~Rig() { device.reset(); }

    // The device's writes reach the adapter and are delivered first. Then the clock moves 1 ms and
    // every ECU ticks. Their frames are delivered last, so the device reads them on the next step.
    void step() {
        device->iterate();
        bus.deliver();
        clock.advanceMs(1);
        ecu.tick();
        for (auto* e : moreEcus) e->tick();
        bus.deliver();
    }
    // done is checked before each step. With the default of 3000 steps the wait is three virtual
    // seconds, and the result after the last step is returned.
    bool runUntil(const std::function<bool()>& done, int maxSteps = 3000) {
        for (int i = 0; i < maxSteps; ++i) {
            if (done()) return true;
            step();
        }
        return done();
    }
    bool connect() { return device->scan() && device->open(); }

    std::vector<LoginCommandResult> results(int32_t requestId) {
        return host.loginResults(requestId);
    }
    void login(int32_t requestId, BusId bus = BusId(BusId::Can, 1), int32_t address = 0x33) {
        LoginParams p;
        p.bus = bus;
        p.address = address;
        device->login(p, requestId);
    }
    int32_t loginAndWait(int32_t requestId, int32_t address = 0x33) {
        login(requestId, BusId(BusId::Can, 1), address);
        runUntil([&] { return !results(requestId).empty(); });
        const auto r = results(requestId);
        // The connection id is returned only for exactly one LoggedIn result; otherwise, including
        // when no answer came in time, -1 is returned.
        return r.size() == 1 && r[0].state == Device::LoginState::LoggedIn ? r[0].connectionId : -1;
    }
    std::vector<std::string> answers(int32_t requestId) {
        std::vector<std::string> out;
        for (const auto& p : host.packetsOfType(PT::dataFromConnection))
            if (p.id == requestId) out.push_back(boost::any_cast<ConnectionPacket>(p.data).data);
        return out;
    }
    int count(int32_t type, int32_t id) {
        int n = 0;
        for (const auto& p : host.packetsOfType(type)) n += p.id == id;
        return n;
    }
    int loggedOut(int32_t connection) {
        int n = 0;
        // A loggedOut packet carries the connection id as its int32_t data.
        for (const auto& p : host.packetsOfType(PT::loggedOut)) n += boost::any_cast<int32_t>(p.data) == connection;
        return n;
    }
    int logLines(const std::string& text) {
        int n = 0;
        for (const auto& t : host.logTexts()) n += t.find(text) != std::string::npos;
        return n;
    }
    void request(int32_t connectionId, const std::string& data, int32_t requestId) {
        Device::Packet packet(PT::writeConnection, ConnectionPacket(connectionId, 0.0, data, -1), 4);
        packet.id = requestId;
        device->writeConnectionQueue(packet, false);
    }
    void queueRawFrame(const Plugin::CanPacket& frame, int32_t packetId) {
        BusPacket payload;
        payload.bus = BusId(BusId::Can, 1);
        payload.data = frame;
        Device::Packet packet(PT::writeBus, payload, 4);
        packet.id = packetId;
        device->writeBusQueue(packet);
    }
    std::vector<int> baudsSet() {
        std::vector<int> out;
        // Lists every baud set on the port in order; for example, a scan that falls back yields
        // {3000000, 921600}.
        for (const auto& e : line.eventsOf(fixtures::FakeComPort::LineEvent::Baud)) out.push_back(e.value);
        return out;
    }

    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    fixtures::CanBus bus;
    fixtures::FakeComPort line{"ttyUSB3"};
    SorvikAdapter adapter;
    fixtures::IsoTpEcu ecu;
    std::vector<fixtures::IsoTpEcu*> moreEcus; // ticked with the first
    std::unique_ptr<Sorvik> device;
};

} // namespace sorvik_test
