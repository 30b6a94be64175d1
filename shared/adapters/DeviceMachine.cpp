/*
 * Implements the Core shared by device machines. It keeps the status word, the found flag and a
 * private in-service flag in step as the machine enters its outer states, and it lets go of or
 * reopens the device's line as service ends or a scan probes. It also answers logins and logouts
 * that no mode serves and picks the port name for log lines. Set-ups and probes are wrapped so
 * that an exception becomes a log line plus either a false result or a posted close. The repeat
 * limiter is built with a prefix of the log name and port, and the destructor says its held-back
 * counts.
 */
#include "shared/adapters/DeviceMachine.h"

#include "shared/adapters/AdapterLoss.h"

#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/ComPort.h"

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
      repeats([this](LogPriority priority, LogColour colour, const std::string& text) {
          // The port name is read each time a line is written, so a port that names itself later
          // shows that name. The text comes from logName_, not the constructor's parameter.
          logPrintf(logger, LogType::Device, priority, colour, "%s (%s): %s", logName_.c_str(),
                    logText(portName()).c_str(), text.c_str());
      }),
      logName_(logName) {}

// Counts still held back are written out here; once the machine is gone nothing would flush them.
Core::~Core() { repeats.flushAll(); }

void Core::setCancelFlag(uint8_t value) { cancelFlag.store(value); }

bool Core::cancelRequested() const { return cancelFlag.load() != 0; }

void Core::enterDisconnected() {
    setStatus(Device::HardwareStatus::Disconnected);
    found = 0;
    // A lost adapter, an unanswered keep-alive, a set-up that failed: the line is let go at once.
    // (Not read from the status word: a driver inside a mode may have written it already.)
    if (inService_ && !hostClosing)
        releaseLine(port);
    // Cleared after the release, so a second entry into Disconnected lets nothing go twice. The
    // host's close slots set hostClosing, and the port then stays open for the host.
    inService_ = false;
}

void Core::releaseLineIfLost() {
    // The login and iterate slots run this after each event. Unlike enterDisconnected, it goes by
    // the status word, which a driver inside a mode may have set while the machine still stands in
    // that mode.
    if (inService_ && status() == Device::HardwareStatus::Disconnected)
        releaseLine(port);
}

bool Core::probeLine(const std::function<bool()>& probe) {
    // Example: with the adapter unplugged, reclaimLine fails, false comes back and the probe never
    // runs. With the adapter there but the probe finding nothing, the line is released again and
    // false comes back.
    if (!reclaimLine(port))
        return false;
    if (probe())
        return true;
    releaseLine(port);
    return false;
}

void Core::enterDetected() {
    setStatus(Device::HardwareStatus::Detected);
    found = 1;
    inService_ = true;
}

void Core::enterUpdateRequired() {
    setStatus(Device::HardwareStatus::PortOpen);
    inService_ = true;
}

void Core::enterConnected() {
    pendingRequestId = -1;
    setStatus(Device::HardwareStatus::Alive);
    inService_ = true;
}

bool Core::updateRequired() const {
    const auto& hint = device->hardwareInfo.updateHint;
    // A missing hint, or one whose first value is 0, means no update, so EvOpen goes on past
    // UpdateRequired.
    return hint && hint->first != 0;
}

void Core::writeLoginFailed(const LoginParams& params, int32_t requestId, int32_t reason) {
    DeviceMachine::writeLoginFailed(*device, params, requestId, reason);
}

void Core::refuseLoginBecause(const LoginParams& params, int32_t requestId, int32_t reason, const std::string& why) {
    // A host that keeps asking gets its refusals summed up.
    if (repeats.admit("login refused"))
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "%s (%s): login refused (%s)",
                  logName_.c_str(), logText(portName()).c_str(), logText(why).c_str());
    // The failed answer is written on every call, whether or not the limiter let the log line
    // through.
    writeLoginFailed(params, requestId, reason);
}

void Core::answerLogout(int32_t connectionId) { device->loggedOut(connectionId); }

const char* Core::connName() const { return device->hardwareInfo.connectionName.c_str(); }

const char* Core::portName() const {
    // The live port's name wins when a port is set and its name is not empty; otherwise the name
    // stored in the hardware info is used.
    if (port && !port->portName().empty()) return port->portName().c_str();
    return device->hardwareInfo.portName.c_str();
}

void Core::logException(const char* what) const {
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "%s %s: EXCEPTION: (%s)",
              logName_.c_str(), connName(), logText(what).c_str());
}

void Core::logIterateException(const char* where, const char* mode, const char* what) const {
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
              "%s (%s): Disconnected EXCEPTION ITERATE (%s): (%s)", logName_.c_str(), where, mode,
              logText(what).c_str());
}

void Core::logFindHardwareException(const char* what, const char* where) const {
    const std::string text = what;
    // A probe that fails on setting the rate logs nothing; guardFindHardware still returns false
    // for it.
    if (text.find("cannot set baudrate") != std::string::npos) return;
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "%s %s: findHardware->exception %s",
              logName_.c_str(), where ? where : portName(), logText(text).c_str());
}

bool Core::guardSetUp(const std::function<void()>& setUp, const std::function<void()>& close) const {
    return Plugin::guarded(setUp, [&](const char* what) {
        logException(what);
        // The exception line is logged before close runs, so it comes ahead of anything the close
        // posts.
        close();
    });
}

bool Core::guardFindHardware(const std::function<bool()>& probe, const char* where) const {
    return Plugin::guardedOr(probe, [&](const char* what) {
        logFindHardwareException(what, where);
        // Any exception from the probe ends in false after its log line, so a scan treats it as no
        // hardware found.
        return false;
    });
}

} // namespace DeviceMachine
