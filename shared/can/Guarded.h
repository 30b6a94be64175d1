#pragma once
// Every reaction of the CAN machines runs its body through guarded(): an exception is logged and the
// machine moves to its safe state instead of being torn down by the state-chart library.
// Entry actions catch for themselves and post EvFault, because a transition cannot start there.
#include "shared/framework/Guarded.h"

namespace Can {

template <class Safe, class State, class Body>
boost::statechart::result guarded(State& state, const char* where, Body&& body) {
    return Plugin::guardedReaction<Safe>(state, std::forward<Body>(body), [&](const char* what) {
        state.outermost_context().logException(where, what);
    });
}

} // namespace Can
