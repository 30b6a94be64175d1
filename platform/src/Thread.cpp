#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <cstring>

namespace platform {

bool setCurrentThreadPriority(ThreadPriority priority, std::string* why) {
    sched_param param{};
    int policy = SCHED_OTHER;
    if (priority != ThreadPriority::Normal) {
        policy = SCHED_FIFO;
        const int top = sched_get_priority_max(SCHED_FIFO);
        param.sched_priority = priority == ThreadPriority::TimeCritical ? top : top - 1;
    }
    const int rc = pthread_setschedparam(pthread_self(), policy, &param);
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
