// The device-machine pattern through a small machine built from it: its outer states from the
// shared templates, a CAN mode that serves nothing and a K-line mode that drives the K-line machine
// over a simulated ECU, both the device's own.
#include "shared/adapters/CableDeviceStates.h"
#include "shared/adapters/DeviceBase.h"
#include "shared/adapters/DeviceMachine.h"
#include "shared/framework/Hardware.h"
#include "shared/kline/SmKkl.h"
#include "shared/framework/ComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace Demo {

namespace sc = boost::statechart;
namespace mpl = boost::mpl;
using namespace DeviceMachine::Events;
namespace Reason = Device::FailureReason;

// Declared ahead because States names them before they are defined.
struct Sm;
struct Disconnected;
struct Detected;
struct UpdateRequired;
struct Connected;
struct CanMode;
struct KklMode;

// The states by their roles; CanMode and KklMode are the device's own and say which role they play.
struct States {
    using Machine = Demo::Sm;
    using Disconnected = Demo::Disconnected;
    using Detected = Demo::Detected;
    using UpdateRequired = Demo::UpdateRequired;
    using Connected = Demo::Connected;
    using InitialMode = Demo::CanMode;
    using CanMode = Demo::CanMode;
    using KklMode = Demo::KklMode;
};

// The machine under test; its flags below let each test choose what the probe and the K-line mode
// entry do.
struct Sm : DeviceMachine::Machine<States> {
    Sm(Plugin::HardwareSerial* d, zelq::ComPort* p) : Machine(d, p, "Demo") {}

    bool findHardware() override {
        // Each probe is counted before it throws or answers, so tests can count probes even on
        // failure.
        return guardFindHardware([&] {
            ++probes;
            if (probeThrows) throw std::runtime_error(probeError);
            return probeAnswers;
        });
    }
    void setCanFilter(const std::set<int32_t>&) override {} // no CAN bus here

    // What the test makes the device do.
    bool probeAnswers = true;
    bool probeThrows = false;
    std::string probeError = "port went away";
    bool kklSetUpThrows = false;
    int probes = 0;
};

struct Disconnected : DeviceMachine::CableDisconnected<Disconnected, States> {
    using CableDisconnected::CableDisconnected;
};
struct Detected : DeviceMachine::CableDetected<Detected, States> {
    using CableDetected::CableDetected;
};
struct UpdateRequired : DeviceMachine::CableUpdateRequired<UpdateRequired, States> {
    using CableUpdateRequired::CableUpdateRequired;
};
struct Connected : DeviceMachine::CableConnected<Connected, States> {
    using CableConnected::CableConnected;
};

// Entered as the initial mode. A K-line login is reposted into KklMode, and any other bus is
// refused with BusNotServed.
struct CanMode : sc::state<CanMode, Connected>, DeviceMachine::Plays<States, DeviceMachine::Role::CanMode> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvIterate>, sc::custom_reaction<EvClose>,
                      sc::custom_reaction<EvScan>>
        reactions;
    // Clears the cancel flag on each entry, so a cancel from an earlier mode does not carry over.
    explicit CanMode(my_context c) : my_base(c) { context<Sm>().setCancelFlag(0); }
    sc::result react(const EvLogin& ev) {
        if (DeviceMachine::isKlineBus(ev.params)) return DeviceMachine::repostAndEnter<KklMode>(*this, ev);
        context<Sm>().writeLoginFailed(ev.params, ev.requestId, Reason::BusNotServed);
        return discard_event();
    }
    sc::result react(const EvIterate&) { return discard_event(); }
    sc::result react(const EvClose&) { return transit<Disconnected>(); }
    // Reposting the scan into Disconnected makes it probe again within the same process_event
    // call.
    sc::result react(const EvScan& ev) { return DeviceMachine::repostAndEnter<Disconnected>(*this, ev); }
};

DeviceMachine::KlineOptions demoKline() {
    DeviceMachine::KlineOptions o;
    o.io.startThread = false; // the test steps the I/O thread
    return o;
}

// kline is built in the initializer list, before the body's mode entry runs.
struct KklMode : sc::state<KklMode, Connected>, DeviceMachine::Plays<States, DeviceMachine::Role::KklMode> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvLogout>, sc::custom_reaction<EvCancelLogin>,
                      sc::custom_reaction<EvIterate>, sc::custom_reaction<EvClose>, sc::custom_reaction<EvScan>>
        reactions;
    explicit KklMode(my_context c) : my_base(c), kline(context<Sm>(), demoKline()) {
        Sm& m = context<Sm>();
        m.setCancelFlag(0);
        // A throw here is logged as "EXCEPTION: (...)" and ends in Disconnected, as the mode-entry
        // test expects.
        m.guardModeEntry<EvClose>(*this, [&] {
            if (m.kklSetUpThrows) throw std::runtime_error("cannot set mode");
            m.port->setBaudrate(10400);
        });
    }
    // refuse runs first, so a login during a running session or without a K-line machine is
    // answered there. Only then are CAN logins reposted, and non-K-line buses refused.
    sc::result react(const EvLogin& ev) {
        kline.create();
        if (kline.refuse(ev.params, ev.requestId)) return discard_event();
        if (DeviceMachine::isCanBus(ev.params)) return DeviceMachine::repostAndEnter<CanMode>(*this, ev);
        if (!DeviceMachine::isKlineBus(ev.params)) {
            context<Sm>().writeLoginFailed(ev.params, ev.requestId, Reason::BusNotServed);
            return discard_event();
        }
        kline.login(ev.params, ev.requestId);
        return discard_event();
    }
    sc::result react(const EvLogout& ev) {
        kline.logout(ev.connectionId);
        return discard_event();
    }
    sc::result react(const EvCancelLogin&) {
        kline.cancelLogin();
        return discard_event();
    }
    // A queued raw CAN frame moves the machine back to CanMode. The session test expects a frame
    // queued during a session not to do so until the session ends.
    sc::result react(const EvIterate& ev) {
        ++kline.counter;
        kline.create();
        if (kline.rawCanQueued()) return DeviceMachine::repostAndEnter<CanMode>(*this, ev);
        kline.iterate();
        return discard_event();
    }
    // Close and scan both release the K-line machine before the event is reposted into
    // Disconnected.
    sc::result react(const EvClose& ev) { return DeviceMachine::closeAndRepost<Disconnected>(kline, *this, ev); }
    sc::result react(const EvScan& ev) { return DeviceMachine::closeAndRepost<Disconnected>(kline, *this, ev); }

    DeviceMachine::KlineMode kline;
};

} // namespace Demo

namespace {

using Demo::Sm;
namespace Ev = DeviceMachine::Events;
namespace Reason = Device::FailureReason;
namespace Status = Device::HardwareStatus;

// Member order matters: line uses ecu, device uses line, and sm uses device and line, so each is
// built after what it refers to.
class DeviceMachineTest : public ::testing::Test {
protected:
    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    fixtures::SimulatedKlineEcu ecu;
    fixtures::KlineEcuPort line{ecu, "ttyDEMO0"};
    Plugin::HardwareSerial device{host.startTime(), host.exitFlag(), &line, host.basePath(),
                                  host.queue(),     host.logger(),   0};
    Sm sm{&device, &line};

    // Scripts one ECU reply, then starts the machine in its initial state.
    DeviceMachineTest() {
        device.hardwareInfo.connectionName = "ttyDEMO0";
        line.open();
        ecu.useKwp2000().on("10 89", {"50 89"});
        sm.initiate();
    }
    // Closes through the machine first, so any K-line machine is released before the line's peer
    // is cleared.
    ~DeviceMachineTest() override {
        sm.process_event(Ev::EvClose());
        sm.terminate();
        line.setPeer(nullptr);
    }

    void connect() {
        sm.process_event(Ev::EvScan());
        sm.process_event(Ev::EvOpen());
        ASSERT_TRUE(sm.state_downcast<const Demo::CanMode*>());
    }
    // By default fast init to the OBD address, which the simulated ECU answers.
    void login(int32_t requestId, BusId bus, int32_t address = 0x33) {
        LoginParams p;
        p.bus = bus;
        p.address = address;
        // The OBD address picks the Obd2 protocol; every other address logs in with Kwp2000.
        p.protocol = address == 0x33 ? Device::Protocol::Obd2 : Device::Protocol::Kwp2000;
        sm.process_event(Ev::EvLogin(p, requestId));
    }
    // collect moves the host's queued output into the capture before the results are read.
    std::vector<std::pair<int32_t, LoginCommandResult>> results() {
        host.collect();
        return host.loginResults();
    }
    // Attached to assertion failures: the log lines and the wake-ups the ECU rejected.
    std::string dump() {
        std::string out;
        for (const auto& t : host.logTexts()) out += t + "\n";
        for (const auto& e : ecu.seen().rejectedWakeups) out += "ecu: " + e + "\n";
        return out;
    }
    const Demo::KklMode* kkl() { return sm.state_downcast<const Demo::KklMode*>(); }
    // With startThread false, the I/O thread runs only here, once per tick, and only while a
    // K-line machine exists. Then the virtual clock moves 1 ms.
    void tick() {
        sm.process_event(Ev::EvIterate());
        if (kkl() && kkl()->kline.machine()) kkl()->kline.machine()->ioThread()->runOnce();
        clock.advanceMs(1);
    }
};

TEST_F(DeviceMachineTest, StatesWriteTheirStatusWordsAndTheFoundFlag) {
    EXPECT_EQ(device.status.load(), Status::Disconnected);
    EXPECT_EQ(sm.found, 0);
    sm.process_event(Ev::EvScan());
    EXPECT_EQ(device.status.load(), Status::Detected);
    EXPECT_EQ(sm.found, 1);
    // A pending id of 9 shows that entering Connected resets it to -1.
    sm.pendingRequestId = 9;
    sm.process_event(Ev::EvOpen());
    EXPECT_EQ(device.status.load(), Status::Alive);
    EXPECT_EQ(sm.pendingRequestId, -1);

    // A scan while connected probes again from Disconnected in the same call.
    sm.probeAnswers = false;
    const int before = sm.probes;
    sm.process_event(Ev::EvScan());
    EXPECT_EQ(sm.probes, before + 1);
    EXPECT_EQ(device.status.load(), Status::Disconnected);
    EXPECT_EQ(sm.found, 0);
}

// No hint, or kind 0, reaches Alive. Kind 2 stops in UpdateRequired with status PortOpen.
// terminate and initiate reset the machine between rows.
TEST_F(DeviceMachineTest, AnUpdateHintWithANonZeroKindLeadsToUpdateRequired) {
    struct Row {
        boost::optional<std::pair<int32_t, std::string>> hint;
        bool update;
    } rows[] = {{boost::none, false}, {std::make_pair(0, std::string("x")), false}, {std::make_pair(2, std::string()), true}};
    for (const auto& row : rows) {
        device.hardwareInfo.updateHint = row.hint;
        sm.process_event(Ev::EvScan());
        sm.process_event(Ev::EvOpen());
        EXPECT_EQ(device.status.load(), row.update ? Status::PortOpen : Status::Alive);
        EXPECT_EQ(sm.state_downcast<const Demo::UpdateRequired*>() != nullptr, row.update);
        sm.terminate();
        sm.initiate();
    }
}

TEST_F(DeviceMachineTest, WriteLoginFailedAnswersWithTheRequestsRecord) {
    LoginParams p;
    p.bus = BusId(6, 1);
    p.address = 0x17;
    p.protocol = 5;
    p.transport = 3;
    sm.writeLoginFailed(p, 42, Reason::BusRefused);
    const auto r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, 42);
    const LoginCommandResult& res = r[0].second;
    // A byte-for-byte compare checks that the request's parameters come back unchanged.
    EXPECT_EQ(std::memcmp(&res.params, &p, sizeof p), 0) << "protocol, transport and the 16-byte id kept";
    EXPECT_EQ(res.sessionNumber, 0);
    EXPECT_EQ(res.state, Device::LoginState::Failed);
    EXPECT_EQ(res.reason, Reason::BusRefused);
    EXPECT_EQ(res.baudrate, -1);
    EXPECT_EQ(res.connectionId, -1);
    EXPECT_EQ(res.connectionParameter, -1);
    EXPECT_EQ(res.loginFlag + res.keyByte1 + res.keyByte2, 0);
}

// One login in each state before Connected, and all three get KLineDisconnected.
TEST_F(DeviceMachineTest, LoginsBeforeConnectedGetReasonFive) {
    login(1, BusId(4, 1)); // Disconnected
    sm.process_event(Ev::EvScan());
    login(2, BusId(4, 1)); // Detected
    device.hardwareInfo.updateHint = std::make_pair(2, std::string());
    sm.process_event(Ev::EvOpen());
    login(3, BusId(6, 1)); // UpdateRequired
    const auto r = results();
    ASSERT_EQ(r.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].first, i + 1);
        EXPECT_EQ(r[i].second.reason, Reason::KLineDisconnected);
    }
}

// Texts containing "cannot set baudrate" are not logged; the last row checks HTML escaping of the
// message.
TEST_F(DeviceMachineTest, ProbeExceptionsAreLoggedUnlessTheRateWasRefused) {
    struct Row {
        const char* text;
        bool logged;
    } rows[] = {{"port went away", true}, {"cannot set baudrate", false}, {"COM3: cannot set baudrate 549925", false},
                {"<b>bad</b>", true}};
    for (const auto& row : rows) {
        host.clear();
        sm.probeThrows = true;
        sm.probeError = row.text;
        sm.process_event(Ev::EvScan());
        EXPECT_EQ(device.status.load(), Status::Disconnected) << row.text;
        EXPECT_EQ(host.logContains("Demo ttyDEMO0: findHardware->exception"), row.logged) << row.text;
    }
    EXPECT_TRUE(host.logContains("findHardware->exception &lt;b&gt;bad&lt;/b&gt;")) << "outside text is escaped";
}

TEST_F(DeviceMachineTest, AFailedModeEntryLogsAndFallsBackToDisconnected) {
    connect();
    sm.kklSetUpThrows = true;
    login(5, BusId(4, 1));
    EXPECT_TRUE(host.logContains("Demo ttyDEMO0: EXCEPTION: (cannot set mode)"));
    EXPECT_TRUE(sm.state_downcast<const Demo::Disconnected*>());
    EXPECT_EQ(device.status.load(), Status::Disconnected);
}

// Up to 50 one-millisecond ticks are allowed for the diagnose session to start.
TEST_F(DeviceMachineTest, AKlineLoginRepostedFromCanModeIsServedThereInTheSameCall) {
    connect();
    login(7, BusId(4, 1));
    ASSERT_TRUE(kkl());
    auto r = results();
    ASSERT_EQ(r.size(), 1u) << "the K-line machine answered within the login call";
    EXPECT_EQ(r[0].first, 7);
    ASSERT_EQ(r[0].second.state, Device::LoginState::LoggedIn) << dump();
    EXPECT_EQ(device.status.load(), Status::Alive) << "the K-line machine leaves the status word alone";
    for (int i = 0; i < 50 && !kkl()->kline.inDiagnoseSession(); ++i) tick();
    EXPECT_TRUE(kkl()->kline.inDiagnoseSession());

    // A second login while the session runs: reason 4. A CAN frame queued during it does not move
    // the machine.
    login(8, BusId(4, 1));
    r = results();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].second.reason, Reason::AlreadyInDiagnoseSession);
    // Registers a CAN bus and queues a frame on it while the K-line session runs.
    device.addProtocol(BusId(6, 1), 6);
    device.writeCanPacket(1, Plugin::CanPacket());
    tick();
    EXPECT_TRUE(kkl());

    // A logout for another connection leaves the session; its own ends it.
    const int32_t conn = r[0].second.connectionId;
    sm.process_event(Ev::EvLogout(conn + 100));
    EXPECT_TRUE(kkl()->kline.inDiagnoseSession());
    sm.process_event(Ev::EvLogout(conn));
    // Up to 200 ticks are allowed for the logout to end the session.
    for (int i = 0; i < 200 && kkl() && kkl()->kline.inDiagnoseSession(); ++i) tick();
    ASSERT_TRUE(kkl());
    EXPECT_FALSE(kkl()->kline.inDiagnoseSession());

    // Outside the session the queued frame takes the machine back to CAN mode.
    tick();
    EXPECT_TRUE(sm.state_downcast<const Demo::CanMode*>());
}

TEST_F(DeviceMachineTest, KlineModeRefusesBusesItDoesNotServeAndHandsCanBack) {
    connect();
    // Address 0x55 uses Kwp2000 and gets no answer from the ECU, yet the login still moves the
    // machine into KklMode.
    login(1, BusId(4, 1), 0x55); // a K-line address nobody answers: enters KklMode
    ASSERT_TRUE(kkl());
    host.collect();
    host.clear();
    // BusId(5, 1) is neither a CAN nor a K-line bus here, so KklMode refuses it itself.
    login(2, BusId(5, 1));
    auto r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].second.reason, Reason::BusNotServed);
    login(3, BusId(6, 1)); // back to CAN mode, answered there
    r = results();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].first, 3);
    EXPECT_TRUE(sm.state_downcast<const Demo::CanMode*>());
}

// A device without a port gives no K-line machine. create returns null, stateCode is -1, and both
// refuse and login answer with KLineDisconnected.
TEST_F(DeviceMachineTest, WithoutAKlineMachineLoginsGetReasonFive) {
    Plugin::HardwareSerial portless{host.startTime(), host.exitFlag(), nullptr, host.basePath(),
                                    host.queue(),     host.logger(),   0};
    Sm other(&portless, nullptr);
    LoginParams p;
    p.bus = BusId(4, 1);
    DeviceMachine::KlineMode kline(other, Demo::demoKline());
    EXPECT_EQ(kline.create(), nullptr);
    EXPECT_EQ(kline.stateCode(), -1);
    EXPECT_TRUE(kline.refuse(p, 4));
    kline.login(p, 5); // answered too, never left open
    const auto r = results();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, 4);
    EXPECT_EQ(r[1].first, 5);
    EXPECT_EQ(r[0].second.reason, Reason::KLineDisconnected);
    EXPECT_EQ(r[1].second.reason, Reason::KLineDisconnected);
}

// The ECU never answers address 0x55, yet after the cancel the test expects no cancel request to
// stay set.
TEST_F(DeviceMachineTest, CancelSetsTheFlagOnlyWhileAKlineLoginRuns) {
    connect();
    login(1, BusId(4, 1), 0x55);
    ASSERT_TRUE(kkl());
    sm.process_event(Ev::EvCancelLogin());
    EXPECT_FALSE(sm.cancelRequested()) << "no login running";
}

// Runs once with close and once with scan; only the scan probes again and ends in Detected.
TEST_F(DeviceMachineTest, CloseAndScanReleaseTheKlineMachineOnTheWayOut) {
    for (bool scan : {false, true}) {
        connect();
        login(1, BusId(4, 1), 0x55);
        ASSERT_TRUE(kkl());
        ASSERT_NE(kkl()->kline.machine(), nullptr);
        const int before = sm.probes;
        if (scan)
            sm.process_event(Ev::EvScan());
        else
            sm.process_event(Ev::EvClose());
        EXPECT_EQ(sm.probes, before + (scan ? 1 : 0));
        EXPECT_EQ(device.status.load(), scan ? Status::Detected : Status::Disconnected);
        if (scan) sm.process_event(Ev::EvClose());
        sm.terminate();
        sm.initiate();
    }
}

} // namespace
