#pragma once
// The stateless responders (KWP2000, UDS, ISO 9141) share this machine: each request is answered
// from the answer table alone, so no request depends on an earlier one. What a request without a
// recording gets is the protocol's choice (SmEcuKwp2000.h, SmEcuUds.h, SmEcuIso9141.h).
#include "plugins/gantry/AnswerTable.h"

#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state_machine.hpp>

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

struct Cmd;
struct CmdOther;

struct Sm : sc::state_machine<Sm, Cmd> {
    Sm(const AnswerTable* t, bool negative, const char* machineName)
        : table(t), negativeWhenMissing(negative), name(machineName) {}
    const AnswerTable* table;
    const bool negativeWhenMissing;
    const char* const name;
    EmuAnswers answers; // the answers to the last request
    MachineErrorReport report;
};

struct Cmd : sc::simple_state<Cmd, Sm, CmdOther> {};

struct CmdOther : sc::simple_state<CmdOther, Cmd> {
    using reactions = sc::custom_reaction<EvCmd>;
    sc::result react(const EvCmd& ev);
};

} // namespace SmEcuTable
