#include "plugins/vantry/VantryComport.h"

#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/ComPort.h"

#include <boost/algorithm/string/predicate.hpp>

namespace {

using namespace DeviceMachine::Events;
namespace Reason = Device::FailureReason;

constexpr int kObdAddress = 0x33;

} // namespace

VantryComport::VantryComport(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
                             const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger,
                             uint8_t option)
    : Plugin::HardwareSerial(hostStartTime, exitFlag, port, basePath, responseQueue, logger, option) {
    Plugin::guarded([&] {
        setName("Vantry");
        hardwareInfo.deviceName = "Vantry";
        acceptedUsbIds = {0x16C02A94, 0x16C02A97};
        deviceType = 5;
        status = Device::HardwareStatus::Constructed;
        addProtocol(BusId(BusId::Any, 1), Device::Protocol::Autodetect);
        addBaudrate(BusId(BusId::KLine, 1), -1);
        addBaudrate(BusId(BusId::Any, 1), -1);
        if (!port)
            return;
        machine_.reset(new Sm(this, port));
        machine_->initiate();
        if (port->portType() == zelq::ComPort::FtdiDevice) {
            if (boost::iequals(hardwareInfo.manufacturer, "AutoDia"))
                hardwareInfo.deviceName = "AutoDia " + hardwareInfo.description;
            else if (boost::iequals(hardwareInfo.manufacturer, "SJK-DIGITAL"))
                hardwareInfo.deviceName = "SJK OBD2";
            hardwareInfo.computeHardwareId();
        }
    }, [&](const char* what) {
        logPrintf(this->logger, LogType::Device, LogPriority::Always, LogColour::Error, "Vantry %s: EXCEPTION: (%s)",
                  hardwareInfo.connectionName.c_str(), logText(what).c_str());
    });
}

VantryComport::~VantryComport() {
    if (!machine_)
        return;
    // It goes either way; its exits have answered what they could.
    Plugin::withoutLogLine([&] {
        machine_->process_event(EvClose());
        machine_->terminate();
    });
    machine_.reset();
}

template <class Event>
void VantryComport::deliver(const Event& ev) {
    if (machine_)
        machine_->process_event(ev);
}

void VantryComport::login(const LoginParams& params, int32_t requestId) {
    if (!machine_) {
        // No port, no machine: the request still gets its one answer.
        DeviceMachine::writeLoginFailed(*this, params, requestId, Reason::KLineDisconnected);
        return;
    }
    deliver(EvLogin(params, requestId));
}
void VantryComport::cancelLogin(int32_t) { deliver(EvCancelLogin()); }
void VantryComport::logout(int32_t connectionId) {
    if (!machine_) {
        loggedOut(connectionId); // no machine, no connection: answered at once
        return;
    }
    deliver(EvLogout(connectionId));
}
void VantryComport::iterate() { deliver(EvIterate()); }
void VantryComport::close() { deliver(EvClose()); }
void VantryComport::setCanFilter(const std::set<int32_t>&) {}

bool VantryComport::scan() {
    if (!machine_)
        return false;
    machine_->process_event(EvScan());
    return machine_->found != 0;
}

bool VantryComport::open() {
    if (!machine_)
        return false;
    machine_->process_event(EvOpen());
    const int32_t s = status.load();
    return s == Device::HardwareStatus::PortOpen || s == Device::HardwareStatus::Alive;
}

// ---------------------------------------------------------------------------------------------

VantryComport::Sm::Sm(VantryComport* device, zelq::ComPort* port)
    : Core(device, port, "Vantry"), driver(new Vantry::Sm(device, port, 0, 0)) {}

VantryComport::Sm::~Sm() {
    // The states use the driver: they go first.
    terminate();
}

void VantryComport::Sm::restartDriver(bool reconnect) {
    driver->terminate();
    driver->reconnect = reconnect ? 1 : 0;
    driver->initiate();
}

void VantryComport::Sm::stopDriver() {
    driver->terminate();
    driver->answerPendingLogin();
}

VantryComport::Disconnected::Disconnected(my_context ctx) : my_base(ctx) {
    Sm& sm = context<Sm>();
    sm.stateCode = 0;
    sm.enterDisconnected();
    Plugin::guarded([&] { sm.restartDriver(false); }, [&](const char* what) { sm.logException(what); });
}

void VantryComport::Disconnected::exit() { context<Sm>().stopDriver(); }

sc::result VantryComport::Disconnected::react(const EvScan&) {
    Sm& sm = context<Sm>();
    const bool found = sm.guardFindHardware([&] {
        sm.driver->process_event(Vantry::EvScan());
        return sm.driver->found != 0;
    });
    if (found)
        return transit<Detected>();
    return transit<Disconnected>();
}

sc::result VantryComport::Disconnected::react(const EvLogin& ev) {
    context<Sm>().refuseLogin(ev);
    return discard_event();
}

sc::result VantryComport::Disconnected::react(const EvLogout& ev) {
    context<Sm>().answerLogout(ev.connectionId);
    return discard_event();
}

VantryComport::Detected::Detected(my_context ctx) : my_base(ctx) {
    Sm& sm = context<Sm>();
    sm.stateCode = 1;
    sm.enterDetected();
}

sc::result VantryComport::Detected::react(const EvScan& ev) {
    return DeviceMachine::repostAndEnter<Disconnected>(*this, ev);
}

sc::result VantryComport::Detected::react(const EvOpen&) {
    // An adapter that fails while opened is gone: back to looking for it.
    return Plugin::withoutLogLine<Disconnected>(*this, [&]() -> sc::result {
        if (context<Sm>().updateRequired())
            return transit<UpdateRequired>();
        return transit<Connected>();
    });
}

sc::result VantryComport::Detected::react(const EvLogin& ev) {
    context<Sm>().refuseLogin(ev);
    return discard_event();
}

sc::result VantryComport::Detected::react(const EvLogout& ev) {
    context<Sm>().answerLogout(ev.connectionId);
    return discard_event();
}

VantryComport::UpdateRequired::UpdateRequired(my_context ctx) : my_base(ctx) {
    Sm& sm = context<Sm>();
    sm.enterUpdateRequired();
    Plugin::guarded([&] { sm.restartDriver(true); }, [&](const char* what) { sm.logException(what); });
}

void VantryComport::UpdateRequired::exit() { context<Sm>().stopDriver(); }

sc::result VantryComport::UpdateRequired::react(const EvIterate&) {
    context<Sm>().driver->process_event(Vantry::EvIterate());
    return discard_event();
}

sc::result VantryComport::UpdateRequired::react(const EvLogin& ev) {
    context<Sm>().refuseLogin(ev);
    return discard_event();
}

sc::result VantryComport::UpdateRequired::react(const EvLogout& ev) {
    context<Sm>().answerLogout(ev.connectionId);
    return discard_event();
}

VantryComport::Connected::Connected(my_context ctx) : my_base(ctx) { context<Sm>().enterConnected(); }

sc::result VantryComport::Connected::react(const EvClose&) { return transit<Disconnected>(); }

sc::result VantryComport::Connected::react(const EvScan& ev) {
    return DeviceMachine::repostAndEnter<Disconnected>(*this, ev);
}

VantryComport::Obd2Mode::Obd2Mode(my_context ctx) : my_base(ctx) {
    Sm& sm = context<Sm>();
    sm.stateCode = 4;
    sm.setCancelFlag(0);
    if (!Plugin::withoutLogLine([&] { sm.restartDriver(true); }))
        post_event(EvClose()); // the driver has logged its own failure
}

void VantryComport::Obd2Mode::exit() { context<Sm>().stopDriver(); }

sc::result VantryComport::Obd2Mode::react(const EvLogin& ev) {
    Sm& sm = context<Sm>();
    Vantry::Sm& driver = *sm.driver;
    if (driver.connection && driver.connection->registered)
        sm.writeLoginFailed(ev.params, ev.requestId, Reason::NoReason);
    else if (ev.params.address == kObdAddress)
        driver.process_event(Vantry::EvLogin(ev.params, ev.requestId));
    else
        sm.writeLoginFailed(ev.params, ev.requestId, Reason::BusNotServed);
    return discard_event();
}

sc::result VantryComport::Obd2Mode::react(const EvCancelLogin&) {
    Vantry::Sm& driver = *context<Sm>().driver;
    if (driver.loginRunning)
        driver.cancelFlag = 1;
    return discard_event();
}

sc::result VantryComport::Obd2Mode::react(const EvLogout& ev) {
    Sm& sm = context<Sm>();
    // Only the session's own connection ends it; any other has nothing to end.
    if (sm.driver->holdsSession(ev.connectionId))
        sm.driver->process_event(Vantry::EvLogout());
    else
        sm.answerLogout(ev.connectionId);
    return discard_event();
}

sc::result VantryComport::Obd2Mode::react(const EvIterate&) {
    Sm& sm = context<Sm>();
    Vantry::Sm& driver = *sm.driver;
    if (!driver.resultReady) {
        driver.process_event(Vantry::EvIterate());
        return discard_event();
    }
    LoginCommandResult result = driver.loginResult;
    driver.resultReady = 0;
    if (result.state == Device::LoginState::LoggedIn) {
        result.params.address = kObdAddress;
        result.connectionParameter = kObdAddress;
        driver.connectionId = sm.device->loginCommandResult(result, driver.requestId);
        driver.process_event(Vantry::EvDiagnoseSession());
    } else {
        sm.device->loginCommandResult(result, driver.requestId);
    }
    return discard_event();
}
