#pragma once
// A K-line interface machine on a fake cable and the virtual clock, with the host's side captured,
// and a scripted ECU that answers a 5-baud address or a fast init with bytes at exact times. The
// scripted ECU gives the byte-level control the login's edge cases need (garbled sync bytes,
// late key bytes); it reads the wake-up from the break timeline only.
#include "shared/framework/Hardware.h"
#include "shared/framework/Protocol.h"
#include "shared/kline/SmKkl.h"
#include "shared/kline/SmIo.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kline_test {

constexpr int64_t kMs = 1000000; // virtual-clock nanoseconds per millisecond

using fixtures::bytes;

// A logged-in result as the adapters that log in themselves report it.
inline LoginCommandResult loggedInResult(int32_t protocol, int32_t transport, int address = 0x01) {
    LoginParams p;
    p.bus = BusId{4, 1};
    p.address = address;
    p.baudrate = 10400;
    p.protocol = protocol;
    p.transport = transport;
    LoginCommandResult r(p);
    r.state = Device::LoginState::LoggedIn;
    r.baudrate = 10400;
    return r;
}

// Answers the wake-ups it sees on the break timeline.
class ScriptedEcu : public fixtures::FakeComPort::Peer {
public:
    struct Timed {
        std::string bytes;
        double atMs; // after the end of the address's stop bit (5 baud) or the request (fast init)
    };

    // What to send after each 5-baud address; the n-th address uses answers[n] (or the last one).
    std::vector<std::vector<Timed>> answers;
    // Sent this long after the tester's inverted key byte 2 (empty: nothing).
    std::string afterInvertedKeyByte2;
    double afterInvertedKeyByte2Ms = 30;
    uint8_t keyByte2 = 0; // the key byte whose complement triggers afterInvertedKeyByte2
    // Fast init: the frame to answer a start-communication request with (empty: stay silent).
    std::string fastInitAnswer;
    // Further requests after the fast init: request bytes -> answer frame.
    std::map<std::string, std::string> requests;

    std::vector<int> addresses;        // every 5-baud address seen, parity bit included
    std::vector<int64_t> addressStart; // its start-bit time
    int fastInits = 0;
    std::vector<std::string> written;  // every write while not echoing our own answers

    void onEvent(fixtures::FakeComPort& port, const fixtures::FakeComPort::LineEvent& ev) override {
        using Kind = fixtures::FakeComPort::LineEvent::Kind;
        if (ev.kind == Kind::BreakOn || ev.kind == Kind::BreakOff) {
            const int level = ev.kind == Kind::BreakOn ? 0 : 1;
            if (level == level_) {
                // The stop bit may bring no edge; the tester still releases the line for it.
                if (level == 1 && decoding_ && ev.atNs - start_ >= 1790 * kMs) decodeAddress(port, ev.atNs);
                return;
            }
            edges_.push_back({ev.atNs, level});
            level_ = level;
            if (level == 0 && !decoding_) {
                decoding_ = true;
                start_ = ev.atNs;
            } else if (level == 1 && decoding_) {
                const int64_t lowFor = ev.atNs - start_;
                if (edges_.size() >= 2 && edges_[edges_.size() - 2].at == start_ && lowFor > 20 * kMs &&
                    lowFor < 30 * kMs) {
                    decoding_ = false; // 25 ms low: a fast-init wake-up
                    fastInitPending_ = true;
                    fastInitHighAt_ = ev.atNs;
                } else if (ev.atNs - start_ >= 1790 * kMs) {
                    decodeAddress(port, ev.atNs);
                }
            }
            return;
        }
        if (ev.kind != Kind::Write) return;
        written.push_back(ev.bytes);
        if (decoding_ && ev.atNs - start_ >= 1790 * kMs && level_ == 1) decodeAddress(port, ev.atNs);
        if (fastInitPending_ && ev.atNs - fastInitHighAt_ < 200 * kMs) {
            pendingRequest_ += ev.bytes;
            if (pendingRequest_.size() >= 5) {
                fastInitPending_ = false;
                fastInits += 1;
                if (!fastInitAnswer.empty()) port.feedPaced(fastInitAnswer, ev.atNs + 25 * kMs);
                pendingRequest_.clear();
            }
            return;
        }
        for (const auto& r : requests) {
            if (ev.bytes.find(r.first) != std::string::npos) {
                port.feedPaced(r.second, ev.atNs + 25 * kMs);
                return;
            }
        }
        if (!afterInvertedKeyByte2.empty() && ev.bytes.size() == 1 && uint8_t(ev.bytes[0]) == uint8_t(~keyByte2)) {
            port.feed(afterInvertedKeyByte2, ev.atNs + int64_t(afterInvertedKeyByte2Ms * kMs));
        }
    }

    // Level of the line at time t (1 high).
    int levelAt(int64_t t) const {
        int level = 1;
        for (const auto& e : edges_) {
            if (e.at > t) break;
            level = e.level;
        }
        return level;
    }

private:
    struct Edge {
        int64_t at;
        int level;
    };

    void decodeAddress(fixtures::FakeComPort& port, int64_t now) {
        decoding_ = false;
        int value = 0;
        for (int bit = 0; bit < 8; ++bit) value |= levelAt(start_ + (300 + 200 * bit) * kMs) << bit;
        addresses.push_back(value);
        addressStart.push_back(start_);
        if (answers.empty()) return;
        const auto& script = answers[std::min(addresses.size() - 1, answers.size() - 1)];
        const int64_t stopEnd = start_ + 2000 * kMs;
        for (const Timed& t : script) port.feed(t.bytes, std::max(now, stopEnd + int64_t(t.atMs * kMs)));
    }

    std::vector<Edge> edges_;
    int level_ = 1;
    bool decoding_ = false;
    int64_t start_ = 0;
    bool fastInitPending_ = false;
    int64_t fastInitHighAt_ = 0;
    std::string pendingRequest_;
};

// A session machine that only counts what the dispatcher does with it.
struct StubSessionLog {
    int created = 0;
    int started = 0;
    int ticks = 0;
    int closeRequests = 0;
    int stopped = 0;
    int settled = 0; // settleRequest calls: each sends a response-complete notice with id -7
    int destroyed = 0;
    std::vector<std::string> kinds;
    bool throwOnTick = false;
};

class StubSession : public SmIo::SessionMachine {
public:
    StubSession(StubSessionLog& log, const std::string& kind, SmKkl::Sm* kline) : log_(log), kline_(kline) {
        log_.created += 1;
        log_.kinds.push_back(kind);
    }
    ~StubSession() override { log_.destroyed += 1; }
    void start() override { log_.started += 1; }
    void tick() override {
        log_.ticks += 1;
        if (log_.throwOnTick) throw std::runtime_error("stub session failed");
    }
    void requestClose() override { log_.closeRequests += 1; }
    void settleRequest() override {
        log_.settled += 1;
        kline_->hardware()->responseComplete(-7, kline_->connectionId);
    }
    void stop() override { log_.stopped += 1; }

private:
    StubSessionLog& log_;
    SmKkl::Sm* kline_;
};

inline std::shared_ptr<const SmIo::SessionFactories> stubFactories(StubSessionLog& log) {
    auto f = std::make_shared<SmIo::SessionFactories>();
    f->kwp1281 = [&log](SmKkl::Sm* k) { return std::unique_ptr<SmIo::SessionMachine>(new StubSession(log, "kwp1281", k)); };
    f->kwp2000 = [&log](SmKkl::Sm* k) { return std::unique_ptr<SmIo::SessionMachine>(new StubSession(log, "kwp2000", k)); };
    f->iso9141 = [&log](SmKkl::Sm* k) { return std::unique_ptr<SmIo::SessionMachine>(new StubSession(log, "iso9141", k)); };
    return f;
}

// The device side: host capture, fake cable, hardware object, and the machine with its I/O
// thread stepped by hand.
// A port whose break and baud-rate calls take time, as slow drivers do.
class SlowPort : public fixtures::FakeComPort {
public:
    using FakeComPort::FakeComPort;
    double breakDelayMs = 0;
    double baudDelayMs = 0;
    void setBreak() override {
        if (breakDelayMs > 0) platform::sleepMs(uint32_t(breakDelayMs));
        FakeComPort::setBreak();
    }
    void applyBaudrate(int32_t baudrate) override {
        if (baudDelayMs > 0) platform::sleepMs(uint32_t(baudDelayMs));
        FakeComPort::applyBaudrate(baudrate);
    }
};

// The device side: host capture, fake cable, hardware object, and the machine, on the virtual
// clock unless told otherwise. Unthreaded rigs step the I/O thread by hand; in threaded ones it
// runs (on the virtual clock its 1 ms sleeps cost nothing).
struct ClockHolder {
    std::optional<fixtures::VirtualClock> clock;
    explicit ClockHolder(bool real) {
        if (!real) clock.emplace();
    }
};

struct KlineRig : ClockHolder {
    fixtures::HostCapture host;
    SlowPort port{"ttyKLINE0"};
    Plugin::HardwareSerial hardware;
    CancelFlag cancelFlag{0};
    StubSessionLog sessions;
    std::unique_ptr<SmKkl::Sm> machine;

    explicit KlineRig(bool threaded = false, bool realClock = false)
        : ClockHolder(realClock),
          hardware(host.startTime(), host.exitFlag(), &port, host.basePath(), host.queue(), host.logger(), 0) {
        hardware.hardwareInfo.connectionName = "COM9";
        hardware.hardwareInfo.portName = "ttyKLINE0";
        port.open();
        IoThreadOptions options;
        options.startThread = threaded;
        options.sessions = stubFactories(sessions);
        machine.reset(new SmKkl::Sm(&hardware, &port, &cancelFlag, 0, options));
        // On the real clock the latency test and the bus idle wait it causes would cost real time.
        if (realClock) machine->latencyTest = 0;
        machine->initiate();
    }
    ~KlineRig() {
        if (machine) {
            machine->terminate();
            machine.reset();
        }
    }

    SmKkl::Sm& m() { return *machine; }
    // Opens the line: Connected with its latency test and echo check done.
    void open() { machine->process_event(SmKkl::EvOpen()); }
    void login(int address, int32_t requestId = 7, int baud = -1, uint8_t flag = 0) {
        LoginParams p;
        p.bus = BusId{4, 1};
        p.address = address;
        p.baudrate = baud;
        p.flag = flag;
        machine->process_event(SmKkl::EvLogin(p, requestId));
    }
    void iterate(int n = 1) {
        for (int i = 0; i < n; ++i) machine->process_event(SmKkl::EvIterate());
    }
    // One I/O-thread turn.
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) machine->ioThread()->runOnce();
    }
    std::vector<std::pair<int32_t, LoginCommandResult>> results() {
        host.collect();
        return host.loginResults();
    }
};

} // namespace kline_test
