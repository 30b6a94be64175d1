#pragma once
// One message between host and plug-in.
#include "shared/framework/PacketType.h"

#include <boost/any.hpp>

#include <cstdint>
#include <string>

namespace Device {

// Next value of the process-wide packet counter (the first packet gets 1).
int32_t nextPacketSequence();

struct Packet {
    int32_t type = 0;
    boost::any data;
    boost::any data2; // never filled by the plug-ins
    int32_t priority = 4;
    int32_t id = 0;
    int32_t sequence;
    double time = 0.0;

    Packet() : sequence(nextPacketSequence()) {}
    Packet(int32_t t, const boost::any& payload, int32_t prio = 4)
        : type(t), data(payload), priority(prio), sequence(nextPacketSequence()) {}

    std::string typeName() const { return packetTypeName(type); }
};

// a comes before b: higher priority first, then older (lower sequence) first.
inline bool comesBefore(const Packet& a, const Packet& b) {
    return a.priority > b.priority || (a.priority == b.priority && a.sequence < b.sequence);
}

// Heap comparator: the packet that comes first is on top.
struct PacketOrder {
    bool operator()(const Packet& a, const Packet& b) const { return comesBefore(b, a); }
};

} // namespace Device
