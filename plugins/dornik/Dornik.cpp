/*
 * Builds the Dornik adapter model by registering its accepted USB ids, its protocols and baud
 * rates for each bus, and its feature list. It starts the state machine only when a port is given.
 * scan hands detection to that machine through EvScan and computes the hardware id only when the
 * machine reports a device.
 */
#include "plugins/dornik/Dornik.h"

#include "plugins/dornik/DornikSm.h"
#include "shared/framework/Protocol.h"

#include <exception>

namespace {
const BusId kAnyBus(BusId::Any, 1);
const BusId kKline(BusId::KLine, 1);
const BusId kCan(BusId::Can, 1);
} // namespace

Dornik::Dornik(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
               HostResponseQueue* responseQueue, Logger* logger, uint8_t option, const IoThreadOptions& ioOptions)
    // An adapter waiting for an update (status 4) counts as open.
    : DeviceBase(DeviceMachine::OpenStatus::AliveOrUpdateRequired, hostStartTime, exitFlag, port, basePath,
                 responseQueue, logger, option) {
    hardwareInfo.deviceName = "Dornik";
    setName("Dornik");
    hardwareInfo.capabilityFlag = 1;
    // scan refuses any adapter whose usbId is not one of these two.
    acceptedUsbIds = {kUsbIdDornik, kUsbIdFennry};
    deviceType = 2;
    status = Device::HardwareStatus::Constructed;
    addProtocol(kAnyBus, Device::Protocol::Autodetect);
    for (int32_t p : {Device::Protocol::Kwp1281, Device::Protocol::Kwp2000, Device::Protocol::Obd2})
        addProtocol(kKline, p);
    addProtocol(kCan, Device::Protocol::Raw);
    for (int32_t b : {-1, 10400, 9600, 4800, 2400, 1200, 250})
        addBaudrate(kKline, b);
    addBaudrate(kCan, 500000);
    hardwareInfo.features = {0, 1, 7, 4, 5, 6, 7};
    // Without a port, no state machine is started here.
    if (port)
        startMachine("Dornik", port, ioOptions);
}

bool Dornik::scan() {
    Sm* sm = machine();
    if (!sm || !acceptedUsbIds.count(hardwareInfo.usbId))
        return false;
    // A flashed bootloader restarts the adapter as a new USB device: this object has lost it.
    if (sm->reattach)
        return false;
    // The probe runs inside the state machine, which reports its outcome through found.
    sm->process_event(EvScan());
    if (!sm->found)
        return false;
    // The hardware id is computed only after found is set.
    hardwareInfo.computeHardwareId();
    return true;
}
