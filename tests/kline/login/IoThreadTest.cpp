// The I/O thread itself: it ticks the dispatcher, stops on request or on the host's exit flag, and
// shares the session data with the host's thread only under the lock. One test runs on the real
// clock; the others on the virtual one, where the thread's sleeps cost nothing.
#include "tests/kline/login/KlineRig.h"

#include "platform/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace kline_test;

namespace {

// Polls cond until it holds; the limit only catches a hang (a loaded machine may hold the I/O
// thread back for a long while).
template <class Cond>
bool eventually(Cond cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Counts are written by the I/O thread; read them under the session lock.
int ticks(KlineRig& rig) {
    std::lock_guard<std::mutex> lock(rig.m().sessionMutex());
    return rig.sessions.ticks;
}

} // namespace

TEST(IoThread, RunsASessionAndEndsItWhenTheIdsChange) {
    KlineRig rig(true, true);
    rig.open();
    ASSERT_EQ(rig.m().stateCode, SmKkl::CodeConnected);
    rig.m().process_event(SmKkl::EvLoggedIn(loggedInResult(4, 8), 3));
    ASSERT_EQ(rig.m().stateCode, SmKkl::CodeDiagnoseSession);
    ASSERT_TRUE(eventually([&] { return ticks(rig) > 5; }));

    rig.m().process_event(SmKkl::EvLogout());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(rig.m().sessionMutex());
        return rig.sessions.closeRequests == 1;
    }));
    {
        std::lock_guard<std::mutex> lock(rig.m().sessionMutex());
        rig.m().loginResult.params.protocol = 0;
    }
    ASSERT_TRUE(eventually([&] {
        rig.iterate();
        return rig.m().stateCode == SmKkl::CodeConnected;
    }));
    std::lock_guard<std::mutex> lock(rig.m().sessionMutex());
    EXPECT_EQ(rig.sessions.destroyed, 1);
}

TEST(IoThread, HostExitStopsTheThreadAndTerminatesTheDispatcher) {
    KlineRig rig(true);
    rig.open();
    rig.m().process_event(SmKkl::EvLoggedIn(loggedInResult(3, 6), 3));
    ASSERT_TRUE(eventually([&] { return ticks(rig) > 0; }));
    rig.host.requestExit();
    ASSERT_TRUE(eventually([&] { return !rig.m().ioThread()->running(); }));
    std::lock_guard<std::mutex> lock(rig.m().sessionMutex());
    EXPECT_EQ(rig.sessions.destroyed, 1);
}

TEST(IoThread, DestroyingTheMachineDuringASessionJoinsTheThreadFirst) {
    for (int round = 0; round < 20; ++round) {
        KlineRig rig(true);
        rig.open();
        rig.m().process_event(SmKkl::EvLoggedIn(loggedInResult(2, 7), 3));
        ASSERT_TRUE(eventually([&] { return ticks(rig) > 0; }));
        rig.machine.reset(); // the destructor stops the thread before it frees the port layer
        EXPECT_EQ(rig.sessions.destroyed, 1);
    }
}

TEST(IoThread, LoginResultsWrittenWhileTheThreadRunsStartNoStraySession) {
    KlineRig rig(true);
    rig.open();
    // The host's thread rewrites the result many times while the dispatcher reads it.
    for (int i = 0; i < 2000; ++i) {
        LoginCommandResult r = loggedInResult(3, 6);
        r.state = (i % 2) ? Device::LoginState::InProgress : Device::LoginState::Failed;
        rig.m().setLoginResult(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> lock(rig.m().sessionMutex());
    EXPECT_EQ(rig.sessions.created, 0);
}
