#pragma once
// Builds the answer table of a KWP1281 recording. The identification blocks an ECU sends after
// its initialisation become the groups "00_0", "00_1", ...; the tester's acknowledgements (09)
// neither end an answer nor count as one.
#include "plugins/gantry/AnswerTable.h"
#include "plugins/gantry/Gantry.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <string>

struct Gantry::SmKwp1281 {
    struct EvCmd;
    struct EvAns;
    struct Cmd;
    struct Ans;
    struct Sm;
};

struct Gantry::SmKwp1281::EvCmd : boost::statechart::event<EvCmd> {
    explicit EvCmd(const std::string& t) : text(t) {}
    std::string text;
};

struct Gantry::SmKwp1281::EvAns : boost::statechart::event<EvAns> {
    explicit EvAns(const std::string& t) : text(t) {}
    std::string text;
};

struct Gantry::SmKwp1281::Sm : boost::statechart::state_machine<Sm, Cmd> {
    static const char* const kAck;            // "09"
    static const char* const kIdentification; // "00"

    std::string currentRequest = kIdentification;
    AnswerList pending;
    AnswerTable table;
    MachineErrorReport report;

    // Files the pending answers under the current request (or its identification group).
    void commit(int groupCounter);
    void fail(const char* where, const char* what);
};

struct Gantry::SmKwp1281::Cmd : boost::statechart::simple_state<Cmd, Sm> {
    using reactions = boost::mpl::list<boost::statechart::custom_reaction<EvCmd>,
                                       boost::statechart::custom_reaction<EvAns>>;
    boost::statechart::result react(const EvCmd& ev);
    boost::statechart::result react(const EvAns& ev);
};

struct Gantry::SmKwp1281::Ans : boost::statechart::simple_state<Ans, Sm> {
    using reactions = boost::mpl::list<boost::statechart::custom_reaction<EvCmd>,
                                       boost::statechart::custom_reaction<EvAns>>;
    boost::statechart::result react(const EvCmd& ev);
    boost::statechart::result react(const EvAns& ev);

    int groupCounter = 0; // identification groups seen since entry
};
