#pragma once
// The host-owned queue of answers: plug-ins append at the back, the host takes from the front.
#include "platform/Win32Mutex.h"
#include "shared/framework/Packet.h"

#include <deque>

struct HostResponseQueue {
    Win32Mutex* mutex = nullptr;
    std::deque<Device::Packet> packets;
};
