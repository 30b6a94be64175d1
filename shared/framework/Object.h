#pragma once
// Root of every device object: what the host hands the factory, the device clock, the one path
// back to the host.
#include "shared/framework/HostResponseQueue.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Packet.h"
#include "shared/framework/Stopwatch.h"

#include <boost/any.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The host's exit flag: one byte, non-zero once the host shuts down; polled by plug-in threads.
using ExitFlag = std::atomic<uint8_t>;
// A device's cancel-login flag: one byte the host's cancelLogin raises, from whichever thread its
// user works on, while the login that polls it runs on the host's thread.
using CancelFlag = std::atomic<uint8_t>;

namespace Plugin {

class Object {
public:
    Object(const int64_t* hostStartTime, const ExitFlag* exitFlag, const std::string& basePath,
           HostResponseQueue* responseQueue, Logger* logger, uint8_t option);
    virtual ~Object();
    virtual bool reservedQuery1(int32_t, int32_t) { return false; }
    virtual bool reservedQuery2(int32_t, int32_t) { return false; }

    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    void setName(const std::string& text) { name = text; }
    // Milliseconds since the host started (the time base of every packet).
    double now() const { return clock.elapsedMs(); }
    bool exitRequested() const { return exitFlag && exitFlag->load() != 0; }

    // Appends a copy to the host's response queue under its mutex.
    void writePluginResponse(const Device::Packet& packet);
    // Builds the packet (type, copy of the payload, id, time now) and sends it.
    void writePluginResponse(int32_t type, const boost::any& payload, int32_t id);

    // Fields, in this order.
    int64_t hostStartTime;
    std::string basePath;
    const ExitFlag* exitFlag;
    Stopwatch clock;
    Logger* logger;
    std::vector<Device::Packet> packetList; // part of the layout; never filled
    uint8_t optionByte;
    int32_t reservedInt1 = 2;
    int32_t reservedInt2 = 2;
    std::string reservedText;
    std::string name;
    HostResponseQueue* responseQueue;
};

} // namespace Plugin
