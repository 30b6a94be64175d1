#pragma once
// Payload records carried by packets.
#include "shared/framework/BusId.h"
#include "shared/framework/HardwareInfo.h"
#include "shared/framework/LoginParams.h"

#include <boost/any.hpp>

#include <cstdint>
#include <list>
#include <string>

namespace Device {
namespace Parameter {
namespace Data {

struct BusPacket {
    BusId bus;
    boost::any data;   // a Plugin::CanPacket
    double time = 0.0; // ms since the host started; 0 on frames to send
};

struct ConnectionPacket {
    int32_t connectionId = -1;
    double time = 0.0;       // ms since the connection was created; 0 on plug-in-made requests
    std::string data;        // raw message bytes without transport framing
    int32_t address = -1;    // answering ECU address, -1 when not given
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;

    ConnectionPacket() = default;
    ConnectionPacket(int32_t id, double t, const std::string& bytes, int32_t addr = -1)
        : connectionId(id), time(t), data(bytes), address(addr) {}
};

struct LogMsg {
    int32_t id = -1;
    std::string text;
    double time = 0.0;
};

struct LogMsgCan {
    int32_t connectionId = -1;
    int32_t canId = 0;
    double time = 0.0;
    std::string data;
};

struct LogAdapterMsg {
    int32_t connectionId = -1;
    std::string text;
    double time = 0.0;
    uint8_t direction = 0;   // K-line sessions: 0 sent to the ECU, 1 received from it
    std::string secondText;
};

struct HardwarePreselectionOptionsInfo {
    std::string name;
    std::list<HardwarePreselectionOption> options;
};

} // namespace Data
} // namespace Parameter
} // namespace Device
