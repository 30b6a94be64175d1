#pragma once
// The KWP2000 responder: recorded answers, and for a request without a recording the negative response 7F <SID> 11 (7F 21 31 for 0x21).
#include "plugins/gantry/SmEcuTable.h"

namespace SmEcuKwp2000 {

struct Policy {
    static constexpr bool kNegativeWhenMissing = true;
    static constexpr const char* kName = "SmEcuKwp2000";
};
using EvCmd = SmEcuTable::EvCmd;
using Sm = SmEcuTable::Sm<Policy>;
using Cmd = SmEcuTable::Cmd<Policy>;
using CmdOther = SmEcuTable::CmdOther<Policy>;

} // namespace SmEcuKwp2000

extern template struct SmEcuTable::Sm<SmEcuKwp2000::Policy>;
