#pragma once
// The outer states of the cable devices: Disconnected probes on a scan, Detected opens (or, for a
// device that has one, enters UpdateRequired), UpdateRequired waits for a new adapter, Connected
// holds the modes. Outside the modes no connection lives: a logout there is answered at once. A device derives its states from these and keeps only its own rules in its
// machine:
//
//   struct Foo::Disconnected : DeviceMachine::CableDisconnected<Foo::Disconnected, Foo::Sm, Foo::Detected> {
//       using CableDisconnected::CableDisconnected;
//   };
//
// What the states call on the machine: `findHardware()`, and the hooks of DeviceMachine::Core
// (`reinitialise()`, `onDisconnected()`, `onDetected()`, `onConnected()`, `needsUpdate()`), each
// of which a machine may override, and its `baudRate`. The hooks onDisconnected/onDetected/
// onConnected run before the pattern's state entry. The modes inside
// Connected are in shared/adapters/CableModes.h.
#include "shared/adapters/DeviceMachine.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/ComPort.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>

#include <exception>
#include <type_traits>

namespace DeviceMachine {

template <class MostDerived, class Machine, class DetectedState>
struct CableDisconnected : sc::state<MostDerived, Machine> {
    using Base = sc::state<MostDerived, Machine>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvScan>, sc::custom_reaction<Events::EvLogin>,
                                       sc::custom_reaction<Events::EvLogout>>;

    explicit CableDisconnected(typename Base::my_context ctx) : Base(ctx) {
        Machine& sm = this->template context<Machine>();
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
    // No connection outlives Connected (leaving it gave them up).
    sc::result react(const Events::EvLogout& ev) {
        this->template context<Machine>().answerLogout(ev.connectionId);
        return this->discard_event();
    }
};

// UpdateRequiredState void: the device has none, EvOpen always enters Connected.
template <class MostDerived, class Machine, class DisconnectedState, class ConnectedState,
          class UpdateRequiredState = void>
struct CableDetected : sc::state<MostDerived, Machine> {
    using Base = sc::state<MostDerived, Machine>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvScan>, sc::custom_reaction<Events::EvOpen>,
                                       sc::custom_reaction<Events::EvLogin>, sc::custom_reaction<Events::EvLogout>>;

    explicit CableDetected(typename Base::my_context ctx) : Base(ctx) {
        Machine& sm = this->template context<Machine>();
        sm.onDetected();
        sm.enterDetected();
    }

    sc::result react(const Events::EvScan& ev) { return repostAndEnter<DisconnectedState>(*this, ev); }

    sc::result react(const Events::EvOpen&) {
        Machine& sm = this->template context<Machine>();
        if (!sm.port)
            return this->template transit<DisconnectedState>();
        // An interface that cannot be set up again is simply not there any more.
        return Plugin::withoutLogLine<DisconnectedState>(*this, [&]() -> sc::result {
            sm.reinitialise();
            if (sm.baudRate > 0)
                sm.port->setBaudrate(sm.baudRate);
            if constexpr (!std::is_void<UpdateRequiredState>::value) {
                if (sm.needsUpdate())
                    return this->template transit<UpdateRequiredState>();
            }
            return this->template transit<ConnectedState>();
        });
    }

    sc::result react(const Events::EvLogin& ev) {
        this->template context<Machine>().refuseLogin(ev);
        return this->discard_event();
    }
    sc::result react(const Events::EvLogout& ev) {
        this->template context<Machine>().answerLogout(ev.connectionId);
        return this->discard_event();
    }
};

// Status 4; logins are refused (5), logouts answered at once. Every iterate goes to the state's
// `tick()` (a keep-alive, say), which by default does nothing; `counter` counts the iterates.
template <class MostDerived, class Machine>
struct CableUpdateRequired : sc::state<MostDerived, Machine> {
    using Base = sc::state<MostDerived, Machine>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvIterate>, sc::custom_reaction<Events::EvLogin>,
                                       sc::custom_reaction<Events::EvLogout>>;

    explicit CableUpdateRequired(typename Base::my_context ctx) : Base(ctx) {
        this->template context<Machine>().enterUpdateRequired();
    }

    sc::result react(const Events::EvIterate&) {
        ++counter;
        return tick();
    }
    sc::result react(const Events::EvLogin& ev) {
        this->template context<Machine>().refuseLogin(ev);
        return this->discard_event();
    }
    sc::result react(const Events::EvLogout& ev) {
        this->template context<Machine>().answerLogout(ev.connectionId);
        return this->discard_event();
    }
    // A state with a keep-alive overrides this.
    virtual sc::result tick() { return this->discard_event(); }

    int counter = 0;
};

template <class MostDerived, class Machine, class InitialMode, class DisconnectedState>
struct CableConnected : sc::state<MostDerived, Machine, InitialMode> {
    using Base = sc::state<MostDerived, Machine, InitialMode>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvScan>, sc::custom_reaction<Events::EvClose>,
                                       sc::custom_reaction<Events::EvLogout>>;

    explicit CableConnected(typename Base::my_context ctx) : Base(ctx) {
        Machine& sm = this->template context<Machine>();
        sm.onConnected();
        sm.enterConnected();
    }

    sc::result react(const Events::EvScan& ev) { return repostAndEnter<DisconnectedState>(*this, ev); }
    sc::result react(const Events::EvClose&) { return this->template transit<DisconnectedState>(); }
    // A logout no mode took (a command mode, an interface's own K-line login): no connection there.
    sc::result react(const Events::EvLogout& ev) {
        this->template context<Machine>().answerLogout(ev.connectionId);
        return this->discard_event();
    }
};

} // namespace DeviceMachine
