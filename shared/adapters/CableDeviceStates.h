#pragma once
// The outer states of the cable devices: Disconnected probes on a scan, Detected opens (or, for a
// device that has one, enters UpdateRequired), UpdateRequired waits for a new adapter, Connected
// holds the modes. Outside the modes no connection lives: a logout there is answered at once. Each
// takes the state itself and the device's state set (shared/adapters/StateSet.h), from which it reads
// every state it enters; a device derives its states from these and keeps only its own rules in its
// machine:
//
//   struct Foo::Disconnected : DeviceMachine::CableDisconnected<Foo::Disconnected, Foo::States> {
//       using CableDisconnected::CableDisconnected;
//   };
//
// What the states call on the machine: the hooks of DeviceMachine::MachineCore (`findHardware()`,
// `reinitialise()`, `onDisconnected()`, `onDetected()`, `onConnected()`, `needsUpdate()`) and its
// `baudRate`. The hooks onDisconnected/onDetected/onConnected run before the pattern's state entry.
// The modes inside Connected are in shared/adapters/CableModes.h.
#include "shared/adapters/DeviceBase.h"
#include "shared/adapters/DeviceMachine.h"
#include "shared/adapters/StateSet.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/ComPort.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>

#include <exception>
#include <type_traits>

namespace DeviceMachine {

// Plays States::Disconnected; a scan probes (findHardware) and enters States::Detected on success.
template <class Self, class States>
struct CableDisconnected : sc::state<Self, typename States::Machine>, Plays<States, Role::Disconnected> {
    static_assert(BuiltForItsRole<Role::Disconnected, Self, typename States::Disconnected>::value, "");
    using MachineType = typename States::Machine;
    using Base = sc::state<Self, MachineType>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvScan>, sc::custom_reaction<Events::EvLogin>,
                                       sc::custom_reaction<Events::EvLogout>>;

    explicit CableDisconnected(typename Base::my_context ctx) : Base(ctx) {
        static_assert(checkStateSet<States>(), "");
        MachineType& sm = this->template context<MachineType>();
        sm.loss.disarm();
        sm.onDisconnected();
        sm.enterDisconnected();
    }

    sc::result react(const Events::EvScan&) {
        MachineType& sm = this->template context<MachineType>();
        if (sm.probeLine([&] { return sm.reinitialise() && sm.findHardware(); }))
            return this->template transit<typename States::Detected>();
        return this->template transit<Self>();
    }

    sc::result react(const Events::EvLogin& ev) {
        this->template context<MachineType>().refuseLogin(ev);
        return this->discard_event();
    }
    // No connection outlives Connected (leaving it gave them up).
    sc::result react(const Events::EvLogout& ev) {
        this->template context<MachineType>().answerLogout(ev.connectionId);
        return this->discard_event();
    }
};

// Plays States::Detected; a scan goes back to States::Disconnected, an open enters
// States::UpdateRequired (where the set names one and needsUpdate() says so) or States::Connected.
template <class Self, class States>
struct CableDetected : sc::state<Self, typename States::Machine>, Plays<States, Role::Detected> {
    static_assert(BuiltForItsRole<Role::Detected, Self, typename States::Detected>::value, "");
    using MachineType = typename States::Machine;
    using Base = sc::state<Self, MachineType>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvScan>, sc::custom_reaction<Events::EvOpen>,
                                       sc::custom_reaction<Events::EvLogin>, sc::custom_reaction<Events::EvLogout>>;

    explicit CableDetected(typename Base::my_context ctx) : Base(ctx) {
        static_assert(checkStateSet<States>(), "");
        MachineType& sm = this->template context<MachineType>();
        sm.loss.disarm();
        sm.onDetected();
        sm.enterDetected();
    }

    sc::result react(const Events::EvScan& ev) { return repostAndEnter<typename States::Disconnected>(*this, ev); }

    sc::result react(const Events::EvOpen&) {
        using DisconnectedState = typename States::Disconnected;
        using UpdateRequiredState = typename States::UpdateRequired;
        MachineType& sm = this->template context<MachineType>();
        if (!sm.port)
            return this->template transit<DisconnectedState>();
        // An interface that cannot be set up again is simply not there any more.
        return Plugin::withoutLogLine<DisconnectedState>(*this, [&]() -> sc::result {
            sm.reinitialise();
            if (sm.baudRate > 0)
                sm.port->setBaudrate(sm.baudRate);
            if constexpr (!std::is_same<UpdateRequiredState, None>::value) {
                if (sm.needsUpdate())
                    return this->template transit<UpdateRequiredState>();
            }
            return this->template transit<typename States::Connected>();
        });
    }

    sc::result react(const Events::EvLogin& ev) {
        this->template context<MachineType>().refuseLogin(ev);
        return this->discard_event();
    }
    sc::result react(const Events::EvLogout& ev) {
        this->template context<MachineType>().answerLogout(ev.connectionId);
        return this->discard_event();
    }
};

// Plays States::UpdateRequired: status 4; logins are refused (5), logouts answered at once. Every
// iterate goes to the state's `tick()` (a keep-alive, say), which by default does nothing; `counter`
// counts the iterates.
template <class Self, class States>
struct CableUpdateRequired : sc::state<Self, typename States::Machine>, Plays<States, Role::UpdateRequired> {
    static_assert(BuiltForItsRole<Role::UpdateRequired, Self, typename States::UpdateRequired>::value, "");
    using MachineType = typename States::Machine;
    using Base = sc::state<Self, MachineType>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvIterate>, sc::custom_reaction<Events::EvLogin>,
                                       sc::custom_reaction<Events::EvLogout>>;

    explicit CableUpdateRequired(typename Base::my_context ctx) : Base(ctx) {
        static_assert(checkStateSet<States>(), "");
        this->template context<MachineType>().enterUpdateRequired();
    }

    sc::result react(const Events::EvIterate&) {
        ++counter;
        return tick();
    }
    sc::result react(const Events::EvLogin& ev) {
        this->template context<MachineType>().refuseLogin(ev);
        return this->discard_event();
    }
    sc::result react(const Events::EvLogout& ev) {
        this->template context<MachineType>().answerLogout(ev.connectionId);
        return this->discard_event();
    }

    // Hook: a state with a keep-alive overrides this.
    virtual sc::result tick() { return this->discard_event(); }

    int counter = 0;
};

// Plays States::Connected: status 5, then States::InitialMode; a scan or a close from any mode
// enters States::Disconnected.
template <class Self, class States>
struct CableConnected : sc::state<Self, typename States::Machine, typename States::InitialMode>,
                        Plays<States, Role::Connected> {
    static_assert(BuiltForItsRole<Role::Connected, Self, typename States::Connected>::value, "");
    using MachineType = typename States::Machine;
    using Base = sc::state<Self, MachineType, typename States::InitialMode>;
    using reactions = boost::mpl::list<sc::custom_reaction<Events::EvScan>, sc::custom_reaction<Events::EvClose>,
                                       sc::custom_reaction<Events::EvLogout>>;

    explicit CableConnected(typename Base::my_context ctx) : Base(ctx) {
        static_assert(checkStateSet<States>(), "");
        MachineType& sm = this->template context<MachineType>();
        sm.loss.arm();
        sm.onConnected();
        sm.enterConnected();
    }

    sc::result react(const Events::EvScan& ev) { return repostAndEnter<typename States::Disconnected>(*this, ev); }
    sc::result react(const Events::EvClose&) { return this->template transit<typename States::Disconnected>(); }
    // A logout no mode took (a command mode, an interface's own K-line login): no connection there.
    sc::result react(const Events::EvLogout& ev) {
        this->template context<MachineType>().answerLogout(ev.connectionId);
        return this->discard_event();
    }
};

} // namespace DeviceMachine
