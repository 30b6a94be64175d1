#pragma once
// The Fennry machine: the device-machine pattern's states, with two modes inside Connected:
// CanMode (the CAN stack over the interface's CAN commands) and KklMode, where the interface logs
// in to the ECU (KklLogin), the plug-in completes the key-byte exchange and the K-line machine
// runs the session over the tunnel port (KklDiagnoseSession).
#include "plugins/fennry/Fennry.h"
#include "shared/adapters/CableDeviceStates.h"
#include "shared/adapters/CableModes.h"
#include "shared/can/CanManager.h"
#include "shared/framework/FirmwareImage.h"
#include "shared/framework/Stopwatch.h"
#include "shared/framework/Timeout.h"
#include "shared/kline/SmKkl.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <memory>
#include <set>
#include <string>

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

// Fennry's states by the roles the shared templates give them.
struct Fennry::States {
    using Machine = Fennry::Sm;
    using Disconnected = Fennry::Disconnected;
    using Detected = Fennry::Detected;
    using UpdateRequired = Fennry::UpdateRequired;
    using Connected = Fennry::Connected;
    using InitialMode = Fennry::CanMode;
    using CanMode = Fennry::CanMode;
    using KklMode = Fennry::KklMode; // Fennry's own: the interface logs in to the ECU
    using KklDiagnoseSession = Fennry::KklDiagnoseSession;
    using AfterKklSession = Fennry::CanMode;
};

struct Fennry::Sm : DeviceMachine::Machine<Fennry::States> {
    static constexpr int32_t kKeepAliveIdleMs = 1000;
    static constexpr int kProbeWaitMs = 200;
    static constexpr int kCommandWaitMs = 2000;

    Sm(Fennry* device, zelq::ComPort* port, const IoThreadOptions& ioOptions);
    ~Sm() override;

    // Members after the pattern's.
    Stopwatch detection;                 // started by Detected; keep-alives wait for 1000 ms on it
    std::unique_ptr<Can::Manager> canManager;
    FirmwareImage firmware;              // this plug-in has no firmware files: stays empty
    CommandLink link;
    RawComPort tunnel;
    IoThreadOptions ioOptions;

    // The machine's own commands, on the host's thread (the tunnel's go to the link directly): a
    // port that fails under one is the interface lost (noteLoss).
    Answer execHwCmd(const std::string& command, int timeoutMs);
    // What the port said under the machine's last read or command: a failure is the loss.
    void notePortFailure();
    bool findHardware() override;
    bool readVersions();
    void setCanFilter(const std::set<int32_t>& ids) override;
    void transmitCanFrames();
    void confirmCanTransmit(const Plugin::CanPacket& frame, int32_t packetId);
    void receiveCan(const Answer& answer);
    // Every CAN frame the link holds, to the host and the CAN stack.
    void receiveQueuedCan();
    // A keep-alive: true when the interface answered.
    bool keepAlive(const char* command);

    // The K-line machine of KklDiagnoseSession; null in the other states.
    SmKkl::Sm* kline() const;
    void logLine(const char* format, const std::string& a = std::string(), const std::string& b = std::string());

    // Hooks of the shared states.
    void onDetected() override;
    // A firmware record newer than the interface's firmware asks for an update too.
    bool needsUpdate() override;
    // Every CAN login starts from an open filter; the CAN stack sets its own.
    void beforeCanLogin() override;
    const char* iterateLogWhere() const override { return portName(); }
};

struct Fennry::Disconnected : DeviceMachine::CableDisconnected<Fennry::Disconnected, Fennry::States> {
    using CableDisconnected::CableDisconnected;
};

struct Fennry::Detected : DeviceMachine::CableDetected<Fennry::Detected, Fennry::States> {
    using CableDetected::CableDetected;
};

struct Fennry::UpdateRequired : DeviceMachine::CableUpdateRequired<Fennry::UpdateRequired, Fennry::States> {
    using CableUpdateRequired::CableUpdateRequired;
};

struct Fennry::Connected : DeviceMachine::CableConnected<Fennry::Connected, Fennry::States> {
    using CableConnected::CableConnected;
};

struct Fennry::CanMode : DeviceMachine::CableCanMode<Fennry::CanMode, Fennry::States> {
    explicit CanMode(my_context ctx);
    sc::result tick() override;
};

struct Fennry::KklMode : sc::state<Fennry::KklMode, Fennry::Connected, Fennry::KklIdle>,
                         DeviceMachine::Plays<Fennry::States, DeviceMachine::Role::KklMode> {
    explicit KklMode(my_context ctx);
    int counter = 0;
    LoginCommandResult loginResult; // filled by the adapter login
    int32_t requestId = -1;         // of the login running; -1 none
};

struct Fennry::KklIdle : sc::state<Fennry::KklIdle, Fennry::KklMode> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvIterate>> reactions;
    explicit KklIdle(my_context ctx) : my_base(ctx) {}
    sc::result react(const EvLogin&);
    sc::result react(const EvIterate&);
};

// The interface's own login: it wakes the ECU with the 5-baud address, reports the baud rate and
// relays the sync and key bytes; the plug-in answers with the inverted key byte and, for KWP2000
// and ISO 9141, takes the inverted address. A failed attempt waits in LoginPause for the next.
struct Fennry::KklLogin : sc::state<Fennry::KklLogin, Fennry::KklMode, Fennry::LoginAttempt> {
    typedef sc::custom_reaction<EvLogin> reactions;
    static constexpr int32_t kLoginTimeoutMs = 2800;
    static constexpr int32_t kInvertedKeyByteDelayMs = 30;

    // What one iterate of an attempt took from the interface, in the order it was taken, for the
    // step that waits for it; EvTick comes last, for the step that waits for time.
    struct EvLoginReport : sc::event<EvLoginReport> {
        explicit EvLoginReport(int32_t b) : baud(b) {}
        int32_t baud;
    };
    struct EvKlineByte : sc::event<EvKlineByte> {
        EvKlineByte(int c, uint8_t b) : channel(c), byte(b) {}
        int channel;
        uint8_t byte;
    };
    struct EvTick : sc::event<EvTick> {};

    explicit KklLogin(my_context ctx);
    void exit();
    sc::result react(const EvLogin&);

    void sendLogin(uint8_t addressByte);
    // An iterate of `state`, a step of the login: `body` unless no login runs or it is cancelled.
    template <class State, class Body>
    sc::result iterate(State& state, Body&& body);
    // A reaction of `state` to what the interface sent, guarded as the iterate that took it.
    template <class State, class Body>
    sc::result guardedStep(State& state, Body&& body);
    // A failed attempt: the pause before the next one, or the final answer.
    template <class State>
    sc::result retryOrFail(State& state, int32_t reason);
    // Answers the running login as failed and returns to CanMode.
    sc::result fail(int32_t reason);
    sc::result cancel();
    // Logged in: the K-line machine answers the login from here on.
    template <class State>
    sc::result handOver(State& state);
    LoginCommandResult& result() { return context<KklMode>().loginResult; }

    int attempts = 0;
    Timeout loginTimeout;
    Timeout pause;
    LoginParams params;
    uint8_t addressByte = 0;
    bool handedOver = false;   // the K-line machine answers the login now
};

// Between two attempts, until the pause has passed.
struct Fennry::LoginPause : sc::simple_state<Fennry::LoginPause, Fennry::KklLogin> {
    typedef sc::custom_reaction<EvIterate> reactions;
    sc::result react(const EvIterate&);
};

// A login command sent: each iterate takes the interface's report and one K-line byte for the
// step below, until the steps are done or the login timeout ends the attempt.
struct Fennry::LoginAttempt : sc::simple_state<Fennry::LoginAttempt, Fennry::KklLogin, Fennry::AwaitLoginReport> {
    typedef sc::custom_reaction<EvIterate> reactions;
    sc::result react(const EvIterate&);
    int channel = 0; // of the sync byte: only its bytes count after it
};

// The interface's "ISOn=Login -baud=..." line: K-line bytes before it are no sync byte.
struct Fennry::AwaitLoginReport : sc::simple_state<Fennry::AwaitLoginReport, Fennry::LoginAttempt> {
    typedef sc::custom_reaction<KklLogin::EvLoginReport> reactions;
    sc::result react(const KklLogin::EvLoginReport&);
};

// The sync byte 55, on either channel: the session's channel from then on.
struct Fennry::AwaitSync : sc::simple_state<Fennry::AwaitSync, Fennry::LoginAttempt> {
    typedef sc::custom_reaction<KklLogin::EvKlineByte> reactions;
    sc::result react(const KklLogin::EvKlineByte&);
};

struct Fennry::AwaitKeyByte1 : sc::simple_state<Fennry::AwaitKeyByte1, Fennry::LoginAttempt> {
    typedef sc::custom_reaction<KklLogin::EvKlineByte> reactions;
    sc::result react(const KklLogin::EvKlineByte&);
};

// The second key byte, which with the first names the protocol.
struct Fennry::AwaitKeyByte2 : sc::simple_state<Fennry::AwaitKeyByte2, Fennry::LoginAttempt> {
    typedef sc::custom_reaction<KklLogin::EvKlineByte> reactions;
    sc::result react(const KklLogin::EvKlineByte&);
};

// The inverted key byte goes out 30 ms after the key byte; K-line bytes meanwhile are dropped.
struct Fennry::SendInvertedKeyByte : sc::simple_state<Fennry::SendInvertedKeyByte, Fennry::LoginAttempt> {
    typedef sc::custom_reaction<KklLogin::EvTick> reactions;
    SendInvertedKeyByte() { sinceKeyByte.start(); }
    sc::result react(const KklLogin::EvTick&);
    Stopwatch sinceKeyByte;
};

// KWP2000 and ISO 9141: the ECU's inverted address; a wrong one is logged, and the login holds.
struct Fennry::AwaitInvertedAddress : sc::simple_state<Fennry::AwaitInvertedAddress, Fennry::LoginAttempt> {
    typedef sc::custom_reaction<KklLogin::EvKlineByte> reactions;
    sc::result react(const KklLogin::EvKlineByte&);
};

struct Fennry::KklDiagnoseSession : DeviceMachine::InterfaceKlineSession<Fennry::KklDiagnoseSession, Fennry::States> {
    explicit KklDiagnoseSession(my_context ctx);
    void exit();
    SmKkl::Sm* klineMachine() override { return smKkl.get(); }
    // The tunnel's reads fail quietly (the K-line stack takes them for silence): a failed read of
    // the port under it is the interface lost.
    DeviceMachine::LineLoss* lineLoss() override;

    DeviceMachine::LineLoss loss; // outlives the machine, whose stack asks it until its end
    std::unique_ptr<SmKkl::Sm> smKkl;
};

inline SmKkl::Sm* Fennry::Sm::kline() const {
    const KklDiagnoseSession* s = state_cast<const KklDiagnoseSession*>();
    return s ? s->smKkl.get() : nullptr;
}
