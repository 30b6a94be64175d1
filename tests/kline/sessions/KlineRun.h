#pragma once
// A whole K-line session on the virtual clock: a device whose port is the simulated ECU's line, and
// the K-line machine over it with its I/O thread stepped by hand. Tests log in, queue host requests
// and step milliseconds until what they wait for has come.
#include "shared/framework/Hardware.h"
#include "shared/framework/PacketType.h"
#include "shared/kline/SmKkl.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"

#include <memory>
#include <string>
#include <vector>

namespace sessions_test {

class KlineRun {
public:
    KlineRun() : hardware(host.startTime(), host.exitFlag(), &port, host.basePath(), host.queue(), host.logger(), 0) {
        hardware.hardwareInfo.connectionName = "COM9";
        hardware.hardwareInfo.portName = "ttyKLINE0";
        port.open();
    }
    ~KlineRun() { close(); }
    KlineRun(const KlineRun&) = delete;
    KlineRun& operator=(const KlineRun&) = delete;

    // The K-line machine, opened: Connected and ready for a login when `connected()`.
    void open() {
        IoThreadOptions options;
        options.startThread = false;
        machine = std::make_unique<SmKkl::Sm>(&hardware, &port, &cancelFlag, 0, options);
        machine->initiate();
        machine->process_event(SmKkl::EvOpen());
    }
    bool connected() const { return machine && machine->stateCode == SmKkl::CodeConnected; }
    // The machine ends here, so its exit actions run while everything they touch is still there.
    void close() {
        if (machine) {
            machine->terminate();
            machine.reset();
        }
    }
    // Logs in to the ECU on the first K-line; the session's connection id, or -1.
    int login(int32_t requestId = 7, int32_t address = 0x01) {
        LoginParams p;
        p.bus = BusId{4, 1};
        p.address = address;
        machine->process_event(SmKkl::EvLogin(p, requestId));
        host.collect();
        const auto results = host.loginResults();
        if (results.empty() || results.back().second.state != Device::LoginState::LoggedIn)
            return -1;
        return results.back().second.connectionId;
    }
    // One millisecond: an I/O-thread turn, then the host's iterate.
    void step() {
        machine->ioThread()->runOnce();
        clock.advanceMs(1);
        machine->process_event(SmKkl::EvIterate());
    }
    // Steps until pred holds (true) or limitMs have passed (false).
    template <class Pred>
    bool runUntil(Pred pred, double limitMs) {
        const double end = clock.nowMs() + limitMs;
        while (!pred()) {
            if (clock.nowMs() > end)
                return false;
            step();
        }
        return true;
    }
    void runFor(double ms) {
        runUntil([] { return false; }, ms);
    }
    void request(int connection, const std::string& hex, int32_t id) {
        Device::Packet packet(Device::PacketType::writeConnection,
                              Device::Parameter::Data::ConnectionPacket(connection, 0, fixtures::bytes(hex)));
        packet.id = id;
        hardware.writeConnectionQueue(packet, false);
    }
    std::vector<Device::Packet> packetsOf(int32_t type) {
        host.collect();
        return host.packetsOfType(type);
    }
    size_t count(int32_t type) { return packetsOf(type).size(); }
    bool runUntilCount(int32_t type, size_t n, double limitMs = 5000) {
        return runUntil([&] { return count(type) >= n; }, limitMs);
    }

    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    fixtures::SimulatedKlineEcu ecu;
    fixtures::KlineEcuPort port{ecu, "ttyKLINE0"};
    Plugin::HardwareSerial hardware;
    CancelFlag cancelFlag{0};
    std::unique_ptr<SmKkl::Sm> machine;
};

} // namespace sessions_test
