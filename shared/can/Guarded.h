#pragma once
// Every reaction of the CAN machines runs its body through guarded(): an exception is logged and the
// machine moves to its safe state instead of being torn down by the state-chart library.
// Entry actions catch for themselves and post EvFault, because a transition cannot start there.
#include <boost/statechart/result.hpp>

#include <exception>

namespace Can {

template <class Safe, class State, class Body>
boost::statechart::result guarded(State& state, const char* where, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        state.outermost_context().logException(where, e.what());
    } catch (...) {
        state.outermost_context().logException(where, "unknown exception");
    }
    return state.template transit<Safe>();
}

} // namespace Can
