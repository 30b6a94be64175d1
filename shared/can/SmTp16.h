#pragma once
// TP 1.6 transport: a channel set up through a broadcast set-up id, the channel parameters, then,
// inside the channel, a KWP1281 or KWP2000 session opened the K-line way (address with parity, 55 and
// two key bytes, the inverted second key byte). Host requests travel as KWP1281 blocks or KWP2000
// frames; the answers are unwrapped.
#include "shared/can/ChannelLogin.h"
#include "shared/framework/Protocol.h"

#include <optional>
#include <string>
#include <vector>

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

using Can::EvFault;
using Can::EvIterate;
using Can::EvLogin;
using Can::EvLogout;

struct Disconnected;
// The login states are Tp's (shared/can/ChannelLogin.h), named after how TP 1.6 logs in.
struct LoginRules;
using LoggingIn = Tp::LoggingIn<LoginRules>;
struct DelayChannelSetup;
using ChannelSetup = Tp::ChannelSetup<LoginRules>;
using ConnectionSetup = Tp::ConnectionSetup<LoginRules>;
using LoginRetry = Tp::LoginRetry<LoginRules>;
using LoginFailed = Tp::LoginFailed<LoginRules>;
struct Connected;
struct Idle;
struct TxConnection;
struct RxConnection;
struct Logout;

constexpr int32_t kMaxLoginTries = 5;
using Can::kMaxRxQueue;

class Sm : public Tp::ChannelMachine<Sm, Disconnected> {
public:
    explicit Sm(const TransportContext& context);
    ~Sm() override;

    // Initiates the machine where the states are known.
    void start() override;

    // The channel comes up before the session: connected only once the session is open.
    bool isConnected() const override {
        return stateCode_ == Can::StateCode::Connected && result_.state == Device::LoginState::LoggedIn;
    }

    // The ECU's transmit id from a set-up answer, or empty.
    std::optional<int32_t> setupAnswer(const Plugin::CanPacket& frame) const;
    // Takes the ECU's transmit id as the receive id, giving back one taken before.
    void takeRxId(int32_t id);
    bool kwp1281() const { return result_.params.protocol == Device::Protocol::Kwp1281; }

    // How the connected channel reads and sends (Tp::ConnectedChannel): every frame taken counts as
    // traffic, and A3 gets no answer of its own.
    int32_t transmitId() const { return ownId; }
    static constexpr bool kAnswersChannelTests = false;
    static constexpr bool kAnyFrameIsTraffic = true;

    bool loginRequested = false;
    TableEntry entry{};
    int32_t ownId = 0;
};

} // namespace SmTp16
