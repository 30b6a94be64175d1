#include "shared/adapters/DeviceMachine.h"

#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/kline/SmKkl.h"
#include "shared/serial/ComPort.h"

#include <mutex>
#include <utility>

namespace DeviceMachine {

// ---------------------------------------------------------------------------------------------
// Core

Core::Core(Plugin::HardwareSerial* d, zelq::ComPort* p, const std::string& logName)
    : name(logName),
      device(d),
      logger(d->logger),
      statusWord(&d->status),
      exitFlag(d->exitFlag),
      port(p),
      logName_(logName) {}

void Core::setCancelFlag(uint8_t value) { __atomic_store_n(&cancelFlag, value, __ATOMIC_RELEASE); }

bool Core::cancelRequested() const { return __atomic_load_n(&cancelFlag, __ATOMIC_ACQUIRE) != 0; }

void Core::enterDisconnected() {
    setStatus(Device::HardwareStatus::Disconnected);
    found = 0;
}

void Core::enterDetected() {
    setStatus(Device::HardwareStatus::Detected);
    found = 1;
}

void Core::enterUpdateRequired() { setStatus(Device::HardwareStatus::PortOpen); }

void Core::enterConnected() {
    pendingRequestId = -1;
    setStatus(Device::HardwareStatus::Alive);
}

bool Core::updateRequired() const {
    const auto& hint = device->hardwareInfo.updateHint;
    return hint && hint->first != 0;
}

void Core::writeLoginFailed(const LoginParams& params, int32_t requestId, int32_t reason) {
    DeviceMachine::writeLoginFailed(*device, params, requestId, reason);
}

const char* Core::connName() const { return device->hardwareInfo.connectionName.c_str(); }

const char* Core::portName() const {
    if (port && !port->portName().empty()) return port->portName().c_str();
    return device->hardwareInfo.portName.c_str();
}

void Core::logException(const std::exception& e) const {
    logPrintf(logger, 2, 4, 6, "%s %s: EXCEPTION: (%s)", logName_.c_str(), connName(), logText(e.what()).c_str());
}

void Core::logFindHardwareException(const std::exception& e, const char* where) const {
    const std::string text = e.what();
    if (text.find("cannot set baudrate") != std::string::npos) return;
    logPrintf(logger, 2, 4, 6, "%s %s: findHardware->exception %s", logName_.c_str(), where ? where : portName(),
              logText(text).c_str());
}

bool Core::guardFindHardware(const std::function<bool()>& probe, const char* where) const {
    try {
        return probe();
    } catch (const std::exception& e) {
        logFindHardwareException(e, where);
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// KlineMode

KlineMode::KlineMode(Core& core, KlineOptions options) : core_(core), options_(std::move(options)) {}

KlineMode::~KlineMode() { reset(); }

void KlineMode::reset() {
    if (!machine_) return;
    try {
        machine_->terminate();
    } catch (...) {
    }
    machine_.reset();
}

SmKkl::Sm* KlineMode::create() {
    if (machine_ || !core_.port) return machine_.get();
    try {
        std::unique_ptr<SmKkl::Sm> made(
            new SmKkl::Sm(core_.device, core_.port, &core_.cancelFlag, options_.noLineControl, options_.io));
        made->statusReport = options_.statusReport;
        if (options_.configure) options_.configure(*made);
        made->initiate();
        made->process_event(SmKkl::EvOpen());
        machine_ = std::move(made);
    } catch (...) {
        // The mode goes on without a K-line machine; its logins are refused.
        machine_.reset();
    }
    return machine_.get();
}

int KlineMode::stateCode() const { return machine_ ? machine_->stateCode : -1; }

bool KlineMode::inDiagnoseSession() const { return stateCode() == SmKkl::CodeDiagnoseSession; }

bool KlineMode::loginActive() const {
    if (!machine_) return false;
    std::lock_guard<std::mutex> lock(machine_->sessionMutex());
    const int32_t state = machine_->loginResult.state;
    return state == Device::LoginState::InProgress || state == Device::LoginState::LoggedIn;
}

bool KlineMode::loginRunning() const { return machine_ && machine_->loginRunning.load(); }

bool KlineMode::refuse(const LoginParams& params, int32_t requestId, bool requireConnected) {
    const int code = stateCode();
    int32_t reason = -1;
    if (code < 0)
        reason = Device::FailureReason::KLineDisconnected;
    else if (code == SmKkl::CodeDiagnoseSession)
        reason = Device::FailureReason::AlreadyInDiagnoseSession;
    else if (code == SmKkl::CodeDisconnected || (requireConnected && code != SmKkl::CodeConnected))
        reason = Device::FailureReason::KLineDisconnected;
    if (reason < 0) return false;
    core_.writeLoginFailed(params, requestId, reason);
    return true;
}

void KlineMode::login(const LoginParams& params, int32_t requestId) {
    if (!machine_) {
        core_.writeLoginFailed(params, requestId, Device::FailureReason::KLineDisconnected);
        return;
    }
    machine_->process_event(SmKkl::EvLogin(params, requestId));
}

void KlineMode::logout(int32_t connectionId) {
    if (!create()) return;
    if (connectionId != -1) {
        std::lock_guard<std::mutex> lock(machine_->sessionMutex());
        if (machine_->connectionId != connectionId) return;
    }
    machine_->process_event(SmKkl::EvLogout());
}

void KlineMode::cancelLogin() {
    if (loginRunning()) core_.setCancelFlag(1);
}

int KlineMode::iterate() {
    if (!create()) return -1;
    machine_->process_event(SmKkl::EvIterate());
    return machine_->stateCode;
}

bool KlineMode::rawCanQueued() const {
    return core_.device->busQueueSize(BusId(BusId::Can, 1)) > 0 && !inDiagnoseSession();
}

void KlineMode::close() {
    // A machine made only to be closed would first test the line (echo, latency): close only one
    // that exists.
    if (machine_) machine_->process_event(SmKkl::EvClose());
}

} // namespace DeviceMachine
