#pragma once
// A Halvex device in this process on the virtual clock: the simulated multi-mode interface behind
// a fake USB serial port, the simulated K-line ECU behind its K-line personality, and the K-line
// I/O thread stepped by hand once per virtual millisecond.
#include "plugins/halvex/Halvex.h"
#include "plugins/halvex/HalvexSm.h"
#include "shared/framework/Payloads.h"
#include "shared/kline/SmKkl.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/adapters/MultiModeInterface.h"
#include "tests/fixtures/adapters/SimAtAdapter.h"
#include "tests/fixtures/can/AsciiCanAdapter.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"

#include <boost/statechart/state.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace halvex_test {

using Box = fixtures::MultiModeInterface;

struct HalvexRig {
    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    fixtures::SimulatedKlineEcu ecu;
    // Mode C: the ASCII-CAN adapter on a CAN bus with one ISO-TP ECU (engine 7E0/7E8).
    fixtures::CanBus bus;
    fixtures::AsciiCanAdapter can{bus, canConfig()};
    fixtures::IsoTpEcu canEcu{bus, fixtures::IsoTpEcu::Config()};
    // Mode A: the AT-command interpreter with a CAN vehicle behind it.
    fixtures::SimAtAdapter at{fixtures::SimAtAdapter::Preset::Qorv};
    Box box{ecu};
    std::unique_ptr<fixtures::MultiModeInterfacePort> line;
    std::unique_ptr<Halvex> device;

    static fixtures::AsciiCanAdapter::Config canConfig() {
        fixtures::AsciiCanAdapter::Config c;
        c.version = "V2521";
        c.rateSwitch = false;
        return c;
    }

    explicit HalvexRig(Box::Config config = Box::plain()) {
        at.addStandardEcus();
        box.attachAt(&at);
        box.attachCan(&can, &bus);
        box.addEcu(&canEcu);
        setConfig(config);
    }
    ~HalvexRig() {
        device.reset();
        line.reset();
    }

    void setConfig(const Box::Config& config) {
        device.reset();
        box.config = config;
        at.setIdentity(config.identity);
        line.reset(new fixtures::MultiModeInterfacePort(box));
        line->open();
    }

    Halvex& make(bool withPort = true) {
        device.reset();
        IoThreadOptions io;
        io.startThread = false;
        device.reset(new Halvex(host.startTime(), host.exitFlag(), withPort ? line.get() : nullptr, host.basePath(),
                                host.queue(), host.logger(), 0, io));
        // A USB serial port's id comes from the system's device tree; here the interface says it.
        device->hardwareInfo.usbId = box.config.usbId;
        return *device;
    }
    Halvex::Sm& m() { return *device->machine(); }

    template <class State>
    bool in() {
        return m().state_downcast<const State*>() != nullptr;
    }
    SmKkl::Sm* kline() {
        const auto* mode = m().state_downcast<const Halvex::KklMode*>();
        return mode ? mode->kline.machine() : nullptr;
    }

    // One host tick and one I/O-thread turn per virtual millisecond.
    void tick() {
        box.pump();
        device->iterate();
        if (SmKkl::Sm* k = kline()) k->ioThread()->runOnce();
        clock.advanceMs(1);
    }
    bool runUntil(const std::function<bool()>& done, double limitMs) {
        const double end = clock.nowMs() + limitMs;
        while (!done()) {
            if (clock.nowMs() > end) return false;
            tick();
        }
        return true;
    }
    void runFor(double ms) {
        runUntil([] { return false; }, ms);
    }

    void login(int32_t address, int32_t protocol, int32_t requestId, BusId bus = BusId(4, 1)) {
        LoginParams p;
        p.bus = bus;
        p.address = address;
        p.protocol = protocol;
        device->login(p, requestId);
    }
    // A login and the ticks until its one answer came (a K-line request in CanMode reaches the
    // K-line on the next iterate).
    bool loginAnswered(int32_t address, int32_t protocol, int32_t requestId, BusId bus = BusId(4, 1),
                       double limitMs = 200) {
        login(address, protocol, requestId, bus);
        return runUntil([&] { return answerCounts().count(requestId) > 0; }, limitMs);
    }
    void request(int32_t connectionId, const std::string& data, int32_t id) {
        Device::Packet packet(Device::PacketType::writeConnection,
                              Device::Parameter::Data::ConnectionPacket(connectionId, 0, data));
        packet.id = id;
        device->writeConnectionQueue(packet, false);
    }
    std::vector<std::pair<int32_t, LoginCommandResult>> results() {
        host.collect();
        return host.loginResults();
    }
    // Answers per request id: every login must have exactly one.
    std::map<int32_t, int> answerCounts() {
        std::map<int32_t, int> n;
        for (const auto& r : results()) n[r.first] += 1;
        return n;
    }
    int32_t loggedInConnection(int32_t requestId) {
        for (const auto& r : results())
            if (r.first == requestId && r.second.state == Device::LoginState::LoggedIn) return r.second.connectionId;
        return -1;
    }
    std::vector<Device::Parameter::Data::ConnectionPacket> dataPackets() {
        host.collect();
        return host.connectionPackets(Device::PacketType::dataFromConnection);
    }
    std::string dump() {
        std::string out;
        host.collect();
        for (const auto& p : host.packets()) out += fixtures::HostCapture::describe(p) + "\n";
        for (const auto& t : host.logTexts()) out += t + "\n";
        for (const auto& s : ecu.seen().errors) out += "ecu: " + s + "\n";
        return out;
    }
};

} // namespace halvex_test
