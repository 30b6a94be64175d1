#include "plugins/halvex/Halvex.h"

#include "plugins/halvex/HalvexSm.h"
#include "shared/adapters/DeviceSlots.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Protocol.h"

#include <algorithm>

namespace {

const BusId kAnyBus(1, 1);
const BusId kKline(4, 1);
const BusId kCan(6, 1);

} // namespace

Halvex::Halvex(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
               HostResponseQueue* responseQueue, Logger* logger, uint8_t option, const IoThreadOptions& klineIo)
    : Plugin::HardwareSerial(hostStartTime, exitFlag, port, basePath, responseQueue, logger, option) {
    hardwareInfo.deviceName = "Halvex";
    setName("Halvex");
    acceptedUsbIds = {kUsbIdPlain, kUsbIdGrisbo, kUsbIdTarnel};
    deviceType = 2;
    status = Device::HardwareStatus::Constructed;
    addProtocol(kAnyBus, 1);
    for (int32_t p : {2, 3, 4}) addProtocol(kKline, p);
    for (int32_t b : {-1, 10400, 9600, 4800, 2400, 1200, 250}) addBaudrate(kKline, b);
    if (port) {
        machine_.reset(new Sm(this, port, klineIo));
        machine_->initiate();
    }
}

Halvex::~Halvex() {
    if (!machine_) return;
    // It goes either way; its exits have answered what they could.
    Plugin::withoutLogLine([&] {
        machine_->process_event(EvClose());
        machine_->terminate();
    });
    machine_.reset();
}

void Halvex::login(const LoginParams& params, int32_t requestId) {
    DeviceMachine::loginSlot(*this, machine_.get(), params, requestId);
}

void Halvex::cancelLogin(int32_t) {
    if (!machine_) return;
    // A K-line login runs inside the host's login call: a cancel from another thread may only
    // raise the flag that login polls, never touch the machine.
    if (machine_->klineLoginRunning.load()) {
        machine_->setCancelFlag(1);
        return;
    }
    machine_->process_event(EvCancelLogin());
}

void Halvex::logout(int32_t connectionId) { DeviceMachine::logoutSlot(*this, machine_.get(), connectionId); }
void Halvex::iterate() { DeviceMachine::iterateSlot(machine_.get()); }

bool Halvex::scan() {
    if (!machine_) return false;
    if (!acceptedUsbIds.count(hardwareInfo.usbId)) return false;
    machine_->process_event(EvScan());
    if (!machine_->found) return false;
    Device::HardwareInfo& info = hardwareInfo;
    info.features.push_back(0);
    if (machine_->canFirmware) {
        if (!machine_->tarnel) info.deviceName += " Expert";
        // One scan's capabilities: a repeated scan neither lists the rates twice nor replaces the
        // channel (which would drop the frames queued on it).
        info.busCapabilities[kCan].baudrates = {500000, 100000};
        if (!buses.count(kCan)) addProtocol(kCan, Device::Protocol::Raw);
        info.features.push_back(1);
        info.features.push_back(7);
    } else {
        info.busCapabilities.erase(kCan);
    }
    if (info.usbId == kUsbIdGrisbo) info.deviceName = "Grisbo";
    info.computeHardwareId();
    return true;
}

bool Halvex::open() {
    if (!machine_) return false;
    machine_->process_event(EvOpen());
    const int32_t s = status.load();
    return s == Device::HardwareStatus::Alive || s == Device::HardwareStatus::PortOpen;
}

void Halvex::close() { DeviceMachine::closeSlot(machine_.get()); }

void Halvex::setCanFilter(const std::set<int32_t>& canIds) {
    if (machine_) machine_->setCanFilter(canIds);
}
