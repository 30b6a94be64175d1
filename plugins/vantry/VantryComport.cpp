/*
 * Runs an AT-command adapter as a host device. The constructor fills the device record and starts
 * a boost::statechart machine, and the machine's states drive a separate Vantry::Sm driver that
 * does the adapter work. Disconnected restarts the driver and probes with it on each scan.
 * Detected keeps the driver stopped until an open arrives. UpdateRequired and the OBD mode inside
 * Connected restart the driver with reconnect set and pass host ticks to it. Logins reach the
 * driver only in the OBD mode; its finished result is collected on a later iterate, reported to
 * the host, and then followed by EvDiagnoseSession to the driver.
 */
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

// In the OBD mode only logins to this address are passed to the driver, and a successful result is
// rewritten to carry it as both address and connection parameter.
constexpr int kObdAddress = 0x33;

} // namespace

VantryComport::VantryComport(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
                             const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger,
                             uint8_t option)
    : DeviceBase(DeviceMachine::OpenStatus::AliveOrUpdateRequired, hostStartTime, exitFlag, port, basePath,
                 responseQueue, logger, option) {
    setName("Vantry");
    hardwareInfo.deviceName = "Vantry";
    acceptedUsbIds = {0x16C02A94, 0x16C02A97};
    deviceType = 5;
    status = Device::HardwareStatus::Constructed;
    addProtocol(BusId(BusId::Any, 1), Device::Protocol::Autodetect);
    addBaudrate(BusId(BusId::KLine, 1), -1);
    addBaudrate(BusId(BusId::Any, 1), -1);
    // With no port the device stays a bare description and no machine is started.
    if (!port)
        return;
    // Only an FTDI port gets a manufacturer-based name. The names are compared case-insensitively,
    // and any other manufacturer keeps the plain name. The hardware id is computed after the
    // rename for every FTDI port.
    if (port->portType() == zelq::ComPort::FtdiDevice) {
        if (boost::iequals(hardwareInfo.manufacturer, "AutoDia"))
            hardwareInfo.deviceName = "AutoDia " + hardwareInfo.description;
        else if (boost::iequals(hardwareInfo.manufacturer, "SJK-DIGITAL"))
            hardwareInfo.deviceName = "SJK OBD2";
        hardwareInfo.computeHardwareId();
    }
    // The machine is started last, once the name and hardware id are in place.
    startMachine("Vantry", port);
}

// Runs one EvScan through the machine and reports whether the probe found the adapter; with no
// machine it answers false.
bool VantryComport::scan() {
    Sm* const m = machine();
    if (!m)
        return false;
    m->process_event(EvScan());
    return m->found != 0;
}

// ---------------------------------------------------------------------------------------------

VantryComport::Sm::Sm(VantryComport* device, zelq::ComPort* port)
    : Machine(device, port, "Vantry"), driver(std::make_unique<Vantry::Sm>(device, port, 0, 0)) {}

// Terminating here runs the states' exit(), which calls stopDriver(), while the driver member
// still exists; the member is destroyed only after this body.
VantryComport::Sm::~Sm() {
    // The states use the driver: they go first.
    terminate();
}

// Runs the driver's own scan inside guardFindHardware and takes the driver's found flag as the
// answer.
bool VantryComport::Sm::findHardware() {
    return guardFindHardware([&] {
        driver->process_event(Vantry::EvScan());
        return driver->found != 0;
    });
}

// The flag is raised only while loginRunning is set, so a cancel that arrives outside a login
// leaves the driver untouched.
void VantryComport::Sm::cancelLogin() {
    // The driver logs in only in the OBD mode, and lives as long as the machine.
    if (driver->loginRunning.load())
        driver->cancelFlag.store(1);
}

// The reconnect flag is written between terminate and initiate, so the restarted driver starts
// with the new value.
void VantryComport::Sm::restartDriver(bool reconnect) {
    driver->terminate();
    driver->reconnect = reconnect ? 1 : 0;
    driver->initiate();
}

// Stopping the driver also answers any login it still had waiting, so a host request is not left
// without a reply when a state is left.
void VantryComport::Sm::stopDriver() {
    driver->terminate();
    driver->answerPendingLogin();
}

// Every entry, including the re-entry after a failed scan, restarts the driver without reconnect.
// An exception there is logged and the state is still entered.
VantryComport::Disconnected::Disconnected(my_context ctx) : my_base(ctx) {
    Sm& sm = context<Sm>();
    sm.stateCode = 0;
    sm.enterDisconnected();
    Plugin::guarded([&] { sm.restartDriver(false); }, [&](const char* what) { sm.logException(what); });
}

void VantryComport::Disconnected::exit() { context<Sm>().stopDriver(); }

// A failed probe transits to Disconnected itself. That runs exit() and the constructor again, so
// the driver is stopped and restarted fresh for the next scan.
sc::result VantryComport::Disconnected::react(const EvScan&) {
    Sm& sm = context<Sm>();
    if (sm.probeLine([&] { return sm.findHardware(); }))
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

// stateCode becomes 1, and the driver stays stopped as Disconnected::exit left it.
VantryComport::Detected::Detected(my_context ctx) : my_base(ctx) {
    Sm& sm = context<Sm>();
    sm.stateCode = 1;
    sm.enterDetected();
}

// A scan while detected leaves through repostAndEnter toward Disconnected, whose reaction owns the
// probe.
sc::result VantryComport::Detected::react(const EvScan& ev) {
    return DeviceMachine::repostAndEnter<Disconnected>(*this, ev);
}

// The update check picks the target; Connected enters Obd2Mode as its inner state.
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

// No stateCode is set here, so it keeps the 1 that Detected wrote.
VantryComport::UpdateRequired::UpdateRequired(my_context ctx) : my_base(ctx) {
    Sm& sm = context<Sm>();
    sm.enterUpdateRequired();
    Plugin::guarded([&] { sm.restartDriver(true); }, [&](const char* what) { sm.logException(what); });
}

void VantryComport::UpdateRequired::exit() { context<Sm>().stopDriver(); }

// Host ticks are handed straight to the driver.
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

// Leaving Connected exits Obd2Mode first, which stops the driver; Disconnected's constructor then
// restarts it without reconnect.
sc::result VantryComport::Connected::react(const EvClose&) { return transit<Disconnected>(); }

sc::result VantryComport::Connected::react(const EvScan& ev) {
    return DeviceMachine::repostAndEnter<Disconnected>(*this, ev);
}

// stateCode becomes 4 and the Sm's cancel flag is cleared on every entry. If the restart fails,
// the posted EvClose is handled by Connected, which goes to Disconnected.
VantryComport::Obd2Mode::Obd2Mode(my_context ctx) : my_base(ctx) {
    Sm& sm = context<Sm>();
    sm.stateCode = 4;
    sm.setCancelFlag(0);
    if (!Plugin::withoutLogLine([&] { sm.restartDriver(true); }))
        post_event(EvClose()); // the driver has logged its own failure
}

void VantryComport::Obd2Mode::exit() { context<Sm>().stopDriver(); }

// The checks run in order. A connection the driver still holds open refuses the login with its id
// in the text. Otherwise only kObdAddress goes to the driver, and any other address fails as
// BusNotServed. E.g. address 0x33 with nothing open reaches the driver, while 0x10 fails.
sc::result VantryComport::Obd2Mode::react(const EvLogin& ev) {
    Sm& sm = context<Sm>();
    Vantry::Sm& driver = *sm.driver;
    if (driver.connection && driver.connection->isOpen())
        sm.refuseLoginBecause(ev.params, ev.requestId, Reason::NoReason,
                              "connection " + std::to_string(driver.connection->id) + " is still open");
    else if (ev.params.address == kObdAddress)
        driver.process_event(Vantry::EvLogin(ev.params, ev.requestId));
    else
        sm.writeLoginFailed(ev.params, ev.requestId, Reason::BusNotServed);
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

// A finished result is copied and its flag cleared before reporting, so it is reported once. For
// LoggedIn, the id the host returns is stored in the driver before EvDiagnoseSession. A failed
// result is only reported.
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
