#pragma once
// A thread of plughost run beside the host's thread, as the real host's user interface is. While
// the host's thread is inside the device (a K-line login runs seconds inside one call) it prints
// what the device logs, as it logs it. It looks at the run's own streams all along, so a reader or
// a terminal that goes during a step is seen at once, not when the step ends. Once a signal or a
// stream asks the run to end it cancels the login the run waits for, at once and again every so
// often until that login has its result (a device drops a cancel that comes before its login has
// started), so a login that polls its cancel flag stops instead of running out; the host's thread
// then ends the run as after any step.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace plughost {

class RunWatch {
public:
    struct Hooks {
        std::function<bool()> insideDevice;          // the host's thread is inside the device
        std::function<void()> printLog;              // prints the device's log entries so far
        std::function<int32_t()> awaitedLogin;       // the login without its result; -1: none
        std::function<void(int32_t)> cancelLogin;    // the host's cancelLogin
        std::function<void()> lookAtStreams;         // notes an end through the run's streams
    };
    explicit RunWatch(Hooks hooks);
    // Stops and joins the thread: before the device goes.
    ~RunWatch();
    void stop();
    RunWatch(const RunWatch&) = delete;
    RunWatch& operator=(const RunWatch&) = delete;

    // How often the thread looks (the real clock: a virtual one in a test must not run it faster).
    static constexpr std::chrono::milliseconds kLook{5};
    static constexpr std::chrono::milliseconds kCancelAgain{100};

private:
    void watch();

    Hooks hooks_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace plughost
