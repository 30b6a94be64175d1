// CPU cost of the Fennry text link: one parsed line of each busy kind, one command exchange
// (write, poll, parse, the fitting answer), and one K-line byte through the tunnel port (its send
// command, the Ack, the echo line read back). Beside the tunnelled byte: its own wire time on the
// K-line at 10400 baud (10 bits, 961.5 us), which the link's CPU cost must stay far below. The
// byte's wall time is its CPU time: the timed read of its echo pauses only when another poll
// follows, and here the echo is there on the first one.
#include "plugins/fennry/FennryLink.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"

#include <benchmark/benchmark.h>

namespace {

using namespace FennryLink;

// Answers every command at once, as the interface would within one USB frame.
class InstantInterface : public fixtures::FakeComPort::Peer {
public:
    void onEvent(fixtures::FakeComPort& port, const fixtures::FakeComPort::LineEvent& ev) override {
        if (ev.kind != fixtures::FakeComPort::LineEvent::Write)
            return;
        pending_ += ev.bytes;
        for (size_t cr; (cr = pending_.find('\r')) != std::string::npos;) {
            const std::string command = pending_.substr(0, cr);
            pending_.erase(0, cr + 1);
            if (command == "system:fwversion")
                port.feed("System:FwVersion=1.2.3\n", ev.atNs);
            else if (command.compare(0, 16, "iso1:send -data=") == 0)
                port.feed("Iso1:Ack\nISO1=Rx -data=" + upper(command.substr(16)) + "\n", ev.atNs);
        }
    }

private:
    static std::string upper(std::string s) {
        for (char& c : s)
            c = char(std::toupper(uint8_t(c)));
        return s;
    }
    std::string pending_;
};

struct Bench {
    fixtures::HostCapture host{false};
    fixtures::FakeComPort port{"ttyACM0"};
    InstantInterface sim;
    CommandLink link{&port, host.logger()};
    Bench() {
        port.setEcho(false);
        port.setPeer(&sim);
        port.open();
    }
    ~Bench() { port.setPeer(nullptr); }
};

void BM_ParseCanLine(benchmark::State& state) {
    const std::string line = "CAN1=Rx -sid=000007E8 -data=1014620F19057565";
    for (auto _ : state)
        benchmark::DoNotOptimize(parseLineText(line));
    state.counters["line"] = benchmark::Counter(double(state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseCanLine);

void BM_ParseKlineLine(benchmark::State& state) {
    const std::string line = "ISO1=Rx -data=8F";
    for (auto _ : state)
        benchmark::DoNotOptimize(parseLineText(line));
    state.counters["line"] = benchmark::Counter(double(state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseKlineLine);

void BM_Command(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        const Answer a = b.link.execHwCmd("system:fwversion", 2000);
        if (!a.valid)
            state.SkipWithError("no answer");
        b.port.clearTimeline();
    }
    state.counters["command"] = benchmark::Counter(double(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Command);

void BM_TunnelledKlineByte(benchmark::State& state) {
    Bench b;
    RawComPort tunnel(&b.link);
    const char byte = '\x8F';
    for (auto _ : state) {
        if (!tunnel.writeByte(&byte, true, 0))
            state.SkipWithError("no echo");
        b.port.clearTimeline();
    }
    state.counters["byte"] = benchmark::Counter(double(state.iterations()),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["wire_us_10400"] = 10 * 1e6 / 10400;
}
BENCHMARK(BM_TunnelledKlineByte);

} // namespace
