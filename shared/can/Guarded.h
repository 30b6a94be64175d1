#pragma once
// Every reaction of the CAN machines runs its body through guarded(): an exception is logged and the
// machine moves to its safe state instead of being torn down by the state-chart library. An entry
// action cannot start a transition: guardedEntry() logs and posts EvFault, which the state (or one
// around it) turns into the move to its safe state. Steps with no state to leave (exit actions, a
// release) go through logged().
#include "shared/can/TransportMachine.h"
#include "shared/framework/Guarded.h"

#include <utility>

namespace Can {

template <class Safe, class State, class Body>
boost::statechart::result guarded(State& state, const char* where, Body&& body) {
    return Plugin::guardedReaction<Safe>(state, std::forward<Body>(body), [&](const char* what) {
        state.outermost_context().logException(where, what);
    });
}

// `machine` is anything with logException(where, what). True when `body` ran through.
template <class Machine, class Body>
bool logged(Machine& machine, const char* where, Body&& body) {
    return Plugin::guarded(std::forward<Body>(body), [&](const char* what) { machine.logException(where, what); });
}

// True when `body` ran through; otherwise the failure is logged and EvFault is posted.
template <class State, class Body>
bool guardedEntry(State& state, const char* where, Body&& body) {
    if (logged(state.outermost_context(), where, std::forward<Body>(body)))
        return true;
    state.post_event(EvFault());
    return false;
}

} // namespace Can
