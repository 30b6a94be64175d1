#pragma once
// The Wexley machine: the device-machine pattern's Disconnected and Detected, and its own
// Connected, LoggingIn (the interface searches the vehicle's protocol) and DiagnoseSession (one OBD
// connection whose requests the interface frames for the bus it found).
#include "plugins/wexley/Wexley.h"
#include "plugins/wexley/WexleyFrames.h"
#include "shared/adapters/AdapterLoss.h"
#include "shared/adapters/CableDeviceStates.h"
#include "shared/adapters/DeviceMachine.h"
#include "shared/framework/Stopwatch.h"
#include "shared/framework/Timeout.h"

#include <boost/mpl/list.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <cstdint>
#include <set>
#include <string>

namespace wexley_detail {
namespace sc = boost::statechart;
namespace mpl = boost::mpl;
} // namespace wexley_detail

struct Wexley::EvDiagnoseSession : wexley_detail::sc::event<Wexley::EvDiagnoseSession> {};

// Wexley's states by the roles the shared templates give them.
struct Wexley::States {
    using Machine = Wexley::Sm;
    using Disconnected = Wexley::Disconnected;
    using Detected = Wexley::Detected;
    using UpdateRequired = DeviceMachine::None; // Wexley has none: open enters Connected
    using Connected = Wexley::Connected;        // Wexley's own: no modes, one OBD connection
};

// The device-machine pattern's members come first (DeviceMachine::Core): the found flag is what
// `scan` returns, the login result and pending request id are those of the current login, and
// baudRate is the rate the identification set.
class Wexley::Sm : public DeviceMachine::Machine<Wexley::States> {
public:
    Sm(Wexley* device, zelq::ComPort* port);
    ~Sm() override;

    // Members after the pattern's.
    uint8_t resultReady = 0;
    Timeout backoff;
    Stopwatch activity;
    std::string lastRequest;
    int32_t lastRequestId = 0;
    uint8_t requestPending = 0;
    int32_t connectionId = -1;
    uint32_t usbId = 0;
    std::string rxBuffer;
    int32_t firmware = 0;

    static constexpr size_t kMaxBuffered = 1024;
    static constexpr int kMaxRefusals = 3;

    // A write the port refuses, or a read that fails, is the interface lost (noteLoss).
    bool writeSerial(const std::string& bytes);
    // The first loss while connected: "Wexley <port>: adapter lost (<why>)", once, and EvClose ends
    // the session (its request and connection) and takes the machine to Disconnected.
    void noteLoss(const std::string& why);
    // The keep-alive (the identification): false, with the loss named, when nothing answers it.
    bool answersKeepAlive();
    std::string execHwCmd(const std::string& command, int timeoutMs);
    std::string readFrame();
    bool reinitialise() override;
    bool echoDetected(int baudrate);
    bool parseIdentAnswer(const std::string& answer);
    void applyProtocolCode(int code);
    void logoutEcu();
    // The running login ends unreported (close, an exception): it is answered failed now.
    void failRunningLogin();

    // Hooks of the shared states.
    bool findHardware() override;
    void onDisconnected() override;
    void onDetected() override {
        connectionId = -1;
        loss.disarm();
    }
    // No CAN bus of the host's here: the interface frames its own requests.
    void setCanFilter(const std::set<int32_t>&) override {}

    const char* portName() const;

private:
    std::string readChunk(int max);
    void bufferBytes(const std::string& bytes);
};

struct Wexley::Disconnected : DeviceMachine::CableDisconnected<Wexley::Disconnected, Wexley::States> {
    using CableDisconnected::CableDisconnected;
};

struct Wexley::Detected : DeviceMachine::CableDetected<Wexley::Detected, Wexley::States> {
    using CableDetected::CableDetected;
};

struct Wexley::Connected : wexley_detail::sc::state<Wexley::Connected, Wexley::Sm>,
                           DeviceMachine::Plays<Wexley::States, DeviceMachine::Role::Connected> {
    typedef wexley_detail::mpl::list<wexley_detail::sc::custom_reaction<EvLogin>,
                                     wexley_detail::sc::custom_reaction<EvIterate>,
                                     wexley_detail::sc::custom_reaction<EvClose>,
                                     wexley_detail::sc::custom_reaction<EvLogout>>
        reactions;
    explicit Connected(my_context ctx);
    wexley_detail::sc::result react(const EvLogin&);
    wexley_detail::sc::result react(const EvIterate&);
    wexley_detail::sc::result react(const EvClose&);
    // No session here (nor while logging in): a logout has nothing to end and is answered at once.
    wexley_detail::sc::result react(const EvLogout&);
    int counter = 0;
};

struct Wexley::LoggingIn : wexley_detail::sc::state<Wexley::LoggingIn, Wexley::Sm> {
    typedef wexley_detail::mpl::list<wexley_detail::sc::custom_reaction<EvIterate>,
                                     wexley_detail::sc::custom_reaction<EvDiagnoseSession>,
                                     wexley_detail::sc::custom_reaction<EvClose>,
                                     wexley_detail::sc::custom_reaction<EvLogin>,
                                     wexley_detail::sc::custom_reaction<EvLogout>>
        reactions;
    explicit LoggingIn(my_context ctx);
    wexley_detail::sc::result react(const EvIterate&);
    wexley_detail::sc::result react(const EvDiagnoseSession&);
    wexley_detail::sc::result react(const EvClose&);
    wexley_detail::sc::result react(const EvLogin&);
    wexley_detail::sc::result react(const EvLogout&);
    Timeout limit;
    bool first = true;
};

struct Wexley::DiagnoseSession : wexley_detail::sc::state<Wexley::DiagnoseSession, Wexley::Sm> {
    typedef wexley_detail::mpl::list<wexley_detail::sc::custom_reaction<EvIterate>,
                                     wexley_detail::sc::custom_reaction<EvLogout>,
                                     wexley_detail::sc::custom_reaction<EvClose>,
                                     wexley_detail::sc::custom_reaction<EvLogin>>
        reactions;
    explicit DiagnoseSession(my_context ctx);
    wexley_detail::sc::result react(const EvIterate&);
    wexley_detail::sc::result react(const EvLogout&);
    wexley_detail::sc::result react(const EvClose&);
    wexley_detail::sc::result react(const EvLogin&);

    // The session ends under a request (idle, logout, close, an error): a request sent and not
    // yet answered, or one being retried, gets its response-complete notice before loggedOut.
    void settleRequest();
    void sendRequest(bool kwp);
    void markRequestSent(bool kwp);
    void receive(bool kwp);
    void deliver(const WexleyFrames::Decoded& decoded, const char* what);
    void deliverAnswer(const std::string& data, int32_t address);

    boost::shared_ptr<Plugin::ConnectionInfo> connection;
    Timeout responseTimer;
    Timeout pause;
    int32_t txAddress = 0xF1;
    bool retryPending = false;
    int refusals = 0;
};
