// The K-line mode of the device machines and the K-line rules every device with one shares. Kept
// apart from the core, so a device without a K-line stack (the OBD interface) links none.
#include "shared/adapters/DeviceMachine.h"

#include "shared/adapters/AdapterLoss.h"

#include "shared/framework/Guarded.h"
#include "shared/kline/KklIo.h"
#include "shared/kline/SmKkl.h"
#include "shared/framework/ComPort.h"

#include <mutex>
#include <utility>

namespace DeviceMachine {

namespace Reason = Device::FailureReason;

// ---------------------------------------------------------------------------------------------
// The K-line rules

bool klineSessionRunning(SmKkl::Sm& kline) {
    if (kline.stateCode != SmKkl::CodeDiagnoseSession)
        return false;
    // A session that has ended has already set the protocol to None, while the state code still
    // shows the diagnose session until the next iterate, so the protocol decides. The protocol is
    // read under the session lock because the session machine writes it.
    std::lock_guard<std::mutex> lock(kline.sessionMutex());
    return kline.loginResult.params.protocol != Device::Protocol::None;
}

bool refuseDuringKlineSession(Core& core, SmKkl::Sm* kline, const LoginParams& params, int32_t requestId) {
    // A null machine, or one whose session has ended, refuses nothing and returns false so the
    // caller routes the login on.
    if (!kline || !klineSessionRunning(*kline))
        return false;
    core.writeLoginFailed(params, requestId, Reason::AlreadyInDiagnoseSession);
    return true;
}

void klineLogout(SmKkl::Sm& kline, int32_t connectionId) {
    bool own = false;
    {
        std::lock_guard<std::mutex> lock(kline.sessionMutex());
        // The id is compared under the lock, and the lock is released before klineSessionRunning
        // takes the same non-recursive mutex; holding it across that call would deadlock.
        own = kline.connectionId == connectionId;
    }
    // Example: with a session on connection 7 still running, logout 7 goes to the K-line machine
    // as EvLogout. Logout 8, or logout 7 after the session ended, gets loggedOut at once.
    if (own && klineSessionRunning(kline)) {
        kline.process_event(SmKkl::EvLogout());
        return;
    }
    kline.hardware()->loggedOut(connectionId);
}

void watchLineLoss(SmKkl::Sm& kline, LineLoss& loss, zelq::ComPort& port) {
    // A machine without an I/O object gets no hook. The hook holds loss and port by reference;
    // lineLoss_ is declared before machine_ and so is destroyed after it.
    if (KklIo* io = kline.io())
        io->lineLost = [&loss, &port](const char* what) { return loss.noteIfGone(port, what); };
}

bool nameLineLoss(const Core& core, LineLoss& loss) {
    std::string why;
    // False when the stack has noted no loss that is still unnamed; otherwise the reason is logged
    // in the shared adapter-loss form.
    if (!loss.takeUnnamed(why)) return false;
    AdapterLoss::logLost(core, why);
    return true;
}

// ---------------------------------------------------------------------------------------------
// KlineMode

KlineMode::KlineMode(Core& core, KlineOptions options) : core_(core), options_(std::move(options)) {}

KlineMode::~KlineMode() { reset(); }

void KlineMode::reset() {
    if (!machine_) return;
    // Exceptions from terminate are swallowed, and the next line deletes the machine either way.
    Plugin::withoutLogLine([&] { machine_->terminate(); }); // it goes either way
    machine_.reset();
}

SmKkl::Sm* KlineMode::create() {
    // An existing machine is returned as it is. Without a port none can be made, and the null
    // result leads callers to refuse logins with reason 5.
    if (machine_ || !core_.port) return machine_.get();
    const bool made = Plugin::withoutLogLine([&] {
        // The machine is built in a local pointer and moved into machine_ only after initiate and
        // EvOpen have run. A throw at any step leaves machine_ empty and destroys the half-built
        // machine.
        std::unique_ptr<SmKkl::Sm> machine(
            new SmKkl::Sm(core_.device, core_.port, &core_.cancelFlag, options_.noLineControl, options_.io));
        // The status setting, the loss hook and the device's own configure step all go in before
        // initiate and EvOpen, so they are in place when the machine first opens the line.
        machine->statusReport = options_.statusReport;
        watchLineLoss(*machine, lineLoss_, *core_.port);
        if (options_.configure) options_.configure(*machine);
        machine->initiate();
        machine->process_event(SmKkl::EvOpen());
        machine_ = std::move(machine);
    });
    // Without it the mode goes on without a K-line machine; its logins are refused.
    if (!made) machine_.reset();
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
    // The machine stands in the diagnose session but its session has ended: it is replaced by a
    // freshly opened one, so the checks below see the new machine's state.
    if (inDiagnoseSession() && !klineSessionRunning(*machine_)) {
        reset();
        create();
    }
    const int code = stateCode();
    int32_t reason = -1;
    // The checks run in order: no machine (-1) gives 5, a running session 4, Disconnected 5, and
    // with requireConnected any code but Connected 5. Example: Connected with requireConnected
    // false leaves -1, so false comes back without an answer.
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

KlineMode::Login KlineMode::routeLogin(const LoginParams& params, int32_t requestId) {
    // create runs first so the checks below see a machine whenever one can be made; without one
    // stateCode is -1.
    create();
    if (inDiagnoseSession())
        return refuseDuringKlineSession(core_, machine(), params, requestId) ? Login::Answered : Login::ToCanMode;
    if (isCanBus(params) || isAnyBus(params))
        return Login::ToCanMode;
    // CAN and any-bus were routed to CanMode above, so only a bus that is none of the three gets
    // BusNotServed. Example: K-line bus 2 is answered here.
    if (!isKlineBus(params)) {
        core_.writeLoginFailed(params, requestId, Reason::BusNotServed);
        return Login::Answered;
    }
    // No machine (-1), or any code other than Connected, answers with reason 5.
    if (stateCode() != SmKkl::CodeConnected) {
        core_.writeLoginFailed(params, requestId, Reason::KLineDisconnected);
        return Login::Answered;
    }
    login(params, requestId);
    return Login::LoggingIn;
}

void KlineMode::logout(int32_t connectionId) {
    // create may make the machine only to take this logout. When it can't, the logout is answered
    // at once.
    if (create())
        klineLogout(*machine_, connectionId);
    else
        core_.answerLogout(connectionId);
}

void KlineMode::cancelLogin() {
    // The flag is set only while the K-line machine reports a login running; otherwise the call
    // does nothing.
    if (loginRunning()) core_.setCancelFlag(1);
}

int KlineMode::iterate() {
    // Each iterate tries again to make a machine that failed before. If none can be made, -1 comes
    // back and no event is sent.
    if (!create()) return -1;
    machine_->process_event(SmKkl::EvIterate());
    return machine_->stateCode;
}

bool KlineMode::rawCanQueued() const {
    // Example: a frame queued on CAN bus 1 while the K-line machine is connected gives true. The
    // same frame during a diagnose session gives false.
    return core_.device->busQueueSize(BusId(BusId::Can, 1)) > 0 && !inDiagnoseSession();
}

bool KlineMode::nameLoss() { return nameLineLoss(core_, lineLoss_); }

void KlineMode::close() {
    // A machine made only to be closed would first test the line (echo, latency): close only one
    // that exists.
    if (machine_) machine_->process_event(SmKkl::EvClose());
}

} // namespace DeviceMachine
