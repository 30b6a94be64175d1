#pragma once
// The modes inside Connected that the cable devices share, so their rules stand once:
//
// - CableCanMode: the CAN mode over the CAN stack. Logins by routeCanModeLogin (refusals 7 and 1,
//   CAN and "any bus" to the CAN stack, the K-line unless CAN connections are open 3, any other bus
//   6); a logout to the CAN stack; the head of every iterate (count, follow the pending CAN login,
//   retry a failed "any bus" login once on the K-line); an iterate that throws is logged and ends in
//   Disconnected; a CAN login still pending when the mode is left gets its answer, and connections
//   still up then end with their loggedOut (a logout for an id no connection holds is answered at
//   once). The device's
//   state adds its entry (its constructor) and `sc::result tick()`, the rest of its iterate (read,
//   CAN stack, transmit, keep-alive). It may override `enterKline(ev)` where a K-line login goes
//   elsewhere than KlineModeState or is refused; the machine may override `beforeCanLogin()`.
// - CableKlineMode: the K-line mode on a plain line, with the K-line machine in `kline`. Logins by
//   KlineMode::routeLogin; a logout ends the session only for the session's own connection, any
//   other is answered at once; every iterate gives
//   the line back to CanMode for queued raw frames or once no session runs; close and scan release
//   the K-line machine. The machine declares `klineOptions()`; the state adds its entry.
// - InterfaceKlineSession: the K-line session of a device whose interface logged in to the ECU and
//   tunnels the line (the K-line machine runs over the tunnel). Logins are refused (4) while the
//   session runs and go to CanMode once it has ended; a logout only for the session's connection;
//   every iterate turns the K-line machine and goes to AfterSession once the session has ended,
//   to Disconnected when the interface was lost meanwhile. The state declares
//   `SmKkl::Sm* klineMachine()` and makes or finds the machine itself.
//
// Machines offer `canManager` (a std::unique_ptr<Can::Manager>) and the hooks of DeviceMachine::Core.
// The state hooks (`enterKline`) are virtual: an override with `override` that matches none does not
// compile. The ones without a default (`tick()`, `klineMachine()`, `klineOptions()`) must be there.
#include "shared/adapters/CanDeviceMode.h"
#include "shared/adapters/DeviceMachine.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/kline/SmKkl.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>

#include <exception>

namespace DeviceMachine {

template <class MostDerived, class Context, class Machine, class KlineModeState, class DisconnectedState>
struct CableCanMode : sc::state<MostDerived, Context> {
    using Base = sc::state<MostDerived, Context>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvLogin>, sc::custom_reaction<Events::EvLogout>,
                                       sc::custom_reaction<Events::EvIterate>>;

    explicit CableCanMode(typename Base::my_context ctx) : Base(ctx) {
        this->template context<Machine>().pendingRequestId = -1;
    }

    void exit() {
        // A CAN login still waiting for its result gets one: nobody looks for it once we leave.
        Machine& sm = this->template context<Machine>();
        settlePendingCanLogin(*sm.device, sm.canManager, sm.pendingLogin, sm.pendingRequestId);
        // The mode is left with connections up only for Disconnected (close, scan, a lost adapter):
        // nothing would iterate them again, so each ends now with its loggedOut.
        giveUpCanConnections(*sm.device, sm.canManager);
    }

    sc::result react(const Events::EvLogin& ev) {
        Machine& sm = this->template context<Machine>();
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
        Machine& sm = this->template context<Machine>();
        return canModeLogout(*this, *sm.device, *sm.canManager, ev.connectionId);
    }

    sc::result react(const Events::EvIterate&) {
        Machine& sm = this->template context<Machine>();
        const char* where = sm.iterateLogWhere();
        return sm.template guardedIterate<DisconnectedState>(*this, where, "CanMode", [&]() -> sc::result {
            ++counter;
            if (const auto retry = followPendingCanLogin(sm, *sm.canManager)) {
                this->post_event(*retry); // no CAN answer on "any bus": the K-line gets its turn, once
                return this->discard_event();
            }
            return static_cast<MostDerived&>(*this).tick();
        });
    }

    // A K-line login with no CAN connection open. A mode that sends it elsewhere or refuses it
    // overrides this.
    virtual sc::result enterKline(const Events::EvLogin& ev) { return repostAndEnter<KlineModeState>(*this, ev); }

    int counter = 0;
};

template <class MostDerived, class Context, class Machine, class CanModeState, class DisconnectedState>
struct CableKlineMode : sc::state<MostDerived, Context> {
    using Base = sc::state<MostDerived, Context>;
    using reactions =
        boost::mpl::list<sc::custom_reaction<Events::EvScan>, sc::custom_reaction<Events::EvClose>,
                         sc::custom_reaction<Events::EvLogin>, sc::custom_reaction<Events::EvLogout>,
                         sc::custom_reaction<Events::EvIterate>>;

    explicit CableKlineMode(typename Base::my_context ctx)
        : Base(ctx), kline(this->template context<Machine>(), this->template context<Machine>().klineOptions()) {}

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
        Machine& sm = this->template context<Machine>();
        return Plugin::guardedReaction<DisconnectedState>(*this, [&]() -> sc::result {
            kline.create();
            if (kline.rawCanQueued())
                return repostAndEnter<CanModeState>(*this, ev);
            if (kline.iterate() == SmKkl::CodeDiagnoseSession)
                return this->discard_event();
            return this->template transit<CanModeState>();
        }, [&](const char* what) {
            logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "%s %s: Disconnected EXCEPTION ITERATE (KklMode): (%s)", sm.logName().c_str(), sm.connName(),
                      logText(what).c_str());
        });
    }

    KlineMode kline;
};

template <class MostDerived, class Context, class Machine, class AfterSession, class CanModeState,
          class DisconnectedState>
struct InterfaceKlineSession : sc::state<MostDerived, Context> {
    using Base = sc::state<MostDerived, Context>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvLogin>, sc::custom_reaction<Events::EvLogout>,
                                       sc::custom_reaction<Events::EvIterate>>;

    explicit InterfaceKlineSession(typename Base::my_context ctx) : Base(ctx) {}

    sc::result react(const Events::EvLogin& ev) {
        Machine& sm = this->template context<Machine>();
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
            this->template context<Machine>().answerLogout(ev.connectionId);
        return this->discard_event();
    }

    sc::result react(const Events::EvIterate&) {
        Machine& sm = this->template context<Machine>();
        return Plugin::guardedReaction<DisconnectedState>(*this, [&]() -> sc::result {
            SmKkl::Sm* k = machine();
            if (!k)
                return this->template transit<AfterSession>();
            k->process_event(SmKkl::EvIterate());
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
            logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "%s: Disconnected EXCEPTION ITERATE (KklMode) (%s)", sm.logName().c_str(), logText(what).c_str());
        });
    }

private:
    SmKkl::Sm* machine() { return static_cast<MostDerived&>(*this).klineMachine(); }
};

} // namespace DeviceMachine
