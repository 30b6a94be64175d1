#pragma once
// The adapter lost under the K-line stack. On a line that the device's adapter carries, every
// failure of the port that the K-line stack meets (an exception, a write given up; on its I/O
// thread too) is first asked here: when a read of the port fails now, the adapter is gone. That is
// noted, and the stack says nothing of it; the device's K-line mode names the loss once, on the
// host's thread, and leaves for Disconnected.
#include "shared/framework/ComPort.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace DeviceMachine {

// The causes the devices name.
inline constexpr char kReadFailed[] = "a read of the port failed";
inline constexpr char kWriteFailed[] = "a write to the port failed";

class LineLoss {
public:
    // True when the port that failed with `what` is gone (the failure is the loss, noted once).
    bool noteIfGone(zelq::ComPort& port, const char* what) {
        if (lost_.load())
            return true;
        if (!readFails(port))
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lost_.load()) {
            why_ = what && std::strstr(what, "write") ? kWriteFailed : kReadFailed;
            lost_.store(true);
        }
        return true;
    }
    // A failure the device saw itself under the K-line stack (its tunnel's read failed): the loss.
    void note(const char* why) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lost_.load())
            return;
        why_ = why;
        lost_.store(true);
    }
    bool lost() const { return lost_.load(); }
    // The loss to name: true, with its cause, on the first call after it was noted.
    bool takeUnnamed(std::string& why) {
        if (!lost_.load() || named_.exchange(true))
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        why = why_;
        return true;
    }

private:
    // A probe that keeps what it reads: a line that brings a byte is alive.
    static bool readFails(zelq::ComPort& port) {
        if (port.pushedBackByte)
            return false;
        uint8_t b = 0;
        const int32_t n = port.read(&b, 1);
        if (n == 1)
            port.pushedBackByte = b;
        return n < 0;
    }

    std::atomic<bool> lost_{false};
    std::atomic<bool> named_{false};
    std::mutex mutex_;
    std::string why_;
};

} // namespace DeviceMachine
