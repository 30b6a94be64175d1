/*
 * Forwards each host slot to the owned machine. Login, logout, iterate, open and close go through
 * the DeviceSlots helpers; cancelLogin, flushBusQueue and setCanFilter are forwarded directly and
 * do nothing without a machine.
 */
#include "shared/adapters/DeviceBase.h"

namespace DeviceMachine {

HostSlots::HostSlots(OpenStatus openStatus, const int64_t* hostStartTime, const ExitFlag* exitFlag,
                     zelq::ComPort* port, const std::string& basePath, HostResponseQueue* responseQueue,
                     Logger* logger, uint8_t option)
    : Plugin::HardwareSerial(hostStartTime, exitFlag, port, basePath, responseQueue, logger, option),
      openStatus_(openStatus) {}

HostSlots::~HostSlots() { closeAndDelete(machine_); }

void HostSlots::login(const LoginParams& params, int32_t requestId) {
    loginSlot(*this, machine_.get(), params, requestId);
}
// The request id is not passed on: the hook cancels whatever K-line login is running.
void HostSlots::cancelLogin(int32_t) {
    if (machine_)
        machine_->cancelLogin();
}
void HostSlots::logout(int32_t connectionId) { logoutSlot(*this, machine_.get(), connectionId); }
void HostSlots::iterate() { iterateSlot(machine_.get()); }
// PortOpen counts as open only for a device built with AliveOrUpdateRequired.
bool HostSlots::open() { return openSlot(*this, machine_.get(), openStatus_ == OpenStatus::AliveOrUpdateRequired); }
void HostSlots::close() { closeSlot(machine_.get()); }

void HostSlots::flushBusQueue() {
    if (machine_)
        machine_->flushBusQueue();
}

void HostSlots::setCanFilter(const std::set<int32_t>& canIds) {
    if (machine_)
        machine_->setCanFilter(canIds);
}

} // namespace DeviceMachine
