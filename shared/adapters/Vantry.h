#pragma once
// The AT-command adapter driver: finds an OBD interpreter adapter on a serial port by trying its
// rates, identifies its family and firmware, runs OBD logins to the functional address 0x33 and
// carries requests as hex command lines. The owning device writes the login results the driver
// prepares (result ready flag); the driver knows nothing of its owner.
#include "shared/adapters/AdapterLoss.h"
#include "shared/adapters/VantryReply.h"
#include "shared/framework/AdapterLogFile.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/LoginParams.h"
#include "shared/framework/Object.h"
#include "shared/framework/RepeatLimiter.h"
#include "shared/framework/Stopwatch.h"
#include "shared/framework/Timeout.h"

#include <boost/mpl/list.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Plugin {
class Hardware;
struct ConnectionInfo;
} // namespace Plugin
namespace zelq {
class ComPort;
}
class Logger;

namespace Vantry {

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

// The AT vocabulary (each written followed by CR).
extern const char* const kAti;
extern const char* const kAtQorvIdent;   // "at!01"
extern const char* const kAtIdentity;    // "at!00"
extern const char* const kAtz;
extern const char* const kAte0;
extern const char* const kAtl0;
extern const char* const kAth1;
extern const char* const kAtpc;
extern const char* const kAtp0;
extern const char* const kAtsp0;
extern const char* const kAtsp3;
extern const char* const kAtsp6;
extern const char* const kAtp3;
extern const char* const kAtp6;
extern const char* const kAts1;
extern const char* const kAtsb3;
extern const char* const kAtpps;
extern const char* const kAtv;
extern const char* const kSti;
extern const char* const kStdi;
extern const char* const kAtk;
extern const char* const kAtkw;
extern const char* const kAtdpn;
extern const char* const kAtn;
extern const char* const kObdLogin;      // "0100"
extern const char* const kKwpStop;       // "82"
extern const char* const kOk;
extern const char* const kAuto;
extern const char* const kRejected;      // "?"
extern const char* const kNoData;
extern const char* const kOutOfStep;     // ">?\r>?\r>?\r"
extern const char* const kBusInitError;  // "BUS INIT: ...ERROR"

// Serial rates of the probe, in the order tried.
extern const int kProbeRates[7];

// Adapter kinds (the family decides the command forms).
enum AdapterKind : int {
    KindUnknown = 0, KindOlderChip = 1, KindGeneric = 2, KindStn = 3, KindDxm1 = 4, KindQorv = 5,
    KindTarnel = 6, KindDiamex = 7, KindObdKey = 8
};

// Kinds 4 to 7 speak the "atp" form of the protocol commands.
inline bool usesAtpForm(int kind) { return kind >= KindDxm1 && kind <= KindDiamex; }

enum StateCode : int { CodeDisconnected = 1, CodeConnected = 3, CodeLoggingIn = 4, CodeDiagnoseSession = 5 };

// Firmware-update addresses stored in the update hint: settings read once from the environment
// (VANTRY_UPDATE_URL_GRISBO, VANTRY_UPDATE_URL_HALVEX), these defaults otherwise; see README.
struct UpdateAddresses {
    std::string grisbo = "https://www.grisbo.example/firmware";
    std::string halvex = "https://www.halvex.example/firmware";
};
UpdateAddresses& updateAddresses();

struct EvScan : sc::event<EvScan> {};
struct EvConnected : sc::event<EvConnected> {};
struct EvLogin : sc::event<EvLogin> {
    EvLogin(const LoginParams& p, int32_t id) : params(p), requestId(id) {}
    LoginParams params;
    int32_t requestId;
};
struct EvLogout : sc::event<EvLogout> {};
struct EvIterate : sc::event<EvIterate> {};
struct EvDiagnoseSession : sc::event<EvDiagnoseSession> {};
struct EvClose : sc::event<EvClose> {};

struct Disconnected;

class Sm : public sc::state_machine<Sm, Disconnected> {
public:
    Sm(Plugin::Hardware* device, zelq::ComPort* port, uint8_t probeLog, uint8_t fullLog);
    ~Sm();
    Sm(const Sm&) = delete;
    Sm& operator=(const Sm&) = delete;

    // Members, in this order. Owners read and write the flags, the login result with its request id,
    // the connection and the connection id. The cancel flag and the login running flag are also
    // read and written by the owner's cancelLogin, from whichever thread the host calls it on.
    CancelFlag cancelFlag{0};
    uint8_t found = 0;
    uint8_t keyByteForm = 0;
    uint8_t probeLog;
    uint8_t fullLog;
    LoginCommandResult loginResult;
    int32_t requestId = -1;
    uint8_t resultReady = 0;
    std::atomic<uint8_t> loginRunning{0};
    Plugin::Hardware* device;
    boost::shared_ptr<Plugin::ConnectionInfo> connection;
    Logger* logger;
    std::atomic<int32_t>* statusWord;
    const ExitFlag* exitFlag;
    int32_t baudrate = 0;
    zelq::ComPort* port;
    Timeout backOff;
    Stopwatch activity;
    int adapterKind = KindUnknown;
    uint8_t dataSent = 0;
    int32_t connectionId = -1;
    uint8_t reconnect = 0;
    int stateCode = 0;
    int messageCount = 0;
    uint8_t stripEchoFlag = 1;
    int replyTimeout = 1000;
    std::string closeCommand;
    uint8_t promptSeen = 0;
    AdapterLogFile logFile;
    // Lines about refused adapter text: a few a second of each kind, then a count. Every command
    // flushes it (the driver reads only inside one), and the machine's end in full.
    Plugin::RepeatLimiter repeats;
    // The request of the step in progress: the answers of the adapter's reply are judged by it.
    std::string requestInFlight;
    // A write of the port that failed while connected (every exchange starts with one): the
    // adapter is gone. Named once; the state that sees it leaves for Disconnected, and every later
    // exchange fails at once without touching the port.
    DeviceMachine::AdapterLoss loss;
    void noteLoss(const char* why);

    // Command exchange.
    Reply execAtCmd(const std::string& command, int timeoutMs = 2000);
    Reply readReply(int timeoutMs);
    std::string readChunk();
    bool resetAdapter();
    bool closeProtocol();
    bool reinitialise();
    bool findHardware(int baud);
    void logLine(const std::string& text);

    // Identification.
    bool identifyAdapter(const Reply& answer);
    bool identifyQorv(const Reply& answer);
    static bool isVantryCompatible(const std::string& text);
    bool isStn();
    std::string stnDeviceName(const std::string& stiAnswer);
    void parseIdentity(const std::string& keyword, const std::string& answer);
    void splitNameVersion(const std::string& text);
    void parseObdKey(const std::string& answer);
    void handleDxm1(const std::string& answer);
    void configureAdapter();
    void readAdapterIdentity();
    void logDxmParams();
    bool logProgrammableParams();
    void checkFirmware(double threshold, const std::string& address);

    // Login and diagnose session.
    bool selectProtocol(int type);
    bool isDataReply(const Reply& answer) const;
    void determineProtocol(const Reply& answer);
    std::string readKeyBytes();
    void confirmRequest(const std::string& data, int testerAddress, int packetId);
    void isoStep();
    void kwpStep();
    bool processCanReply(const std::vector<std::string>& lines);
    void deliverCan(int address, const std::string& data);
    // An answer goes to the host only under the request it answers (by the shared answer rule); a
    // line the adapter hands back that answers another one (a late answer) is dropped with one line.
    bool answersInFlight(const std::string& data);
    void endSession();
    int testerAddress() const;

    // Refuses a login request at once (state 4 and the reason).
    void refuseLogin(const LoginParams& params, int32_t request, int32_t reason);
    // Writes a result that is still waiting for the owner (the owner calls it when it stops the
    // driver): a logged-in result that was never handed over becomes a failed one.
    void answerPendingLogin();

    // Used by the states.
    void writeStatus(int32_t status);
    bool updateHintSet() const;
    void dropConnection();
    const char* connName() const;
    void logError(const char* what, const std::string& text);
    // A reaction that throws: "Vantry (<connection>): <label>: (<what>)", and the machine goes to
    // Disconnected.
    template <class State, class Body>
    sc::result guardedReaction(State& state, const char* label, Body&& body) {
        return Plugin::guardedReaction<Disconnected>(state, std::forward<Body>(body),
                                                     [&](const char* what) { logError(label, what); });
    }
    bool inSession() const { return stateCode == CodeDiagnoseSession; }
    // The diagnose session runs for that connection: only then does a logout of it end something.
    bool holdsSession(int32_t id) const { return inSession() && connectionId == id; }

private:
    void drainUntilQuiet();
    bool exchangeLogged() const;
};

struct Detected;
struct Connected;
struct LoggingIn;
struct DiagnoseSession;

struct Disconnected : sc::state<Disconnected, Sm> {
    typedef mpl::list<sc::custom_reaction<EvScan>, sc::custom_reaction<EvConnected>, sc::custom_reaction<EvLogin>>
        reactions;
    explicit Disconnected(my_context ctx);
    sc::result react(const EvScan&);
    sc::result react(const EvConnected&);
    sc::result react(const EvLogin&);
};

struct Detected : sc::state<Detected, Sm> {
    typedef mpl::list<sc::custom_reaction<EvScan>, sc::custom_reaction<EvLogin>> reactions;
    explicit Detected(my_context ctx);
    sc::result react(const EvScan&);
    sc::result react(const EvLogin&);
};

struct Connected : sc::state<Connected, Sm> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvIterate>, sc::custom_reaction<EvClose>>
        reactions;
    explicit Connected(my_context ctx);
    sc::result react(const EvLogin&);
    sc::result react(const EvIterate&);
    sc::result react(const EvClose&);
    uint32_t counter = 0;
};

struct LoggingIn : sc::state<LoggingIn, Sm> {
    typedef mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvDiagnoseSession>,
                      sc::custom_reaction<EvClose>, sc::custom_reaction<EvLogin>>
        reactions;
    explicit LoggingIn(my_context ctx);
    void exit();
    sc::result react(const EvIterate&);
    sc::result react(const EvDiagnoseSession&);
    sc::result react(const EvClose&);
    sc::result react(const EvLogin&);
    int counter = 0;
    Timeout loginTimeout;
};

struct DiagnoseSession : sc::state<DiagnoseSession, Sm> {
    typedef mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvLogout>, sc::custom_reaction<EvConnected>,
                      sc::custom_reaction<EvLogin>>
        reactions;
    explicit DiagnoseSession(my_context ctx);
    void exit();
    sc::result react(const EvIterate&);
    sc::result react(const EvLogout&);
    sc::result react(const EvConnected&);
    sc::result react(const EvLogin&);
    int tester = 0xF1;
};

} // namespace Vantry
