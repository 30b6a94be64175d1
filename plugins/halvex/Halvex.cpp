/*
 * Sets up the Halvex device. The constructor registers its protocols and K-line baud rates, and
 * starts the machine when a port is given. scan runs the machine's scan and, for an accepted USB
 * id and a found device, records its features. CAN firmware adds CAN with two baud rates and a raw
 * channel; otherwise any CAN capability is removed. The Grisbo id renames the device, and the
 * hardware id is computed last, after every name and feature change.
 */
#include "plugins/halvex/Halvex.h"

#include "plugins/halvex/HalvexSm.h"
#include "shared/framework/Protocol.h"

#include <algorithm>

namespace {

const BusId kAnyBus(1, 1);
const BusId kKline(4, 1);
const BusId kCan(6, 1);

} // namespace

Halvex::Halvex(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
               HostResponseQueue* responseQueue, Logger* logger, uint8_t option, const IoThreadOptions& klineIo)
    : DeviceBase(DeviceMachine::OpenStatus::AliveOrUpdateRequired, hostStartTime, exitFlag, port, basePath,
                 responseQueue, logger, option) {
    hardwareInfo.deviceName = "Halvex";
    setName("Halvex");
    acceptedUsbIds = {kUsbIdPlain, kUsbIdGrisbo, kUsbIdTarnel};
    deviceType = 2;
    status = Device::HardwareStatus::Constructed;
    addProtocol(kAnyBus, 1);
    for (int32_t p : {2, 3, 4}) addProtocol(kKline, p);
    for (int32_t b : {-1, 10400, 9600, 4800, 2400, 1200, 250}) addBaudrate(kKline, b);
    if (port)
        startMachine("Halvex", port, klineIo);
}

bool Halvex::scan() {
    Sm* const m = machine();
    if (!m) return false;
    if (!acceptedUsbIds.count(hardwareInfo.usbId)) return false;
    m->process_event(EvScan());
    // Without a found device, hardwareInfo is left unchanged.
    if (!m->found) return false;
    Device::HardwareInfo& info = hardwareInfo;
    info.features.push_back(0);
    if (m->canFirmware) {
        if (!m->tarnel) info.deviceName += " Expert";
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
