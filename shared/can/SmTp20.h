#pragma once
// TP 2.0 transport: sets up a dynamic channel through the broadcast id 0x200, negotiates the channel
// parameters, then carries the host's KWP2000 requests in acknowledged blocks and hands back the
// ECU's responses; keeps the idle channel alive with channel tests and tears it down again.
#include "shared/can/TpChannel.h"
#include "shared/can/Transport.h"
#include "shared/framework/Payloads.h"

#include <boost/statechart/event.hpp>
#include <boost/statechart/state_machine.hpp>

#include <deque>
#include <optional>
#include <set>
#include <string>

namespace Plugin {
class Hardware;
}

namespace SmTp20 {

// Ids in use by every TP 2.0 machine of the process, and its connected channels (at most 4).
Tp::ChannelRegistry& registry();
constexpr int32_t kMaxConnected = 4;

// Logical TP 2.0 address of an ECU address (0..0x7F); empty where the ECU has none.
std::optional<uint8_t> logicalAddress(int32_t address);

struct EvLogin : boost::statechart::event<EvLogin> {
    EvLogin(const LoginParams& p, int32_t id) : params(p), requestId(id) {}
    LoginParams params;
    int32_t requestId;
};
struct EvLogout : boost::statechart::event<EvLogout> {};
struct EvIterate : boost::statechart::event<EvIterate> {};
// Posted by an entry action that failed: the state moves to the machine's safe state.
struct EvFault : boost::statechart::event<EvFault> {};

struct Disconnected;
struct LoggingIn;
struct ChannelSetup;
struct ConnectionSetup;
struct LoginRetry;
struct LoginFailed;
struct Connected;
struct Idle;
struct KeepAlive;
struct TxConnection;
struct RxConnection;
struct Logout;

constexpr int32_t kSetupId = 0x200;
constexpr int32_t kFirstRxId = 0x300;
constexpr int32_t kLastRxId = 0x7FE;
constexpr int32_t kMaxLoginTries = 10;
// The length word carries 15 bits.
constexpr size_t kMaxMessage = 0x7FFF;
constexpr size_t kMaxRxQueue = 512;

class Sm : public boost::statechart::state_machine<Sm, Disconnected>, public Can::Transport {
public:
    explicit Sm(const TransportContext& context);
    ~Sm() override;

    // Transport
    void start() override;
    void stop() override;
    void login(const LoginParams& params, int32_t requestId) override;
    void logout() override;
    void iterate() override;
    void onFrame(const Plugin::CanPacket& frame) override;
    int32_t stateCode() const override { return stateCode_; }
    const LoginCommandResult& result() const override { return result_; }
    int32_t connectionId() const override { return connectionId_; }
    const std::set<int32_t>& rxIds() const override { return rxIds_; }

    // Used by the states.
    void record(const Plugin::CanPacket& frame);
    void reportLog();
    void releaseConnection();
    void setRxIds(std::set<int32_t> ids);
    void write(const Plugin::CanPacket& frame);
    void logException(const char* where, const char* what);
    // A setup answer for our receive id; the transmit id it names, or empty.
    std::optional<int32_t> setupAnswer(const Plugin::CanPacket& frame) const;

    Plugin::Hardware* hardware;
    int32_t channel;
    int32_t* transportCode;
    int32_t* filterChanged;

    std::deque<Plugin::CanPacket> rxQueue;
    std::deque<Plugin::CanPacket> putBack;
    LoginParams request;
    LoginCommandResult result_;
    int32_t stateCode_ = Can::StateCode::Disconnected;
    int32_t loginTries = 0;
    int32_t requestId = -1;
    int32_t address = -1;
    int32_t connectionId_ = -1;
    uint8_t logical = 0;
    int32_t setupAnswerId = 0;
    int32_t rxId = 0;
    int32_t txId = 0;
    int8_t ecuBlockSize = 0;
    int32_t t3 = 0;
    bool requestDone = false;
    Plugin::CanPacket parametersRequest;
    Plugin::CanPacket setupRequest;
    Tp::CanLog canLog;
    std::set<int32_t> rxIds_;
    Tp::OwnedIds ids;
    double connectionCreated = 0.0;
};

} // namespace SmTp20
