#include "host/HostContext.h"

#include "platform/Time.h"

namespace host {

HostContext::HostContext() : startTime(platform::performanceCounter()) {
    responseQueue.mutex = &queueMutex;
    // Log entries on the packets' clock, so the two read as one timeline.
    logger.setStartTime(startTime);
}

std::vector<Device::Packet> HostContext::takePackets() {
    std::vector<Device::Packet> out;
    Win32MutexLocker lock(queueMutex);
    while (!responseQueue.packets.empty()) {
        out.push_back(std::move(responseQueue.packets.front()));
        responseQueue.packets.pop_front();
    }
    return out;
}

std::vector<LogEntry> HostContext::takeLogEntries() { return logger.drain(); }

} // namespace host
