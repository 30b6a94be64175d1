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

    Answer execHwCmd(const std::string& command, int timeoutMs) { return link.execHwCmd(command, timeoutMs); }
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

struct Fennry::KklLogin : sc::state<Fennry::KklLogin, Fennry::KklMode> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvIterate>> reactions;
    static constexpr int32_t kLoginTimeoutMs = 2800;
    static constexpr int32_t kInvertedKeyByteDelayMs = 30;

    explicit KklLogin(my_context ctx);
    void exit();
    sc::result react(const EvLogin&);
    sc::result react(const EvIterate&);

    void sendLogin(uint8_t addressByte);
    // A failed attempt: the next one after its pause, or the final answer.
    sc::result retryOrFail(int32_t reason);
    // Answers the running login as failed and returns to CanMode.
    sc::result fail(int32_t reason);

    int attempts = 0;
    Timeout loginTimeout;
    Timeout pause;
    Stopwatch keyByteWatch;
    LoginParams params;
    uint8_t pauseFlag = 0;
    uint8_t addressByte = 0;
    int step = 0;
    int channel = 0;           // of the sync byte: only its bytes count after it
    bool handedOver = false;   // the K-line machine answers the login now
};

struct Fennry::KklDiagnoseSession : DeviceMachine::InterfaceKlineSession<Fennry::KklDiagnoseSession, Fennry::States> {
    explicit KklDiagnoseSession(my_context ctx);
    void exit();
    SmKkl::Sm* klineMachine() override { return smKkl.get(); }

    std::unique_ptr<SmKkl::Sm> smKkl;
};

inline SmKkl::Sm* Fennry::Sm::kline() const {
    const KklDiagnoseSession* s = state_cast<const KklDiagnoseSession*>();
    return s ? s->smKkl.get() : nullptr;
}
