#pragma once
// What every CAN transport machine offers the connection machine that owns it: events in, state
// codes and the login result out, frames through the device's bus queue.
#include "shared/framework/CanPacket.h"
#include "shared/framework/LoginParams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace Plugin {
class Hardware;
}

// With what a connection machine builds each of its transports. The two words are the connection
// machine's own, shared by its three transports.
struct TransportContext {
    Plugin::Hardware* hardware = nullptr;   // not owned
    int32_t channel = 1;
    int32_t* transportCode = nullptr;
    int32_t* filterChanged = nullptr;
};

// One frame waiting in a transport's transmit queue, with the pause that must have passed first and,
// for a frame of a host request, the watch that hears whether the device wrote it.
struct CanTxEntry {
    Plugin::CanPacket frame;
    int32_t pause = 0;   // milliseconds
    Plugin::CanWriteOutcome outcome = Plugin::CanWriteOutcome();
};

namespace Can {

// Values of the shared transport word: which transport has claimed the connection.
namespace TransportCode {
enum : int32_t { None = 0, Tp20 = 1, Tp16 = 2, IsoTp = 3 };
}

// State codes every transport and the connection machine report.
namespace StateCode {
enum : int32_t { Disconnected = 0, LoggingIn = 1, Connected = 2, LoginFailed = 3 };
}

class Transport {
public:
    virtual ~Transport() = default;

    // Initiates the machine (enters its disconnected state).
    virtual void start() = 0;
    // Terminates the machine so its exit actions run (a held connection is released) before the
    // owner destroys it.
    virtual void stop() = 0;

    virtual void login(const LoginParams& params, int32_t requestId) = 0;
    virtual void logout() = 0;
    virtual void iterate() = 0;
    // Called outside the event queue for every received frame; the frame is kept for the next iterate.
    virtual void onFrame(const Plugin::CanPacket& frame) = 0;

    virtual int32_t stateCode() const = 0;
    virtual const LoginCommandResult& result() const = 0;
    virtual int32_t connectionId() const = 0;
    // The identifiers this transport wants to receive, for the CAN filter.
    virtual const std::set<int32_t>& rxIds() const = 0;
    // A transport whose channel comes up before its session (TP 1.6) narrows this.
    virtual bool isConnected() const { return stateCode() == StateCode::Connected; }
};

// The buses a CAN stack on `channel` serves: its own channel and "any bus".
inline bool servesBus(const BusId& bus, int32_t channel) {
    return bus == BusId(BusId::Can, channel) || bus == BusId(BusId::Any, -1);
}

using TransportMaker = std::function<std::unique_ptr<Transport>(const TransportContext&)>;

// How a connection machine gets its three transports; tests put their own in.
struct TransportFactory {
    TransportMaker isoTp;
    TransportMaker tp20;
    TransportMaker tp16;

    // The transports this library carries; a protocol not built yet gets an AbsentTransport.
    static TransportFactory standard();
};

// Stands in for a transport this build does not carry: every login fails at once.
class AbsentTransport : public Transport {
public:
    explicit AbsentTransport(const TransportContext& context) : context_(context) {}
    void start() override { state_ = StateCode::Disconnected; }
    void stop() override {}
    void login(const LoginParams& params, int32_t requestId) override;
    void logout() override {}
    void iterate() override {}
    void onFrame(const Plugin::CanPacket&) override {}
    int32_t stateCode() const override { return state_; }
    const LoginCommandResult& result() const override { return result_; }
    int32_t connectionId() const override { return -1; }
    const std::set<int32_t>& rxIds() const override { return rxIds_; }

private:
    TransportContext context_;
    int32_t state_ = StateCode::Disconnected;
    LoginCommandResult result_;
    std::set<int32_t> rxIds_;
};

} // namespace Can
