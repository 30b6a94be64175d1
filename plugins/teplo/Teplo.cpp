/*
 * Describes a Teplo cable from what its port reports, then starts its machine. The constructor
 * fills in the hardware description and lets applyCableTable settle the model from the USB id and
 * EEPROM texts. Only after that does it declare the buses, because the table's canOnly_ decides
 * whether the K-line protocols and rates are added. scan sends EvScan into the machine and reports
 * whether the cable was found.
 */
#include "plugins/teplo/Teplo.h"

#include "plugins/teplo/TeploSm.h"
#include "shared/adapters/DeviceSlots.h"
#include "shared/framework/FtdiDeviceList.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/ComPort.h"

#include <boost/algorithm/string/predicate.hpp>

namespace {
const char* const kSjk = "SJK-DIGITAL";
const char* const kSjkCanOnly = "SJK CAN-VAG";
const char* const kSjkTeplo = "SJK Teplo VAG";
const char* const kAutoDia = "AutoDia";
const char* const kK509 = "K509";
} // namespace

Teplo::Teplo(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
             HostResponseQueue* responseQueue, Logger* logger, uint8_t option, const IoThreadOptions& ioOptions)
    : DeviceBase(DeviceMachine::OpenStatus::AliveOnly, hostStartTime, exitFlag, port, basePath, responseQueue, logger,
                 option) {
    // The cable's model decides its buses: a port that cannot tell it leaves the device without a machine.
    const bool described = Plugin::guardedOr([&] {
        hardwareInfo.deviceName = "Teplo";
        setName("Teplo");
        if (port && port->portType() == zelq::ComPort::FtdiDevice) {
            hardwareInfo.usbId = int32_t(ftdiDeviceListUsbId(port));
            applyCableTable();
            hardwareInfo.computeHardwareId();
        }
        deviceType = 7;
        status = Device::HardwareStatus::Constructed;
        addProtocol(BusId(BusId::Any, 1), Device::Protocol::Autodetect);
        addProtocol(BusId(BusId::Can, 1), Device::Protocol::Raw);
        addBaudrate(BusId(BusId::Can, 1), 500000);
        addBaudrate(BusId(BusId::Can, 1), 100000);
        hardwareInfo.features = {7, 1};
        if (!canOnly_) {
            hardwareInfo.features.push_back(0);
            for (int32_t protocol : {Device::Protocol::Kwp1281, Device::Protocol::Kwp2000, Device::Protocol::Obd2})
                addProtocol(BusId(BusId::KLine, 1), protocol);
            for (int32_t baud : {-1, 10400, 9600, 4800, 2400, 1200, 250})
                addBaudrate(BusId(BusId::KLine, 1), baud);
        }
        return true;
    }, [&](const char* what) {
        logPrintf(this->logger, LogType::Device, LogPriority::Always, LogColour::Error, "Teplo %s: EXCEPTION: (%s)",
                  hardwareInfo.connectionName.c_str(), logText(what).c_str());
        return false;
    });
    // Without a port, or when the description failed, no machine starts: machine() stays null and
    // scan answers false.
    if (port && described)
        startMachine("Teplo", port, ioOptions);
    if (machine() && hardwareInfo.deviceName == "KGCP1")
        machine()->enablePic18f248Workaround();
}

// Known cable models by USB id, then by EEPROM texts (any letter case; the table's spelling is kept).
void Teplo::applyCableTable() {
    auto& info = hardwareInfo;
    // The USB id wins, so a KGCP1 match returns before any EEPROM text is compared. For example,
    // manufacturer "sjk-digital" with description "sjk can-vag" becomes "SJK-DIGITAL" and "SJK
    // CAN-VAG" and marks the cable CAN-only. An unknown manufacturer is left exactly as read.
    if (uint32_t(info.usbId) == kKgcp1UsbId) {
        info.manufacturer = "KG";
        info.deviceName = "KGCP1";
        info.description = "KGCP1";
        return;
    }
    if (boost::iequals(info.manufacturer, kSjk)) {
        info.manufacturer = kSjk;
        if (boost::iequals(info.description, kSjkCanOnly)) {
            info.deviceName = info.description = kSjkCanOnly;
            canOnly_ = true;
        } else if (boost::iequals(info.description, kSjkTeplo)) {
            info.deviceName = info.description = kSjkTeplo;
        }
    } else if (boost::iequals(info.manufacturer, kAutoDia)) {
        info.manufacturer = kAutoDia;
        if (boost::iequals(info.description, kK509)) {
            info.description = kK509;
            info.deviceName = info.manufacturer + " " + info.description;
        }
    }
}

bool Teplo::scan() {
    // Bluetooth ports are never probed. Otherwise the answer is whether the machine's scan left
    // found non-zero.
    if (!machine() || port->portType() == zelq::ComPort::BluetoothPort)
        return false;
    machine()->process_event(EvScan());
    return machine()->found != 0;
}
