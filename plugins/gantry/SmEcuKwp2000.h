#pragma once
// The KWP2000 responder: recorded answers, and for a request without a recording the negative response 7F <SID> 11 (7F 21 31 for 0x21).
#include "plugins/gantry/SmEcuTable.h"

namespace SmEcuKwp2000 {

using EvCmd = SmEcuTable::EvCmd;
using Cmd = SmEcuTable::Cmd;
using CmdOther = SmEcuTable::CmdOther;

struct Sm : SmEcuTable::Sm {
    explicit Sm(const AnswerTable* table);
};

} // namespace SmEcuKwp2000
