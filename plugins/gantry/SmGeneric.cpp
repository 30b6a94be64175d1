/*
 * Builds the answer table from a recording's packets in order. Cmd takes a request, and the first
 * answer after it moves the machine to Ans, which collects further answers until the next request
 * stores them under the current one. Texts are lower-cased so that letter case does not matter in
 * lookups. A request already in the table, or answers before any request, collect nothing, so the
 * first occurrence stays.
 */
#include "plugins/gantry/SmGeneric.h"

#include "plugins/gantry/RecordingText.h"

#include <boost/statechart/transition.hpp>

namespace SmGeneric {

using GantryRecording::lowerCase;

void Sm::fail(const char* where, const char* what) {
    pending.clear();
    if (report) report(std::string("SmGeneric ") + where + ": " + what);
}

sc::result Cmd::react(const EvCmd& ev) {
    return guardedStep<Cmd>(*this, "Cmd", [&]() -> sc::result {
        context<Sm>().currentRequest = lowerCase(ev.text);
        return discard_event(); // stays in Cmd; the state holds nothing to renew
    });
}

sc::result Cmd::react(const EvAns& ev) {
    return guardedStep<Cmd>(*this, "Cmd", [&]() -> sc::result {
        Sm& sm = context<Sm>();
        if (sm.currentRequest.empty() || sm.table.count(sm.currentRequest)) return discard_event();
        sm.pending.push_back(EmuAnswer{lowerCase(ev.text), ev.address});
        return transit<Ans>();
    });
}

sc::result Ans::react(const EvCmd& ev) {
    return guardedStep<Cmd>(*this, "Ans", [&]() -> sc::result {
        Sm& sm = context<Sm>();
        sm.table[sm.currentRequest] = std::move(sm.pending);
        // The clear leaves pending empty and ready for the next request's answers after the move.
        sm.pending.clear();
        sm.currentRequest = lowerCase(ev.text);
        return transit<Cmd>();
    });
}

sc::result Ans::react(const EvAns& ev) {
    return guardedStep<Cmd>(*this, "Ans", [&]() -> sc::result {
        context<Sm>().pending.push_back(EmuAnswer{lowerCase(ev.text), ev.address});
        return discard_event();
    });
}

} // namespace SmGeneric
