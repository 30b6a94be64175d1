#pragma once
// The Qadro machine: the device-machine pattern's states with three modes inside Connected:
// CommandMode (idle, keep-alive), CanMode (the CAN stack on the interface's CAN mode) and KklMode
// (the interface's own K-line login, then the session in the K-line machine over the tunnel).
#include "plugins/qadro/Qadro.h"
#include "shared/adapters/AdapterLoss.h"
#include "shared/adapters/CableDeviceStates.h"
#include "shared/adapters/CableModes.h"
#include "shared/adapters/CanDeviceMode.h"
#include "shared/can/CanManager.h"
#include "shared/framework/Stopwatch.h"
#include "shared/framework/Timeout.h"
#include "shared/kline/SmKkl.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

// Qadro's states by the roles the shared templates give them.
struct Qadro::States {
    using Machine = Qadro::Sm;
    using Disconnected = Qadro::Disconnected;
    using Detected = Qadro::Detected;
    using UpdateRequired = DeviceMachine::None; // Qadro has none: open enters Connected
    using Connected = Qadro::Connected;
    using InitialMode = Qadro::CommandMode;
    using CanMode = Qadro::CanMode;
    using KklMode = Qadro::KklMode; // Qadro's own: the interface logs in to the ECU
    using KklDiagnoseSession = Qadro::KklDiagnoseSession;
    using AfterKklSession = Qadro::CommandMode;
};

struct Qadro::Sm : DeviceMachine::Machine<Qadro::States>, DeviceMachine::BusQueueWriter {
    enum StateCode : int { CodeDisconnected = 0, CodeDetected = 1, CodeKklMode = 2, CodeCanMode = 3, CodeCommandMode = 4 };
    static constexpr int32_t kBaudrate = 500000;
    static constexpr int32_t kReadChunk = 512;
    static constexpr int32_t kKeepAliveIdleMs = 1000;

    Sm(Qadro* device, zelq::ComPort* port, const IoThreadOptions& ioOptions);
    ~Sm() override;

    // Members after the pattern's.
    CancelFlag klineCancelFlag{0};
    std::string revisionText, firmwareRevision, infoA, infoB;
    Timeout backOff;
    Stopwatch activity;
    // Restarted only by frames the machine takes (an answer to its command, a received CAN frame):
    // what the CAN mode's keep-alive goes by. Writes go out to a silent interface as well, and bytes
    // that make no such frame (noise, an endless line) are no interface talking.
    Stopwatch heard;
    uint64_t framesHeard = 0;
    void noteHeard() {
        heard.start();
        ++framesHeard;
    }
    std::unique_ptr<Can::Manager> canManager;
    QadroFrames::ReceiveBuffer rcvBuffer;
    int tableFlag = 0;
    CommandTable table = QadroFrames::kTableA;
    int stateCode = CodeDisconnected;
    IoThreadOptions ioOptions;

    // Line I/O. A read that fails or a write the port refuses is the adapter lost (noteLoss).
    bool writeSerial(const std::string& bytes);
    bool readSerial();
    // The next whole checked frame the rule allows; the bytes dropped on the way get one log line.
    std::optional<std::string> extractFrame(const QadroFrames::FrameRule& rule);
    // The first whole frame that answers the command code: CAN frames met meanwhile in CanMode go
    // to the CAN stack, frames of another code are dropped with a log line each.
    std::optional<std::string> takeAnswer(uint8_t code);
    // The answer to the command, or empty when none came within the time.
    std::string execHwCmd(const HwCommand& command, int timeoutMs);
    // Reads what the port has and drops it with what the buffer holds (one log line): a command
    // that is sent again must not take what came late for the last one.
    void dropReceived();
    void writeZeros();
    void setUpCanMode();
    bool reinitialise() override;

    // Identification.
    bool echoDetected(int32_t baud);
    bool answerIsAdapter(const std::string& answer);

    // CAN.
    void processRcvBuffer();
    void processFrame(const std::string& frame);
    void processRxCan(const std::string& frame);
    void drainBusQueue() { DeviceMachine::drainBusQueue(*this, *this); }
    void sendTxConfirmation(const Plugin::CanPacket& packet, int32_t packetId);
    // The bus queue: an 11-bit frame of up to 8 bytes as the table's transmit command.
    std::optional<std::string> encodeBusFrame(const Plugin::CanPacket& frame) override;
    bool writeBusFrame(const std::string& bytes) override { return writeSerial(bytes); }
    void busFrameSent(const Plugin::CanPacket& frame, int32_t packetId) override { sendTxConfirmation(frame, packetId); }
    // This device sends the interface no filter: the CAN stack sorts what comes itself.
    void setCanFilter(const std::set<int32_t>&) override {}

    // Hooks of the outer states.
    bool findHardware() override { return echoDetected(kBaudrate); }
    void onDisconnected() override; // logs and drops what the buffer still held
    void onDetected() override {
        stateCode = CodeDetected;
        rcvBuffer.clear();
    }
    void onConnected() override {
        heard.start();
    }

    void writeLoginCancelled(const LoginParams& params, int32_t requestId);
    // The K-line machine of KklMode; null in the other states.
    SmKkl::Sm* kline() const;
    void logLine(LogPriority priority, LogColour colour, const char* format, const std::string& a, const std::string& b = "");
};

struct Qadro::Disconnected : DeviceMachine::CableDisconnected<Qadro::Disconnected, Qadro::States> {
    using CableDisconnected::CableDisconnected;
};

struct Qadro::Detected : DeviceMachine::CableDetected<Qadro::Detected, Qadro::States> {
    using CableDetected::CableDetected;
};

struct Qadro::Connected : DeviceMachine::CableConnected<Qadro::Connected, Qadro::States> {
    using CableConnected::CableConnected;
};

struct Qadro::CommandMode : sc::state<Qadro::CommandMode, Qadro::Connected> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvIterate>> reactions;
    explicit CommandMode(my_context ctx);
    sc::result react(const EvLogin&);
    sc::result react(const EvIterate&);
    int counter = 0;
};

struct Qadro::CanMode : DeviceMachine::CableCanMode<Qadro::CanMode, Qadro::States> {
    explicit CanMode(my_context ctx);
    sc::result tick() override;
};

struct Qadro::KklMode : sc::state<Qadro::KklMode, Qadro::Connected, Qadro::KklIdle>,
                        DeviceMachine::Plays<Qadro::States, DeviceMachine::Role::KklMode> {
    typedef mpl::list<sc::custom_reaction<EvScan>, sc::custom_reaction<EvClose>> reactions;
    explicit KklMode(my_context ctx);
    ~KklMode();
    sc::result react(const EvScan&);
    sc::result react(const EvClose&);
    bool inDiagnoseSession() const { return smKkl && smKkl->stateCode == SmKkl::CodeDiagnoseSession; }
    void closeKline();

    DeviceMachine::LineLoss lineLoss; // outlives the machine, whose stack asks it until its end
    std::unique_ptr<RawComPort> rawPort;
    std::unique_ptr<SmKkl::Sm> smKkl;
    int counter = 0;
};

struct Qadro::KklIdle : sc::state<Qadro::KklIdle, Qadro::KklMode> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvIterate>> reactions;
    explicit KklIdle(my_context ctx) : my_base(ctx) {}
    sc::result react(const EvLogin&);
    sc::result react(const EvIterate&);
};

// The interface's own login: one command, and the interface answers with the key bytes and the
// measured baud rate once it has woken the ECU; a failed attempt waits in LoginPause for the next.
struct Qadro::KklLogin : sc::state<Qadro::KklLogin, Qadro::KklMode, Qadro::AwaitLoginAnswer> {
    typedef sc::custom_reaction<EvLogin> reactions;
    explicit KklLogin(my_context ctx);
    void exit();
    sc::result react(const EvLogin&);

    // Answers the stored request as failed and forgets it.
    void fail(int32_t reason);
    // A failed attempt: another after a pause, or the final answer.
    template <class State>
    sc::result failureStep(State& state, int32_t reason);
    // An iterate of `state`, a step of the login: `body` unless no login runs or it is cancelled.
    template <class State, class Body>
    sc::result iterate(State& state, Body&& body);
    void sendLogin();

    Timeout loginTimer;
    Timeout pause;
    int attempts = 0;
    int32_t requestId = -1;
    LoginParams params;
    std::string loginFrame;
};

// Between two attempts, until the pause has passed.
struct Qadro::LoginPause : sc::simple_state<Qadro::LoginPause, Qadro::KklLogin> {
    typedef sc::custom_reaction<EvIterate> reactions;
    sc::result react(const EvIterate&);
};

// The login command sent: its answer awaited until the login timer ends the attempt.
struct Qadro::AwaitLoginAnswer : sc::simple_state<Qadro::AwaitLoginAnswer, Qadro::KklLogin> {
    typedef sc::custom_reaction<EvIterate> reactions;
    sc::result react(const EvIterate&);

private:
    // The interface's answer: the session handed to the K-line machine, or the attempt failed.
    sc::result answered(const std::string& frame);
    // KWP2000 and ISO 9141: the ECU's inverted address, from what came with the answer or within
    // 55 ms; false when none came.
    bool takeInvertedAddress();
};

struct Qadro::KklDiagnoseSession : DeviceMachine::InterfaceKlineSession<Qadro::KklDiagnoseSession, Qadro::States> {
    explicit KklDiagnoseSession(my_context ctx);
    SmKkl::Sm* klineMachine() override { return context<KklMode>().smKkl.get(); }
    DeviceMachine::LineLoss* lineLoss() override { return &context<KklMode>().lineLoss; }
};

inline SmKkl::Sm* Qadro::Sm::kline() const {
    const KklMode* mode = state_cast<const KklMode*>();
    return mode ? mode->smKkl.get() : nullptr;
}
