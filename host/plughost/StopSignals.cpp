#include "host/plughost/StopSignals.h"

#include <atomic>
#include <csignal>
#include <initializer_list>

#include <signal.h>

namespace plughost {
namespace {

// Read by the run's thread, written by whichever thread the kernel hands the signal to.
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
    for (const int signal : {SIGINT, SIGTERM}) {
        // One ignored when we came (a background job of a script, nohup) stays ignored, as it would
        // for any program.
        struct sigaction now {};
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            continue;
        setDisposition(signal, onStopSignal);
    }
}

int stopSignal() { return noted.load(); }

void noteStopSignal(int signal) {
    int none = 0;
    if (!noted.compare_exchange_strong(none, signal)) {
        setDisposition(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    setDisposition(SIGPIPE, SIG_IGN);
}

void clearStopSignal() { noted.store(0); }

const char* stopSignalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
    }
}

} // namespace plughost
