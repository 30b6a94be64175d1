/*
 * Keeps what the host hands a device at creation and is the way packets go back: each response is
 * logged, stamped with the device clock when built from parts, then appended to the host's queue.
 */
#include "shared/framework/Object.h"

#include "platform/Time.h"

namespace Plugin {

// With no host start time the clock starts at this object's creation instead.
Object::Object(const int64_t* startTime, const ExitFlag* exit, const std::string& path, HostResponseQueue* queue,
               Logger* log, uint8_t option)
    : hostStartTime(startTime ? *startTime : platform::performanceCounter()),
      basePath(path),
      exitFlag(exit),
      logger(log),
      optionByte(option),
      responseQueue(queue) {
    // The clock reads milliseconds since the host started, not since the plug-in was loaded.
    clock.startAt(hostStartTime);
    if (logger)
        logger->setDefaultType(LogType::Device);
}

Object::~Object() = default;

void Object::writePluginResponse(const Device::Packet& packet) {
    logPrintf(logger, LogType::Framework, LogPriority::Packet, LogColour::Blue, "writePluginResponse id:%d type:%s",
              packet.id, packet.typeName().c_str());
    // Without a queue the packet is logged, then dropped.
    if (!responseQueue)
        return;
    // A queue without a mutex gets the append unlocked.
    if (responseQueue->mutex) {
        Win32MutexLocker lock(*responseQueue->mutex);
        responseQueue->packets.push_back(packet);
    } else {
        responseQueue->packets.push_back(packet);
    }
}

void Object::writePluginResponse(int32_t type, const boost::any& payload, int32_t id) {
    Device::Packet packet(type, payload);
    packet.id = id;
    packet.time = now();
    writePluginResponse(packet);
}

} // namespace Plugin
