/*
 * Reactions of the machine that builds a KWP1281 answer table. Recorded tester requests arrive as
 * EvCmd and ECU answers as EvAns, in recording order. In Cmd the machine waits for the first
 * answer to the current request. In Ans it gathers further answers until a new request arrives,
 * which commits them under the request they answered. Every reaction body is wrapped in
 * guardedStep.
 */
#include "plugins/gantry/GantrySmKwp1281.h"

#include "plugins/gantry/RecordingText.h"

#include <boost/statechart/transition.hpp>

#include <algorithm>

using GantryRecording::lowerCase;
namespace sc = boost::statechart;

const char* const Gantry::SmKwp1281::Sm::kAck = "09";
const char* const Gantry::SmKwp1281::Sm::kIdentification = "00";

namespace {
// compare clamps the length, so a string shorter than the prefix simply does not match.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0; }
} // namespace

// For example, current request "00" with groupCounter 2 files the answers under "00_2". A key seen
// before keeps its first answers, except keys starting with 29 or 12; pending is emptied in every
// case.
void Gantry::SmKwp1281::Sm::commit(int groupCounter) {
    const std::string key =
        currentRequest == kIdentification ? std::string("00_") + std::to_string(groupCounter) : currentRequest;
    auto found = table.find(key);
    if (found == table.end()) {
        table.emplace(key, std::move(pending));
    } else if (startsWith(key, "29") || startsWith(key, "12")) {
        // Repeated reads of these keep new e7/f4 answers, so every recorded value is offered.
        AnswerList& list = found->second;
        for (const auto& answer : pending) {
            // An answer is a duplicate when both its text and its address match.
            const bool known = std::any_of(list.begin(), list.end(), [&](const EmuAnswer& a) {
                return a.answer == answer.answer && a.address == answer.address;
            });
            if ((startsWith(answer.answer, "e7") || startsWith(answer.answer, "f4")) && !known) list.push_back(answer);
        }
    }
    pending.clear();
}

void Gantry::SmKwp1281::Sm::fail(const char* where, const char* what) {
    pending.clear();
    if (report) report(std::string("Gantry::SmKwp1281 ") + where + ": " + what);
}

sc::result Gantry::SmKwp1281::Cmd::react(const EvCmd& ev) {
    return guardedStep<Cmd>(*this, "Cmd", [&]() -> sc::result {
        // A second request before any answer overwrites the first, so the first gets no table
        // entry.
        context<Sm>().currentRequest = lowerCase(ev.text);
        return discard_event();
    });
}

sc::result Gantry::SmKwp1281::Cmd::react(const EvAns& ev) {
    return guardedStep<Cmd>(*this, "Cmd", [&]() -> sc::result {
        Sm& sm = context<Sm>();
        // Answers that arrive while no request is current are dropped.
        if (sm.currentRequest.empty()) return discard_event();
        sm.pending.push_back(EmuAnswer{lowerCase(ev.text), -1});
        return transit<Ans>();
    });
}

sc::result Gantry::SmKwp1281::Ans::react(const EvCmd& ev) {
    return guardedStep<Cmd>(*this, "Ans", [&]() -> sc::result {
        Sm& sm = context<Sm>();
        const std::string request = lowerCase(ev.text);
        // An acknowledgement neither ends the answer nor changes the request, so the machine stays
        // in Ans.
        if (request == Sm::kAck) return discard_event();
        // The commit comes before currentRequest changes, so the answers are filed under the
        // request they answered.
        sm.commit(groupCounter);
        // Back-to-back identification requests stay in Ans and count up: answers, then "00", files
        // "00_0" and moves on to group 1. Leaving Ans destroys groupCounter, so later groups start
        // over at "00_0", and since that key exists they are dropped.
        if (sm.currentRequest == Sm::kIdentification && request == Sm::kIdentification) {
            ++groupCounter;
            return discard_event();
        }
        sm.currentRequest = request;
        return transit<Cmd>();
    });
}

sc::result Gantry::SmKwp1281::Ans::react(const EvAns& ev) {
    return guardedStep<Cmd>(*this, "Ans", [&]() -> sc::result {
        const std::string answer = lowerCase(ev.text);
        if (answer != Sm::kAck) context<Sm>().pending.push_back(EmuAnswer{answer, -1});
        return discard_event();
    });
}
