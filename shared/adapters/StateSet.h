#pragma once
// A device names its states once, by the roles the shared state templates give them, the way a
// channel transport names its login traits (its LoginRules):
//
//   struct Foo::States {
//       using Machine = Foo::Sm;
//       using Disconnected = Foo::Disconnected;
//       using Detected = Foo::Detected;
//       using UpdateRequired = DeviceMachine::None;   // Foo has none: open enters Connected
//       using Connected = Foo::Connected;
//       using InitialMode = Foo::CanMode;             // the mode Connected enters first
//       using CanMode = Foo::CanMode;
//       using KklMode = Foo::KklMode;
//   };
//
// A state template takes two arguments: the state itself (as every statechart state names itself)
// and that set, from which it reads every other state: its context and each state it enters. So no
// two states stand side by side in its arguments to be swapped:
//
//   struct Foo::Disconnected : DeviceMachine::CableDisconnected<Foo::Disconnected, Foo::States> { ... };
//
// A name in the set can still be wrong (`using Disconnected = Foo::Connected;`, or two names
// swapped). Two checks stop the build then, each naming which role got which state:
// - where a state is built from a role's template, the set must name that very state for the role:
//     BuiltForItsRole<DeviceMachine::Role::Disconnected, Foo::Disconnected, Foo::Connected>
//   (the role, the state built, the state the set names);
// - where the machine is built and driven, every state the set names must play its role: each
//   template plays its own (it derives from Plays<States, Role::...>), and a state of the device's
//   own that stands in a role says so the same way:
//     RoleCheck<DeviceMachine::Role::Detected, Dornik::KklIdle, Dornik::States>
//   (the role, the state the set names, the set).
// The modes named by where they are entered (InitialMode, AfterKklSession) must be modes inside
// Connected. With the set the same check runs over the hooks the named states must declare.
//
// The names a set may hold, each needed only by the templates that use it:
//   Machine             the device machine (DeviceMachine::Machine<States>)
//   Disconnected        CableDisconnected: probes on a scan
//   Detected            CableDetected: found; open enters Connected or UpdateRequired
//   UpdateRequired      CableUpdateRequired, or None where the device has no such state
//   Connected           CableConnected: holds the modes
//   InitialMode         the mode Connected enters first (CanMode, or a command mode)
//   CanMode             CableCanMode: the CAN mode over the CAN stack
//   KklMode             CableKlineMode (the K-line machine on the plain line), or the interface's
//                       own K-line mode that holds a KklDiagnoseSession
//   KklDiagnoseSession  InterfaceKlineSession: the K-line session over an interface's tunnel
//   AfterKklSession     the mode a finished KklDiagnoseSession gives the line back to
#include <type_traits>

namespace DeviceMachine {

// No state in this role: the device has none (UpdateRequired only).
struct None {};

// The roles, each with the set's name for it.
namespace Role {
struct Disconnected {
    template <class S> using In = typename S::Disconnected;
};
struct Detected {
    template <class S> using In = typename S::Detected;
};
struct UpdateRequired {
    template <class S> using In = typename S::UpdateRequired;
};
struct Connected {
    template <class S> using In = typename S::Connected;
};
struct CanMode {
    template <class S> using In = typename S::CanMode;
};
struct KklMode {
    template <class S> using In = typename S::KklMode;
};
struct KklDiagnoseSession {
    template <class S> using In = typename S::KklDiagnoseSession;
};
} // namespace Role

// A state plays role R of the set States: the state templates derive from it, and so does a
// state of the device's own that stands in a role (Dornik's Detected, Fennry's K-line mode).
template <class States, class R>
struct Plays {};

// Fails to compile when a state built from a role's template is not the state its set names for
// that role (two names swapped in the set, or the wrong template for the state); its arguments say
// which role got which state: the role, the state built, the state the set names.
template <class RoleName, class BuiltState, class NamedState>
struct BuiltForItsRole {
    static_assert(std::is_same<BuiltState, NamedState>::value,
                  "a state is built from a role's template but its set names another state for that role "
                  "(BuiltForItsRole<the role, the state built, the state the set names>): swap the names in the "
                  "set back, or build the state from its own role's template");
    static constexpr bool value = true;
};

// The set names a state for role R.
template <class R, class States, class = void>
struct Names : std::false_type {};
template <class R, class States>
struct Names<R, States, std::void_t<typename R::template In<States>>> : std::true_type {};

// Fails to compile when the state a set names for a role does not play it; its arguments say which
// role got which state.
template <class RoleName, class NamedState, class StateSet>
struct RoleCheck {
    static_assert(std::is_base_of<Plays<StateSet, RoleName>, NamedState>::value,
                  "a state set names for a role a state that does not play it (RoleCheck<the role, the state "
                  "named for it, the set>): name there the state built from that role's template with this set");
    static constexpr bool value = true;
};
// A device without an UpdateRequired state names None for it.
template <class StateSet>
struct RoleCheck<Role::UpdateRequired, None, StateSet> {
    static constexpr bool value = true;
};

// The modes the set names by where they are entered.
namespace Entered {
struct InitialMode {
    template <class S> using In = typename S::InitialMode;
};
struct AfterKklSession {
    template <class S> using In = typename S::AfterKklSession;
};
} // namespace Entered

// Fails to compile when a mode a set names by where it is entered is not a mode inside its Connected.
template <class EnteredAs, class NamedMode, class StateSet>
struct ModeCheck {
    static_assert(std::is_same<typename NamedMode::context_type, typename StateSet::Connected>::value,
                  "a state set names as a mode a state that is not one inside its Connected (ModeCheck<where it "
                  "is entered, the state named, the set>)");
    static constexpr bool value = true;
};

// A state template whose states must declare a hook checks it in `static constexpr bool
// hooksDeclared()`, a static_assert per hook that names it.
template <class State, class = void>
struct HasHookCheck : std::false_type {};
template <class State>
struct HasHookCheck<State, std::void_t<decltype(State::hooksDeclared())>> : std::true_type {};

template <class R, class States>
constexpr bool roleHolds() {
    if constexpr (Names<R, States>::value) {
        using Named = typename R::template In<States>;
        if constexpr (!RoleCheck<R, Named, States>::value)
            return false;
        else if constexpr (HasHookCheck<Named>::value)
            return Named::hooksDeclared();
    }
    return true;
}

template <class E, class States>
constexpr bool modeHolds() {
    if constexpr (Names<E, States>::value)
        return ModeCheck<E, typename E::template In<States>, States>::value;
    return true;
}

// Every name the set holds, and the hooks of the states it names, checked once per set (a class is
// instantiated once, so a wrong set is reported once, wherever it is first built).
template <class States>
struct StateSetCheck {
    static constexpr bool value =
        roleHolds<Role::Disconnected, States>() && roleHolds<Role::Detected, States>() &&
        roleHolds<Role::UpdateRequired, States>() && roleHolds<Role::Connected, States>() &&
        roleHolds<Role::CanMode, States>() && roleHolds<Role::KklMode, States>() &&
        roleHolds<Role::KklDiagnoseSession, States>() && modeHolds<Entered::InitialMode, States>() &&
        modeHolds<Entered::AfterKklSession, States>();
};

// Where a machine or a state is built: the set's check, done once.
template <class States>
constexpr bool checkStateSet() {
    return StateSetCheck<States>::value;
}

} // namespace DeviceMachine
