#pragma once
// Logical ECU connections and raw-frame bus channels of a device.
#include "shared/framework/MutexedPriorityQueue.h"
#include "shared/framework/Packet.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>

// Next value of the process-wide connection counter (the first connection gets 1).
int32_t nextConnectionId();

struct BusChannel {
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    int32_t lastPacketId = 0; // id of the last packet taken from the queue
    boost::shared_ptr<zelq::PacketQueue> queue{new zelq::PacketQueue};
};

namespace Plugin {

// One connection to an ECU. The session machine on its own thread and the host's thread both
// touch the plain fields, so they are atomic words.
struct ConnectionInfo {
    ConnectionInfo();
    ConnectionInfo(const ConnectionInfo&) = delete;
    ConnectionInfo& operator=(const ConnectionInfo&) = delete;

    int32_t id;
    std::atomic<int32_t> protocol{0};
    std::atomic<int32_t> transport{0};
    std::atomic<int32_t> address{-1};
    std::atomic<int32_t> parameter{-1};
    std::atomic<uint8_t> registered{0};
    std::atomic<uint8_t> sessionFlag{0};
    std::atomic<uint8_t> loginFlag{0};
    std::atomic<double> lastResponseTime{0.0};
    std::atomic<double> lastRequestTime{0.0};
    std::atomic<double> creationTime{0.0};
    std::atomic<int32_t> currentRequestId{0};
    std::atomic<int32_t> requestsSent{0};
    std::atomic<uint8_t> awaitingResponse{0};
    std::atomic<uint8_t> transportFlag{1};
    std::atomic<uint8_t> confirmed{0};
    // Set once its loggedOut went to the host.
    std::atomic<uint8_t> ended{0};
    boost::shared_ptr<zelq::PacketQueue> requests;
    boost::shared_ptr<zelq::PacketQueue> urgentRequests;

    // Urgent queue first, then the normal one.
    bool popRequest(Device::Packet& out);
    bool popUrgentRequest(Device::Packet& out);
    bool hasRequest() const;
    int32_t requestQueueSize() const;
    // Only writeConnection (5) packets are queued; others are dropped.
    void pushRequest(const Device::Packet& packet);
    void pushUrgentRequest(const Device::Packet& packet);
    void requestSent(double now);
    // Registered and not logged out: what a device's rule of one connection at a time (or one per
    // address) counts.
    bool isOpen() const { return registered != 0 && ended == 0; }
};

} // namespace Plugin
