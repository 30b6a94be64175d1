#pragma once
// TP 2.0 transport: sets up a dynamic channel through the broadcast id 0x200, negotiates the channel
// parameters, then carries the host's KWP2000 requests in acknowledged blocks and hands back the
// ECU's responses; keeps the idle channel alive with channel tests and tears it down again.
#include "shared/can/ChannelLogin.h"
#include "shared/framework/Payloads.h"

#include <optional>

namespace Plugin {
class Hardware;
}

namespace SmTp20 {

// Ids in use by every TP 2.0 machine of the process, and its connected channels (at most 4).
Tp::ChannelRegistry& registry();
constexpr int32_t kMaxConnected = 4;

// Logical TP 2.0 address of an ECU address (0..0x7F); empty where the ECU has none.
std::optional<uint8_t> logicalAddress(int32_t address);

using Can::EvFault;
using Can::EvIterate;
using Can::EvLogin;
using Can::EvLogout;

struct Disconnected;
// The login states are Tp's (shared/can/ChannelLogin.h), named after how TP 2.0 logs in.
struct LoginRules;
using LoggingIn = Tp::LoggingIn<LoginRules>;
using ChannelSetup = Tp::ChannelSetup<LoginRules>;
using ConnectionSetup = Tp::ConnectionSetup<LoginRules>;
using LoginRetry = Tp::LoginRetry<LoginRules>;
using LoginFailed = Tp::LoginFailed<LoginRules>;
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
using Can::kMaxRxQueue;

class Sm : public Tp::ChannelMachine<Sm, Disconnected> {
public:
    explicit Sm(const TransportContext& context);
    ~Sm() override;

    // Initiates the machine where the states are known.
    void start() override;

    // A setup answer for our receive id; the transmit id it names, or empty.
    std::optional<int32_t> setupAnswer(const Plugin::CanPacket& frame) const;

    // How the connected channel reads and sends (Tp::ConnectedChannel).
    int32_t transmitId() const { return txId; }
    static constexpr bool kAnswersChannelTests = true;
    static constexpr bool kAnyFrameIsTraffic = false;

    uint8_t logical = 0;
    int32_t txId = 0;
    bool requestDone = false;
};

} // namespace SmTp20
