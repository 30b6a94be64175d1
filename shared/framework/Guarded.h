#pragma once
// The one way code here catches: run a body, and on an exception either hand its text to a log
// callback (and, in a state machine, move to the safe state) or drop it on purpose without a line.
// A reaction must not let an exception reach the state-chart library, which would tear the machine
// down without running the exit actions its owner relies on.
// Where only one exception class may be caught (a refused baud rate, say), name it:
// guarded<E>(body, log), guardedOr<E>(body, failed) and withoutLogLine<E>(body) let every other
// exception go on to the caller.
#include <boost/statechart/result.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace Plugin {

// The text a log callback gets for an exception that is not a std::exception; a caller that words
// that case apart tells it by this address.
inline constexpr char kUnknownException[] = "unknown exception";

// As the safe state of a guarded reaction: the state stays where it is (the event is discarded).
struct StayInState {};

// Runs `body`; an exception's text goes to `log(const char* what)` and the result is false.
template <class Body, class Log>
bool guarded(Body&& body, Log&& log) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const std::exception& e) {
        log(e.what());
    } catch (...) {
        log(kUnknownException);
    }
    return false;
}

// As above, but only `Caught` (and what derives from it) is caught.
template <class Caught, class Body, class Log>
bool guarded(Body&& body, Log&& log) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const Caught& e) {
        log(e.what());
    }
    return false;
}

// A state's reaction: `body` returns the reaction's result; on an exception its text goes to
// `log(const char* what)` and the state moves to `Safe` (or stays, with StayInState).
template <class Safe, class State, class Body, class Log>
boost::statechart::result guardedReaction(State& state, Body&& body, Log&& log) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        log(e.what());
    } catch (...) {
        log(kUnknownException);
    }
    if constexpr (std::is_same_v<Safe, StayInState>)
        return state.discard_event();
    else
        return state.template transit<Safe>();
}

// Runs `body` for its value (a reaction's result, a probe's answer); on an exception
// `failed(const char* what)` logs and gives the value instead, so the way out may depend on the
// failure.
template <class Body, class Failed>
auto guardedOr(Body&& body, Failed&& failed) -> decltype(std::forward<Body>(body)()) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed(kUnknownException);
    }
}

// As above, but only `Caught` (and what derives from it) is caught.
template <class Caught, class Body, class Failed>
auto guardedOr(Body&& body, Failed&& failed) -> decltype(std::forward<Body>(body)()) {
    try {
        return std::forward<Body>(body)();
    } catch (const Caught& e) {
        return failed(e.what());
    }
}

// The silences asked for where a failure changes nothing or is reported elsewhere (a port already
// failing, a best-effort clean-up): the exception is dropped without a log line, deliberately.
// True when `body` ran through.
template <class Body>
bool withoutLogLine(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        return false;
    }
}

// As above, but only `Caught` (and what derives from it) is dropped.
template <class Caught, class Body>
bool withoutLogLine(Body&& body) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const Caught&) {
        return false;
    }
}

// Runs `body` for its value; on an exception the value is `fallback`, without a log line.
template <class T, class Body>
T withoutLogLineOr(T fallback, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return fallback;
    }
}

// A reaction whose failure is silent on purpose: on an exception the state moves to `Safe`.
template <class Safe, class State, class Body>
boost::statechart::result withoutLogLine(State& state, Body&& body) {
    return guardedReaction<Safe>(state, std::forward<Body>(body), [](const char*) {});
}

} // namespace Plugin
