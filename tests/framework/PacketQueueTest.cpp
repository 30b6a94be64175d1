/*
 * Checks the packet queue, which hands packets out highest priority first and, within one
 * priority, in push order, and which can take packets out by predicate. It also checks packet
 * sequence numbers and defaults, the table of packet type names, and the urgent and normal request
 * queues of a connection record. Every test packet is a writeConnection packet whose connection
 * payload carries a text tag, so a drained queue compares as a list of tags.
 */
#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/MutexedPriorityQueue.h"
#include "shared/framework/Packet.h"
#include "shared/framework/Payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Device::Packet;
namespace PT = Device::PacketType;

namespace {
Packet request(const std::string& tag, int32_t priority) {
    // The tag rides in the ConnectionPacket payload, with 1 and 0.0 held fixed. writeConnection is
    // the one type ConnectionInfo queues, which the last tests depend on.
    Packet p(PT::writeConnection, Device::Parameter::Data::ConnectionPacket(1, 0.0, tag), priority);
    return p;
}
std::string tagOf(const Packet& p) {
    // any_cast to a reference throws boost::bad_any_cast when data holds another type, so only
    // packets built by request() may come here.
    return boost::any_cast<const Device::Parameter::Data::ConnectionPacket&>(p.data).data;
}
// Pops until pop returns false, leaving the queue empty.
std::vector<std::string> drain(zelq::PacketQueue& q) {
    std::vector<std::string> out;
    Packet p;
    while (q.pop(p))
        out.push_back(tagOf(p));
    return out;
}
} // namespace

TEST(PacketQueue, HighestPriorityFirstThenOldest) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> pushes;
        std::vector<std::string> expected;
    };
    // Trace of "mixed": b and d at 9 come first in push order, then c at 4, then a and e at 1 in
    // push order.
    const Case cases[] = {
        {"equal priority keeps order", {{"A", 4}, {"B", 4}}, {"A", "B"}},
        {"later priority 9 overtakes", {{"A", 4}, {"B", 4}, {"C", 9}}, {"C", "A", "B"}},
        {"session start (8) before earlier host requests", {{"A", 4}, {"B", 4}, {"S", 8}}, {"S", "A", "B"}},
        {"mixed", {{"a", 1}, {"b", 9}, {"c", 4}, {"d", 9}, {"e", 1}}, {"b", "d", "c", "a", "e"}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        zelq::PacketQueue q;
        for (const auto& p : c.pushes)
            q.push(request(p.first, p.second));
        EXPECT_EQ(q.size(), int32_t(c.pushes.size())) << c.name;
        EXPECT_EQ(drain(q), c.expected) << c.name;
    }
}

// pop on an empty queue returns false and must leave its argument as it was, both tag and
// sequence.
TEST(PacketQueue, PopOnEmptyLeavesOutputUntouched) {
    zelq::PacketQueue q;
    Packet out = request("keep", 4);
    const int32_t seq = out.sequence;
    EXPECT_FALSE(q.pop(out));
    EXPECT_EQ(tagOf(out), "keep");
    EXPECT_EQ(out.sequence, seq);
}

// A host takes back a packet it queued: only that one goes, the rest keep their order, and one that
// was popped already is not there to take.
TEST(PacketQueue, RemoveIfTakesOutOnlyWhatMatchesAndKeepsTheOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> pushes;
        std::string removed; // the tag taken out
        int32_t count;
        std::vector<std::string> expected;
    };
    // In "one in the middle", E at 9 leads, then A and C at 4 in push order, then D at 1. Taking B
    // out must not disturb that order.
    const Case cases[] = {
        {"the top one", {{"A", 4}, {"B", 4}, {"C", 9}}, "C", 1, {"A", "B"}},
        {"one in the middle", {{"A", 4}, {"B", 4}, {"C", 4}, {"D", 1}, {"E", 9}}, "B", 1, {"E", "A", "C", "D"}},
        {"the last one", {{"A", 4}, {"B", 1}}, "B", 1, {"A"}},
        {"none there", {{"A", 4}, {"B", 4}}, "X", 0, {"A", "B"}},
        {"an empty queue", {}, "A", 0, {}},
    };
    for (const auto& c : cases) {
        zelq::PacketQueue q;
        for (const auto& p : c.pushes)
            q.push(request(p.first, p.second));
        // removeIf returns how many packets it took out, 0 when none match or the queue is empty.
        EXPECT_EQ(q.removeIf([&](const Packet& p) { return tagOf(p) == c.removed; }), c.count) << c.name;
        EXPECT_EQ(q.size(), int32_t(c.expected.size())) << c.name;
        EXPECT_EQ(drain(q), c.expected) << c.name;
    }
    // A pushed copy keeps the sequence of mine, so matching on it finds the packet until pop hands
    // it out. After the pop nothing is left to remove.
    zelq::PacketQueue q;
    const Packet mine = request("mine", 4);
    q.push(mine);
    Packet taken;
    ASSERT_TRUE(q.pop(taken));
    EXPECT_EQ(q.removeIf([&](const Packet& p) { return p.sequence == mine.sequence; }), 0);
}

// Each constructed packet takes the next sequence number, so two made in a row differ by one. A
// copy keeps the number rather than drawing a new one. New packets have priority 4, id 0, time 0,
// type 0 and empty payloads.
TEST(Packet, SequenceCountsUpAndCopiesKeepIt) {
    Packet a;
    Packet b(PT::loggedOut, int32_t(3));
    EXPECT_EQ(b.sequence, a.sequence + 1);
    Packet copy = b;
    EXPECT_EQ(copy.sequence, b.sequence);
    EXPECT_EQ(b.priority, 4);
    EXPECT_EQ(b.id, 0);
    EXPECT_EQ(b.time, 0.0);
    EXPECT_TRUE(b.data2.empty());
    EXPECT_EQ(a.type, 0);
    EXPECT_TRUE(a.data.empty());
}

// Type numbers 0 to 64 have names. Every other number, negative, just past the end or INT32_MIN,
// gives an empty string.
TEST(Packet, TypeNames) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "none"}, {1, "loginCommand"}, {5, "writeConnection"}, {38, "loggedOut"}, {46, "loginCommandResult"},
        {56, "logInfoSaveloSession"}, {62, "hardwarePreselectionOptionsInfo"}, {64, "unplugAndReattach"},
        {65, ""}, {66, ""}, {-1, ""}, {-65, ""}, {1000000, ""}, {INT32_MIN, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(packetTypeName(c.first), c.second) << c.first;
    // typeName on a packet gives the same text as packetTypeName on its type.
    EXPECT_EQ(Packet(Device::PacketType::responseComplete, int32_t(0)).typeName(), "responseComplete");
    // Every number 0..64 has a distinct, non-empty name.
    std::set<std::string> names;
    // A set of all 65 names with size 65 proves them distinct, and count("") of 0 proves none is
    // empty.
    for (int i = 0; i <= 64; ++i)
        names.insert(packetTypeName(i));
    EXPECT_EQ(names.size(), 65u);
    EXPECT_EQ(names.count(""), 0u);
}

// popRequest serves the urgent queue before the normal one, so an urgent packet at priority 1
// still beats a normal one at 9. After that, popUrgentRequest finds nothing. requestQueueSize
// counts the normal queue only, giving 1 with one packet in each.
TEST(ConnectionInfo, UrgentQueueServedFirstWhateverThePriority) {
    Plugin::ConnectionInfo c;
    c.pushRequest(request("normal-9", 9));
    c.pushUrgentRequest(request("urgent-1", 1));
    EXPECT_TRUE(c.hasRequest());
    EXPECT_EQ(c.requestQueueSize(), 1);
    Packet p;
    ASSERT_TRUE(c.popRequest(p));
    EXPECT_EQ(tagOf(p), "urgent-1");
    EXPECT_FALSE(c.popUrgentRequest(p));
    ASSERT_TRUE(c.popRequest(p));
    EXPECT_EQ(tagOf(p), "normal-9");
    EXPECT_FALSE(c.popRequest(p));
    EXPECT_FALSE(c.hasRequest());
}

// Both push calls drop packets of any other type, so hasRequest stays false.
TEST(ConnectionInfo, OnlyWriteConnectionPacketsAreQueued) {
    Plugin::ConnectionInfo c;
    c.pushRequest(Packet(PT::writeBus, int32_t(1)));
    c.pushUrgentRequest(Packet(PT::loggedOut, int32_t(1)));
    EXPECT_FALSE(c.hasRequest());
}

// Each ConnectionInfo takes the next id. A new one starts with address -1 and transport flag 1.
// requestSent counts its calls and keeps the time passed to the latest.
TEST(ConnectionInfo, IdsCountUpAndRequestSentCounts) {
    Plugin::ConnectionInfo a;
    Plugin::ConnectionInfo b;
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(a.address, -1);
    EXPECT_EQ(a.transportFlag, 1);
    a.requestSent(12.5);
    a.requestSent(20.0);
    EXPECT_EQ(a.requestsSent, 2);
    EXPECT_EQ(a.lastRequestTime, 20.0);
}
