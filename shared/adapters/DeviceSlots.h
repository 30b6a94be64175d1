#pragma once
// The host's calls of a device that hands them to its device machine as events. The machine may be
// missing (the host gave no port, or making it failed): a slot then does nothing, and a login still
// gets its one answer. Used from the device's source, where the machine's states are known.
#include "shared/adapters/DeviceMachine.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"

#include <exception>
#include <memory>
#include <utility>

namespace DeviceMachine {

// Makes and starts the device's machine. When that throws there is no machine: every slot then
// refuses, every login still gets its answer, and the log says why ("NAME port: EXCEPTION: (...)").
template <class Machine, class Device, class... Args>
std::unique_ptr<Machine> startMachine(Device& device, const char* name, Args&&... args) {
    std::unique_ptr<Machine> sm;
    Plugin::guarded([&] {
        sm = std::make_unique<Machine>(&device, std::forward<Args>(args)...);
        sm->initiate();
    }, [&](const char* what) {
        sm.reset();
        logPrintf(device.logger, LogType::Device, LogPriority::Always, LogColour::Error, "%s %s: EXCEPTION: (%s)", name,
                  device.hardwareInfo.connectionName.c_str(), logText(what).c_str());
    });
    return sm;
}

// No machine: the login is answered failed, reason 5.
template <class Machine>
void loginSlot(Plugin::Hardware& device, Machine* sm, const LoginParams& params, int32_t requestId) {
    if (!sm) {
        writeLoginFailed(device, params, requestId, Device::FailureReason::KLineDisconnected);
        return;
    }
    sm->process_event(Events::EvLogin(params, requestId));
    sm->releaseLineIfLost();
}

// No machine: no connection either, the logout is answered at once.
template <class Machine>
void logoutSlot(Plugin::Hardware& device, Machine* sm, int32_t connectionId) {
    if (!sm) {
        device.loggedOut(connectionId);
        return;
    }
    sm->process_event(Events::EvLogout(connectionId));
}

template <class Machine>
void iterateSlot(Machine* sm) {
    if (!sm)
        return;
    sm->process_event(Events::EvIterate());
    sm->releaseLineIfLost();
    sm->repeats.flush();
}

// True once the device is alive; with portOpenCounts also at status 4 (open, waiting for an
// update). An exception on the way gives false.
template <class Machine>
bool openSlot(const Plugin::Hardware& device, Machine* sm, bool portOpenCounts = false) {
    if (!sm)
        return false;
    if (!Plugin::withoutLogLine([&] { sm->process_event(Events::EvOpen()); }))
        return false;
    const int32_t status = device.status.load();
    return status == Device::HardwareStatus::Alive || (portOpenCounts && status == Device::HardwareStatus::PortOpen);
}

// The host's close: the machine leaves service, the port stays the host's (open).
template <class Machine>
void closeSlot(Machine* sm) {
    if (!sm)
        return;
    struct Closing {
        bool& flag;
        ~Closing() { flag = false; }
    } closing{sm->hostClosing};
    sm->hostClosing = true;
    sm->process_event(Events::EvClose());
}

// Closes the machine, so its exit actions run, terminates and deletes it; a std::exception on the
// way is logged as the device's exception line, any other is dropped.
template <class Machine>
void closeAndDelete(std::unique_ptr<Machine>& sm) {
    if (!sm)
        return;
    Plugin::guarded([&] {
        sm->hostClosing = true; // the host's port stays as the host holds it
        sm->process_event(Events::EvClose());
        sm->terminate();
    }, [&](const char* what) {
        if (what != Plugin::kUnknownException)
            sm->logException(what);
    });
    sm.reset();
}

} // namespace DeviceMachine
