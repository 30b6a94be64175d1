#pragma once
// The ISO 9141 responder: recorded answers, and for a request without a recording no answer at all.
#include "plugins/gantry/SmEcuTable.h"

namespace SmEcuIso9141 {

struct Policy {
    static constexpr bool kNegativeWhenMissing = false;
    static constexpr const char* kName = "SmEcuIso9141";
};
using EvCmd = SmEcuTable::EvCmd;
using Sm = SmEcuTable::Sm<Policy>;
using Cmd = SmEcuTable::Cmd<Policy>;
using CmdOther = SmEcuTable::CmdOther<Policy>;

} // namespace SmEcuIso9141

extern template struct SmEcuTable::Sm<SmEcuIso9141::Policy>;
