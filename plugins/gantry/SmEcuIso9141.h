#pragma once
// The ISO 9141 responder: recorded answers, and for a request without a recording no answer at all.
#include "plugins/gantry/SmEcuTable.h"

namespace SmEcuIso9141 {

using EvCmd = SmEcuTable::EvCmd;
using Cmd = SmEcuTable::Cmd;
using CmdOther = SmEcuTable::CmdOther;

struct Sm : SmEcuTable::Sm {
    explicit Sm(const AnswerTable* table);
};

} // namespace SmEcuIso9141
