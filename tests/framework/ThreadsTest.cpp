// The queues, the logger and the connections map are shared between the host's thread and the
// plug-in's threads (K-line I/O thread, emulator workers).
#include "shared/framework/Hardware.h"
#include "shared/framework/RepeatLimiter.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/HostCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Device::Parameter::Data;
namespace PT = Device::PacketType;

TEST(Threads, QueueHandsEveryPacketOverOnceInOrder) {
    zelq::PacketQueue q;
    constexpr int kCount = 5000;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            Device::Packet p(PT::writeConnection, ConnectionPacket(1, 0.0, ""), 4);
            p.id = i;
            q.push(p);
        }
    });
    std::vector<int> seen;
    Device::Packet p;
    while (int(seen.size()) < kCount) {
        if (q.pop(p))
            seen.push_back(p.id);
        else
            std::this_thread::yield();
    }
    producer.join();
    ASSERT_EQ(int(seen.size()), kCount);
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(seen[i], i) << "equal priority keeps creation order";
    EXPECT_EQ(q.size(), 0);
}

// A host taking packets back while a device thread pops them: each packet is either popped or
// taken back, never both and never neither.
TEST(Threads, APacketIsPoppedOrTakenBackNeverBoth) {
    zelq::PacketQueue q;
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; ++i) {
        Device::Packet p(PT::writeConnection, ConnectionPacket(1, 0.0, ""), 4);
        p.id = i;
        q.push(p);
    }
    std::vector<int> popped;
    std::thread device([&] {
        Device::Packet p;
        while (q.pop(p))
            popped.push_back(p.id);
    });
    std::vector<int> takenBack;
    for (int i = kCount - 1; i >= 0; --i)
        if (q.removeIf([i](const Device::Packet& p) { return p.id == i; }) > 0)
            takenBack.push_back(i);
    device.join();
    std::vector<int> seen(kCount, 0);
    for (int id : popped) ++seen[id];
    for (int id : takenBack) ++seen[id];
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(seen[i], 1) << "packet " << i;
    EXPECT_EQ(q.size(), 0);
}

TEST(Threads, ConnectionsMapAndWritersAcrossThreads) {
    fixtures::HostCapture host(false);
    Plugin::HardwareSerial device(host.startTime(), host.exitFlag(), nullptr, "", host.queue(), host.logger(), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // A session thread answers on whatever connection exists while the host's thread logs in.
    std::thread worker([&] {
        while (!stop) {
            for (const auto& c : device.connectionsSnapshot()) {
                device.dataFromConnection(c.first, "x", c.second->address);
                ++answered;
            }
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) {
        LoginCommandResult r;
        r.state = 3;
        r.params.protocol = 2;
        device.loginCommandResult(r, i);
        host.collect();
    }
    while (answered < 50)
        std::this_thread::yield();
    stop = true;
    worker.join();
    EXPECT_EQ(device.connectionsSnapshot().size(), 200u);
    EXPECT_EQ(host.loginResults().size(), 200u);
    EXPECT_EQ(int(host.packetsOfType(PT::dataFromConnection).size()), answered.load());
}

TEST(Threads, LoggerTakesEntriesFromManyThreads) {
    Logger logger;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 500; ++i)
                logPrintf(&logger, LogType::Device, LogPriority::Always, LogColour::Info, "thread %d line %d", t, i);
        });
    size_t drained = 0;
    while (drained < 2000) {
        drained += logger.drain().size();
        std::this_thread::yield();
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(drained, 2000u);
}

// The K-line I/O thread and the host's thread log through one limiter: every line is either said
// or counted in a summary, none twice and none lost.
TEST(Threads, RepeatLimiterLosesNothing) {
    fixtures::VirtualClock clock;
    std::atomic<uint64_t> summed{0};
    Plugin::RepeatLimiter limiter([&](LogPriority, LogColour, const std::string& text) {
        const auto dots = text.find(" ... ");
        summed += std::stoull(text.substr(dots + 5));
    });
    std::atomic<uint64_t> said{0};
    constexpr int kPerThread = 20000;
    auto work = [&](const char* kind) {
        for (int i = 0; i < kPerThread; ++i) {
            if (limiter.admit(kind))
                ++said;
            if (i % 100 == 0) {
                clock.advanceMs(7);
                limiter.flush();
            }
        }
    };
    std::thread a(work, "A"), b(work, "B");
    a.join();
    b.join();
    limiter.flushAll();
    EXPECT_EQ(said + summed, uint64_t(2 * kPerThread));
    EXPECT_EQ(limiter.heldBack(), 0u);
}
