#pragma once
// The ASCII-CAN driver in a small device on a fake port, with the simulated adapter and an ISO-TP ECU
// behind it on a simulated bus, all on the virtual clock. step() is one host tick: one virtual
// millisecond, the world moves, the driver iterates and its queued login answers go to the host.
#include "shared/adapters/Pindor.h"
#include "shared/can/SmIsoTp.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Protocol.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/can/AsciiCanAdapter.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pindor_test {

using fixtures::AsciiCanAdapter;

// The device side the driver needs: the bus queue of {6,1}, the identifier table, the filter slot.
class DriverDevice : public Plugin::HardwareSerial {
public:
    DriverDevice(fixtures::HostCapture& host, zelq::ComPort* port)
        : Plugin::HardwareSerial(host.startTime(), host.exitFlag(), port, host.basePath(), host.queue(),
                                 host.logger(), 0) {
        addProtocol(BusId(BusId::Can, 1), Device::Protocol::Raw);
        canIdTable[0x01].ids.push_back({0x7E0, 0x7E8});
        canIdTable[0x02].ids.push_back({0x7E1, 0x7E9});
    }
    void setCanFilter(const std::set<int32_t>& ids) override {
        filterCalls.push_back(ids);
        if (driver)
            driver->setAcceptanceFilter(ids);
    }
    Pindor::Sm* driver = nullptr;
    std::vector<std::set<int32_t>> filterCalls;
};

inline int resetIsoTpRegistry() {
    SmIsoTp::Registry::instance().reset();
    return 0;
}

struct Rig {
    explicit Rig(AsciiCanAdapter::Config adapterConfig = AsciiCanAdapter::Config(),
                 fixtures::IsoTpEcu::Config ecuConfig = fixtures::IsoTpEcu::Config())
        : registryReset(resetIsoTpRegistry()),
          ecu(bus, ecuConfig),
          adapter(bus, adapterConfig),
          front(port, adapter, bus),
          device(host, (port.open(), &port)) {
        front.addEcu(ecu);
        // The line as a creator that starts the driver in Connected leaves it.
        port.setBaudrate(adapterConfig.serialRate);
        port.clearTimeline();
    }
    ~Rig() {
        if (driver)
            driver->stop();
    }

    // The driver as its creator makes it; `prepare` runs before it is initiated.
    Pindor::Sm& make(const std::function<void(Pindor::Sm&)>& prepare = nullptr) {
        driver.reset(new Pindor::Sm(&device, &port));
        device.driver = driver.get();
        if (prepare)
            prepare(*driver);
        driver->start();
        return *driver;
    }

    void flushResults() {
        auto& pending = driver->pendingResults;
        while (!pending.empty()) {
            device.loginCommandResult(pending.front().result, pending.front().requestId);
            pending.pop_front();
        }
    }

    void step() {
        clock.advanceMs(1);
        front.pump();
        driver->iterate();
        flushResults();
    }
    void run(int ms) {
        for (int i = 0; i < ms; ++i)
            step();
    }
    bool runUntil(const std::function<bool()>& done, int maxMs) {
        for (int i = 0; i < maxMs; ++i) {
            if (done())
                return true;
            step();
        }
        return done();
    }

    // scan and open the way the plug-in does; true when Connected.
    bool connect() {
        driver->scan();
        if (!driver->foundFlag)
            return false;
        driver->open();
        return driver->isConnected();
    }

    void login(int32_t address, int32_t requestId, BusId bus = BusId(BusId::Can, 1)) {
        LoginParams p;
        p.bus = bus;
        p.address = address;
        p.protocol = Device::Protocol::Uds;
        p.transport = Device::TransportProtocol::IsoTp;
        driver->login(p, requestId);
        flushResults();
    }

    std::vector<LoginCommandResult> results(int32_t requestId) {
        return host.loginResults(requestId);
    }

    // Commands the adapter got, without the line-clearing CR of a probe.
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

    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    int registryReset;
    fixtures::CanBus bus;
    fixtures::IsoTpEcu ecu;
    AsciiCanAdapter adapter;
    fixtures::FakeComPort port;
    fixtures::AsciiCanFakeFront front;
    DriverDevice device;
    std::unique_ptr<Pindor::Sm> driver;
};

} // namespace pindor_test
