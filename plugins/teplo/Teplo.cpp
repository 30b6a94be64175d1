#include "plugins/teplo/Teplo.h"

#include "plugins/teplo/TeploSm.h"
#include "shared/adapters/DeviceSlots.h"
#include "shared/framework/FtdiDeviceList.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/serial/ComPort.h"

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
    : Plugin::HardwareSerial(hostStartTime, exitFlag, port, basePath, responseQueue, logger, option) {
    Plugin::guarded([&] {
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
        if (port) {
            sm_ = new Sm(this, port, ioOptions);
            sm_->canOnly = canOnly_ ? 1 : 0;
            sm_->initiate();
            if (hardwareInfo.deviceName == "KGCP1")
                sm_->enablePic18f248Workaround();
        }
    }, [&](const char* what) {
        // No machine: every slot then refuses, and every login still gets its answer.
        delete sm_;
        sm_ = nullptr;
        logPrintf(this->logger, LogType::Device, LogPriority::Always, LogColour::Error, "Teplo %s: EXCEPTION: (%s)",
                  hardwareInfo.connectionName.c_str(), logText(what).c_str());
    });
}

// Known cable models by USB id, then by EEPROM texts (any letter case; the table's spelling is kept).
void Teplo::applyCableTable() {
    auto& info = hardwareInfo;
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

Teplo::~Teplo() { DeviceMachine::closeAndDelete(sm_); }

void Teplo::login(const LoginParams& params, int32_t requestId) { DeviceMachine::loginSlot(*this, sm_, params, requestId); }
void Teplo::cancelLogin(int32_t) { DeviceMachine::cancelLoginSlot(sm_); }
void Teplo::logout(int32_t connectionId) { DeviceMachine::logoutSlot(*this, sm_, connectionId); }
void Teplo::iterate() { DeviceMachine::iterateSlot(sm_); }

bool Teplo::scan() {
    if (!sm_ || port->portType() == zelq::ComPort::BluetoothPort)
        return false;
    sm_->process_event(EvScan());
    return sm_->found != 0;
}

bool Teplo::open() { return DeviceMachine::openSlot(*this, sm_); }
void Teplo::close() { DeviceMachine::closeSlot(sm_); }

void Teplo::flushBusQueue() {
    // Frames wait while the K-line has the line: its session's thread may be writing now.
    if (sm_ && sm_->stateCode == Sm::CodeCanMode)
        sm_->drainBusQueue();
}

void Teplo::setCanFilter(const std::set<int32_t>& canIds) {
    if (sm_)
        sm_->setCanFilter(canIds);
}
