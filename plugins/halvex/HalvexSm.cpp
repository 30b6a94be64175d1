/*
 * The interface's machine and its states. On each EvScan, Disconnected probes the port through
 * findHardware. On EvOpen, Detected moves to UpdateRequired or Connected, and Connected starts in
 * CanMode; from there, logins and iterations route the line among CanMode, KklMode and Obd2Mode. A
 * mode entry changes the port's baud rate through switchLine, and the CAN and OBD exits answer
 * every login their driver still holds before another mode takes the line. The flags findHardware
 * sets (canFirmware, modeA, tarnel) decide which modes the routing may enter.
 */
#include "plugins/halvex/HalvexSm.h"

#include "platform/Time.h"
#include "shared/adapters/Pindor.h"
#include "shared/adapters/Vantry.h"
#include "shared/can/CanManager.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/OsVersion.h"
#include "shared/kline/SmKkl.h"
#include "shared/framework/ComPort.h"

#include <boost/statechart/transition.hpp>

namespace {

namespace Reason = Device::FailureReason;
using namespace HalvexLine;
using DeviceMachine::isAnyBus;
using DeviceMachine::isCanBus;
using DeviceMachine::isKlineBus;
using DeviceMachine::repostAndEnter;

// Both mode strings are 12 bytes: a CR, the ten visible characters and a CR. A read that returns
// fewer bytes never counts as a match.
constexpr size_t kModeStringLength = 12;
// Pause after every baud change in switchLine, and after a mode-A match in findHardware, before
// the adapter is read.
constexpr int kSettleMs = 100;
constexpr double kModeStringWaitMs = 10;
constexpr double kDrainMs = 10;
// Size of the buffer for the answer to "n\r"; at most this many bytes are read, and
// parseVersionAnswer keeps at most kMaxVersionText of them.
constexpr int kVersionAnswerMax = 100;
constexpr double kVersionWaitMs = 100;
// How long identifyAdapter's reply is awaited, both during detection and on each switch to mode A.
constexpr int kAtReplyMs = 1500;

// The 1024th iterate in KklMode looks whether OBD is there again.
constexpr int kObdRetryMask = 0x3FF;

} // namespace

// Compared byte for byte with what the port yields after a switch to the matching probe rate,
// including both CRs.
const char* const HalvexLine::kModeStringA = "\r$!MODE=A!$\r";
const char* const HalvexLine::kModeStringC = "\r$!MODE=C!$\r";

// ---------------------------------------------------------------------------------------------
// Machine

Halvex::Sm::Sm(Plugin::HardwareSerial* d, zelq::ComPort* p, const IoThreadOptions& io)
    : Machine(d, p, "Halvex"), klineIo(io) {
    // xp is 1 when the OS major version is below 6; kklLogin then sets workaroundXp on the K-line
    // machine before each login.
    xp = OsVersion().majorVersion() < 6 ? 1 : 0;
    // Made once for the machine's whole life, so every state may dereference obdDriver.
    // stopObdDriver only terminates it, and UpdateRequired and Obd2Mode initiate it again.
    obdDriver = std::make_unique<Vantry::Sm>(d, p, 0, 0);
}

// terminate runs the active state's exit, CanMode's dropCanDriver or Obd2Mode's stopObdDriver, and
// both dereference the drivers, so the resets must come after it.
Halvex::Sm::~Sm() {
    // The states' exits use the drivers: run them while both exist.
    Plugin::withoutLogLine([&] { terminate(); });
    canDriver.reset();
    obdDriver.reset();
}

// Outside a K-line login the flag is left alone; CanMode, KklMode and Obd2Mode clear it again on
// entry.
void Halvex::Sm::cancelLogin() {
    if (klineLoginRunning.load())
        setCancelFlag(1);
}

void Halvex::Sm::dropCanDriver() {
    // CanMode's constructor and its exit may both call this, and the null check makes the second
    // call do nothing.
    if (!canDriver) return;
    Pindor::Sm& can = *canDriver;
    // Best effort: the driver goes either way.
    Plugin::withoutLogLine([&] {
        // Results the driver queued are written first, in queue order, and then the login the
        // manager still holds.
        for (const auto& pending : can.pendingResults) device->loginCommandResult(pending.result, pending.requestId);
        can.pendingResults.clear();
        if (can.pendingRequestId != -1) {
            // A success was reported by the transport itself; a failure waits in the manager; a
            // login still running has no answer yet.
            const auto saved = can.canManager->savedLoginResult(can.pendingRequestId);
            // A saved LoggedIn result is skipped because it was already reported, and a saved
            // failure is forwarded. With no saved result, a running login is answered as failed;
            // if none is running, nothing is written.
            if (saved && saved->state != Device::LoginState::LoggedIn)
                device->loginCommandResult(*saved, can.pendingRequestId);
            else if (!saved && can.canManager->isLoggingIn())
                writeLoginFailed(can.pendingLogin, can.pendingRequestId, Reason::KLineDisconnected);
            // Cleared so the request is answered no more than once.
            can.pendingRequestId = -1;
        }
        can.stop();
    });
    canDriver.reset();
}

// terminate comes first so the login it was running ends as failed, and answerPendingLogin then
// hands that result on.
void Halvex::Sm::stopObdDriver() {
    // Best effort, as for the CAN driver.
    Plugin::withoutLogLine([&] {
        obdDriver->terminate(); // a login it was running is left with a failed result
        obdDriver->answerPendingLogin();
    });
}

// Busy lasts until Obd2Mode's EvIterate takes the result and sets resultReady back to 0, not just
// while the login runs.
bool Halvex::Sm::obdLoginBusy() const { return obdDriver->loginRunning || obdDriver->resultReady; }

// For example, with pendingRequestId 7 and a saved LoggedIn result the driver is not busy; with a
// saved Failed result it stays busy until dropCanDriver hands that result on.
bool Halvex::Sm::canLoginBusy() const {
    if (!canDriver) return false;
    const Pindor::Sm& can = *canDriver;
    if (can.canManager->isLoggingIn() || !can.pendingResults.empty()) return true;
    if (can.pendingRequestId == -1) return false;
    const auto saved = can.canManager->savedLoginResult(can.pendingRequestId);
    return saved && saved->state != Device::LoginState::LoggedIn; // a failure not yet handed on
}

// Turns off line control and status reports, and passes on the I/O options the machine was built
// with.
DeviceMachine::KlineOptions Halvex::Sm::klineOptions() const {
    DeviceMachine::KlineOptions o;
    o.noLineControl = 0;
    o.statusReport = 0;
    o.io = klineIo;
    return o;
}

// guardSetUp runs the first lambda, and if that fails it runs the second, which posts EvClose.
// Line errors are cleared only on a Tarnel, even when clearErrors is asked for.
bool Halvex::Sm::switchLine(int32_t rate, bool clearErrors, const std::function<void()>& then) {
    return guardSetUp([&] {
        port->setBaudrate(rate);
        platform::sleepMs(kSettleMs);
        if (clearErrors && tarnel) port->clearErrors();
        if (then) then();
    }, [&] { post_event(EvClose()); });
}

bool Halvex::Sm::setUpKklMode() { return switchLine(HalvexLine::Kline, true); }

bool Halvex::Sm::setUpCanMode() { return switchLine(HalvexLine::ModeC, true); }

// Unlike the K-line and CAN switches, this leaves line errors alone. After the switch it reads the
// adapter's reply to identify it, gives the hardware info the machine's name, and resets the
// adapter.
bool Halvex::Sm::setUpObd2Mode() {
    return switchLine(HalvexLine::ModeA, false, [&] {
        obdDriver->identifyAdapter(obdDriver->readReply(kAtReplyMs));
        device->hardwareInfo.deviceName = name;
        obdDriver->resetAdapter();
    });
}

// Has no effect outside CanMode, where no CAN driver exists.
void Halvex::Sm::setCanFilter(const std::set<int32_t>& ids) {
    if (canDriver) canDriver->setAcceptanceFilter(ids);
}

// Example: "nV1.2\r" gives "V1.2", and "n\x01AB\r" gives "AB". An answer without a CR, or one not
// starting with 'n', gives "".
std::string Halvex::Sm::parseVersionAnswer(const std::string& answer) {
    if (answer.empty() || answer[0] != 'n') return std::string();
    const size_t cr = answer.find('\r');
    if (cr == std::string::npos) return std::string();
    std::string text;
    for (size_t i = 1; i < cr && text.size() < HalvexLine::kMaxVersionText; ++i) {
        const unsigned char c = static_cast<unsigned char>(answer[i]);
        if (c >= 0x20 && c < 0x7F) text.push_back(char(c));
    }
    return text;
}

// Errors are cleared before the rate changes; the match needs all 12 bytes within
// kModeStringWaitMs.
bool Halvex::Sm::probeModeString(int32_t rate, const char* expected) {
    port->clearErrors();
    port->setBaudrate(rate);
    char buffer[kModeStringLength];
    const int32_t n = port->readBytes(buffer, int32_t(kModeStringLength), kModeStringWaitMs, 0, false, 1);
    return n == int32_t(kModeStringLength) && std::string(buffer, kModeStringLength) == expected;
}

// Mode A is probed first, at ModeA on a Tarnel and ProbeModeA otherwise. After a match, a Tarnel
// is granted CAN firmware without a probe, and other interfaces probe ProbeModeC unless an update
// is required. Without mode A, only the plain and Tarnel ids go on to mode C, where a match also
// asks for the version.
bool Halvex::Sm::findHardware() {
    return guardFindHardware([this] {
        Device::HardwareInfo& info = device->hardwareInfo;
        // Each scan builds the capabilities anew: nothing of an earlier one is kept twice.
        info.features.clear();
        // Flags from an earlier scan are reset, so a second scan of a changed interface cannot
        // inherit them.
        canFirmware = 0;
        modeA = 0;
        if (info.usbId == Halvex::kUsbIdTarnel) {
            name = "Tarnel CPC";
            tarnel = 1;
        }
        // The result is not checked here, because each probe sets its own rate next.
        setUpKklMode();

        if (probeModeString(tarnel ? HalvexLine::ModeA : HalvexLine::ProbeModeA, kModeStringA)) {
            modeA = 1;
            platform::sleepMs(kSettleMs);
            const bool result = obdDriver->identifyAdapter(obdDriver->readReply(kAtReplyMs));
            info.deviceName = name;
            if (tarnel) {
                canFirmware = 1;
                return result;
            }
            // With an update required, canFirmware stays 0 even when the interface could answer at
            // ProbeModeC.
            if (!updateRequired()) canFirmware = probeModeString(HalvexLine::ProbeModeC, kModeStringC) ? 1 : 0;
            return result;
        }
        if (!tarnel && info.usbId != Halvex::kUsbIdPlain) return false; // the Grisbo interface has mode A only

        // Reads the line for kDrainMs without a buffer, so bytes left from the mode-A probe are
        // not taken as the start of the mode-C string.
        port->readFor(kDrainMs, nullptr, nullptr);
        port->setBaudrate(tarnel ? HalvexLine::ModeC : HalvexLine::ProbeModeC);
        char buffer[kModeStringLength];
        const int32_t n = port->readBytes(buffer, int32_t(kModeStringLength), kModeStringWaitMs, 0, false, 1);
        // Without mode A or mode C, no interface is detected.
        if (n != int32_t(kModeStringLength) || std::string(buffer, kModeStringLength) != kModeStringC) return false;

        canFirmware = 1;
        info.deviceName = name;
        port->writeString("n\r");
        char answer[kVersionAnswerMax];
        const int32_t got = port->readBytes(answer, kVersionAnswerMax, kVersionWaitMs, 0, false, 1);
        // A failed or empty read (got of 0 or less) becomes an empty answer, and so an empty
        // version.
        const std::string version = parseVersionAnswer(std::string(answer, size_t(got > 0 ? got : 0)));
        // An unusable answer keeps the adapterIdentity already held; the detection still succeeds.
        if (!version.empty()) info.adapterIdentity = version;
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// Disconnected, Detected, UpdateRequired

Halvex::Disconnected::Disconnected(my_context ctx) : my_base(ctx) { context<Sm>().enterDisconnected(); }

sc::result Halvex::Disconnected::react(const EvScan&) {
    Sm& m = context<Sm>();
    // A failed probe re-enters Disconnected, so its entry work runs again before the next scan.
    if (m.probeLine([&] { return m.findHardware(); })) return transit<Detected>();
    return transit<Disconnected>();
}

sc::result Halvex::Disconnected::react(const EvLogin& ev) {
    context<Sm>().refuseLogin(ev);
    return discard_event();
}

sc::result Halvex::Disconnected::react(const EvLogout& ev) {
    context<Sm>().answerLogout(ev.connectionId);
    return discard_event();
}

Halvex::Detected::Detected(my_context ctx) : my_base(ctx) { context<Sm>().enterDetected(); }

// The scan is posted again after entering Disconnected, so a detected interface is probed afresh.
sc::result Halvex::Detected::react(const EvScan& ev) { return repostAndEnter<Disconnected>(*this, ev); }

sc::result Halvex::Detected::react(const EvOpen&) {
    // An interface that fails while opened is gone: back to looking for it.
    return Plugin::withoutLogLine<Disconnected>(*this, [&]() -> sc::result {
        // An interface that needs an update never reaches the modes, so every login is refused
        // there.
        if (context<Sm>().updateRequired()) return transit<UpdateRequired>();
        return transit<Connected>();
    });
}

sc::result Halvex::Detected::react(const EvLogin& ev) {
    context<Sm>().refuseLogin(ev);
    return discard_event();
}

sc::result Halvex::Detected::react(const EvLogout& ev) {
    context<Sm>().answerLogout(ev.connectionId);
    return discard_event();
}

Halvex::UpdateRequired::UpdateRequired(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    m.enterUpdateRequired();
    // Without the OBD driver the state waits for the next scan; the line says why.
    Plugin::guarded([&] {
        // Set before initiate, as in Obd2Mode.
        m.obdDriver->reconnect = 1;
        m.obdDriver->initiate();
    }, [&](const char* what) { m.logException(what); });
}

void Halvex::UpdateRequired::exit() { context<Sm>().stopObdDriver(); }

sc::result Halvex::UpdateRequired::react(const EvIterate&) {
    // Only the OBD driver is run here; logins are refused whatever it does.
    context<Sm>().obdDriver->process_event(Vantry::EvIterate());
    return discard_event();
}

sc::result Halvex::UpdateRequired::react(const EvLogin& ev) {
    context<Sm>().refuseLogin(ev);
    return discard_event();
}

sc::result Halvex::UpdateRequired::react(const EvLogout& ev) {
    context<Sm>().answerLogout(ev.connectionId);
    return discard_event();
}

// ---------------------------------------------------------------------------------------------
// Connected

Halvex::Connected::Connected(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    // Cleared on every connect, so nothing received before a close is read in the new session.
    m.receiveBuffer.clear();
    m.enterConnected();
}

// Covers CanMode and Obd2Mode. KklMode reacts to EvClose itself so that its K-line stack is closed
// first.
sc::result Halvex::Connected::react(const EvClose&) { return transit<Disconnected>(); }

sc::result Halvex::Connected::react(const EvScan& ev) { return repostAndEnter<Disconnected>(*this, ev); }

// ---------------------------------------------------------------------------------------------
// CanMode

Halvex::CanMode::CanMode(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    // Clears a cancel left over from an earlier K-line login.
    m.setCancelFlag(0);
    if (!m.canFirmware) {
        // ready stays false; the posted EvIterate reaches react(EvIterate), whose canFirmware
        // check moves to KklMode.
        post_event(EvIterate()); // hands on to KklMode
        return;
    }
    // After a failed switch, EvClose is already posted and ready stays false, so logins here fail
    // with KLineDisconnected.
    if (!m.setUpCanMode()) return;
    const bool started = m.guardModeEntry<EvClose>(*this, [&] {
        // A driver left from before is answered and stopped before its replacement takes the port.
        m.dropCanDriver();
        m.canDriver.reset(new Pindor::Sm(m.device, m.port));
        m.canDriver->reconnectFlag = 1;
        m.canDriver->start(); // straight to its Connected state: the channel opens
        m.canDriver->adapterVariant = Pindor::Variant::Filter29;
        if (m.canDriver->canManager->isFilterMode()) m.canDriver->setAcceptanceFilter(std::set<int32_t>());
        ready = true;
    });
    if (!started) m.dropCanDriver(); // a half-made driver answers what it holds
}

void Halvex::CanMode::exit() { context<Sm>().dropCanDriver(); }

sc::result Halvex::CanMode::react(const EvLogin& ev) {
    Sm& m = context<Sm>();
    if (!ready) {
        m.writeLoginFailed(ev.params, ev.requestId, Reason::KLineDisconnected);
        return discard_event();
    }
    // For example, a login to address 0x33 leaves for mode A only if the interface has mode A. Any
    // other address goes to the CAN driver, even a K-line bus, whose result comes back through
    // react(EvIterate).
    if (m.modeA && ev.params.address == kObdAddress) {
        // The line goes to mode A only once no CAN login is under way.
        if (m.canLoginBusy()) {
            m.writeLoginFailed(ev.params, ev.requestId, Reason::LoginRunning);
            return discard_event();
        }
        // The login is posted again after entering Obd2Mode; CanMode's exit answers what the CAN
        // driver holds.
        return repostAndEnter<Obd2Mode>(*this, ev);
    }
    m.canDriver->login(ev.params, ev.requestId);
    return discard_event();
}

sc::result Halvex::CanMode::react(const EvLogout& ev) {
    Sm& m = context<Sm>();
    if (ready)
        m.canDriver->logout(ev.connectionId);
    else
        m.answerLogout(ev.connectionId); // the switch failed: no connection here
    return discard_event();
}

// Each iteration runs the driver once and then drains its results. Results for a CAN bus, or with
// an explicit CAN answer, are written as they are. For example, an any-bus result while a CAN
// connection is open is written as Failed with CanConnectionsOpen; with no connection and no login
// running, it becomes a K-line login instead.
sc::result Halvex::CanMode::react(const EvIterate&) {
    Sm& m = context<Sm>();
    if (!m.canFirmware) return transit<KklMode>();
    if (!ready) return discard_event();
    Pindor::Sm& can = *m.canDriver;
    can.iterate();
    while (!can.pendingResults.empty()) {
        Pindor::PendingResult entry = can.pendingResults.front();
        can.pendingResults.pop_front();
        const LoginParams& p = entry.result.params;
        if (isAnyBus(p) || isKlineBus(p)) {
            // No CAN answer (or a K-line bus): the request goes to the K-line, keeping the host's
            // record, unless mode C is still busy.
            const int32_t busy = can.canManager->hasConnections() ? int32_t(Reason::CanConnectionsOpen)
                                 : can.canManager->isLoggingIn()    ? int32_t(Reason::LoginRunning)
                                                                    : -1;
            if (busy < 0) {
                LoginParams kline = p;
                // The K-line login is sent to K-line bus 1 under the same requestId, so the host's
                // record stays the same.
                kline.bus = BusId(BusId::KLine, 1);
                // Results queued behind it are written by the exit.
                post_event(EvLogin(kline, entry.requestId));
                // The EvLogin posted above is handled after the transit, so KklMode receives it.
                return transit<KklMode>();
            }
            entry.result.reason = busy;
            entry.result.state = Device::LoginState::Failed;
        }
        m.device->loginCommandResult(entry.result, entry.requestId);
    }
    return discard_event();
}

// ---------------------------------------------------------------------------------------------
// KklMode

Halvex::KklMode::KklMode(my_context ctx) : my_base(ctx), kline(context<Sm>(), context<Sm>().klineOptions()) {
    Sm& m = context<Sm>();
    m.setCancelFlag(0);
    // The K-line stack is built in the initializer list before the switch; if the switch fails,
    // ready stays false and the EvClose already posted leaves the mode.
    ready = m.setUpKklMode();
}

void Halvex::KklMode::kklLogin(const EvLogin& ev) {
    Sm& m = context<Sm>();
    // The XP workaround is set only if the K-line machine exists.
    if (m.xp && kline.machine()) {
        kline.machine()->workaroundXp = 1;
        logPrintf(m.logger, LogType::Device, LogPriority::Notice, LogColour::Orange, "Halvex %s: Workaround XP",
                  m.portName());
    }
    // Set while the login runs, cleared however it ends; a failure goes on to the reaction's guard.
    struct Running {
        std::atomic<bool>& flag;
        ~Running() { flag.store(false); }
    } running{m.klineLoginRunning};
    // The flag is raised only after the guard exists, so any way out of login, including an
    // exception, lowers it again.
    m.klineLoginRunning.store(true);
    kline.login(ev.params, ev.requestId);
}

sc::result Halvex::KklMode::react(const EvLogin& ev) {
    Sm& m = context<Sm>();
    if (!ready) { // the switch failed; EvClose follows
        m.writeLoginFailed(ev.params, ev.requestId, Reason::KLineDisconnected);
        return discard_event();
    }
    // The K-line stack is created before refuse, which answers the request itself when it refuses.
    kline.create();
    if (kline.refuse(ev.params, ev.requestId)) return discard_event();
    // With CAN firmware, CAN and any-bus logins go to CanMode. Without it, an any-bus login stays
    // on the K-line, and only the OBD address with mode A goes to Obd2Mode.
    if (m.canFirmware) {
        if (isCanBus(ev.params) || isAnyBus(ev.params)) return repostAndEnter<CanMode>(*this, ev);
        if (isKlineBus(ev.params)) {
            kklLogin(ev);
            return discard_event();
        }
    } else {
        if (m.modeA && ev.params.address == kObdAddress) return repostAndEnter<Obd2Mode>(*this, ev);
        if (isKlineBus(ev.params) || isAnyBus(ev.params)) {
            kklLogin(ev);
            return discard_event();
        }
    }
    m.writeLoginFailed(ev.params, ev.requestId, Reason::BusNotServed);
    return discard_event();
}

sc::result Halvex::KklMode::react(const EvLogout& ev) {
    if (ready)
        kline.logout(ev.connectionId);
    else
        context<Sm>().answerLogout(ev.connectionId);
    return discard_event();
}

// Each iteration counts, so the OBD retry below can test the counter. With CAN firmware an idle
// K-line goes back to CanMode at once, so this mode is held only while a login or session is
// active. Without CAN firmware it moves to Obd2Mode when the counter is 1024, 2048 and so on, if
// mode A exists.
sc::result Halvex::KklMode::react(const EvIterate& ev) {
    Sm& m = context<Sm>();
    if (!ready) return discard_event();
    return Plugin::guardedReaction<Disconnected>(*this, [&]() -> sc::result {
        ++kline.counter;
        kline.create();
        // The K-line stack (on its own thread, too) may have found the interface gone.
        if (kline.nameLoss()) return transit<Disconnected>();
        // Queued raw CAN traffic takes the line back to mode C, and the iteration is posted again
        // there.
        if (m.canFirmware && kline.rawCanQueued()) return repostAndEnter<CanMode>(*this, ev);
        const int code = kline.iterate();
        if (kline.nameLoss()) return transit<Disconnected>();
        if (code == SmKkl::CodeDiagnoseSession) return discard_event();
        // A dropped session, or any negative code, gives the line to the next personality the
        // interface has, if any.
        if (code == SmKkl::CodeDisconnected || code < 0) {
            if (m.canFirmware) return transit<CanMode>();
            if (m.modeA) return transit<Obd2Mode>();
            return discard_event();
        }
        if (kline.loginActive()) return discard_event();
        if (m.canFirmware) return transit<CanMode>();
        if ((kline.counter & kObdRetryMask) == 0 && m.modeA) return transit<Obd2Mode>();
        return discard_event();
    }, [&](const char* what) {
        // Once the interface is gone, the exception is expected and is not logged.
        if (kline.nameLoss()) return;
        logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Halvex %s: EXCEPTION ITERATE (KklMode): (%s)", m.connName(), logText(what).c_str());
    });
}

// The K-line stack is closed before Disconnected handles the event again.
sc::result Halvex::KklMode::react(const EvClose& ev) { return DeviceMachine::closeAndRepost<Disconnected>(kline, *this, ev); }

sc::result Halvex::KklMode::react(const EvScan& ev) { return DeviceMachine::closeAndRepost<Disconnected>(kline, *this, ev); }

// ---------------------------------------------------------------------------------------------
// Obd2Mode

Halvex::Obd2Mode::Obd2Mode(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    m.setCancelFlag(0);
    // A failed switch has already posted EvClose and leaves ready false.
    if (!m.setUpObd2Mode()) return;
    // No line: EvClose leaves the mode at once, and the next scan tells whether the interface is there.
    if (!Plugin::withoutLogLine([&] {
            m.obdDriver->reconnect = 1;
            m.obdDriver->initiate(); // straight to its Connected state
            ready = true;
        }))
        post_event(EvClose());
}

void Halvex::Obd2Mode::exit() { context<Sm>().stopObdDriver(); }

// Checks run in order: the mode's readiness, a connection that is still open, a busy login, and
// then routing. For example, with connection 3 open the refusal says "connection 3 is still open".
sc::result Halvex::Obd2Mode::react(const EvLogin& ev) {
    Sm& m = context<Sm>();
    Vantry::Sm& obd = *m.obdDriver;
    if (!ready) {
        m.writeLoginFailed(ev.params, ev.requestId, Reason::KLineDisconnected);
        return discard_event();
    }
    if (obd.connection && obd.connection->isOpen()) {
        m.refuseLoginBecause(ev.params, ev.requestId, Reason::NoReason,
                             "connection " + std::to_string(obd.connection->id) + " is still open");
        return discard_event();
    }
    // One OBD login at a time, and the mode is not left under a running one.
    if (m.obdLoginBusy()) {
        m.writeLoginFailed(ev.params, ev.requestId, Reason::LoginRunning);
        return discard_event();
    }
    if (ev.params.address == kObdAddress) {
        obd.process_event(Vantry::EvLogin(ev.params, ev.requestId));
        return discard_event();
    }
    if (m.canFirmware) {
        // Leaving is allowed here only because obdLoginBusy was false above, so no OBD login is
        // dropped.
        if (isAnyBus(ev.params) || isCanBus(ev.params)) return repostAndEnter<CanMode>(*this, ev);
        if (isKlineBus(ev.params)) return repostAndEnter<KklMode>(*this, ev);
    } else if (isKlineBus(ev.params) || isAnyBus(ev.params)) {
        return repostAndEnter<KklMode>(*this, ev);
    }
    m.writeLoginFailed(ev.params, ev.requestId, Reason::BusNotServed);
    return discard_event();
}

sc::result Halvex::Obd2Mode::react(const EvLogout& ev) {
    Sm& m = context<Sm>();
    // Only the session's own connection ends it; any other has nothing to end.
    if (ready && m.obdDriver->holdsSession(ev.connectionId))
        m.obdDriver->process_event(Vantry::EvLogout());
    else
        m.answerLogout(ev.connectionId);
    return discard_event();
}

sc::result Halvex::Obd2Mode::react(const EvIterate&) {
    Sm& m = context<Sm>();
    if (!ready) return discard_event();
    Vantry::Sm& obd = *m.obdDriver;
    // Until a result is ready the driver just iterates; each result is handed on once, when
    // resultReady is cleared.
    if (!obd.resultReady) {
        obd.process_event(Vantry::EvIterate());
        return discard_event();
    }
    LoginCommandResult result = obd.loginResult;
    obd.resultReady = 0;
    if (result.state == Device::LoginState::LoggedIn) {
        // A successful login is always reported with address and connection parameter 0x33,
        // whatever the driver returned.
        result.params.address = kObdAddress;
        result.connectionParameter = kObdAddress;
        // The id the host gives the new connection is kept, so a later logout can find the session
        // through holdsSession.
        obd.connectionId = m.device->loginCommandResult(result, obd.requestId);
        obd.process_event(Vantry::EvDiagnoseSession());
    } else {
        m.device->loginCommandResult(result, obd.requestId);
    }
    return discard_event();
}
