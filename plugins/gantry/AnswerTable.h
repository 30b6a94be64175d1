#pragma once
// The answer table of an emulated ECU and the answers handed to the worker.
//   table key:  the request as lower-case blank-separated hex ("22 f1 90"), or "00_<n>" for the
//               identification groups of KWP1281
//   table entry: the recorded answers, each {lower-case hex text, source address or -1}
#include "shared/framework/Guarded.h"
#include "shared/kline/EmulatedEcu.h"

#include <boost/statechart/result.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using AnswerTable = EmuAnswerTable;
using AnswerList = AnswerTable::mapped_type; // of EmuAnswer {answer text, address}
// Answers as bytes, each with its address; what Emu::lookup returns.
using EmuAnswers = std::vector<std::pair<std::string, int32_t>>;

// How a machine reports an exception it caught in a reaction (the owner logs it).
using MachineErrorReport = std::function<void(const std::string&)>;

// A reaction of a recording or emulation machine: an exception goes to the machine's
// fail(where, what), which reports it, and the state moves to `Safe`.
template <class Safe, class State, class Body>
boost::statechart::result guardedStep(State& state, const char* where, Body&& body) {
    return Plugin::guardedReaction<Safe>(state, std::forward<Body>(body),
                                         [&](const char* what) { state.outermost_context().fail(where, what); });
}
