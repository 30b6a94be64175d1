/*
 * Sets the calling thread's scheduling through pthreads. Normal priority runs under SCHED_OTHER,
 * and raised levels run under SCHED_FIFO at or just below the top priority, unless a process-wide
 * switch refuses them. ScopedThreadPriority saves the old policy and priority first, and its
 * destructor restores them only if the raise succeeded.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>

namespace platform {

namespace {
std::atomic<bool> realtimeAllowed{true};
}

// Returns the previous setting so that a caller can restore it later.
bool allowRealtimePriority(bool allowed) { return realtimeAllowed.exchange(allowed); }

bool setCurrentThreadPriority(ThreadPriority priority, std::string* why) {
    sched_param param{};
    int policy = SCHED_OTHER;
    if (priority != ThreadPriority::Normal) {
        if (!realtimeAllowed.load()) {
            if (why)
                *why = "real-time priority is switched off";
            return false;
        }
        policy = SCHED_FIFO;
        const int top = sched_get_priority_max(SCHED_FIFO);
        // TimeCritical takes the maximum FIFO priority, and every other raised level takes one
        // below it.
        param.sched_priority = priority == ThreadPriority::TimeCritical ? top : top - 1;
    }
    const int rc = pthread_setschedparam(pthread_self(), policy, &param);
    // pthread_setschedparam returns the error number itself rather than setting errno, so strerror
    // takes rc.
    if (rc != 0 && why)
        *why = std::strerror(rc);
    return rc == 0;
}

ScopedThreadPriority::ScopedThreadPriority(ThreadPriority priority) {
    sched_param param{};
    pthread_getschedparam(pthread_self(), &oldPolicy_, &param);
    oldPriority_ = param.sched_priority;
    raised_ = setCurrentThreadPriority(priority);
}

ScopedThreadPriority::~ScopedThreadPriority() {
    if (!raised_)
        return;
    sched_param param{};
    param.sched_priority = oldPriority_;
    pthread_setschedparam(pthread_self(), oldPolicy_, &param);
}

} // namespace platform
