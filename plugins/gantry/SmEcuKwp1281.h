#pragma once
// The KWP1281 responder. Unlike the others it keeps its state between requests: the blocks of a
// recorded answer come one per request (the tester acknowledges each with 09), and the
// identification request 00 walks through the identification groups.
#include "plugins/gantry/AnswerTable.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <string>
#include <vector>

namespace SmEcuKwp1281 {

namespace sc = boost::statechart;

extern const std::string kAck;            // 09
extern const std::string kNak;            // 0A 00
extern const std::string kIdentification; // 00

struct EvCmd : sc::event<EvCmd> {
    explicit EvCmd(const std::string& r) : request(r) {}
    std::string request; // bytes
};

struct Cmd;
struct CmdOther;
struct CmdInfo;

struct Sm : sc::state_machine<Sm, Cmd> {
    explicit Sm(const AnswerTable* t) : table(t) {}
    const AnswerTable* table;
    std::string answer; // bytes of the answer to the last request
    MachineErrorReport report;
    void fail(const char* where, const char* what);
};

struct Cmd : sc::simple_state<Cmd, Sm, CmdOther> {};

struct CmdOther : sc::simple_state<CmdOther, Cmd> {
    using reactions = sc::custom_reaction<EvCmd>;
    sc::result react(const EvCmd& ev);

private:
    sc::result startRequest(const std::string& request);
    std::string nextAnswer();

    std::string lastRequest; // bytes; empty on entry
    AnswerList answers;      // the recorded answers of lastRequest (a copy: the table may be patched)
    size_t cursor = 0;
};

struct CmdInfo : sc::state<CmdInfo, Cmd> {
    using reactions = sc::custom_reaction<EvCmd>;
    explicit CmdInfo(my_context ctx);
    sc::result react(const EvCmd& ev);

private:
    // Loads group "00_<n>"; false when there is no such group or it holds no block.
    bool loadGroup(int n);

    int groupCounter = 0;
    std::vector<std::string> blocks; // bytes
    size_t cursor = 0;
};

} // namespace SmEcuKwp1281
