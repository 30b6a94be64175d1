#pragma once
// What the CAN transports share beside their frames: the process-wide count of connected places
// (every transport), the channel registry of the two dynamic-channel transports (TP 2.0 and TP 1.6),
// the sending rule of the connected states and the CAN log.
#include "shared/can/Transport.h"
#include "shared/can/TpFrame.h"
#include "shared/framework/Payloads.h"
#include "shared/framework/Stopwatch.h"
#include "shared/framework/Timeout.h"

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Plugin {
class Hardware;
}

namespace Tp {

// Frames a channel accepts at all: 11-bit, 1 to 8 bytes.
bool isChannelFrame(const Plugin::CanPacket& frame);

bool isSingleByte(const std::string& data, uint8_t byte);

// How many connections of one transport are up in the process, against that transport's own limit
// (4 ISO 15765-2, 4 TP 2.0, 1 TP 1.6). Each transport has its own registry and its own lock; a
// registry built on this one guards what it keeps beside the count with the same lock.
class ConnectionRegistry {
public:
    explicit ConnectionRegistry(int32_t maxConnected) : maxConnected_(maxConnected) {}
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    bool atLimit() const;
    // Takes one of the connected places; false when all are in use.
    bool claimConnected();
    void releaseConnected();
    int32_t connectedCount() const;

protected:
    // Forgets the count; the caller holds the lock.
    void resetCountLocked() { connected_ = 0; }
    mutable std::mutex mutex_;

private:
    const int32_t maxConnected_;
    int32_t connected_ = 0;
};

// Ids in use by every machine of one channel transport in the process, beside its connected places.
// One lock, so machines of several devices may share it.
class ChannelRegistry : public ConnectionRegistry {
public:
    using ConnectionRegistry::ConnectionRegistry;

    // Takes the lowest free id of [from, to]; empty when all are taken.
    std::optional<int32_t> allocate(int32_t from, int32_t to);
    // Takes this id; false when some machine already holds it.
    bool insert(int32_t id);
    void erase(int32_t id);
    bool inUse(int32_t id) const;

    // Forgets every id and the count (tests only: every machine must be gone).
    void reset();

private:
    std::set<int32_t> ids_;
};

// The ids one machine took from a registry, given back exactly once.
class OwnedIds {
public:
    explicit OwnedIds(ChannelRegistry& registry) : registry_(registry) {}
    ~OwnedIds() { releaseAll(); }
    OwnedIds(const OwnedIds&) = delete;
    OwnedIds& operator=(const OwnedIds&) = delete;
    std::optional<int32_t> allocate(int32_t from, int32_t to);
    // Takes the id when free; an id already ours is kept.
    bool take(int32_t id);
    void release(int32_t id);
    void releaseAll();
    bool owns(int32_t id) const { return ids_.count(id) > 0; }

private:
    ChannelRegistry& registry_;
    std::set<int32_t> ids_;
};

// Every frame a transport sent or accepted, waiting to be reported to the host. Bounded before the
// cap; once capped (200 data frames received, which only the channel transports count) only the
// newest 100 records remain.
class CanLog {
public:
    static constexpr size_t kMaxRecords = 4096;
    static constexpr size_t kCappedRecords = 100;
    static constexpr int32_t kCapAfterDataFrames = 200;

    void record(const Plugin::CanPacket& frame, int32_t connectionId, double now, double connectionCreated);
    // Hands the records to the host, oldest first; a record made before the connection existed gets
    // its id and a time relative to its creation.
    void report(Plugin::Hardware& hardware, int32_t connectionId, double connectionCreated);
    void countDataFrame() { ++dataFrames_; }
    // Caps the log once enough data frames were received; true when capped.
    bool capIfDue();
    bool capped() const { return capped_; }
    size_t size() const { return records_.size(); }
    void clear() { records_.clear(); }

private:
    std::deque<Device::Parameter::Data::LogMsgCan> records_;
    bool capped_ = false;
    int32_t dataFrames_ = 0;
};

// The sending rule of a connected transport: at most one frame per step, and only once its pause has
// passed since the last frame written and since the last frame received (of the channel; of a
// responder for ISO 15765-2). A stopwatch that is not running counts as passed.
bool pausePassed(const CanTxEntry& entry, const Stopwatch& lastWritten, const Stopwatch& lastReceived);

} // namespace Tp
