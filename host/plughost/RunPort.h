#pragma once
// The port plughost run hands the device: found from what the user typed, checked, given its USB
// identity when the command line names one, and opened.
#include "host/PortIdentity.h"
#include "host/plughost/RunOptions.h"
#include "shared/framework/ComPort.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace plughost {

struct RunPort {
    // In this order, so the identity outlives the port that uses it.
    std::unique_ptr<host::PortIdentity> identity;
    std::unique_ptr<zelq::ComPort> port;
    std::string typed; // what the user typed

    ~RunPort();
};

// Where a --port argument leads: a name in the device folder, or a full path. A path is kept as
// typed (made absolute, links not followed), so that every open follows a by-id link anew and an
// adapter plugged in again is found behind it.
struct PortTarget {
    std::string name; // the port's name as the device sees it (a link into the device folder: its tty)
    std::string path; // non-empty: every open goes by this path
    bool byPath = false; // outside the device folder: the path is also the name
    std::string why; // non-empty: refused
};
PortTarget findPortTarget(const std::string& typed);

// 0 with the port open; 2 when the port argument is refused, 1 when the port cannot be opened
// (one line on err either way).
int openRunPort(const RunArgs& args, RunPort& out, std::ostream& err);

} // namespace plughost
