#pragma once
// The outer states of the cable devices whose CAN connections run in the CAN stack: Disconnected
// probes on a scan, Detected opens, Connected holds the modes and settles a pending CAN login when
// left. A device derives its states from these and keeps only its own rules in its machine:
//
//   struct Foo::Disconnected : DeviceMachine::CableDisconnected<Foo::Disconnected, Foo::Sm, Foo::Detected> {
//       using CableDisconnected::CableDisconnected;
//   };
//
// The machine offers `stateCode` with CodeDisconnected and CodeDetected, `canManager`, `baudRate`,
// `reinitialise()`, `findHardware()` and the hooks onDisconnected(), onDetected() and onConnected(),
// each run before the pattern's state entry.
#include "shared/adapters/CanDeviceMode.h"
#include "shared/adapters/DeviceMachine.h"
#include "shared/serial/ComPort.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>

#include <exception>

namespace DeviceMachine {

template <class MostDerived, class Machine, class DetectedState>
struct CableDisconnected : sc::state<MostDerived, Machine> {
    using Base = sc::state<MostDerived, Machine>;
    using reactions =
        boost::mpl::list<sc::custom_reaction<Events::EvScan>, sc::custom_reaction<Events::EvLogin>>;

    explicit CableDisconnected(typename Base::my_context ctx) : Base(ctx) {
        Machine& sm = this->template context<Machine>();
        sm.stateCode = Machine::CodeDisconnected;
        sm.onDisconnected();
        sm.enterDisconnected();
    }

    sc::result react(const Events::EvScan&) {
        Machine& sm = this->template context<Machine>();
        if (sm.reinitialise() && sm.findHardware())
            return this->template transit<DetectedState>();
        return this->template transit<MostDerived>();
    }

    sc::result react(const Events::EvLogin& ev) {
        this->template context<Machine>().refuseLogin(ev);
        return this->discard_event();
    }
};

template <class MostDerived, class Machine, class DisconnectedState, class ConnectedState>
struct CableDetected : sc::state<MostDerived, Machine> {
    using Base = sc::state<MostDerived, Machine>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvScan>, sc::custom_reaction<Events::EvOpen>,
                                       sc::custom_reaction<Events::EvLogin>>;

    explicit CableDetected(typename Base::my_context ctx) : Base(ctx) {
        Machine& sm = this->template context<Machine>();
        sm.stateCode = Machine::CodeDetected;
        sm.onDetected();
        sm.enterDetected();
    }

    sc::result react(const Events::EvScan& ev) { return repostAndEnter<DisconnectedState>(*this, ev); }

    sc::result react(const Events::EvOpen&) {
        Machine& sm = this->template context<Machine>();
        if (!sm.port)
            return this->template transit<DisconnectedState>();
        try {
            sm.reinitialise();
            sm.port->setBaudrate(sm.baudRate);
            return this->template transit<ConnectedState>();
        } catch (const std::exception&) {
            return this->template transit<DisconnectedState>();
        }
    }

    sc::result react(const Events::EvLogin& ev) {
        this->template context<Machine>().refuseLogin(ev);
        return this->discard_event();
    }
};

template <class MostDerived, class Machine, class InitialMode, class DisconnectedState>
struct CableConnected : sc::state<MostDerived, Machine, InitialMode> {
    using Base = sc::state<MostDerived, Machine, InitialMode>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvScan>, sc::custom_reaction<Events::EvClose>>;

    explicit CableConnected(typename Base::my_context ctx) : Base(ctx) {
        Machine& sm = this->template context<Machine>();
        sm.onConnected();
        sm.enterConnected();
    }

    void exit() {
        // A CAN login still waiting for its result gets one: nobody will look for it once we leave.
        Machine& sm = this->template context<Machine>();
        settlePendingCanLogin(*sm.device, sm.canManager, sm.pendingLogin, sm.pendingRequestId);
    }

    sc::result react(const Events::EvScan& ev) { return repostAndEnter<DisconnectedState>(*this, ev); }
    sc::result react(const Events::EvClose&) { return this->template transit<DisconnectedState>(); }
};

} // namespace DeviceMachine
