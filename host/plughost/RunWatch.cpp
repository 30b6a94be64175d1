/*
 * Runs the watch loop on its own thread from construction until stop. Every kLook it prints the
 * device's log while the host is inside the device, looks at the streams, and cancels the awaited
 * login on a stop signal.
 */
#include "host/plughost/RunWatch.h"

#include "host/plughost/StopSignals.h"

namespace plughost {

constexpr std::chrono::milliseconds RunWatch::kLook;
constexpr std::chrono::milliseconds RunWatch::kCancelAgain;

// thread_ is declared after hooks_ and stopping_, so both exist before watch() starts.
RunWatch::RunWatch(Hooks hooks) : hooks_(std::move(hooks)), thread_([this] { watch(); }) {}

RunWatch::~RunWatch() { stop(); }

void RunWatch::stop() {
    stopping_.store(true);
    if (thread_.joinable())
        thread_.join();
}

void RunWatch::watch() {
    using Clock = std::chrono::steady_clock;
    int32_t cancelled = -1;
    Clock::time_point cancelledAt;
    // A plain sleep: a timed wait on a condition variable is not seen through by ThreadSanitizer.
    while (!stopping_.load()) {
        std::this_thread::sleep_for(kLook);
        if (hooks_.insideDevice())
            hooks_.printLog();
        if (hooks_.lookAtStreams)
            hooks_.lookAtStreams();
        if (stopSignal()) {
            const int32_t login = hooks_.awaitedLogin();
            const Clock::time_point now = Clock::now();
            // A newly awaited login is cancelled at once, and the same one again only after
            // kCancelAgain: login 3 cancelled at 0 ms is not cancelled again before 100 ms.
            if (login >= 0 && (login != cancelled || now - cancelledAt >= kCancelAgain)) {
                hooks_.cancelLogin(login);
                cancelled = login;
                cancelledAt = now;
            }
        }
    }
}

} // namespace plughost
