// CPU per command through the JSON command link (the write, cutting the answer out of the byte
// stream, parsing it and matching its "cmd"), on the virtual clock with an adapter that answers at
// once, so what is measured is our own work. Beside it the time the same bytes need on the wire at
// the command mode's 12345678 baud (ten bits a character: 0.81 us).
#include "plugins/dornik/DornikLink.h"

#include "shared/framework/Logger.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/dornik/DornikCommandCutter.h"

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using dornik::Json;
using fixtures::FakeComPort;

constexpr double kWireUsPerChar = 10.0 / 12345678 * 1e6;

const std::string kAiAnswer =
    R"({"cmd":"ai","success":true,"bootloader_info":{"version":"1.0.9","shm":1,"build":"2024-03-01"},)"
    R"("firmware_info":{"version":"2.1.0","shm":1,"build":"2024-06-12"},"chip_type":"0x26113F37",)"
    R"("chip_serial":"0A1B2C3D4E5F60718293A4B5","dornik_serial":"DK-000123","mode":"app"})";
const std::string kTransmit = "c1t 0x7e0 0x0210030000000000";
const std::string kTransmitAnswer = R"({"cmd":"c1t","success":true})";
const std::string kCanRx = R"({"event":"can1_rx","id":"0x7e8","data":"0x065003003201f400"})";

// Answers each CR-ended command with its fixed reply, readable at once.
class InstantAdapter : public FakeComPort::Peer {
public:
    std::map<std::string, std::string> replies;

    void onEvent(FakeComPort& port, const FakeComPort::LineEvent& ev) override {
        if (ev.kind != FakeComPort::LineEvent::Write)
            return;
        for (const std::string& command : cutter_.feed(ev.bytes)) {
            const auto reply = replies.find(command);
            if (reply != replies.end())
                port.feed(reply->second, ev.atNs);
        }
    }

private:
    fixtures::DornikCommandCutter cutter_;
};

struct Rig {
    fixtures::VirtualClock clock;
    FakeComPort port{"ttyDORNIK"};
    InstantAdapter adapter;
    Logger logger; // the host's filter off: only priority 4 lines are formatted
    dornik::Link link{&logger, "ttyDORNIK"};
    size_t frames = 0;

    Rig() {
        port.setEcho(false);
        port.open();
        port.setParameters(12345678, 8, 'N', 1, 0);
        port.setPeer(&adapter);
        link.setPort(&port);
        link.setCanReceiver([this](const Plugin::CanPacket&) { ++frames; });
        adapter.replies["ai"] = kAiAnswer;
        adapter.replies[kTransmit] = kTransmitAnswer;
    }
    ~Rig() { port.setPeer(nullptr); }

    void tidy(benchmark::State& state, size_t n) {
        if (n % 1024 == 0) {
            state.PauseTiming();
            port.clearTimeline();
            logger.drain();
            state.ResumeTiming();
        }
    }
};

void wireTime(benchmark::State& state, size_t characters) {
    state.counters["wire_us_12345678"] = double(characters) * kWireUsPerChar;
}

void BM_AdapterInfoCommand(benchmark::State& state) {
    Rig rig;
    size_t n = 0;
    for (auto _ : state) {
        auto answer = rig.link.execHwCmd("ai", 200, 0);
        if (!answer) {
            state.SkipWithError("no answer to ai");
            return;
        }
        benchmark::DoNotOptimize(answer);
        rig.tidy(state, ++n);
    }
    wireTime(state, 3 + kAiAnswer.size());
}
BENCHMARK(BM_AdapterInfoCommand);

// "ai" with the information taken apart as updateAdapterInfo does it.
void BM_AdapterInfoParsed(benchmark::State& state) {
    Rig rig;
    size_t n = 0;
    for (auto _ : state) {
        dornik::AdapterInfo info;
        if (!rig.link.updateAdapterInfo(dornik::kUsbIdDornik, info)) {
            state.SkipWithError("no adapter information");
            return;
        }
        benchmark::DoNotOptimize(info);
        rig.tidy(state, ++n);
    }
    wireTime(state, 3 + kAiAnswer.size());
}
BENCHMARK(BM_AdapterInfoParsed);

void BM_CanTransmitCommand(benchmark::State& state) {
    Rig rig;
    size_t n = 0;
    for (auto _ : state) {
        auto answer = rig.link.execHwCmd(kTransmit, 100, 20);
        if (!answer) {
            state.SkipWithError("no answer to c1t");
            return;
        }
        benchmark::DoNotOptimize(answer);
        rig.tidy(state, ++n);
    }
    wireTime(state, kTransmit.size() + 1 + kTransmitAnswer.size());
}
BENCHMARK(BM_CanTransmitCommand);

// One received frame as the CanMode tick reads it: the read, the cut, the parse, the event decoded
// into a frame and handed on.
void BM_CanReceiveEvent(benchmark::State& state) {
    Rig rig;
    size_t n = 0;
    for (auto _ : state) {
        rig.port.feedNow(kCanRx);
        auto event = rig.link.readJsonObject(0);
        if (!event) {
            state.SkipWithError("no event");
            return;
        }
        rig.link.handleEvent(*event);
        rig.tidy(state, ++n);
    }
    if (rig.frames != n)
        state.SkipWithError("frames lost");
    wireTime(state, kCanRx.size());
}
BENCHMARK(BM_CanReceiveEvent);

// One large object (60 KiB, under the receive buffer's 64 KiB bound) that arrives in reads of
// range(0) bytes, each followed by one pass of the reader, as a CanMode tick makes it: the cost of
// finding where the object ends while it is still arriving, then of parsing it once.
void BM_LargeObjectInSmallReads(benchmark::State& state) {
    Rig rig;
    const size_t piece = size_t(state.range(0));
    const std::string object = R"({"cmd":"dump","data":")" + std::string(60 * 1024, 'a') + R"("})";
    std::vector<std::string> pieces;
    for (size_t at = 0; at < object.size(); at += piece)
        pieces.push_back(object.substr(at, piece));
    for (auto _ : state) {
        std::optional<Json> got;
        for (const std::string& bytes : pieces) {
            rig.port.feedNow(bytes);
            got = rig.link.readJsonObject(0);
        }
        if (!got) {
            state.SkipWithError("object not read");
            return;
        }
        benchmark::DoNotOptimize(got);
        state.PauseTiming();
        rig.port.clearTimeline();
        rig.logger.drain();
        state.ResumeTiming();
    }
    state.counters["reads"] = double(pieces.size());
    wireTime(state, object.size());
}
BENCHMARK(BM_LargeObjectInSmallReads)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

} // namespace
