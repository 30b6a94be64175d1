#pragma once
// The pattern every interface device machine shares: slots hand events to the machine; the states
// Disconnected (status 1), Detected (3), UpdateRequired (4) and Connected (5) with mode states
// inside; a reaction that finds an event belongs to another mode posts it again and enters that
// mode; a mode entry that fails logs the device's exception line and posts EvClose; every login
// gets exactly one answer. A device adds only its own rules.
//
// Use (tests/adapters/devicemachine/ holds a small complete machine built this way; the cable
// devices take their outer states and modes ready-made from CableDeviceStates.h and CableModes.h,
// and docs/adding-a-device.md walks through a new one):
//
//   namespace Demo {
//   namespace sc = boost::statechart;
//   using namespace DeviceMachine::Events;                  // EvOpen, EvScan, EvLogin, ...
//   struct Sm;
//   struct Disconnected;
//   ...
//   struct States {                                         // the states by their roles (StateSet.h)
//       using Machine = Demo::Sm;
//       using Disconnected = Demo::Disconnected;
//       ...
//   };
//   struct Sm : DeviceMachine::Machine<States> {             // Core and the hooks (DeviceBase.h)
//       Sm(Plugin::HardwareSerial* d, zelq::ComPort* p) : Machine(d, p, "Demo") {}
//       bool findHardware() override { return guardFindHardware([&] { return probe(); }); }
//       void setCanFilter(const std::set<int32_t>&) override {} // no CAN filter on this adapter
//   };
//   struct Disconnected : DeviceMachine::CableDisconnected<Disconnected, States> {
//       using CableDisconnected::CableDisconnected;
//   };
//   // A state of the device's own that stands in a role says which:
//   struct CanMode : sc::state<CanMode, Connected>, DeviceMachine::Plays<States, DeviceMachine::Role::CanMode> {
//       ...
//       // An event that belongs to another mode: return DeviceMachine::repostAndEnter<KklMode>(*this, ev);
//   };
//   // In a mode entry: context<Sm>().guardModeEntry<EvClose>(*this, [&] { setUpPort(); });
//   // A K-line mode holds a DeviceMachine::KlineMode and calls its create/refuse/login/iterate/close.
//   }
#include "shared/adapters/LineLoss.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/LoginFailed.h"
#include "shared/framework/LoginParams.h"
#include "shared/framework/Protocol.h"
#include "shared/framework/RepeatLimiter.h"
#include "shared/kline/IoThread.h"

#include <boost/statechart/event.hpp>
#include <boost/statechart/result.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace SmKkl {
class Sm;
}
namespace zelq {
class ComPort;
}
class Logger;

namespace DeviceMachine {

namespace sc = boost::statechart;

// The events of every device machine; a device may alias them into its own namespace.
namespace Events {
struct EvOpen : sc::event<EvOpen> {};
struct EvScan : sc::event<EvScan> {};
struct EvLogin : sc::event<EvLogin> {
    EvLogin(const LoginParams& p, int32_t id) : params(p), requestId(id) {}
    LoginParams params;
    int32_t requestId;
};
struct EvLogout : sc::event<EvLogout> {
    explicit EvLogout(int32_t id) : connectionId(id) {}
    int32_t connectionId;
};
struct EvCancelLogin : sc::event<EvCancelLogin> {};
struct EvIterate : sc::event<EvIterate> {};
struct EvClose : sc::event<EvClose> {};
} // namespace Events

// The event names a device class offers its nested machine and states (Foo::EvLogin, ...): the
// class derives from this beside its host base.
struct EventNames {
    using EvOpen = Events::EvOpen;
    using EvScan = Events::EvScan;
    using EvLogin = Events::EvLogin;
    using EvLogout = Events::EvLogout;
    using EvCancelLogin = Events::EvCancelLogin;
    using EvIterate = Events::EvIterate;
    using EvClose = Events::EvClose;
};

// Answers a login at once as failed (shared/framework/LoginFailed.h). Drivers that refuse a request
// themselves use it too.
using Plugin::writeLoginFailed;

// Bus tests of a login request.
inline bool isBus(const LoginParams& p, int32_t type, int32_t number) { return p.bus == BusId(type, number); }
inline bool isKlineBus(const LoginParams& p) { return isBus(p, BusId::KLine, 1); }
inline bool isCanBus(const LoginParams& p) { return isBus(p, BusId::Can, 1); }
inline bool isAnyBus(const LoginParams& p) { return isBus(p, BusId::Any, -1); }

// The members every device machine begins with, and what its states share.
class Core {
public:
    // logName is the device's fixed name in front of its log lines ("Halvex %s: ..."); name starts
    // as the same text and may change (a display name found by the probe).
    Core(Plugin::HardwareSerial* device, zelq::ComPort* port, const std::string& logName);
    // Says the counts of refused input still held back.
    virtual ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Members, in the pattern's order. The cancel flag is written by cancelLogin, possibly on another
    // thread, and read by a running login.
    CancelFlag cancelFlag{0};
    uint8_t found = 0;
    std::string name;
    LoginParams pendingLogin;
    int32_t pendingRequestId = -1;
    LoginCommandResult loginResult;
    Plugin::HardwareSerial* device;
    Logger* logger;
    std::atomic<int32_t>* statusWord;
    const ExitFlag* exitFlag;
    zelq::ComPort* port;

    void setCancelFlag(uint8_t value);
    bool cancelRequested() const;
    void setStatus(int32_t status) { statusWord->store(status); }
    int32_t status() const { return statusWord->load(); }

    // State entries of the pattern.
    void enterDisconnected();    // status 1, found flag cleared; leaving service lets go of the line
    // The host's own close is running: leaving service then is no loss, the host keeps its port open.
    bool hostClosing = false;
    // A scan's probe on the device's line: a line let go is opened again by its name first (false,
    // without a probe, while the adapter is away); a probe that finds nothing lets the line go, so
    // no descriptor of a line without an adapter stays open.
    bool probeLine(const std::function<bool()>& probe);
    // After a host call: a driver inside a mode that lost its adapter has written Disconnected
    // while the machine still stands in its mode; the line is let go then too.
    void releaseLineIfLost();
    void enterDetected();        // status 3, found flag set
    void enterUpdateRequired();  // status 4
    void enterConnected();       // pending request id -1, status 5
    // Detected's EvOpen goes to UpdateRequired when this holds: an update hint with a non-zero kind.
    bool updateRequired() const;

    // The rate the machine set the line to for its interface; Detected's EvOpen sets it again. 0:
    // the machine does not set a rate (a USB device, or one whose modes set their own).
    int32_t baudRate = 0;

    // Answers a login at once as failed: the request's record, session 0, state 4, the reason,
    // baud -1, connection -1, parameter -1, flags and key bytes 0.
    void writeLoginFailed(const LoginParams& params, int32_t requestId, int32_t reason);
    // A login refused for a cause its reason number does not tell (reason 0 says nothing): the line
    // "<logName> (<port>): login refused (<why>)", then the failed answer.
    void refuseLoginBecause(const LoginParams& params, int32_t requestId, int32_t reason, const std::string& why);
    // A login in a state that serves none (Disconnected, Detected, UpdateRequired): reason 5.
    template <class Login>
    void refuseLogin(const Login& ev) {
        writeLoginFailed(ev.params, ev.requestId, Device::FailureReason::KLineDisconnected);
    }
    // A logout with nothing left to end (outside Connected, or an id no connection holds): its
    // loggedOut at once, so the host does not wait for one that never comes.
    void answerLogout(int32_t connectionId);

    const char* connName() const;
    const char* portName() const;
    const std::string& logName() const { return logName_; }

    // "<logName> %s: EXCEPTION: (%s)" with the connection name and the exception's text.
    void logException(const char* what) const;
    // "<logName> (<where>): Disconnected EXCEPTION ITERATE (<mode>): (%s)": an iterate that failed.
    void logIterateException(const char* where, const char* mode, const char* what) const;
    // "<logName> %s: findHardware->exception %s" unless the text holds "cannot set baudrate"
    // (a refused rate only means the interface is not there). `where` fills the first %s.
    void logFindHardwareException(const char* what, const char* where) const;

    // Runs a probe; an exception is logged by the rule above (with the port name) and gives false.
    bool guardFindHardware(const std::function<bool()>& probe, const char* where = nullptr) const;

    // Runs a mode entry's set-up; an exception is logged as the device's exception line and
    // EvClose is posted through `poster` (the entering state, `*this`), so the machine falls back
    // to Disconnected once the current reaction ends. False on failure.
    template <class EvCloseT, class Poster>
    bool guardModeEntry(Poster& poster, const std::function<void()>& setUp) const {
        return guardSetUp(setUp, [&] { poster.post_event(EvCloseT()); });
    }
    // The same for a set-up step the machine runs itself: `close` posts its EvClose.
    bool guardSetUp(const std::function<void()>& setUp, const std::function<void()>& close) const;

    // A reaction that throws: the device's exception line, and the machine goes to `Safe`.
    template <class Safe, class State, class Body>
    sc::result guardedReaction(State& state, Body&& body) const {
        return Plugin::guardedReaction<Safe>(state, std::forward<Body>(body),
                                             [&](const char* what) { logException(what); });
    }

    // An iterate of `mode` that throws: the iterate line above, and the machine goes to `Safe`.
    template <class Safe, class State, class Body>
    sc::result guardedIterate(State& state, const char* where, const char* mode, Body&& body) const {
        return Plugin::guardedReaction<Safe>(state, std::forward<Body>(body),
                                             [&](const char* what) { logIterateException(where, mode, what); });
    }

    // Lines about refused or unknown input from the adapter: a few a second of each kind, then a
    // count ("<logName> (<port>): <kind> ... N more like this in the last second"). Every iterate
    // flushes it (DeviceSlots.h).
    Plugin::RepeatLimiter repeats;

private:
    std::string logName_;
    bool inService_ = false; // Detected, UpdateRequired or Connected entered since Disconnected
};

// The event belongs to another mode: post it again and enter that mode, which handles it within
// the same processing call.
template <class Target, class State, class Event>
sc::result repostAndEnter(State& state, const Event& ev) {
    state.post_event(ev);
    return state.template transit<Target>();
}

// How a device's K-line mode builds its K-line machine.
struct KlineOptions {
    uint8_t noLineControl = 0;
    uint8_t statusReport = 0; // the device machine owns the status word
    // Further options set before the machine opens (skip-echo test, latency test, ...).
    std::function<void(SmKkl::Sm&)> configure;
    IoThreadOptions io;
};

// The K-line mode of a device machine: owns the K-line machine, made when first needed and
// terminated and deleted with this object (when the mode state is left).
class KlineMode {
public:
    KlineMode(Core& core, KlineOptions options);
    ~KlineMode();
    KlineMode(const KlineMode&) = delete;
    KlineMode& operator=(const KlineMode&) = delete;

    // Makes, initiates and opens the K-line machine unless there is one; failures are swallowed
    // (null then, and refuse() answers logins with reason 5).
    SmKkl::Sm* create();
    SmKkl::Sm* machine() const { return machine_.get(); }
    // -1 without a machine.
    int stateCode() const;
    bool inDiagnoseSession() const;
    // The K-line machine's login result says running (2) or logged in (3).
    bool loginActive() const;
    bool loginRunning() const;

    // The refusals of a K-line login; true when the login was answered: no machine 5, a diagnose
    // session running 4, machine disconnected (code 0) 5, or (requireConnected) any code but
    // Connected 5. A session that has ended (klineSessionRunning) refuses nothing: its machine, which
    // would leave the session only on its next turn, makes way for a fresh one first.
    bool refuse(const LoginParams& params, int32_t requestId, bool requireConnected = false);
    // SmKkl::EvLogin; the K-line machine logs in and answers itself.
    void login(const LoginParams& params, int32_t requestId);
    // A login in a K-line mode on a plain line, by the rules every cable device shares: while a
    // session runs 4; once it has ended, or for CAN and "any bus", the login belongs to CanMode;
    // another bus than the K-line 6; no K-line machine, or one not connected, 5; else the K-line
    // machine logs in.
    enum class Login { Answered, ToCanMode, LoggingIn };
    Login routeLogin(const LoginParams& params, int32_t requestId);
    // A logout ends the session only when it names the K-line machine's own connection; any other
    // (or one without a K-line machine) is answered at once.
    void logout(int32_t connectionId);
    // cancelLogin: sets the cancel flag while a K-line login runs; no event.
    void cancelLogin();
    // SmKkl::EvIterate; returns the state code afterwards.
    int iterate();
    // Raw CAN frames are queued for bus {6,1} and no K-line session runs: the device should leave.
    bool rawCanQueued() const;
    // SmKkl::EvClose to the K-line machine, when there is one (the line is released before the
    // device leaves the mode).
    void close();
    // Terminates and deletes the K-line machine now.
    void reset();
    // The adapter was found lost under the K-line stack (LineLoss.h): named now, once, in the
    // shared shape; true, and the mode leaves for Disconnected.
    bool nameLoss();

    int counter = 0; // iterate counter of the mode

private:
    Core& core_;
    KlineOptions options_;
    LineLoss lineLoss_; // outlives the machine, whose stack asks it until its end
    std::unique_ptr<SmKkl::Sm> machine_;
};

// The K-line rules of every device with a K-line mode, on any K-line machine (a plain line or an
// interface's tunnel). A session ends when its session machine sets the protocol of the machine's
// login result to 0 and sends loggedOut; the machine itself leaves its diagnose session only on
// its next iterate. The host may log in again in between: that login must not find the old
// session still running.
bool klineSessionRunning(SmKkl::Sm& kline);
// A login while the K-line machine may hold a session: answered with reason 4 (true) while the
// session runs; false once it has ended (or without a machine), and the login goes on to CanMode.
bool refuseDuringKlineSession(Core& core, SmKkl::Sm* kline, const LoginParams& params, int32_t requestId);
// A logout ends the K-line session only when it names the session's own connection and the
// session still runs; any other has nothing left to end here and is answered at once.
void klineLogout(SmKkl::Sm& kline, int32_t connectionId);

// The K-line machine's stack asks `loss` about every failure of `port` it meets (LineLoss.h), so a
// lost adapter is the device's to name; `loss` and `port` outlive the machine.
void watchLineLoss(SmKkl::Sm& kline, LineLoss& loss, zelq::ComPort& port);
// A loss the stack found, named now in the shared shape, once: true when it was (the mode leaves
// for Disconnected).
bool nameLineLoss(const Core& core, LineLoss& loss);

// EvClose or EvScan in a K-line mode: close the K-line machine, post the event again, enter Target
// (Disconnected: a re-posted EvScan probes there, a re-posted EvClose is discarded).
template <class Target, class State, class Event>
sc::result closeAndRepost(KlineMode& kline, State& state, const Event& ev) {
    kline.close();
    return repostAndEnter<Target>(state, ev);
}

} // namespace DeviceMachine
