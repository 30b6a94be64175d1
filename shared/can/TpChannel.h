#pragma once
// What the two dynamic-channel transports (TP 2.0 and TP 1.6) share beside their frames (TpFrame.h):
// the process-wide channel registry, the sending rule of the connected states and the capped CAN log.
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

// Ids in use by every machine of one transport in the process, and how many of its channels are
// connected. One lock, so machines of several devices may share it.
class ChannelRegistry {
public:
    explicit ChannelRegistry(int32_t maxConnected) : maxConnected_(maxConnected) {}

    // Takes the lowest free id of [from, to]; empty when all are taken.
    std::optional<int32_t> allocate(int32_t from, int32_t to);
    // Takes this id; false when some machine already holds it.
    bool insert(int32_t id);
    void erase(int32_t id);
    bool inUse(int32_t id) const;

    bool atLimit() const;
    bool claimConnected();
    void releaseConnected();
    int32_t connectedCount() const;

    // Forgets every id and the count (tests only: every machine must be gone).
    void reset();

private:
    mutable std::mutex mutex_;
    const int32_t maxConnected_;
    std::set<int32_t> ids_;
    int32_t connected_ = 0;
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

// Every frame sent or accepted on a channel, waiting to be reported to the host. Bounded before the
// cap; once capped (200 data frames received) only the newest 100 records remain.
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

// The sending rule of a connected channel: at most one frame per step, and only once its pause has
// passed since the last frame written and since the last channel frame received. A stopwatch that
// is not running counts as passed.
bool pausePassed(const CanTxEntry& entry, const Stopwatch& lastWritten, const Stopwatch& lastReceived);

} // namespace Tp
