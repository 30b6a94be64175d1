#include "host/plughost/StopSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>

#include <signal.h>

namespace plughost {
namespace {

// Read by the run's threads, written by whichever thread the kernel hands the signal to.
std::atomic<int> noted{0};
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal flag must be lock-free to be set in a handler");
bool enabled = false;

void setDisposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // The device's own reads and writes must not see EINTR because the user pressed Ctrl-C.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

extern "C" void onStopSignal(int signal) { noteStopSignal(signal); }

} // namespace

void enableStopSignals() { enabled = true; }

void armStopSignals() {
    if (!enabled)
        return;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // One ignored when we came (a background job of a script, nohup) stays ignored, as it would
        // for any program.
        struct sigaction now {};
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            continue;
        setDisposition(signal, onStopSignal);
    }
    setDisposition(SIGPIPE, SIG_IGN);
}

int stopSignal() { return noted.load(); }

void noteStopSignal(int signal) {
    int none = 0;
    if (!noted.compare_exchange_strong(none, signal)) {
        // The user insists; a hang-up repeated by the shell is no user.
        if (signal == SIGHUP)
            return;
        setDisposition(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    setDisposition(SIGPIPE, SIG_IGN);
}

bool noteOutputGone(int error) {
    if (error != EPIPE && error != EIO)
        return false;
    int none = 0;
    noted.compare_exchange_strong(none, error == EPIPE ? SIGPIPE : SIGHUP);
    return true;
}

void clearStopSignal() { noted.store(0); }

const char* stopSignalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "a signal";
    }
}

} // namespace plughost
