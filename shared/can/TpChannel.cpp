/*
 * Keeps the process-wide bookkeeping of the CAN transports behind one mutex per registry: a
 * ChannelRegistry holds the ids taken by all machines together with the connected count, while
 * OwnedIds remembers which of those ids one machine took so it can give them back. CanLog buffers
 * sent and accepted frames until they are reported to the host, and pausePassed gates each send on
 * the time since the last frame in either direction.
 */
#include "shared/can/TpChannel.h"

#include "shared/framework/Hardware.h"

namespace Tp {

bool isChannelFrame(const Plugin::CanPacket& frame) {
    // Extended ids, empty frames and frames over 8 bytes are refused before any id check.
    return !frame.extended && !frame.data.empty() && frame.data.size() <= 8 && frame.canId >= 0 &&
           frame.canId <= 0x7FF;
}

bool isSingleByte(const std::string& data, uint8_t byte) { return data.size() == 1 && uint8_t(data[0]) == byte; }

std::optional<int32_t> ChannelRegistry::allocate(int32_t from, int32_t to) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Linear scan from the bottom, so the lowest free id wins; insert's second is false for a
    // taken id. When from exceeds to, nothing is tried and empty is returned.
    for (int32_t id = from; id <= to; ++id)
        if (ids_.insert(id).second)
            return id;
    return std::nullopt;
}

bool ChannelRegistry::insert(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.insert(id).second;
}

void ChannelRegistry::erase(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.erase(id);
}

bool ChannelRegistry::inUse(int32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.count(id) > 0;
}

bool ConnectionRegistry::atLimit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_ >= maxConnected_;
}

bool ConnectionRegistry::claimConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Check and increment happen under one lock; calling atLimit and then claiming separately
    // could let two machines pass the same last place.
    if (connected_ >= maxConnected_)
        return false;
    ++connected_;
    return true;
}

void ConnectionRegistry::releaseConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Never drops below zero, so an extra release does not open a place that was never claimed.
    if (connected_ > 0)
        --connected_;
}

int32_t ConnectionRegistry::connectedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

void ChannelRegistry::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.clear();
    // Both ids and count are cleared under the same lock the count methods use.
    resetCountLocked();
}

std::optional<int32_t> OwnedIds::allocate(int32_t from, int32_t to) {
    auto id = registry_.allocate(from, to);
    if (id)
        ids_.insert(*id);
    return id;
}

bool OwnedIds::take(int32_t id) {
    if (owns(id))
        return true;
    if (!registry_.insert(id))
        return false;
    ids_.insert(id);
    return true;
}

void OwnedIds::release(int32_t id) {
    // Only ids this machine took reach the registry, so an id held by another machine is never
    // erased.
    if (ids_.erase(id))
        registry_.erase(id);
}

void OwnedIds::releaseAll() {
    for (int32_t id : ids_)
        registry_.erase(id);
    ids_.clear();
}

void CanLog::record(const Plugin::CanPacket& frame, int32_t connectionId, double now, double connectionCreated) {
    Device::Parameter::Data::LogMsgCan rec;
    rec.connectionId = connectionId;
    rec.canId = frame.canId;
    // With a connection, the time is relative to its creation: now 12.5, created 10.0 gives 2.5.
    // Without one (-1) the absolute time is kept and report rebases it later.
    rec.time = now - (connectionId != -1 ? connectionCreated : 0.0);
    rec.data = frame.data;
    const size_t limit = capped_ ? kCappedRecords : kMaxRecords;
    // Oldest records go first until there is room, so the deque never exceeds the current limit.
    while (records_.size() >= limit)
        records_.pop_front();
    records_.push_back(std::move(rec));
}

void CanLog::report(Plugin::Hardware& hardware, int32_t connectionId, double connectionCreated) {
    while (!records_.empty()) {
        Device::Parameter::Data::LogMsgCan rec = std::move(records_.front());
        records_.pop_front();
        if (rec.connectionId == -1 && connectionId != -1) {
            rec.connectionId = connectionId;
            rec.time -= connectionCreated;
        }
        hardware.logMsgCan(rec);
    }
}

bool CanLog::capIfDue() {
    if (!capped_ && dataFrames_ >= kCapAfterDataFrames) {
        capped_ = true;
        // The trim to the newest 100 runs only once, on the call that sets the cap.
        while (records_.size() > kCappedRecords)
            records_.pop_front();
    }
    return capped_;
}

bool pausePassed(const CanTxEntry& entry, const Stopwatch& lastWritten, const Stopwatch& lastReceived) {
    const double pause = entry.pause;
    const bool sinceWritten = !lastWritten.isRunning() || lastWritten.elapsedMs() >= pause;
    const bool sinceReceived = !lastReceived.isRunning() || lastReceived.elapsedMs() >= pause;
    return sinceWritten && sinceReceived;
}

} // namespace Tp
