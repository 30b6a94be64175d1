#include "plugins/gantry/SmGeneric.h"

#include "plugins/gantry/RecordingText.h"

#include <boost/statechart/transition.hpp>

namespace SmGeneric {

using GantryRecording::lowerCase;

void Sm::fail(const char* where, const std::exception& e) {
    pending.clear();
    if (report) report(std::string("SmGeneric ") + where + ": " + e.what());
}

sc::result Cmd::react(const EvCmd& ev) {
    try {
        context<Sm>().currentRequest = lowerCase(ev.text);
        return discard_event(); // stays in Cmd; the state holds nothing to renew
    } catch (const std::exception& e) {
        context<Sm>().fail("Cmd", e);
        return transit<Cmd>();
    }
}

sc::result Cmd::react(const EvAns& ev) {
    try {
        Sm& sm = context<Sm>();
        if (sm.currentRequest.empty() || sm.table.count(sm.currentRequest)) return discard_event();
        sm.pending.push_back(EmuAnswer{lowerCase(ev.text), ev.address});
        return transit<Ans>();
    } catch (const std::exception& e) {
        context<Sm>().fail("Cmd", e);
        return transit<Cmd>();
    }
}

sc::result Ans::react(const EvCmd& ev) {
    try {
        Sm& sm = context<Sm>();
        sm.table[sm.currentRequest] = std::move(sm.pending);
        sm.pending.clear();
        sm.currentRequest = lowerCase(ev.text);
        return transit<Cmd>();
    } catch (const std::exception& e) {
        context<Sm>().fail("Ans", e);
        return transit<Cmd>();
    }
}

sc::result Ans::react(const EvAns& ev) {
    try {
        context<Sm>().pending.push_back(EmuAnswer{lowerCase(ev.text), ev.address});
        return discard_event();
    } catch (const std::exception& e) {
        context<Sm>().fail("Ans", e);
        return transit<Cmd>();
    }
}

} // namespace SmGeneric
