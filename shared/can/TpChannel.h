#pragma once
// What the two dynamic-channel transports (TP 2.0 and TP 1.6) share: the frame family (ids in set-up
// frames, timing bytes, data-frame operation nibbles), the process-wide channel registry, the sending
// rule of the connected states and the capped CAN log.
#include "shared/can/Transport.h"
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

constexpr uint8_t kChannelTest = 0xA3;
constexpr uint8_t kParametersRequest = 0xA0;
constexpr uint8_t kParametersAnswer = 0xA1;
constexpr uint8_t kBreak = 0xA4;
constexpr uint8_t kDisconnect = 0xA8;
constexpr uint8_t kStopSessionAnswer = 0xC2;
// Our own channel parameters: block size 15, T1 0x8A, T2 0xFF, T3 0x32, T4 0xFF.
extern const std::string kOwnParameters;
// A peer block size above this makes sequence numbers of one block ambiguous.
constexpr int kMaxBlockSize = 15;

// Milliseconds of a timing byte: low 6 bits a count, top 2 bits the unit 0.1, 1, 10 or 100 ms;
// whole milliseconds (0x32 -> 5, 0x8A -> 100).
int32_t decodeTimingByte(uint8_t byte);

// An id of a set-up frame, low byte first. Bit 0x10 of the high byte means "no id" (the other side
// chooses); so does anything wider than 11 bits.
std::optional<int32_t> setupId(uint8_t low, uint8_t high);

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
