#pragma once
// The UDS responder: recorded answers, and for a request without a recording the negative response 7F <SID> 11 (7F 21 31 for 0x21).
#include "plugins/gantry/SmEcuTable.h"

namespace SmEcuUds {

struct Policy {
    static constexpr bool kNegativeWhenMissing = true;
    static constexpr const char* kName = "SmEcuUds";
};
using EvCmd = SmEcuTable::EvCmd;
using Sm = SmEcuTable::Sm<Policy>;
using Cmd = SmEcuTable::Cmd<Policy>;
using CmdOther = SmEcuTable::CmdOther<Policy>;

} // namespace SmEcuUds

extern template struct SmEcuTable::Sm<SmEcuUds::Policy>;
