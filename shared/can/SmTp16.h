#pragma once
// TP 1.6 transport: a channel set up through a broadcast set-up id, the channel parameters, then,
// inside the channel, a KWP1281 or KWP2000 session opened the K-line way (address with parity, 55 and
// two key bytes, the inverted second key byte). Host requests travel as KWP1281 blocks or KWP2000
// frames; the answers are unwrapped.
#include "shared/can/TpChannel.h"
#include "shared/can/Transport.h"
#include "shared/framework/Protocol.h"

#include <boost/statechart/event.hpp>
#include <boost/statechart/state_machine.hpp>

#include <deque>
#include <optional>
#include <set>
#include <string>

namespace Plugin {
class Hardware;
}

namespace SmTp16 {

// Ids in use by every TP 1.6 machine of the process, and its connected channel (at most 1).
Tp::ChannelRegistry& registry();
constexpr int32_t kMaxConnected = 1;

struct TableEntry {
    uint8_t logical;
    int32_t setupId;
    int32_t ownIdBase;
    uint8_t kwp2000Target;
};
// The TP 1.6 entry of an ECU address; empty where the ECU has none.
std::optional<TableEntry> tableEntry(int32_t address);

// KWP1281 block of a request: length, counter, data, end byte 03. Empty when the length byte
// cannot say it (more than 253 bytes).
std::optional<std::string> kwp1281Block(const std::string& data, uint8_t counter);
// Counter and payload of a received KWP1281 block; empty when it is too short, its length byte
// disagrees with its size or its end byte is not 03.
struct Kwp1281Block {
    uint8_t counter;
    std::string payload;
};
std::optional<Kwp1281Block> parseKwp1281Block(const std::string& block);
// Pieces of a message: one 0x30 frame up to 7 bytes, else 7-byte pieces behind a 00 byte.
std::vector<std::string> cutMessage(const std::string& message);

struct EvLogin : boost::statechart::event<EvLogin> {
    EvLogin(const LoginParams& p, int32_t id) : params(p), requestId(id) {}
    LoginParams params;
    int32_t requestId;
};
struct EvLogout : boost::statechart::event<EvLogout> {};
struct EvIterate : boost::statechart::event<EvIterate> {};
struct EvFault : boost::statechart::event<EvFault> {};

struct Disconnected;
struct LoggingIn;
struct DelayChannelSetup;
struct ChannelSetup;
struct ConnectionSetup;
struct LoginRetry;
struct LoginFailed;
struct Connected;
struct Idle;
struct TxConnection;
struct RxConnection;
struct Logout;

constexpr int32_t kMaxLoginTries = 5;
constexpr size_t kMaxRxQueue = 512;

class Sm : public boost::statechart::state_machine<Sm, Disconnected>, public Can::Transport {
public:
    explicit Sm(const TransportContext& context);
    ~Sm() override;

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
    // The channel comes up before the session: connected only once the session is open.
    bool isConnected() const override {
        return stateCode_ == Can::StateCode::Connected && result_.state == Device::LoginState::LoggedIn;
    }

    void record(const Plugin::CanPacket& frame);
    void reportLog();
    void releaseConnection();
    void setRxIds(std::set<int32_t> ids);
    void write(const Plugin::CanPacket& frame);
    void logException(const char* where, const char* what);
    // The ECU's transmit id from a set-up answer, or empty.
    std::optional<int32_t> setupAnswer(const Plugin::CanPacket& frame) const;
    // Takes the ECU's transmit id as the receive id, giving back one taken before.
    void takeRxId(int32_t id);
    bool kwp1281() const { return result_.params.protocol == Device::Protocol::Kwp1281; }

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
    bool loginRequested = false;
    int32_t address = -1;
    int32_t connectionId_ = -1;
    TableEntry entry{};
    int32_t setupAnswerId = 0;
    int32_t ownId = 0;
    int32_t rxId = 0;
    int8_t ecuBlockSize = 0;
    int32_t t3 = 0;
    Plugin::CanPacket parametersRequest;
    Plugin::CanPacket setupRequest;
    Tp::CanLog canLog;
    std::set<int32_t> rxIds_;
    Tp::OwnedIds ids;
    double connectionCreated = 0.0;
};

} // namespace SmTp16
