#pragma once
// What the host owns and hands every device: start time, exit flag, response queue and logger.
#include "platform/Win32Mutex.h"
#include "shared/framework/HostResponseQueue.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Object.h"
#include "shared/framework/Packet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace host {

class HostContext {
public:
    HostContext();
    HostContext(const HostContext&) = delete;
    HostContext& operator=(const HostContext&) = delete;

    // Packets from the front of the response queue, oldest first.
    std::vector<Device::Packet> takePackets();
    // Log entries from the top of the logger's heap, oldest first.
    std::vector<LogEntry> takeLogEntries();
    void requestExit() { exitFlag = 1; }

    int64_t startTime;              // performance counter at the host's start, read once
    ExitFlag exitFlag{0};
    Win32Mutex queueMutex;
    HostResponseQueue responseQueue;
    Logger logger;
    std::string basePath;
    uint8_t option = 0;
};

} // namespace host
