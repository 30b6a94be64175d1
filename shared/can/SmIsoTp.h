#pragma once
// ISO 15765-2 transport on 11-bit identifiers: UDS on physical addressing, OBD-2 on the functional
// address 0x33 (sent to 0x7DF, answered by several ECUs). Logs in with a probe request, then carries
// the host's requests segmented into frames and hands back the reassembled answers.
#include "shared/can/TpChannel.h"
#include "shared/can/TransportMachine.h"
#include "shared/framework/Protocol.h"
#include "shared/framework/Payloads.h"
#include "shared/framework/Stopwatch.h"
#include "shared/framework/Timeout.h"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace Plugin {
class Hardware;
}

namespace SmIsoTp {

// Process-wide state of every ISO 15765-2 machine of the process: the identifier lookups built from
// the first device's table, beside the number of connected machines (at most 4). The registry's one
// lock guards it all.
class Registry : public Tp::ConnectionRegistry {
public:
    static constexpr int kMaxConnected = 4;

    static Registry& instance();

    // Fills the lookups from the device's table when they are still empty.
    void fillOnce(const Plugin::Hardware& hardware);
    std::optional<int32_t> txIdFor(int32_t address) const;
    std::optional<int32_t> rxIdFor(int32_t address) const;

    // Empties the lookups and the count (tests only: every machine must be gone).
    void reset();

private:
    Registry() : ConnectionRegistry(kMaxConnected) {}
    std::map<int32_t, int32_t> txIdByAddress_;
    std::map<int32_t, int32_t> rxIdByAddress_;
};

using Can::EvFault;
using Can::EvIterate;
using Can::EvLogin;
using Can::EvLogout;

struct Disconnected;
struct LoggingIn;
struct LoginRetry;
struct LoginFailed;
struct Connected;
struct Idle;
struct TxConnection;
struct RxConnection;

constexpr int32_t kFunctionalAddress = 0x33;
constexpr int32_t kFunctionalTxId = 0x7DF;
constexpr int32_t kFixedTxId = 0x700;
using Can::kMaxRxQueue;

class Sm : public Can::TransportMachine<Sm, Disconnected> {
public:
    explicit Sm(const TransportContext& context);
    ~Sm() override;

    // Transport
    void start() override;
    void stop() override;
    void onFrame(const Plugin::CanPacket& frame) override;

    // Used by the states: gives a held connection back and forgets the ECU's identifiers.
    void release();
    void addRxId(int32_t id);
    // The protocol whose answers the connection files: the login's own when it asked for KWP2000
    // (its ECUs answer KWP2000's services over this transport), else the one the login reports.
    int32_t filingProtocol() const {
        return request.protocol == Device::Protocol::Kwp2000 ? int32_t(Device::Protocol::Kwp2000)
                                                             : result_.params.protocol;
    }

    int32_t tryCount = 0;
    int32_t txId = -1;
    std::set<int32_t> responders;
    std::string expectedAnswer;
    std::map<int32_t, int32_t> txIdByRxId;
    bool completeOwedByTx = false;
    bool completeOwedByRx = false;
    Plugin::CanPacket probeFrame;
};

} // namespace SmIsoTp
