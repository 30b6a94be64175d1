#pragma once
// Thread priority, best effort: real-time scheduling where the process may use it, otherwise
// unchanged. Nothing may depend on the priority taking effect.
#include <string>

namespace platform {

enum class ThreadPriority { Normal, Highest, TimeCritical };

// Sets the calling thread's priority; returns false (and fills why) when the system refused.
bool setCurrentThreadPriority(ThreadPriority priority, std::string* why = nullptr);

// Restores the priority that was current when constructed.
class ScopedThreadPriority {
public:
    explicit ScopedThreadPriority(ThreadPriority priority);
    ~ScopedThreadPriority();
    ScopedThreadPriority(const ScopedThreadPriority&) = delete;
    ScopedThreadPriority& operator=(const ScopedThreadPriority&) = delete;
    bool raised() const { return raised_; }

private:
    int oldPolicy_ = 0;
    int oldPriority_ = 0;
    bool raised_ = false;
};

} // namespace platform
