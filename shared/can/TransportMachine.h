#pragma once
// What the CAN transport machines share beneath their own states: the events the connection machine
// sends them, the Transport face over a state chart, the words a login leaves, the receive filter
// and the bounded receive queue.
#include "shared/can/Transport.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Logger.h"

#include <boost/statechart/event.hpp>
#include <boost/statechart/state_machine.hpp>

#include <deque>
#include <set>
#include <string>

namespace Can {

struct EvLogin : boost::statechart::event<EvLogin> {
    EvLogin(const LoginParams& p, int32_t id) : params(p), requestId(id) {}
    LoginParams params;
    int32_t requestId;
};
struct EvLogout : boost::statechart::event<EvLogout> {};
struct EvIterate : boost::statechart::event<EvIterate> {};
// Posted by an entry action that failed: the state moves to the machine's safe state.
struct EvFault : boost::statechart::event<EvFault> {};

// Bound of what the bus may pile up between two iterates.
constexpr size_t kMaxRxQueue = 512;

template <class Machine, class InitialState>
class TransportMachine : public boost::statechart::state_machine<Machine, InitialState>, public Transport {
public:
    // `logName` names the transport in the log ("TP20"); `ownCode` is the value it writes into the
    // shared transport word when it claims the connection.
    TransportMachine(const TransportContext& context, const char* logName, int32_t ownCode)
        : hardware(context.hardware), channel(context.channel), transportCode(context.transportCode),
          filterChanged(context.filterChanged), logName_(logName), ownCode_(ownCode) {}

    void login(const LoginParams& params, int32_t id) override { this->process_event(EvLogin(params, id)); }
    void logout() override { this->process_event(EvLogout()); }
    void iterate() override { this->process_event(EvIterate()); }
    int32_t stateCode() const override { return stateCode_; }
    const LoginCommandResult& result() const override { return result_; }
    int32_t connectionId() const override { return connectionId_; }
    const std::set<int32_t>& rxIds() const override { return rxIds_; }

    // Takes what a login asks for; the result starts from its parameters.
    void takeLogin(const EvLogin& ev) {
        result_ = LoginCommandResult(ev.params);
        requestId = ev.requestId;
        request = ev.params;
        address = ev.params.address;
    }

    // Another transport has claimed the connection.
    bool otherTransportClaimed() const {
        const int32_t code = *transportCode;
        return code != TransportCode::None && code != ownCode_;
    }
    bool claimedByUs() const { return *transportCode == ownCode_; }

    // The result of a failed login names this channel and the requested address.
    void markLoginFailed() {
        stateCode_ = StateCode::LoginFailed;
        result_.params.bus = BusId(BusId::Can, channel);
        result_.params.address = address;
        result_.state = Device::LoginState::Failed;
    }

    void setRxIds(std::set<int32_t> ids) {
        rxIds_ = std::move(ids);
        *filterChanged = 1;
    }

    const char* logName() const { return logName_; }

    void logException(const char* where, const char* what) {
        logPrintf(hardware->logger, 1, 4, 6, "CAN-Lib: %s: exception in %s: %s", logName_, where, what);
    }

    Plugin::Hardware* hardware;
    int32_t channel;
    int32_t* transportCode;
    int32_t* filterChanged;

    std::deque<Plugin::CanPacket> rxQueue;
    LoginParams request;
    LoginCommandResult result_;
    int32_t stateCode_ = StateCode::Disconnected;
    int32_t requestId = -1;
    int32_t address = -1;
    int32_t connectionId_ = -1;
    std::set<int32_t> rxIds_;
    double connectionCreated = 0.0;   // the connection's creation time while one is held

protected:
    // Keeps a frame for the next iterate; the oldest goes when the queue is full.
    void queueReceived(const Plugin::CanPacket& frame) {
        if (rxQueue.size() >= kMaxRxQueue)
            rxQueue.pop_front();
        rxQueue.push_back(frame);
    }

private:
    const char* logName_;
    int32_t ownCode_;
};

} // namespace Can
