#include "host/plughost/StopSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>

#include <poll.h>
#include <signal.h>

namespace plughost {
namespace {

// What ended the run beside the signal's number, in the same word, so the two are noted together.
enum Cause : int { BySignal = 0, OutputPipe = 1, OutputTerminal = 2, InputTerminal = 3 };
constexpr int kCauseShift = 8;

// Read by the run's threads, written by whichever thread the kernel hands the signal to: the
// signal, and its cause above kCauseShift.
std::atomic<int> noted{0};
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal flag must be lock-free to be set in a handler");
std::atomic<bool> outGone{false};
std::atomic<int> signals{0}; // signals noted so far: the second SIGINT or SIGTERM ends the process
bool enabled = false;

// The first end noted wins; true when this one was it.
bool noteFirst(int signal, Cause cause) {
    int none = 0;
    return noted.compare_exchange_strong(none, signal | (cause << kCauseShift));
}

// The events one poll of fd reports, without waiting; 0 when it reports none.
short pollNow(int fd) {
    pollfd p{fd, 0, 0}; // POLLERR and POLLHUP are reported whatever is asked
    return ::poll(&p, 1, 0) == 1 ? p.revents : 0;
}

void setDisposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // The device's own reads and writes must not see EINTR because the user pressed Ctrl-C.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

extern "C" void onStopSignal(int signal) { noteStopSignal(signal); }

// "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE", else "a signal".
const char* stopSignalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "a signal";
    }
}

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

int stopSignal() { return noted.load() & ((1 << kCauseShift) - 1); }

void noteStopSignal(int signal) {
    if (signals.fetch_add(1) > 0) {
        // The user insists; a hang-up repeated by the shell is no user.
        if (signal == SIGHUP)
            return;
        setDisposition(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    // The first signal names the end even where a stream went just before it: the Ctrl-C that
    // ended the tee behind standard output ended the run too, and it is no second signal.
    noted.store(signal | (BySignal << kCauseShift));
    setDisposition(SIGPIPE, SIG_IGN);
}

bool noteOutputGone(int error) {
    if (error != EPIPE && error != EIO)
        return false;
    outGone.store(true);
    noteFirst(error == EPIPE ? SIGPIPE : SIGHUP, error == EPIPE ? OutputPipe : OutputTerminal);
    return true;
}

bool outputGone() { return outGone.load(); }

void lookAtStreams(const RunStreams& streams) {
    // A pipe without a reader reports POLLERR, a socket whose peer went and a terminal that hung up
    // POLLHUP; a file or /dev/null neither.
    if (streams.output >= 0 && !outGone.load() && (pollNow(streams.output) & (POLLERR | POLLHUP)))
        noteOutputGone(streams.outputTerminal ? EIO : EPIPE);
    // A terminal reports POLLHUP only once it hung up; Ctrl-D is no hang-up.
    if (streams.terminalInput >= 0 && (pollNow(streams.terminalInput) & POLLHUP))
        noteFirst(SIGHUP, InputTerminal);
}

void clearStopSignal() {
    noted.store(0);
    outGone.store(false);
    signals.store(0);
}

std::string stopReason() {
    const int word = noted.load();
    switch (word >> kCauseShift) {
    case OutputPipe: return "standard output gone (its reader quit)";
    case OutputTerminal: return "standard output gone (its terminal hung up)";
    case InputTerminal: return "its terminal hung up";
    default: return std::string("ended by ") + stopSignalName(word & ((1 << kCauseShift) - 1));
    }
}

} // namespace plughost
