#include "plugins/qadro/Qadro.h"

#include "plugins/qadro/QadroSm.h"
#include "shared/adapters/DeviceSlots.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Logger.h"
#include "shared/serial/ComPort.h"

Qadro::Qadro(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
             HostResponseQueue* responseQueue, Logger* logger, uint8_t option, const IoThreadOptions& ioOptions)
    : Plugin::HardwareSerial(hostStartTime, exitFlag, port, basePath, responseQueue, logger, option) {
    hardwareInfo.deviceName = "Qadro";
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
        sm_ = DeviceMachine::startMachine<Sm>(*this, "Qadro", port, ioOptions);
}

Qadro::~Qadro() { DeviceMachine::closeAndDelete(sm_); }

void Qadro::login(const LoginParams& params, int32_t requestId) { DeviceMachine::loginSlot(*this, sm_, params, requestId); }
void Qadro::cancelLogin(int32_t) { DeviceMachine::cancelLoginSlot(sm_); }
void Qadro::logout(int32_t connectionId) { DeviceMachine::logoutSlot(*this, sm_, connectionId); }
void Qadro::iterate() { DeviceMachine::iterateSlot(sm_); }

bool Qadro::scan() {
    if (!sm_ || hardwareInfo.usbId != kUsbId)
        return false;
    // A port that fails while asked is simply not this interface.
    return Plugin::withoutLogLineOr(false, [&] {
        if (port->portType() != zelq::ComPort::FtdiDevice)
            return false;
        sm_->process_event(EvScan());
        if (!sm_->found)
            return false;
        hardwareInfo.adapterIdentity = sm_->infoA;
        hardwareInfo.infoText9 = sm_->revisionText;
        hardwareInfo.firmwareVersion = sm_->firmwareRevision;
        hardwareInfo.infoText11 = sm_->infoB;
        logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Green, "Qadro (%s): scan success ######",
                  port->portName().c_str());
        return true;
    });
}

bool Qadro::open() { return DeviceMachine::openSlot(*this, sm_); }
void Qadro::close() { DeviceMachine::closeSlot(sm_); }
