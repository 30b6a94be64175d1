#pragma once
// Builds the answer table of a KWP2000, UDS or ISO 9141 recording: every request gets the
// answers that follow it, and the first occurrence of a request wins.
#include "plugins/gantry/AnswerTable.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <string>

namespace SmGeneric {

namespace sc = boost::statechart;

struct EvCmd : sc::event<EvCmd> {
    EvCmd(const std::string& t, int32_t a) : text(t), address(a) {}
    std::string text;
    int32_t address;
};
struct EvAns : sc::event<EvAns> {
    EvAns(const std::string& t, int32_t a) : text(t), address(a) {}
    std::string text;
    int32_t address;
};

struct Cmd;
struct Ans;

struct Sm : sc::state_machine<Sm, Cmd> {
    std::string currentRequest; // lower case
    AnswerList pending;
    AnswerTable table;
    MachineErrorReport report;
    void fail(const char* where, const char* what);
};

struct Cmd : sc::simple_state<Cmd, Sm> {
    using reactions = boost::mpl::list<sc::custom_reaction<EvCmd>, sc::custom_reaction<EvAns>>;
    sc::result react(const EvCmd& ev);
    sc::result react(const EvAns& ev);
};

struct Ans : sc::simple_state<Ans, Sm> {
    using reactions = boost::mpl::list<sc::custom_reaction<EvCmd>, sc::custom_reaction<EvAns>>;
    sc::result react(const EvCmd& ev);
    sc::result react(const EvAns& ev);
};

} // namespace SmGeneric
