#pragma once
// What the CAN transport machines share beneath their own states: the events the connection machine
// sends them, the Transport face over a state chart, the words a login leaves, the receive filter,
// the bounded receive queue, the CAN log, the connected places of their transport, and the one way a
// held connection is registered and given back.
#include "shared/can/RequestConfirmation.h"
#include "shared/can/TpChannel.h"
#include "shared/can/Transport.h"
#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/framework/RepeatLimiter.h"

#include <boost/shared_ptr.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/state_machine.hpp>

#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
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
    // shared transport word when it claims the connection; `places` counts the connections of this
    // transport in the process.
    TransportMachine(const TransportContext& context, const char* logName, int32_t ownCode,
                     Tp::ConnectionRegistry& places)
        : hardware(context.hardware), channel(context.channel), transportCode(context.transportCode),
          filterChanged(context.filterChanged), confirmation(context.hardware, logName), logName_(logName),
          ownCode_(ownCode), places_(places) {}

    void login(const LoginParams& params, int32_t id) override { this->process_event(EvLogin(params, id)); }
    void logout() override { this->process_event(EvLogout()); }
    void iterate() override {
        this->process_event(EvIterate());
        repeats.flush();
    }
    int32_t stateCode() const override { return stateCode_; }
    const LoginCommandResult& result() const override { return result_; }
    int32_t connectionId() const override { return connectionId_; }
    const std::set<int32_t>& rxIds() const override { return rxIds_; }

    // Terminates the machine, then gives back a held connection.
    void stop() override {
        this->terminate();
        repeats.flushAll();
        Plugin::guarded([&] { releaseConnection(); }, [&](const char* what) { logException("release", what); });
    }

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
    // Claims the connection for this transport.
    void claim() { *transportCode = ownCode_; }

    // The checks that open every login (after takeLogin): a bus this channel does not serve, or an
    // ECU address the transport cannot reach, refuses it with its reason. True when refused.
    bool refuseLogin(const LoginParams& params, bool addressReachable) {
        if (!servesBus(params.bus, channel)) {
            result_.reason = Device::FailureReason::BusRefused;
            return true;
        }
        if (!addressReachable) {
            result_.reason = Device::FailureReason::NoAddressForEcu;
            return true;
        }
        return false;
    }

    bool placesFull() const { return places_.atLimit(); }
    // The guard of every login step: no connected place left, or another transport claimed the
    // connection.
    bool loginBlocked() const { return placesFull() || otherTransportClaimed(); }
    // Taken on the way into the connected state, so two logins that get there together cannot both
    // have the last place; given back when that state is left.
    bool takeConnectedPlace() { return places_.claimConnected(); }
    void giveConnectedPlace() { places_.releaseConnected(); }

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

    // The logged-in result goes to the host, which registers the connection; its record is returned.
    boost::shared_ptr<Plugin::ConnectionInfo> registerConnection() {
        connectionId_ = hardware->loginCommandResult(result_, requestId);
        result_.connectionId = connectionId_;
        auto connection = hardware->findConnection(connectionId_);
        if (!connection)
            throw std::runtime_error("connection not registered");
        connectionCreated = connection->creationTime;
        return connection;
    }

    // A request taken from the connection's queues owes the host one responseComplete (unless it
    // asks for no answer at all), also when the connection ends under it.
    void oweCompletion(int32_t requestId) { owedCompletion_ = requestId; }
    // The request's end, reported once.
    void responseComplete(int32_t requestId) {
        owedCompletion_.reset();
        confirmation.end();
        hardware->responseComplete(requestId, connectionId_);
    }

    void record(const Plugin::CanPacket& frame) {
        canLog.record(frame, connectionId_, hardware->now(), connectionCreated);
    }
    void reportLog() { canLog.report(*hardware, connectionId_, connectionCreated); }

    // `outcome`: the watch of a request's frame (confirmation.watch).
    void write(const Plugin::CanPacket& frame, Plugin::CanWriteOutcome outcome = Plugin::CanWriteOutcome()) {
        hardware->writeCanPacket(channel, frame, std::move(outcome));
        record(frame);
    }

    // Gives a held connection back: its CAN log, the end of a request taken and not yet completed
    // (the connection ended under it), then loggedOut. Requests still waiting in the queues were
    // never sent; the loggedOut is their answer.
    void releaseConnection() {
        if (connectionId_ == -1)
            return;
        reportLog();
        if (owedCompletion_)
            responseComplete(*owedCompletion_);
        confirmation.end();
        hardware->loggedOut(connectionId_);
        connectionId_ = -1;
    }

    const char* logName() const { return logName_; }

    // An answer filed under no request: one line (a few a second) that names the request in flight
    // it does not answer, or says that none is. `from` goes before the word "answer" ("(7e8) ").
    void logUnfiled(const std::string& answer, std::optional<int32_t> requestId, const std::string& request,
                    const std::string& from = std::string()) {
        const char* kind = requestId ? "answer dropped: it does not answer the request in flight"
                                     : "answer dropped: it answers no pending request";
        if (!repeats.admit(kind))
            return;
        std::string line = "CAN-Lib: " + std::string(logName_) + ": " + from + "answer " + boundedHex(answer) +
                           " dropped: ";
        if (requestId)
            line += "it does not answer request " + std::to_string(*requestId) + " (" + boundedHex(request) + ")";
        else
            line += "it answers no pending request";
        logPrintf(hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error, "%s", line.c_str());
    }

    // Bytes from the ECU in a log line: the first 16, and " ..." when there are more.
    static std::string boundedHex(const std::string& bytes) {
        constexpr size_t kShown = 16;
        return toHex(bytes.substr(0, kShown)) + (bytes.size() > kShown ? " ..." : "");
    }

    void logException(const char* where, const char* what) {
        logPrintf(hardware->logger, LogType::Can, LogPriority::Always, LogColour::Error,
                  "CAN-Lib: %s: exception in %s: %s", logName_, where, what);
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
    Tp::CanLog canLog;
    // The transmit confirmation of the request in hand.
    RequestConfirmation confirmation;
    // Lines about what a talkative ECU sends that is dropped or refused: a few a second of each
    // kind, then a count ("CAN-Lib: <transport>: <kind> ... N more like this in the last second").
    Plugin::RepeatLimiter repeats{[this](LogPriority priority, LogColour colour, const std::string& text) {
        logPrintf(hardware->logger, LogType::Can, priority, colour, "CAN-Lib: %s: %s", logName_, text.c_str());
    }};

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
    Tp::ConnectionRegistry& places_;
    std::optional<int32_t> owedCompletion_;   // request id
};

} // namespace Can
