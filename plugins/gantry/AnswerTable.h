#pragma once
// The answer table of an emulated ECU and the answers handed to the worker.
//   table key:  the request as lower-case blank-separated hex ("22 f1 90"), or "00_<n>" for the
//               identification groups of KWP1281
//   table entry: the recorded answers, each {lower-case hex text, source address or -1}
#include "shared/kline/EmulatedEcu.h"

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
