#pragma once
// The modes inside Connected that the cable devices share, so their rules stand once. Each takes
// the state itself and the device's state set (shared/adapters/StateSet.h), from which it reads its
// context and every state it enters:
//
// - CableCanMode<Self, States>, playing States::CanMode: the CAN mode over the CAN stack. Logins by
//   routeCanModeLogin (refusals 7 and 1, CAN and "any bus" to the CAN stack, the K-line unless CAN
//   connections are open 3, any other bus 6); a logout to the CAN stack; the head of every iterate
//   (count, follow the pending CAN login, retry a failed "any bus" login once on the K-line); an
//   iterate that throws is logged and ends in States::Disconnected; a CAN login still pending when
//   the mode is left gets its answer, and connections still up then end with their loggedOut (a
//   logout for an id no connection holds is answered at once). The device's state adds its entry
//   (its constructor) and the hook `sc::result tick() override`, the rest of its iterate (read, CAN
//   stack, transmit, keep-alive). It may override `enterKline(ev)` where a K-line login goes
//   elsewhere than States::KklMode or is refused; the machine may override `beforeCanLogin()`.
// - CableKlineMode<Self, States>, playing States::KklMode: the K-line mode on a plain line, with the
//   K-line machine in `kline`. Logins by KlineMode::routeLogin; a logout ends the session only for
//   the session's own connection, any other is answered at once; every iterate gives the line back
//   to States::CanMode for queued raw frames or once no session runs; close and scan release the
//   K-line machine. The machine derives from DeviceMachine::KlineLine (its hook `klineOptions()`);
//   the state adds its entry.
// - InterfaceKlineSession<Self, States>, playing States::KklDiagnoseSession inside States::KklMode: the
//   K-line session of a device whose interface logged in to the ECU and tunnels the line (the
//   K-line machine runs over the tunnel). Logins are refused (4) while the session runs and go to
//   States::CanMode once it has ended; a logout only for the session's connection; every iterate
//   turns the K-line machine and goes to States::AfterKklSession once the session has ended, to
//   States::Disconnected when the interface was lost meanwhile. The state declares the hook
//   `SmKkl::Sm* klineMachine() override` and makes or finds the machine itself.
//
// Machines offer `canManager` (a std::unique_ptr<Can::Manager>) and the hooks of
// DeviceMachine::MachineCore. The state hooks are virtual, declared here once: one written with
// `override` that matches none does not compile, nor does a state that leaves out one without a
// default (`tick()` of CableCanMode, `klineMachine()`).
#include "shared/adapters/CanDeviceMode.h"
#include "shared/adapters/DeviceBase.h"
#include "shared/adapters/DeviceMachine.h"
#include "shared/adapters/StateSet.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/kline/SmKkl.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace DeviceMachine {

// The machine keeps the CAN mode's stack as `std::unique_ptr<Can::Manager> canManager`.
template <class M, class = void>
struct HoldsCanManager : std::false_type {};
template <class M>
struct HoldsCanManager<M, std::void_t<decltype(std::declval<M&>().canManager)>>
    : std::is_same<std::decay_t<decltype(std::declval<M&>().canManager)>, std::unique_ptr<Can::Manager>> {};

template <class Self, class States>
struct CableCanMode : sc::state<Self, typename States::Connected>, Plays<States, Role::CanMode> {
    static_assert(BuiltForItsRole<Role::CanMode, Self, typename States::CanMode>::value, "");
    using MachineType = typename States::Machine;
    using Base = sc::state<Self, typename States::Connected>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvLogin>, sc::custom_reaction<Events::EvLogout>,
                                       sc::custom_reaction<Events::EvIterate>>;

    explicit CableCanMode(typename Base::my_context ctx) : Base(ctx) {
        static_assert(checkStateSet<States>(), "");
        this->template context<MachineType>().pendingRequestId = -1;
    }

    // What the machine and the state must declare (checked with the state set).
    static constexpr bool hooksDeclared() {
        static_assert(HoldsCanManager<MachineType>::value,
                      "the machine of a CableCanMode holds its CAN stack as "
                      "`std::unique_ptr<Can::Manager> canManager`");
        static_assert(!std::is_same<decltype(&Self::tick), sc::result (CableCanMode::*)()>::value,
                      "the CAN mode leaves out the hook `sc::result tick() override`: the rest of its iterate");
        return true;
    }

    void exit() {
        // A CAN login still waiting for its result gets one: nobody looks for it once we leave.
        MachineType& sm = this->template context<MachineType>();
        settlePendingCanLogin(*sm.device, sm.canManager, sm.pendingLogin, sm.pendingRequestId);
        // The mode is left with connections up only for Disconnected (close, scan, a lost adapter):
        // nothing would iterate them again, so each ends now with its loggedOut.
        giveUpCanConnections(*sm.device, sm.canManager);
    }

    sc::result react(const Events::EvLogin& ev) {
        MachineType& sm = this->template context<MachineType>();
        switch (routeCanModeLogin(sm, *sm.canManager, ev.params, ev.requestId, [&] { sm.beforeCanLogin(); })) {
        case CanModeLogin::CanStack:
            this->post_event(Events::EvIterate());
            break;
        case CanModeLogin::Kline:
            return enterKline(ev);
        case CanModeLogin::Answered:
            break;
        }
        return this->discard_event();
    }

    sc::result react(const Events::EvLogout& ev) {
        MachineType& sm = this->template context<MachineType>();
        return canModeLogout(*this, *sm.device, *sm.canManager, ev.connectionId);
    }

    sc::result react(const Events::EvIterate&) {
        MachineType& sm = this->template context<MachineType>();
        const char* where = sm.iterateLogWhere();
        return sm.template guardedIterate<typename States::Disconnected>(*this, where, "CanMode", [&]() -> sc::result {
            ++counter;
            if (const auto retry = followPendingCanLogin(sm, *sm.canManager)) {
                this->post_event(*retry); // no CAN answer on "any bus": the K-line gets its turn, once
                return this->discard_event();
            }
            return tick();
        });
    }

    // Hook: the rest of an iterate (read, CAN stack, transmit, keep-alive).
    virtual sc::result tick() = 0;
    // Hook: a K-line login with no CAN connection open. A mode that sends it elsewhere or refuses it
    // overrides this.
    virtual sc::result enterKline(const Events::EvLogin& ev) {
        return repostAndEnter<typename States::KklMode>(*this, ev);
    }

    int counter = 0;
};

template <class Self, class States>
struct CableKlineMode : sc::state<Self, typename States::Connected>, Plays<States, Role::KklMode> {
    static_assert(BuiltForItsRole<Role::KklMode, Self, typename States::KklMode>::value, "");
    using MachineType = typename States::Machine;
    using Base = sc::state<Self, typename States::Connected>;
    using CanModeState = typename States::CanMode;
    using DisconnectedState = typename States::Disconnected;
    using reactions =
        boost::mpl::list<sc::custom_reaction<Events::EvScan>, sc::custom_reaction<Events::EvClose>,
                         sc::custom_reaction<Events::EvLogin>, sc::custom_reaction<Events::EvLogout>,
                         sc::custom_reaction<Events::EvIterate>>;

    explicit CableKlineMode(typename Base::my_context ctx)
        : Base(ctx), kline(this->template context<MachineType>(), options(this->template context<MachineType>())) {}

    // What the machine must declare (checked with the state set).
    static constexpr bool hooksDeclared() {
        static_assert(std::is_base_of<KlineLine, MachineType>::value,
                      "the machine of a CableKlineMode derives from DeviceMachine::KlineLine and declares its hook "
                      "`DeviceMachine::KlineOptions klineOptions() const override`");
        if constexpr (std::is_base_of<KlineLine, MachineType>::value)
            static_assert(
                !std::is_same<decltype(&MachineType::klineOptions), KlineOptions (KlineLine::*)() const>::value,
                "the machine leaves out the hook `DeviceMachine::KlineOptions klineOptions() const override`: how "
                "its K-line mode makes the K-line machine");
        return true;
    }

    sc::result react(const Events::EvScan& ev) { return closeAndRepost<DisconnectedState>(kline, *this, ev); }
    sc::result react(const Events::EvClose& ev) { return closeAndRepost<DisconnectedState>(kline, *this, ev); }

    sc::result react(const Events::EvLogin& ev) {
        if (kline.routeLogin(ev.params, ev.requestId) == KlineMode::Login::ToCanMode)
            return repostAndEnter<CanModeState>(*this, ev);
        return this->discard_event();
    }

    sc::result react(const Events::EvLogout& ev) {
        kline.logout(ev.connectionId);
        return this->discard_event();
    }

    sc::result react(const Events::EvIterate& ev) {
        MachineType& sm = this->template context<MachineType>();
        return Plugin::guardedReaction<DisconnectedState>(*this, [&]() -> sc::result {
            kline.create();
            // The K-line stack (on its own thread, too) may have found the adapter gone.
            if (kline.nameLoss())
                return this->template transit<DisconnectedState>();
            if (kline.rawCanQueued())
                return repostAndEnter<CanModeState>(*this, ev);
            const int code = kline.iterate();
            if (kline.nameLoss())
                return this->template transit<DisconnectedState>();
            if (code == SmKkl::CodeDiagnoseSession)
                return this->discard_event();
            return this->template transit<CanModeState>();
        }, [&](const char* what) {
            if (kline.nameLoss())
                return;
            logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "%s %s: Disconnected EXCEPTION ITERATE (KklMode): (%s)", sm.logName().c_str(), sm.connName(),
                      logText(what).c_str());
        });
    }

    KlineMode kline;

private:
    // Checked first, so a machine without the hook stops at the check above, not at this call.
    static KlineOptions options(const MachineType& sm) {
        static_assert(checkStateSet<States>(), "");
        return static_cast<const KlineLine&>(sm).klineOptions();
    }
};

template <class Self, class States>
struct InterfaceKlineSession : sc::state<Self, typename States::KklMode>, Plays<States, Role::KklDiagnoseSession> {
    static_assert(BuiltForItsRole<Role::KklDiagnoseSession, Self, typename States::KklDiagnoseSession>::value, "");
    using MachineType = typename States::Machine;
    using Base = sc::state<Self, typename States::KklMode>;
    using AfterSession = typename States::AfterKklSession;
    using CanModeState = typename States::CanMode;
    using DisconnectedState = typename States::Disconnected;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvLogin>, sc::custom_reaction<Events::EvLogout>,
                                       sc::custom_reaction<Events::EvIterate>>;

    explicit InterfaceKlineSession(typename Base::my_context ctx) : Base(ctx) {
        static_assert(checkStateSet<States>(), "");
    }

    // What the state must declare (checked with the state set).
    static constexpr bool hooksDeclared() {
        static_assert(!std::is_same<decltype(&Self::klineMachine),
                                    SmKkl::Sm* (InterfaceKlineSession::*)()>::value,
                      "the K-line session leaves out the hook `SmKkl::Sm* klineMachine() override`: the K-line "
                      "machine over the tunnel, or null");
        return true;
    }

    // Hook: the K-line machine of the session, or null when there is none.
    virtual SmKkl::Sm* klineMachine() = 0;
    // Hook: what the K-line machine's stack found of a lost interface (watchLineLoss), or null.
    virtual LineLoss* lineLoss() { return nullptr; }

    sc::result react(const Events::EvLogin& ev) {
        MachineType& sm = this->template context<MachineType>();
        if (refuseDuringKlineSession(sm, machine(), ev.params, ev.requestId))
            return this->discard_event();
        // The K-line machine wrote the status word for its own states; the interface is still ours.
        sm.setStatus(Device::HardwareStatus::Alive);
        return repostAndEnter<CanModeState>(*this, ev);
    }

    sc::result react(const Events::EvLogout& ev) {
        if (SmKkl::Sm* k = machine())
            klineLogout(*k, ev.connectionId);
        else
            this->template context<MachineType>().answerLogout(ev.connectionId);
        return this->discard_event();
    }

    sc::result react(const Events::EvIterate&) {
        MachineType& sm = this->template context<MachineType>();
        return Plugin::guardedReaction<DisconnectedState>(*this, [&]() -> sc::result {
            SmKkl::Sm* k = machine();
            if (!k)
                return this->template transit<AfterSession>();
            // The K-line stack (on its own thread, too) may have found the interface gone.
            if (nameLoss())
                return this->template transit<DisconnectedState>();
            k->process_event(SmKkl::EvIterate());
            if (nameLoss())
                return this->template transit<DisconnectedState>();
            if (k->stateCode != SmKkl::CodeDiagnoseSession) {
                sm.setStatus(Device::HardwareStatus::Alive);
                return this->template transit<AfterSession>();
            }
            if (sm.status() != Device::HardwareStatus::Alive) {
                logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                          "%s (%s): Disconnected (smKkl -> sm.hardwareStatus!=Device::HardwareStatus::alive)",
                          sm.logName().c_str(), sm.portName());
                return this->template transit<DisconnectedState>();
            }
            return this->discard_event();
        }, [&](const char* what) {
            if (nameLoss())
                return;
            logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "%s: Disconnected EXCEPTION ITERATE (KklMode) (%s)", sm.logName().c_str(), logText(what).c_str());
        });
    }

private:
    SmKkl::Sm* machine() { return klineMachine(); }
    bool nameLoss() {
        LineLoss* loss = lineLoss();
        return loss && nameLineLoss(this->template context<MachineType>(), *loss);
    }
};

// After a failed attempt of an interface's own K-line login: the pause in ms before the next
// attempt, or 0 when the login ends (after three attempts; at the airbag address 0x15 after two,
// and that address is locked).
inline int32_t pauseBeforeNextAttempt(uint8_t& airbagLoginLock, int32_t address, int attempts) {
    if (address == 0x15 && attempts == 2) {
        airbagLoginLock = 1;
        return 0;
    }
    if (attempts >= 3)
        return 0;
    return attempts == 1 ? 400 : 5000;
}

} // namespace DeviceMachine
