#pragma once
// The port a K-line machine sees when an interface tunnels the K-line (it logged in to the ECU
// itself and relays the session's bytes): line control belongs to the interface, so every port
// operation but reading and writing does nothing, and the port is always alive. An interface's
// tunnel derives from this and says how bytes travel (write, read).
#include "shared/framework/ComPort.h"

#include <cstdint>
#include <string>

namespace DeviceMachine {

class TunnelPort : public zelq::ComPort {
public:
    void open() override {}
    void close() override {}
    int32_t portType() override { return FtdiDevice; }
    void setDtr(bool) override {}
    void setRts(bool) override {}
    void setParameters(int32_t, uint8_t, char, uint8_t, int32_t) override {}
    void setTimeouts(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void unusedOption(int32_t) override {}
    int32_t readBaudrate() override { return 0; }
    void purge() override {}
    void clearErrors() override {}
    void setBreak() override {}
    void clearBreak() override {}
    bool isAlive() override { return true; }
    std::string description() override { return std::string(); }
    void applyBaudrate(int32_t) override {}
};

} // namespace DeviceMachine
