#pragma once
// A K-line session without the K-line machine: a device, a fake cable with a scripted ECU behind
// it, the line-level layer and a registered connection, on the virtual clock. Tests step the
// session machine by hand, one tick at a time, as the dispatcher would.
#include "shared/framework/Hardware.h"
#include "shared/framework/Payloads.h"
#include "shared/kline/KklIo.h"
#include "shared/kline/KlineSession.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/Bytes.h"

#include <boost/any.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sessions_test {

using Device::Parameter::Data::ConnectionPacket;
using fixtures::bytes;
using fixtures::hexOf;

// The bytes of hex followed by their 8-bit sum: a KWP2000 or ISO 9141 frame.
inline std::string withSum(const std::string& hex) {
    std::string b = bytes(hex);
    uint8_t sum = 0;
    for (char c : b)
        sum = uint8_t(sum + uint8_t(c));
    return b + char(sum);
}

// What the host received, decoded.
struct HostPacket {
    int32_t type = 0;
    int32_t id = 0;
    double time = 0;
    std::string data;       // connection packets
    int32_t address = -1;   // connection packets
    int32_t connection = 0; // loggedOut
    uint8_t direction = 0;  // adapter messages: 0 to the ECU, 1 from it
    std::string note;       // adapter messages
};

// The packets of one type, in order.
std::vector<HostPacket> ofType(const std::vector<HostPacket>& packets, int32_t type);

class SessionRig {
public:
    explicit SessionRig(int baud = 10400);
    ~SessionRig();

    // Registers the session's connection, as a successful login does.
    void login(int32_t protocol, int32_t transport, int32_t parameter, int32_t baud);
    void emulatorMode() { device.status = 6; }
    // A host request on the connection.
    void request(const std::string& data, int32_t id, bool urgent = false);
    SessionLink link();

    // Packets the host got since the last call (logs and packet traces excluded).
    std::vector<HostPacket> take();
    // Text of every log entry so far.
    std::vector<std::string> logLines();
    bool logged(const std::string& text);
    // Bytes the PC wrote on the line since the start.
    std::string written() const;
    double nowMs() const { return clock.nowMs(); }
    // Forgets the timeline, the log and the packets (long benchmark runs).
    void clearRecords();

    fixtures::VirtualClock clock;
    Logger logger;
    Win32Mutex queueMutex;
    HostResponseQueue responses;
    int64_t hostStart = 0;
    ExitFlag exitFlag{0};
    fixtures::FakeComPort port;
    Plugin::HardwareSerial device;
    KklTiming timing;
    uint8_t noLineControl = 0, skipEchoTest = 0, noWriteEcho = 0;
    KklIo io;
    LoginCommandResult result;
    int connectionId = -1;
    boost::shared_ptr<Plugin::ConnectionInfo> connection;
    int byteTimeMs = 1;

private:
    size_t taken_ = 0;
};

// Steps one session machine by hand, one tick per virtual millisecond, and keeps what the host got
// together with the tick that produced it.
template <class Machine, class Iterate>
struct Driver {
    explicit Driver(SessionRig& r) : rig(r) {}
    ~Driver() {
        if (sm)
            sm->terminate();
    }
    Machine& create() {
        sm.reset(new Machine(rig.link()));
        sm->initiate();
        return *sm;
    }
    void tick() {
        if (beforeTick)
            beforeTick();
        sm->process_event(Iterate());
        ++ticks;
        for (const HostPacket& p : rig.take()) {
            got.push_back(p);
            tickOf.push_back(ticks);
            timeOf.push_back(rig.nowMs());
        }
        rig.clock.advanceMs(1);
    }
    template <class Pred>
    bool runUntil(Pred pred, double limitMs) {
        const double end = rig.nowMs() + limitMs;
        while (!pred()) {
            if (rig.nowMs() > end)
                return false;
            tick();
        }
        return true;
    }
    void runFor(double ms) {
        runUntil([] { return false; }, ms);
    }
    size_t count(int32_t type) const { return ofType(got, type).size(); }
    bool has(int32_t type) const { return count(type) > 0; }
    // Index into got of the n-th packet of that type, -1 when there is none.
    int indexOf(int32_t type, size_t n = 0) const {
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].type == type && n-- == 0)
                return int(i);
        return -1;
    }

    SessionRig& rig;
    std::unique_ptr<Machine> sm;
    std::function<void()> beforeTick; // a peer that answers in its own time catches up here
    std::vector<HostPacket> got;
    std::vector<int> tickOf;
    std::vector<double> timeOf;
    int ticks = 0;
};

} // namespace sessions_test
