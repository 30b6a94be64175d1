#pragma once
// A lost adapter, noticed once. A read of the port that fails, or a write the port refuses, means
// the adapter is gone (a USB device pulled out, a line hung up): while the device is connected the
// first such failure is named in one line, "<Name> (<port>): adapter lost (<why>)", and the machine
// leaves for Disconnected, which ends its connections. Later failures until the next connect say
// nothing more: the adapter was named lost once. A probe on a dead port (Disconnected, Detected)
// is no loss: it simply finds nothing.
#include "shared/adapters/DeviceMachine.h"
#include "shared/framework/ComPort.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"

#include <cstdint>
#include <string>

namespace DeviceMachine {

class AdapterLoss {
public:
    // The device is connected from now on: the next failure is a loss (a loss already named stays
    // named until disarm).
    void arm() { armed_ = true; }
    // Outside Connected nothing is lost.
    void disarm() {
        armed_ = false;
        lost_ = false;
    }
    // A failure of the port: true only for the first one while armed, which the caller names.
    bool note() {
        if (!armed_ || lost_)
            return false;
        lost_ = true;
        return true;
    }
    // note() and, when it is the first, logLost's line.
    bool note(const Core& core, const std::string& why) {
        if (!note())
            return false;
        logLost(core, why);
        return true;
    }
    // A failure the caller names in a line of its own (an exception's text): true when that line is
    // due, which is always outside Connected and only for the first failure inside.
    bool claim() {
        if (!armed_)
            return true;
        if (lost_)
            return false;
        lost_ = true;
        return true;
    }
    // The adapter was named lost since the last connect: the machine leaves Connected.
    bool lost() const { return lost_; }

    // "<Name> (<port>): adapter lost (<why>)": also for a keep-alive or poll without an answer.
    static void logLost(const Core& core, const std::string& why) {
        logPrintf(core.logger, LogType::Device, LogPriority::Always, LogColour::Error, "%s (%s): adapter lost (%s)",
                  core.logName().c_str(), core.portName(), logText(why).c_str());
    }

private:
    bool armed_ = false;
    bool lost_ = false;
};

// The line of a lost adapter. A device that leaves service for a loss lets go of its port at once:
// a descriptor of a dead line kept open holds its name in the kernel (a USB adapter plugged in again
// comes back under another one) and is of no use. The next scan opens the port again by the name
// (or path) it was given, so an adapter plugged in again is found in the same process.
inline bool inService(int32_t status) {
    return status == Device::HardwareStatus::Detected || status == Device::HardwareStatus::PortOpen ||
           status == Device::HardwareStatus::Alive;
}
// Closes the port (a failing close is no news on a dead line); true when it was open.
inline bool releaseLine(zelq::ComPort* port) {
    if (!port || !port->isOpen())
        return false;
    Plugin::withoutLogLine([&] { port->close(); });
    return true;
}
// Before a probe: a port let go is opened again; false when it cannot be (the adapter is away),
// which a scan answers with "not found" and no line.
inline bool reclaimLine(zelq::ComPort* port) {
    if (!port)
        return false;
    if (port->isOpen())
        return true;
    return Plugin::withoutLogLine([&] { port->open(); }) && port->isOpen();
}

// The causes the devices name: kReadFailed and kWriteFailed (LineLoss.h), and
// "no answer to <what> within <ms> ms"
inline std::string noAnswerWithin(const char* what, int ms) {
    return std::string("no answer to ") + what + " within " + std::to_string(ms) + " ms";
}

} // namespace DeviceMachine
