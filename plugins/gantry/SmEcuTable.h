#pragma once
// The stateless responders (KWP2000, UDS, ISO 9141): each request is answered from the answer
// table alone, so no request depends on an earlier one. What a request without a recording gets
// is the protocol's policy.
#include "plugins/gantry/AnswerTable.h"

#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state_machine.hpp>
#include <boost/statechart/transition.hpp>

#include <string>

namespace SmEcuTable {

namespace sc = boost::statechart;

// The recorded answers of the request as bytes; empty when the table has none.
EmuAnswers recordedAnswers(const AnswerTable& table, const std::string& request);
// 7F <first byte> 11, or 7F 21 31 for a request starting with 0x21; 7F 00 11 for an empty request.
std::string negativeResponse(const std::string& request);

struct EvCmd : sc::event<EvCmd> {
    explicit EvCmd(const std::string& r) : request(r) {}
    std::string request; // bytes
};

template <class Policy> struct Cmd;
template <class Policy> struct CmdOther;

template <class Policy>
struct Sm : sc::state_machine<Sm<Policy>, Cmd<Policy>> {
    explicit Sm(const AnswerTable* t) : table(t) {}
    const AnswerTable* table;
    EmuAnswers answers; // the answers to the last request
    MachineErrorReport report;
};

template <class Policy>
struct Cmd : sc::simple_state<Cmd<Policy>, Sm<Policy>, CmdOther<Policy>> {};

template <class Policy>
struct CmdOther : sc::simple_state<CmdOther<Policy>, Cmd<Policy>> {
    using reactions = sc::custom_reaction<EvCmd>;

    sc::result react(const EvCmd& ev) {
        Sm<Policy>& sm = this->template context<Sm<Policy>>();
        try {
            sm.answers = recordedAnswers(*sm.table, ev.request);
            if (sm.answers.empty() && Policy::kNegativeWhenMissing)
                sm.answers.emplace_back(negativeResponse(ev.request), -1);
        } catch (const std::exception& e) {
            sm.answers.clear();
            if (sm.report) sm.report(std::string(Policy::kName) + " CmdOther: " + e.what());
        }
        return this->template transit<CmdOther<Policy>>(); // afresh for the next request
    }
};

} // namespace SmEcuTable
