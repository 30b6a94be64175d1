#pragma once
// A mutex with Windows semantics: the owning thread may lock it again.
#include <mutex>

class Win32Mutex {
public:
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool tryLock() { return m_.try_lock(); }
    // BasicLockable, so std::lock_guard / std::unique_lock work too.
    bool try_lock() { return m_.try_lock(); }

private:
    std::recursive_mutex m_;
};

class Win32MutexLocker {
public:
    explicit Win32MutexLocker(Win32Mutex& m) : m_(m) { m_.lock(); }
    ~Win32MutexLocker() { m_.unlock(); }
    Win32MutexLocker(const Win32MutexLocker&) = delete;
    Win32MutexLocker& operator=(const Win32MutexLocker&) = delete;

private:
    Win32Mutex& m_;
};
