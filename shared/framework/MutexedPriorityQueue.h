#pragma once
// A heap behind its own mutex; no operation waits for an element.
#include "platform/Win32Mutex.h"
#include "shared/framework/Packet.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace zelq {

template <class T = Device::Packet, class Order = Device::PacketOrder>
class MutexedPriorityQueue {
public:
    MutexedPriorityQueue() : mutex_(new Win32Mutex) {}
    MutexedPriorityQueue(const MutexedPriorityQueue&) = delete;
    MutexedPriorityQueue& operator=(const MutexedPriorityQueue&) = delete;

    void push(const T& item) {
        Win32MutexLocker lock(*mutex_);
        heap_.push_back(item);
        std::push_heap(heap_.begin(), heap_.end(), order_);
    }
    // Copies the top element out and removes it; false when empty.
    bool pop(T& out) {
        Win32MutexLocker lock(*mutex_);
        if (heap_.empty())
            return false;
        std::pop_heap(heap_.begin(), heap_.end(), order_);
        out = std::move(heap_.back());
        heap_.pop_back();
        return true;
    }
    // Removes every element that match(element) holds for, keeping the order of the rest; the
    // number removed. Under the one mutex, so an element is either popped or removed, never both.
    template <class Match>
    int32_t removeIf(Match match) {
        Win32MutexLocker lock(*mutex_);
        const auto kept = std::remove_if(heap_.begin(), heap_.end(), match);
        const int32_t removed = int32_t(heap_.end() - kept);
        if (removed == 0)
            return 0;
        heap_.erase(kept, heap_.end());
        std::make_heap(heap_.begin(), heap_.end(), order_);
        return removed;
    }
    int32_t size() const {
        Win32MutexLocker lock(*mutex_);
        return int32_t(heap_.size());
    }
    bool empty() const { return size() == 0; }
    // For callers that must hold two queues at once (urgent first).
    Win32Mutex& mutex() const { return *mutex_; }

private:
    std::unique_ptr<Win32Mutex> mutex_;
    std::vector<T> heap_;
    Order order_;
};

using PacketQueue = MutexedPriorityQueue<Device::Packet, Device::PacketOrder>;

} // namespace zelq
