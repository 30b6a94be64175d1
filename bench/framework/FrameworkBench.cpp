/*
 * Times the shared framework pieces on their own: the packet queue pushed and popped on one thread
 * and between two, a log line formatted when the logger drops it and when it keeps it, hex
 * encoding and decoding, and the repeat limiter's flush, admit and trace calls. Each benchmark
 * builds its own queue, logger or limiter, so no state carries from one to the next.
 */
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/framework/MutexedPriorityQueue.h"
#include "shared/framework/Payloads.h"
#include "shared/framework/RepeatLimiter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// One producer thread (the host's) pushes, the benchmark thread (a session machine) pops.
void BM_QueuePushPopTwoThreads(benchmark::State& state) {
    zelq::PacketQueue queue;
    std::atomic<bool> stop{false};
    const Device::Packet request(Device::PacketType::writeConnection,
                                 Device::Parameter::Data::ConnectionPacket(1, 0.0, std::string("\x22\xF1\x90", 3)), 4);
    std::thread producer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            // With one producer, checking size before pushing keeps at most 64 packets queued, so
            // the queue cannot grow without bound when the producer outruns the pops.
            if (queue.size() < 64)
                queue.push(request);
            else
                std::this_thread::yield();
        }
    });
    Device::Packet out;
    int64_t popped = 0;
    for (auto _ : state) {
        // Yields until a packet arrives, so an iteration can include time spent waiting on the
        // producer.
        while (!queue.pop(out))
            std::this_thread::yield();
        benchmark::DoNotOptimize(out.id);
        ++popped;
    }
    // The producer must be stopped and joined before leaving, because its lambda holds references
    // to queue and stop, which end with this function.
    stop = true;
    producer.join();
    state.SetItemsProcessed(popped);
}
// Real time is used because the cost includes waiting on another thread, which this thread's CPU
// time would miss.
BENCHMARK(BM_QueuePushPopTwoThreads)->UseRealTime();

void BM_QueuePushPopOneThread(benchmark::State& state) {
    zelq::PacketQueue queue;
    const Device::Packet request(Device::PacketType::writeConnection,
                                 Device::Parameter::Data::ConnectionPacket(1, 0.0, "x"), 4);
    Device::Packet out;
    for (auto _ : state) {
        queue.push(request);
        // The push just before means the queue is not empty here, so pop's result is not checked.
        queue.pop(out);
        benchmark::DoNotOptimize(out.id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePushPopOneThread);

void BM_LogPrintfFilteredOut(benchmark::State& state) {
    Logger logger; // disabled: only priority 4 passes
    const std::string bytes = toHex("\x83\xF1\x10\x21\x01\xA6", true, false);
    for (auto _ : state)
        logPrintf(&logger, LogType::Device, LogPriority::Data, LogColour::Received, "KKL-Lib %s: [PC &lt;- ECU] %s",
                  "/dev/ttyUSB0", bytes.c_str());
    // Reading the size after the loop keeps the logPrintf calls from being treated as having no
    // effect.
    benchmark::DoNotOptimize(logger.size());
}
BENCHMARK(BM_LogPrintfFilteredOut);

void BM_LogPrintfPasses(benchmark::State& state) {
    Logger logger;
    logger.setEnabled(true);
    logger.setMinimumPriority(LogPriority::Packet);
    const std::string bytes = toHex("\x83\xF1\x10\x21\x01\xA6", true, false);
    int64_t n = 0;
    for (auto _ : state) {
        logPrintf(&logger, LogType::Device, LogPriority::Data, LogColour::Received, "KKL-Lib %s: [PC &lt;- ECU] %s",
                  "/dev/ttyUSB0", bytes.c_str());
        // Every 1024 lines the list is drained with timing paused, so it does not grow across the
        // run and draining is not measured.
        if (++n % 1024 == 0) {
            state.PauseTiming();
            logger.drain(); // the host empties the list
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintfPasses);

void BM_ToHex(benchmark::State& state) {
    std::string bytes;
    // i * 37 cut to a char spreads the byte values, giving inputs of 8, 255 and 4096 bytes.
    for (int i = 0; i < state.range(0); ++i)
        bytes += char(i * 37);
    for (auto _ : state)
        benchmark::DoNotOptimize(toHex(bytes, true, false));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ToHex)->Arg(8)->Arg(255)->Arg(4096);

void BM_FromHex(benchmark::State& state) {
    std::string bytes;
    for (int i = 0; i < 255; ++i)
        bytes += char(i);
    // The input is built once by toHex, so fromHex is timed on text in the form toHex writes.
    const std::string text = toHex(bytes, true, true);
    for (auto _ : state)
        benchmark::DoNotOptimize(fromHex(text));
    // Counts the 255 decoded bytes per iteration, not the length of the hex text.
    state.SetBytesProcessed(state.iterations() * 255);
}
BENCHMARK(BM_FromHex);

// The repeat limiter on a device's receive path. Every iterate flushes it: with nothing held back
// that must cost next to nothing.
void BM_RepeatLimiterFlushWithNothingHeld(benchmark::State& state) {
    // The sink discards every line, so only the limiter's own work is timed.
    Plugin::RepeatLimiter limiter([](LogPriority, LogColour, const std::string&) {});
    for (auto _ : state)
        limiter.flush();
}
BENCHMARK(BM_RepeatLimiterFlushWithNothingHeld);

// A flood: every line of one kind, among four the device knows, is counted and not said.
void BM_RepeatLimiterAdmitDuringAFlood(benchmark::State& state) {
    Plugin::RepeatLimiter limiter([](LogPriority, LogColour, const std::string&) {});
    // All four kinds are admitted once before timing, so the timed loop measures repeated admits
    // of one kind the limiter has already seen.
    for (const char* kind : {"rcvBuffer dropped", "CAN RX refused", "readSerial", "unknown msg->"})
        limiter.admit(kind);
    for (auto _ : state)
        benchmark::DoNotOptimize(limiter.admit("unknown msg->"));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RepeatLimiterAdmitDuringAFlood);

// Good traffic: a trace of received bytes is said every time, after one look at the refusals.
void BM_RepeatLimiterTraceWhileInputIsGood(benchmark::State& state) {
    Plugin::RepeatLimiter limiter([](LogPriority, LogColour, const std::string&) {});
    // Only the three refusal kinds are admitted beforehand; "readSerial" itself is passed only to
    // admitTrace.
    for (const char* kind : {"rcvBuffer dropped", "CAN RX refused", "unknown msg->"})
        limiter.admit(kind);
    for (auto _ : state)
        benchmark::DoNotOptimize(limiter.admitTrace("readSerial", LogPriority::Data, LogColour::Received));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RepeatLimiterTraceWhileInputIsGood);

} // namespace
