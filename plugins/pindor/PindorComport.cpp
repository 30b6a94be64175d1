/*
 * Builds a CAN-only device over a serial port. When the host gives a port, it creates and starts
 * an ASCII-CAN driver that owns the line, and forwards the host's calls to it. Login answers that
 * the driver queues are sent on by iterate, oldest first. A scan refuses Bluetooth ports, picks
 * the adapter variant from the USB id, and pushes the driver's current filter when it is in filter
 * mode.
 */
#include "plugins/pindor/PindorComport.h"

#include "shared/adapters/Pindor.h"
#include "shared/framework/Logger.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Protocol.h"
#include "shared/framework/ComPort.h"

namespace {
const char* const kName = "Pindor";
}

PindorComport::PindorComport(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
                             const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger,
                             uint8_t option)
    : Plugin::HardwareSerial(hostStartTime, exitFlag, port, basePath, responseQueue, logger, option) {
    hardwareInfo.deviceName = kName;
    setName(kName);
    acceptedUsbIds.insert(Pindor::kUsbIdPlain);
    deviceType = kDeviceType;
    status = Device::HardwareStatus::Constructed;
    addProtocol(BusId(BusId::Any, 1), Device::Protocol::Autodetect);
    addProtocol(BusId(BusId::Can, 1), Device::Protocol::Raw);
    addBaudrate(BusId(BusId::Can, 1), kBaudrate);
    hardwareInfo.features = {7, 1};
    if (port) {
        driver_ = std::make_unique<Pindor::Sm>(this, port);
        // The line is handed to the driver before it starts.
        driver_->ownsLine = true;
        driver_->start();
    }
}

PindorComport::~PindorComport() {
    // No closing command: the adapter's channel is left as it is.
    if (driver_) {
        // The driver is stopped before it is destroyed.
        driver_->stop();
        driver_.reset();
    }
}

void PindorComport::login(const LoginParams& params, int32_t requestId) {
    // Without a driver every login is answered at once as failed with BusNotServed.
    if (!driver_) {
        LoginCommandResult result(params);
        result.state = Device::LoginState::Failed;
        result.reason = Device::FailureReason::BusNotServed;
        loginCommandResult(result, requestId);
        return;
    }
    driver_->login(params, requestId);
}

void PindorComport::logout(int32_t connectionId) {
    if (driver_)
        driver_->logout(connectionId);
}

void PindorComport::iterate() {
    if (!driver_)
        return;
    driver_->iterate();
    // Queued answers are flushed in the same call that produced them.
    writePendingResults();
}

void PindorComport::writePendingResults() {
    auto& pending = driver_->pendingResults;
    while (!pending.empty()) {
        // The entry is copied out before pop_front destroys it.
        const Pindor::PendingResult entry = pending.front();
        pending.pop_front();
        loginCommandResult(entry.result, entry.requestId);
    }
}

bool PindorComport::scan() {
    if (!driver_ || port->portType() == zelq::ComPort::BluetoothPort)
        return false;
    driver_->scan();
    if (!driver_->foundFlag)
        return false;
    logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Green, "Pindor (%s): scan success ######",
              logText(port->portName()).c_str());
    // The 29-bit filter form is never used by this device.
    driver_->adapterVariant =
        hardwareInfo.usbId == Pindor::kUsbIdPlain ? Pindor::Variant::Plain : Pindor::Variant::Filter11;
    if (driver_->canManager->isFilterMode())
        setCanFilter(driver_->canManager->currentFilter());
    return true;
}

bool PindorComport::open() {
    if (!driver_)
        return false;
    driver_->open();
    // Success only if the driver left the device Alive.
    return status == Device::HardwareStatus::Alive;
}

void PindorComport::setCanFilter(const std::set<int32_t>& canIds) {
    if (driver_)
        driver_->setAcceptanceFilter(canIds);
}
