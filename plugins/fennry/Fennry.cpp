#include "plugins/fennry/Fennry.h"

#include "plugins/fennry/FennrySm.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/ComPort.h"

Fennry::Fennry(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
               HostResponseQueue* responseQueue, Logger* logger, uint8_t option, const IoThreadOptions& ioOptions)
    // An adapter waiting for an update (status 4) counts as open.
    : DeviceBase(DeviceMachine::OpenStatus::AliveOrUpdateRequired, hostStartTime, exitFlag, port, basePath,
                 responseQueue, logger, option) {
    hardwareInfo.deviceName = "Fennry";
    setName("Fennry");
    acceptedUsbIds.insert(kUsbId);
    deviceType = 2;
    status = Device::HardwareStatus::Constructed;
    addProtocol(BusId(BusId::Any, 1), Device::Protocol::Autodetect);
    for (int32_t protocol : {Device::Protocol::Kwp1281, Device::Protocol::Kwp2000, Device::Protocol::Obd2})
        addProtocol(BusId(BusId::KLine, 1), protocol);
    addProtocol(BusId(BusId::Can, 1), Device::Protocol::Raw);
    for (int32_t baud : {-1, 10400, 9600, 4800, 2400, 1200, 250})
        addBaudrate(BusId(BusId::KLine, 1), baud);
    addBaudrate(BusId(BusId::Can, 1), 500000);
    hardwareInfo.features = {0, 1, 4, 5, 6, 7};
    if (port)
        startMachine("Fennry", port, ioOptions);
}

bool Fennry::scan() {
    Sm* sm = machine();
    if (!sm)
        return false;
    // A port that fails while asked is simply not this interface.
    return Plugin::withoutLogLineOr(false, [&] {
        // Served on COM ports only: an FTDI device port is some other interface.
        if (port->portType() == zelq::ComPort::FtdiDevice || hardwareInfo.usbId != kUsbId)
            return false;
        sm->process_event(EvScan());
        return sm->found != 0;
    });
}
