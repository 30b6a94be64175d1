#pragma once
// The Teplo machine: the device-machine pattern's states with two modes inside Connected: CanMode
// (the CAN stack over the cable's CAN personality) and KklMode (the K-line machine on the plain line).
#include "plugins/teplo/Teplo.h"
#include "shared/adapters/AdapterLoss.h"
#include "shared/adapters/CableDeviceStates.h"
#include "shared/adapters/CableModes.h"
#include "shared/adapters/CanDeviceMode.h"
#include "shared/can/CanManager.h"
#include "shared/framework/Stopwatch.h"
#include "shared/framework/Timeout.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

// Teplo's states by the roles the shared templates give them.
struct Teplo::States {
    using Machine = Teplo::Sm;
    using Disconnected = Teplo::Disconnected;
    using Detected = Teplo::Detected;
    using UpdateRequired = DeviceMachine::None; // Teplo has none: open enters Connected
    using Connected = Teplo::Connected;
    using InitialMode = Teplo::CanMode;
    using CanMode = Teplo::CanMode;
    using KklMode = Teplo::KklMode;
};

struct Teplo::Sm : DeviceMachine::Machine<Teplo::States>, DeviceMachine::BusQueueWriter, DeviceMachine::KlineLine {
    enum StateCode : int { CodeDisconnected = 0, CodeDetected = 1, CodeKklMode = 2, CodeCanMode = 3 };
    static constexpr int32_t kCanBaud = 833333;
    static constexpr int32_t kKlineBaud = 9600;
    static constexpr int32_t kReadChunk = 512;
    static constexpr int32_t kKeepAliveIdleMs = 1000;
    static constexpr size_t kMaxFramesMet = 64;

    Sm(Teplo* device, zelq::ComPort* port, const IoThreadOptions& ioOptions);
    ~Sm() override;

    // Members after the pattern's.
    uint8_t baudFailure = 0;
    TeploFrames::ReceiveBuffer rcvBuffer;
    Timeout backOff;
    // Restarted by bytes from the cable (and by a re-initialisation), not by writes: frames go out to
    // a silent cable as well, and the keep-alive must still come once nothing is heard.
    Stopwatch activity;
    std::unique_ptr<Can::Manager> canManager;
    uint8_t canOnly = 0;
    std::string filterCommand = TeploFrames::kDefaultFilter;
    bool filterPending = false; // set while not in CanMode: goes out at the next CanMode entry
    uint8_t workaround = 0;
    int stateCode = CodeDisconnected;
    IoThreadOptions ioOptions;
    // CAN frames that arrived while a command waited for its answer; delivered by the next CanMode turn.
    std::deque<std::string> framesMet;

    std::string execHwCmd(const std::string& command, int timeoutMs);
    std::optional<std::string> extractFrame();
    // A read that fails or a write the port refuses is the cable lost (noteLoss).
    void readInto();
    bool writeLine(const std::string& bytes);
    void setUpCanMode();
    void setUpKklMode();
    // A mode's line set-up: a refused rate only sets baudFailure; any other failure is the
    // device's exception line, and EvClose follows.
    void setUpLine(const std::function<void()>& setUp);
    bool applyFilter();
    bool reinitialise() override;
    bool probe();
    bool counterfeitFtdi();
    bool findHardware() override;
    bool echoDetected(const std::string& answer);
    void processRxCanAnswer(const std::string& frame);
    void deliverFramesMet();
    void drainBusQueue() { DeviceMachine::drainBusQueue(*this, *this); }
    void sendTxConfirmation(const Plugin::CanPacket& packet, int32_t packetId);
    // The filter goes out at once in CanMode, else at the next CanMode entry.
    void setCanFilter(const std::set<int32_t>& ids) override;
    // Frames wait while the K-line has the line: its session's thread may be writing now.
    void flushBusQueue() override {
        if (stateCode == CodeCanMode)
            drainBusQueue();
    }
    // The bus queue: an 11-bit frame of up to 8 bytes as a transmit frame; the PIC18F248 cable is
    // set up again before a frame above 0x2FF.
    std::optional<std::string> encodeBusFrame(const Plugin::CanPacket& frame) override;
    bool writeBusFrame(const std::string& bytes) override;
    void busFrameSent(const Plugin::CanPacket& frame, int32_t packetId) override { sendTxConfirmation(frame, packetId); }
    void enablePic18f248Workaround();
    // Hooks of the shared states.
    void onDisconnected() override {
        stateCode = CodeDisconnected;
        framesMet.clear();
    }
    void onDetected() override {
        stateCode = CodeDetected;
        framesMet.clear();
    }
    void onConnected() override {
        rcvBuffer.clear();
    }
    // A CAN login goes out with the filter the CAN stack asked for.
    void beforeCanLogin() override { applyFilter(); }
    DeviceMachine::KlineOptions klineOptions() const override;
    // The PIC18F248 resets itself now and then: pulse DTR, set the CAN mode up again, filter again.
    void resetCable();
};

struct Teplo::Disconnected : DeviceMachine::CableDisconnected<Teplo::Disconnected, Teplo::States> {
    using CableDisconnected::CableDisconnected;
};

struct Teplo::Detected : DeviceMachine::CableDetected<Teplo::Detected, Teplo::States> {
    using CableDetected::CableDetected;
};

struct Teplo::Connected : DeviceMachine::CableConnected<Teplo::Connected, Teplo::States> {
    using CableConnected::CableConnected;
};

struct Teplo::CanMode : DeviceMachine::CableCanMode<Teplo::CanMode, Teplo::States> {
    explicit CanMode(my_context ctx);
    sc::result tick() override;
    // A cable without a K-line refuses K-line logins (9).
    sc::result enterKline(const EvLogin& ev) override;
};

struct Teplo::KklMode : DeviceMachine::CableKlineMode<Teplo::KklMode, Teplo::States> {
    explicit KklMode(my_context ctx);
};
