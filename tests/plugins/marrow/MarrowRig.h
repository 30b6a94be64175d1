#pragma once
// A Marrow device in this process on the virtual clock: a simulated K-line ECU behind a fake cable
// (plain or posing as an FTDI port), the current user's registry as a file in a temporary folder,
// and the I/O thread stepped by hand once per virtual millisecond.
#include "plugins/marrow/KnownPortList.h"
#include "plugins/marrow/Marrow.h"
#include "platform/Registry.h"
#include "shared/framework/Payloads.h"
#include "shared/kline/SmKkl.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace marrow_test {

// A folder that is removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/marrow_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~TempFolder() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The current user's registry as a file in a temporary folder, and a fresh process-wide list.
class UserRegistryFile {
public:
    UserRegistryFile() : file_(folder_.path() + "/registry.json") {
        previous_ = platform::installRegistryHive(platform::RegistryRoot::CurrentUser, platform::makeFileHive(file_));
        KnownPortList::forget();
    }
    ~UserRegistryFile() {
        KnownPortList::forget();
        platform::installRegistryHive(platform::RegistryRoot::CurrentUser, previous_);
    }
    const std::string& file() const { return file_; }
    // Reads the file again, as the next process would.
    void reopen() {
        platform::installRegistryHive(platform::RegistryRoot::CurrentUser, platform::makeFileHive(file_));
        KnownPortList::forget();
    }

private:
    TempFolder folder_;
    std::string file_;
    std::shared_ptr<platform::RegistryHive> previous_;
};

struct MarrowRig {
    fixtures::VirtualClock clock;
    UserRegistryFile registry;
    fixtures::HostCapture host;
    fixtures::SimulatedKlineEcu ecu;
    fixtures::KlineEcuPort line{ecu, "ttyUSB0"};
    std::unique_ptr<fixtures::FakeFtdiComPort> ftdi;
    std::unique_ptr<Marrow> device;

    MarrowRig() { line.open(); }
    ~MarrowRig() {
        device.reset();
        line.setPeer(nullptr);
    }

    // The FTDI texts the cable's EEPROM holds; call before make() to hand over an FTDI port.
    void asFtdi(const std::string& manufacturer, const std::string& description, const std::string& serial) {
        line.setFtdiStrings(manufacturer, description, serial);
        ftdi.reset(new fixtures::FakeFtdiComPort(line));
    }
    zelq::ComPort* port() { return ftdi ? static_cast<zelq::ComPort*>(ftdi.get()) : &line; }

    Marrow& make(bool withPort = true) {
        device.reset();
        IoThreadOptions io;
        io.startThread = false;
        device.reset(new Marrow(host.startTime(), host.exitFlag(), withPort ? port() : nullptr, host.basePath(),
                                host.queue(), host.logger(), 0, io));
        return *device;
    }
    SmKkl::Sm& m() { return *device->machine(); }

    // One host tick and one I/O-thread turn per virtual millisecond.
    void tick() {
        device->iterate();
        device->machine()->ioThread()->runOnce();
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
    // Ticks until the machine reaches the state (by its code).
    bool runUntilState(int code, double limitMs) {
        return runUntil([&] { return m().stateCode == code; }, limitMs);
    }

    void login(int32_t address, int32_t protocol, int32_t requestId, BusId bus = BusId(4, 1)) {
        LoginParams p;
        p.bus = bus;
        p.address = address;
        p.protocol = protocol;
        device->login(p, requestId);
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
    std::vector<Device::Parameter::Data::ConnectionPacket> dataPackets() {
        host.collect();
        return host.connectionPackets(Device::PacketType::dataFromConnection);
    }
};

} // namespace marrow_test
