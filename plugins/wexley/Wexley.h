#pragma once
// An FTDI-based OBD interface that does the OBD work itself: it searches the vehicle's protocol,
// frames the requests for the bus it found and returns the ECU answers. The device has no K-line or
// CAN stack: it speaks the interface's byte-coded commands at 9600 baud, reports one OBD connection
// (functional address 0x33) to the host and cuts the interface's data frames into ECU messages.
#include "shared/adapters/CableDeviceStates.h"
#include "shared/adapters/DeviceBase.h"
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
#include <vector>

class Wexley : public DeviceMachine::DeviceBase<Wexley> {
public:
    Wexley(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port, const std::string& basePath,
           HostResponseQueue* responseQueue, Logger* logger, uint8_t option);

    // Refuses at once what the interface cannot serve; the rest goes to the machine.
    void login(const LoginParams& params, int32_t requestId) override;
    // A login result the machine holds is reported first, on its own tick.
    void iterate() override;
    bool scan() override;

    static constexpr int32_t kUsbId = 0x0403BCF0;
    static constexpr int32_t kObdAddress = 0x33;

    // The interface's commands.
    struct hwCmd {
        static const std::string identify, getVersion, getProtocol, searchProtocol, searchProtocol2800, idle,
            sendRequest, ack, kwpStopCommunication, firmware2600Setup;
    };

    // One answer frame read outside a command is whole (by its first byte).
    static bool frameComplete(const std::string& frame);
    // How long the frame that starts the bytes is: 0 while that cannot be told yet, -1 for a first
    // byte that starts no frame.
    static int frameLength(const std::string& bytes);

    // What the decoders make of a data frame's userdata: ECU messages with their addresses, or why
    // nothing (a log text).
    struct Answer {
        std::string data;
        int32_t address = -1;
    };
    struct Decoded {
        std::vector<Answer> answers;
        std::string error; // the log text's explanation; empty when all was taken
    };
    static Decoded decodeCan11(const std::string& userdata);
    static Decoded decodeCan29(const std::string& userdata);
    static Decoded decodeIso9141(const std::string& userdata);
    static Decoded decodeKwp(const std::string& userdata);

    struct EvDiagnoseSession;
    struct States;
    struct Disconnected;
    struct Detected;
    struct Connected;
    struct LoggingIn;
    struct DiagnoseSession;
    class Sm;
};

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

    static constexpr size_t kMaxFrame = 257;    // 02, n, up to 255 data bytes
    static constexpr size_t kMaxBuffered = 1024;
    static constexpr int kMaxRefusals = 3;

    bool writeSerial(const std::string& bytes);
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
    void onDetected() override { connectionId = -1; }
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
    void deliver(const Decoded& decoded, const char* what);
    void deliverAnswer(const std::string& data, int32_t address);

    boost::shared_ptr<Plugin::ConnectionInfo> connection;
    Timeout responseTimer;
    Timeout pause;
    int32_t txAddress = 0xF1;
    bool retryPending = false;
    int refusals = 0;
};
