#pragma once
// Thread priority, best effort: real-time scheduling where the process may use it, otherwise
// unchanged. Nothing may depend on the priority taking effect.
#include <string>

namespace platform {

enum class ThreadPriority { Normal, Highest, TimeCritical };

// Sets the calling thread's priority; returns false (and fills why) when the system refused or
// real-time priority is switched off.
bool setCurrentThreadPriority(ThreadPriority priority, std::string* why = nullptr);

// Switches real-time priority on or off for the whole process (on by default); returns what it was.
// A clock on which sleeping costs no time (the tests' virtual clock) switches it off: a thread that
// sleeps on it never gives up its processor, and at real-time priority it would starve every other
// thread of the machine.
bool allowRealtimePriority(bool allowed);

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
