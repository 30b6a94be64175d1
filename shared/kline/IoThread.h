#pragma once
// The K-line I/O thread: lives exactly as long as its K-line machine and hands one tick every
// millisecond to the protocol dispatcher until it is stopped or the host's exit flag is set.
#include "shared/kline/SessionMachine.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <memory>

namespace SmKkl {
class Sm;
}
namespace SmIo {
class Sm;
}

struct IoThreadOptions {
    // false: no thread of its own; the owner steps the loop with IoThread::runOnce (tests on the
    // virtual clock, where a free-running thread would race the clock).
    bool startThread = true;
    // The session machines to create; null means the system's own.
    std::shared_ptr<const SmIo::SessionFactories> sessions;
};

class IoThread {
public:
    // Creates the dispatcher and starts the thread; a thread that cannot be created throws
    // boost::thread_resource_error to the K-line machine's constructor.
    explicit IoThread(SmKkl::Sm* machine, const IoThreadOptions& options = IoThreadOptions());
    // Sets the stop flag, joins the thread, then deletes the dispatcher.
    virtual ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    // Host logout of an ISO 9141 connection: the thread posts the close event on its next turn.
    void requestClose() { closeRequest.store(true); }

    // One turn of the loop without its sleep; only for an object without a thread of its own.
    // False once the stop flag or the host's exit flag ended the loop (the dispatcher is then
    // terminated).
    bool runOnce();

    bool running() const { return !finished.load(); }
    SmIo::Sm& dispatcher() { return *dispatcher_; }

private:
    void run();
    bool turn();
    void finish();

    // Fields, in this order.
    std::atomic<bool> closeRequest{false};
    boost::thread thread;
    std::atomic<bool> stopFlag{false};
    std::unique_ptr<SmIo::Sm> dispatcher_;
    SmKkl::Sm* machine;
    bool threaded;
    bool initiated = false;
    std::atomic<bool> finished{false};
};
