/*
 * Gives each connection a process-wide id and two request queues, an urgent one and a normal one.
 * Only writeConnection packets are pushed, and pops drain the urgent queue ahead of the normal
 * one. requestSent records when a request went out and how many went out in total.
 */
#include "shared/framework/ConnectionInfo.h"

#include "shared/framework/PacketType.h"

namespace {
std::atomic<int32_t> connectionCounter{0};
}

// Pre-increment on an atomic, so ids start at 1, are distinct across threads and are never reused
// within the process.
int32_t nextConnectionId() { return ++connectionCounter; }

namespace Plugin {

ConnectionInfo::ConnectionInfo()
    : id(nextConnectionId()), requests(new zelq::PacketQueue), urgentRequests(new zelq::PacketQueue) {}

bool ConnectionInfo::popRequest(Device::Packet& out) {
    // Short-circuit: the normal queue is only touched when the urgent one has nothing to give.
    return urgentRequests->pop(out) || requests->pop(out);
}

bool ConnectionInfo::popUrgentRequest(Device::Packet& out) { return urgentRequests->pop(out); }

bool ConnectionInfo::hasRequest() const {
    // Always the urgent queue's mutex first: the only place that holds two queue mutexes.
    Win32MutexLocker lock(urgentRequests->mutex());
    return urgentRequests->size() > 0 || requests->size() > 0;
}

int32_t ConnectionInfo::requestQueueSize() const { return requests->size(); }

void ConnectionInfo::pushRequest(const Device::Packet& packet) {
    if (packet.type == Device::PacketType::writeConnection)
        requests->push(packet);
}

void ConnectionInfo::pushUrgentRequest(const Device::Packet& packet) {
    if (packet.type == Device::PacketType::writeConnection)
        urgentRequests->push(packet);
}

void ConnectionInfo::requestSent(double now) {
    lastRequestTime = now;
    ++requestsSent;
}

} // namespace Plugin
