/*
 * Sets up the Qadro device on DeviceBase, which reports it open only when Alive. It registers raw
 * CAN at two baud rates and three K-line protocols, and starts its machine when a port is given. A
 * scan accepts only a running machine, the device's own USB id and an FTDI port. It then runs the
 * machine's scan and, when the machine reports the interface found, copies the identity texts it
 * read into the hardware info.
 */
#include "plugins/qadro/Qadro.h"

#include "plugins/qadro/QadroSm.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Logger.h"
#include "shared/framework/ComPort.h"

Qadro::Qadro(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
             HostResponseQueue* responseQueue, Logger* logger, uint8_t option, const IoThreadOptions& ioOptions)
    : DeviceBase(DeviceMachine::OpenStatus::AliveOnly, hostStartTime, exitFlag, port, basePath, responseQueue, logger,
                 option) {
    hardwareInfo.deviceName = "Qadro";
    // The connection name is fixed rather than taken from the port.
    hardwareInfo.connectionName = "FTDI";
    setName("Qadro (FTDI)");
    acceptedUsbIds.insert(kUsbId);
    deviceType = 8;
    status = Device::HardwareStatus::Constructed;
    addProtocol(BusId(BusId::Any, 1), Device::Protocol::Autodetect);
    addProtocol(BusId(BusId::Can, 1), Device::Protocol::Raw);
    for (int32_t protocol : {Device::Protocol::Kwp1281, Device::Protocol::Kwp2000, Device::Protocol::Obd2})
        addProtocol(BusId(BusId::KLine, 1), protocol);
    addBaudrate(BusId(BusId::Can, 1), 500000);
    addBaudrate(BusId(BusId::Can, 1), 100000);
    addBaudrate(BusId(BusId::KLine, 1), -1);
    hardwareInfo.features = {7, 1, 0};
    if (port)
        startMachine("Qadro", port, ioOptions);
}

bool Qadro::scan() {
    Sm* sm = machine();
    // A wrong USB id is refused before the port is touched.
    if (!sm || hardwareInfo.usbId != kUsbId)
        return false;
    // A port that fails while asked is simply not this interface.
    return Plugin::withoutLogLineOr(false, [&] {
        if (port->portType() != zelq::ComPort::FtdiDevice)
            return false;
        // The scan event fills found and the info fields copied below; they are copied only when
        // found is set.
        sm->process_event(EvScan());
        if (!sm->found)
            return false;
        hardwareInfo.adapterIdentity = sm->infoA;
        hardwareInfo.infoText9 = sm->revisionText;
        hardwareInfo.firmwareVersion = sm->firmwareRevision;
        hardwareInfo.infoText11 = sm->infoB;
        logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Green, "Qadro (%s): scan success ######",
                  port->portName().c_str());
        return true;
    });
}
