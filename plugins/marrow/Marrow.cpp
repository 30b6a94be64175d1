/*
 * Turns the host's calls into events for one K-line state machine, which the device creates only
 * when the host gives it a port. The constructor names FTDI cable models, registers the K-line
 * protocols and baud rates, loads the list of remembered ports and publishes the four options. A
 * scan first reclaims the port. Unknown cables on ports neither remembered nor chosen get a trial
 * scan, and a port where an ECU answers is remembered and saved; every other cable is opened
 * directly. Login, iterate and open note the status before the event, so the port can be let go
 * when the machine falls from service to Disconnected. Options take effect only when the
 * "interface" option names this port or "*".
 */
#include "plugins/marrow/Marrow.h"

#include "shared/adapters/AdapterLoss.h"

#include "plugins/marrow/KnownPortList.h"
#include "shared/adapters/DeviceMachine.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/kline/SmKkl.h"
#include "shared/framework/ComPort.h"

#include <boost/algorithm/string/predicate.hpp>

#include <charconv>
#include <cstdio>

namespace {

// forLog caps logged option values and exception texts at the first limit; registry notices get
// the larger one.
constexpr size_t kMaxLoggedText = 200;
constexpr size_t kMaxNoticeText = 600; // two paths and a reason

const char* const kOptionRequiredInterface = "requiredInterface";
const char* const kOptionInterface = "interface";
const char* const kOptionFastInit = "fastInit";
const char* const kOptionBusIdleTime = "preLoginBusIdleTime";
// "*" as the "interface" value accepts any port and is that option's default.
const char* const kAnyPort = "*";
// "auto" as the bus idle time clears the machine's value instead of setting a number.
const char* const kAutomatic = "auto";

std::string forLog(const std::string& text) { return logText(text, kMaxLoggedText); }

// The unit travels in the option's extra field, for example "s" for the bus idle time.
HardwarePreselectionOption makeOption(const std::string& key, const std::string& type,
                                      std::list<std::string> allowedValues, const std::string& defaultValue,
                                      std::map<std::string, std::string> labels, const std::string& unit) {
    HardwarePreselectionOption o;
    o.key = key;
    o.type = type;
    o.allowedValues = std::move(allowedValues);
    o.defaultValue = defaultValue;
    o.labels = std::move(labels);
    o.extra = unit;
    return o;
}

// The whole text as one decimal number, nothing before or after it.
bool parseSeconds(const std::string& text, double& value) {
    // An empty text is refused here. With the fixed format, "5.5" parses, but "5.5s", " 5.5" and
    // "1e1" leave bytes after the number, so r.ptr stops short of end and they are refused.
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    return r.ec == std::errc() && r.ptr == end;
}

} // namespace

Marrow::Marrow(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
               const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger, uint8_t option,
               const IoThreadOptions& ioOptions)
    : Plugin::HardwareSerial(hostStartTime, exitFlag, port, basePath, responseQueue, logger, option) {
    // A failure anywhere in the body is reported through logException.
    Plugin::guarded([&] {
        setName("KKL");
        hardwareInfo.deviceName = "Marrow";
        status = Device::HardwareStatus::Constructed;

        // Only FTDI ports are renamed. A description matching "KKL" in any case becomes exactly
        // "KKL". The manufacturer picks the name: "AutoDia" with description "K409" gives "AutoDia
        // K409", and an unlisted maker gives "Marrow FTDI".
        if (port && port->portType() == zelq::ComPort::FtdiDevice) {
            if (boost::iequals(hardwareInfo.description, "KKL"))
                hardwareInfo.description = "KKL";
            if (boost::iequals(hardwareInfo.manufacturer, "AutoDia"))
                hardwareInfo.deviceName = "AutoDia " + hardwareInfo.description;
            else if (boost::iequals(hardwareInfo.manufacturer, "MY-OBD"))
                hardwareInfo.deviceName = "MY-OBD " + hardwareInfo.description;
            else
                hardwareInfo.deviceName += " FTDI";
            // The hardware id is computed after the texts above have been rewritten.
            hardwareInfo.computeHardwareId();
            for (int32_t protocol : {Device::Protocol::Kwp1281, Device::Protocol::Kwp2000, Device::Protocol::Obd2})
                hardwareInfo.secondBusCapabilities[BusId(BusId::Second, 1)].protocols.push_back(protocol);
        }

        addProtocol(BusId(BusId::Any, 1), Device::Protocol::Autodetect);
        for (int32_t protocol : {Device::Protocol::Kwp1281, Device::Protocol::Kwp2000, Device::Protocol::Obd2})
            addProtocol(BusId(BusId::KLine, 1), protocol);
        for (int32_t baud : {-1, 10400, 9600, 4800, 2400, 1200, 250})
            addBaudrate(BusId(BusId::KLine, 1), baud);
        hardwareInfo.features.push_back(0);

        // Without a port no machine exists, and every method below checks for that before touching
        // it.
        if (port) {
            // The machine polls cancelFlag_, which cancelLogin sets.
            machine_ = std::make_unique<SmKkl::Sm>(this, port, &cancelFlag_, 0, ioOptions);
            machine_->initiate();
            // A registry that cannot be read costs the remembered ports, not the options below.
            Plugin::guarded([&] {
                KnownPortList::load();
                // save() never overwrites an unreadable stored list, so the line only tells the
                // user why new ports are not kept.
                if (KnownPortList::storedListUnreadable())
                    logPrintf(this->logger, LogType::Device, LogPriority::Always, LogColour::Error,
                              "KKL-Plugin %s: remembered ports cannot be read (value \"%s\" too long); "
                              "they are kept as they are and not written",
                              hardwareInfo.connectionName.c_str(), KnownPortList::kValueName);
            }, [&](const char* what) { logException(what); });
            // Notices are taken even when load threw, so a failed read still leaves its reason in
            // the log.
            logRegistryNotices();
        }

        optionSetName = name;
        options.push_back(makeOption(kOptionRequiredInterface, "serialInterface", {}, "wired", {}, ""));
        options.push_back(makeOption(kOptionInterface, "string", {"$comPortList"}, kAnyPort,
                                     {{"DE", "Serielle Schnittstelle"}, {"EN", "Serial Port"}}, ""));
        options.push_back(makeOption(kOptionFastInit, "bool", {"true", "false"}, "true",
                                     {{"DE", "Fast-Init"}, {"EN", "Fast-Init"}}, ""));
        // The range bounds match kMinBusIdleTime and kMaxBusIdleTime, and the default is 5.5
        // seconds.
        options.push_back(makeOption(kOptionBusIdleTime, "range", {"0.5", "7.0"}, "5.5",
                                     {{"DE", "Busruhe-Zeit"}, {"EN", "Bus Idle Time"}}, "s"));
    }, [&](const char* what) { logException(what); });
}

Marrow::~Marrow() {
    if (!machine_)
        return;
    Plugin::guarded([&] {
        // The close event goes in first, so the machine leaves its session before it is
        // terminated.
        machine_->process_event(SmKkl::EvClose());
        machine_->terminate();
    }, [&](const char* what) {
        if (what != Plugin::kUnknownException)
            logException(what); // anything else goes without a line: the machine is deleted either way
    });
    // Runs after the guarded block whatever happened inside it, so the machine is always destroyed
    // here.
    machine_.reset();
}

// takeRegistryNotices empties what it returns, so each notice is logged by one device only, capped
// at 600 characters.
void Marrow::logRegistryNotices() {
    for (const auto& notice : KnownPortList::takeRegistryNotices())
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "KKL-Plugin %s: %s",
                  hardwareInfo.connectionName.c_str(), logText(notice, kMaxNoticeText).c_str());
}

// The pointer is compared with the kUnknownException sentinel, not its text.
void Marrow::logException(const char* what) {
    if (what == Plugin::kUnknownException)
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "KKL-Plugin %s: unknown exception",
                  hardwareInfo.connectionName.c_str());
    else
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "KKL-Plugin %s: std::exception %s",
                  hardwareInfo.connectionName.c_str(), forLog(what).c_str());
}

// Counts entries of a snapshot that are non-null and open; a closed or null entry does not block a
// login.
int Marrow::registeredConnections() const {
    int n = 0;
    for (const auto& entry : connectionsSnapshot())
        if (entry.second && entry.second->isOpen())
            ++n;
    return n;
}

bool Marrow::knownCable() const {
    // Case-insensitive: manufacturer "AutoDia" with description "K409" matches, and description
    // "KKL" matches from any maker.
    const auto& info = hardwareInfo;
    return (boost::iequals(info.manufacturer, "AutoDia") && boost::iequals(info.description, "K409")) ||
           boost::iequals(info.description, "KKL");
}

void Marrow::login(const LoginParams& params, int32_t requestId) {
    // Every login is answered; without a port there is no K-line to log in on.
    const bool busServed = params.bus == BusId(BusId::KLine, 1) || params.bus == BusId(BusId::Any, -1);
    const bool registered = machine_ && registeredConnections() > 0;
    // Cases in order: with no machine the reason is KLineDisconnected; with an open connection it
    // is AddressAlreadyConnected; otherwise the bus is not served and the reason is NoReason.
    if (!machine_ || registered || !busServed) {
        Device::Parameter::Data::LoginCommandResult result(params);
        result.state = Device::LoginState::Failed;
        result.reason = !machine_   ? Device::FailureReason::KLineDisconnected
                        : registered ? Device::FailureReason::AddressAlreadyConnected
                                     : Device::FailureReason::NoReason;
        // Reason 0 tells the host nothing: the line says why.
        if (machine_ && !registered)
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Plugin %s: login refused (bus {%d,%d} is not served)", hardwareInfo.connectionName.c_str(),
                      int(params.bus.type), int(params.bus.number));
        loginCommandResult(result, requestId);
        return;
    }
    // The status is taken before the event, so releaseLineIfLost can see a fall to Disconnected
    // that happens during the login.
    const int32_t was = status.load();
    machine_->process_event(SmKkl::EvLogin(params, requestId));
    releaseLineIfLost(was);
}

void Marrow::cancelLogin(int32_t) {
    // The request id is ignored; the flag is set only while a login runs, so a late cancel cannot
    // hit the next login.
    if (machine_ && machine_->loginRunning.load())
        cancelFlag_.store(1); // polled by the login on the host's thread
}

void Marrow::logout(int32_t connectionId) {
    if (!machine_) {
        loggedOut(connectionId); // no K-line machine, no connection: answered at once
        return;
    }
    // An emulated ECU's session ends on its tester's word, as before.
    if (machine_->stateCode == SmKkl::CodeEmulatedEcuSession) {
        machine_->process_event(SmKkl::EvLogout());
        return;
    }
    // Only the session's own connection ends it; any other has nothing to end and is answered.
    DeviceMachine::klineLogout(*machine_, connectionId);
}

void Marrow::iterate() {
    if (!machine_)
        return;
    // Same pattern as login: status before, event, then release if the machine dropped its
    // session.
    const int32_t was = status.load();
    machine_->process_event(SmKkl::EvIterate());
    releaseLineIfLost(was);
}

// A device already Disconnected before the event counts as out of service, so the port is not
// released a second time.
void Marrow::releaseLineIfLost(int32_t was) {
    // The K-line machine has dropped its session before it entered Disconnected: no thread of it
    // touches the port any more.
    if (DeviceMachine::inService(was) && status.load() == Device::HardwareStatus::Disconnected)
        DeviceMachine::releaseLine(port);
}

bool Marrow::probeCable() {
    // A cable let go after a loss is opened again by its name first; away, it is not found.
    if (!DeviceMachine::reclaimLine(port))
        return false;
    // When nothing answers, the port is let go again, so a failed scan leaves no claimed line
    // behind.
    if (probeOnLine())
        return true;
    DeviceMachine::releaseLine(port);
    return false;
}

bool Marrow::scan() {
    // A portless device never finds anything.
    if (!machine_)
        return false;
    return probeCable();
}

bool Marrow::probeOnLine() {
    // Known cables skip the trial scan and go straight to opening, as do unknown cables on a
    // remembered port or on the port the "interface" option names.
    if (!knownCable()) {
        // Set on every path for unknown cables, before either the trial scan or the direct open.
        machine_->probeAdapters = 1;
        const auto chosen = optionValues.find(kOptionInterface);
        const bool remembered = KnownPortList::contains(hardwareInfo.interfaceId);
        if (!remembered && !(chosen != optionValues.end() && chosen->second == hardwareInfo.connectionName)) {
            if (port->portType() == zelq::ComPort::BluetoothPort)
                return false; // a Bluetooth link is never probed on a guess
            // The trial scan leaves its outcome in ecuDetected.
            machine_->process_event(SmKkl::EvScan());
            if (machine_->ecuDetected) {
                KnownPortList::add(hardwareInfo.interfaceId);
                // A save failure is only logged; the list stays changed, so the next successful
                // probe tries the save again.
                Plugin::guarded([] { KnownPortList::save(); }, [&](const char* what) { logException(what); });
                logRegistryNotices();
            }
            return machine_->ecuDetected;
        }
    }
    // Direct open: the echo check is on, the line stays open on echo loss, and an ECU is assumed
    // to be present before EvHwOpen. Success means the machine did not terminate.
    machine_->keepOpenOnEchoLoss = 1;
    machine_->echoCheck = 1;
    machine_->ecuDetected = true;
    machine_->skipEchoTest = 0;
    machine_->process_event(SmKkl::EvHwOpen());
    return !machine_->terminated();
}

bool Marrow::open() {
    if (!machine_)
        return false;
    const int32_t was = status.load();
    machine_->process_event(SmKkl::EvOpen());
    releaseLineIfLost(was);
    // Returns true whenever a machine exists; the outcome shows only in status.
    return true;
}

bool Marrow::openEmulator() {
    if (!machine_)
        return false;
    machine_->process_event(SmKkl::EvOpenEmulator());
    // Success is judged only by the status the event leaves behind.
    return status.load() == Device::HardwareStatus::EmulatorReady;
}

void Marrow::close() {
    if (machine_)
        machine_->process_event(SmKkl::EvClose());
}

// The option keeps its setting; what the options packet reports is put back to what is kept.
void Marrow::refuseOption(const char* key, const std::string& value, const std::string& wanted) {
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
              "KKL-Plugin %s: option %s \"%s\" refused: %s; kept as it was", hardwareInfo.connectionName.c_str(), key,
              forLog(value).c_str(), wanted.c_str());
}

// With no "interface" value nothing is applied, not even fastInit.
void Marrow::applyHardwarePreselectionOptions() {
    if (!machine_)
        return;
    const auto iface = optionValues.find(kOptionInterface);
    if (iface == optionValues.end())
        return;
    if (iface->second != kAnyPort && iface->second != hardwareInfo.connectionName)
        return; // meant for another port

    const auto fastInit = optionValues.find(kOptionFastInit);
    if (fastInit != optionValues.end()) {
        // Only exact lower-case words pass. "True" is refused, and the reported value is rewritten
        // to the machine's current setting.
        if (fastInit->second == "true" || fastInit->second == "false") {
            machine_->fastInit = fastInit->second == "true";
        } else {
            refuseOption(kOptionFastInit, fastInit->second, "\"true\" or \"false\"");
            fastInit->second = machine_->fastInit ? "true" : "false";
        }
    }

    const auto idle = optionValues.find(kOptionBusIdleTime);
    if (idle == optionValues.end())
        return;
    if (idle->second == kAutomatic) {
        machine_->preLoginBusIdleTime = boost::none;
        idleAutomatic_ = true;
        return;
    }
    double seconds = 0;
    // For example, "5.5" is accepted and stored, while "8" or "0.4" fall outside the limits and
    // are refused.
    if (parseSeconds(idle->second, seconds) && seconds >= kMinBusIdleTime && seconds <= kMaxBusIdleTime) {
        machine_->preLoginBusIdleTime = seconds;
        idleAutomatic_ = false;
        return;
    }
    char wanted[96];
    std::snprintf(wanted, sizeof wanted, "seconds from %.1f to %.1f or \"%s\"", kMinBusIdleTime, kMaxBusIdleTime,
                  kAutomatic);
    refuseOption(kOptionBusIdleTime, idle->second, wanted);
    // What is reported is put back in a set order: the machine's current number in shortest form
    // (5.5 gives "5.5"), else "auto" if that was the last value applied, else nothing.
    if (machine_->preLoginBusIdleTime) {
        char kept[32];
        const auto r = std::to_chars(kept, kept + sizeof kept, *machine_->preLoginBusIdleTime);
        idle->second.assign(kept, r.ptr);
    } else if (idleAutomatic_) {
        idle->second = kAutomatic;
    } else {
        optionValues.erase(idle); // never set: the default holds
    }
}
