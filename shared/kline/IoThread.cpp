/*
 * Drives the SmIo dispatcher for one SmKkl machine. It runs either on its own time-critical thread
 * once a millisecond or one turn per runOnce call. Each turn holds the machine's session mutex,
 * initiates the dispatcher on the first turn, delivers a pending close request, then sends
 * EvIterate and flushes the I/O's repeat limiter. Exceptions are caught and logged instead of
 * ending the loop. A set stop or exit flag leads to finish, which terminates the dispatcher once.
 */
#include "shared/kline/IoThread.h"

#include "platform/Thread.h"
#include "platform/Time.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Logger.h"
#include "shared/kline/SmIo.h"
#include "shared/kline/SmKkl.h"
#include "shared/kline/TickSchedule.h"

#include <exception>
#include <mutex>

IoThread::IoThread(SmKkl::Sm* m, const IoThreadOptions& options)
    : dispatcher_(new SmIo::Sm(m, options.sessions)), machine(m), threaded(options.startThread) {
    if (threaded) thread = boost::thread(&IoThread::run, this);
}

IoThread::~IoThread() {
    // Sets the stop flag before joining, so the thread's next turn returns; finish afterwards does
    // nothing if that turn already ran it.
    stopFlag.store(true);
    if (thread.joinable()) thread.join();
    finish();
}

bool IoThread::turn() {
    // After finish, every turn returns false and does nothing.
    if (finished.load()) return false;
    if (stopFlag.load() || machine->exitRequested()) {
        finish();
        return false;
    }
    // Nothing may end the thread but the stop and exit flags.
    Plugin::guarded([&] {
        std::lock_guard<std::mutex> lock(machine->sessionMutex());
        if (!initiated) {
            dispatcher_->initiate();
            initiated = true;
        }
        // The close request is taken under the session mutex and handled before this turn's
        // EvIterate.
        if (closeRequest.load()) {
            dispatcher_->process_event(SmIo::EvCloseDiagnoseSession());
            closeRequest.store(false);
        }
        dispatcher_->process_event(SmIo::EvIterate());
        if (KklIo* io = machine->io()) io->repeats.flush();
    }, [&](const char* what) {
        // The I/O decides through failureLineDue whether this failure gets a line; without an I/O,
        // every failure is logged.
        if (KklIo* io = machine->io(); io && !io->failureLineDue(what)) return;
        logPrintf(machine->logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                  "KKL-Lib %s: EXCEPTION IoThread: (%s)", machine->connName(),
                  what == Plugin::kUnknownException ? "unknown" : what);
    });
    return true;
}

void IoThread::finish() {
    // The exchange lets only the first caller terminate, whether that is the thread's own turn or
    // the destructor.
    if (finished.exchange(true)) return;
    // Leaves the current state, so a running session machine is destroyed here; the thread ends
    // either way.
    Plugin::withoutLogLine([&] {
        std::lock_guard<std::mutex> lock(machine->sessionMutex());
        // A dispatcher that was never initiated is not terminated.
        if (initiated) dispatcher_->terminate();
    });
}

bool IoThread::runOnce() {
    // With a thread, runOnce only reports running() and never runs a turn itself, so turns come
    // from one thread only.
    if (threaded) return running();
    return turn();
}

void IoThread::run() {
    platform::setCurrentThreadPriority(platform::ThreadPriority::TimeCritical);
    // Absolute deadlines: the period stays 1 ms however long each turn takes.
    runEveryMillisecond([this] { return turn(); });
}
