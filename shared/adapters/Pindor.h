#pragma once
// Driver of a CAN adapter that speaks the ASCII-CAN line protocol over a serial port: finds it at one
// of two serial rates, identifies its firmware, opens the channel at 500 kbit/s, keeps the line alive,
// writes the frames queued for bus {6,1}, hands every received frame to the host and to its own CAN
// manager, and sets the adapter's acceptance filter when the manager asks. It runs only on the thread
// that processes its owner's events: no thread, no lock.
#include "shared/adapters/AdapterLoss.h"
#include "shared/adapters/PindorLine.h"
#include "shared/can/CanManager.h"
#include "shared/framework/CanPacket.h"
#include "shared/framework/LoginParams.h"
#include "shared/framework/Object.h"
#include "shared/framework/RepeatLimiter.h"
#include "shared/framework/Stopwatch.h"
#include "shared/framework/Timeout.h"

#include <boost/statechart/event.hpp>
#include <boost/statechart/state_machine.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Logger;
namespace Plugin {
class Hardware;
}
namespace zelq {
class ComPort;
}

namespace Pindor {

struct EvScan : boost::statechart::event<EvScan> {};
struct EvOpen : boost::statechart::event<EvOpen> {};
struct EvLogin : boost::statechart::event<EvLogin> {
    EvLogin(const LoginParams& p, int32_t id) : params(p), requestId(id) {}
    LoginParams params;
    int32_t requestId;
};
struct EvLogout : boost::statechart::event<EvLogout> {
    explicit EvLogout(int32_t id) : connectionId(id) {}
    int32_t connectionId;
};
struct EvIterate : boost::statechart::event<EvIterate> {};
// Posted only by the machine itself.
struct EvConnected : boost::statechart::event<EvConnected> {};
struct EvFault : boost::statechart::event<EvFault> {};

struct Disconnected;
struct Detected;
struct Connected;

// A login answer the owning device writes to the host on its next iterate.
struct PendingResult {
    LoginCommandResult result;
    int32_t requestId;
};

// Adapter variants: how (and whether) the acceptance filter is written.
namespace Variant {
enum : int32_t { Unknown = 0, Plain = 1, Filter29 = 2, Filter11 = 3 };
}

// Command vocabulary, each written followed by CR.
extern const char* const kCmdVersion;
extern const char* const kCmdInfo;
extern const char* const kCmdInfo2;
extern const char* const kCmdClose;
extern const char* const kCmdBitrate500k;
extern const char* const kCmdOpen;
extern const char* const kCmdSerialRate250k;

constexpr int kProbeBaud1 = 57600;
constexpr int kProbeBaud2 = 250000;
constexpr int kRaisedBaud = 250000;
constexpr int kProbeWaitMs = 30;
constexpr int kCommandWaitMs = 2000;
constexpr int kSerialRateWaitMs = 100;
constexpr int kBackOffMs = 1000;
constexpr double kKeepAliveIdleMs = 1000;
constexpr int32_t kUsbIdPlain = 0x0403FFA8;
// Frame and acknowledgement lines kept while a command waits for its answer.
constexpr size_t kMaxKeptLines = 1024;

class Sm : public boost::statechart::state_machine<Sm, Disconnected> {
public:
    // The creator may set the reconnect flag (and the variant) and must then initiate the machine.
    // The device is required; without a port every read and write is skipped.
    Sm(Plugin::Hardware* device, zelq::ComPort* port);
    ~Sm();
    Sm(const Sm&) = delete;
    Sm& operator=(const Sm&) = delete;

    // The events, for owners that do not see the states (the state-chart calls need them complete).
    void start();    // initiate: Disconnected, or straight on to Connected with the reconnect flag
    void stop();     // terminate, so the exit actions run
    void scan();
    void open();
    void login(const LoginParams& params, int32_t requestId);
    void logout(int32_t connectionId);
    void iterate();
    bool isConnected() const;

    bool findHardware(int baud);
    bool reinitialise();
    // Writes the command and waits up to timeoutMs for its answer: the lines of the read that brought
    // a CR, a BEL or a text line. Frame and "z" lines that come meanwhile are kept for processRxLine.
    std::vector<std::string> execCommand(const std::string& command, int timeoutMs);
    // What the port holds now, cut into lines.
    std::vector<std::string> readLines();
    void processRxLine(const std::string& line);
    bool parseVersion(const std::vector<std::string>& lines);
    void queryAdapterInfo();
    void raiseSerialRate();
    void transmit();
    void txConfirmation(const Plugin::CanPacket& frame, int packetId);
    void setAcceptanceFilter(const std::set<int32_t>& ids);
    void queueLoginResult(const LoginParams& params, int requestId, int reason);

    // Lines kept during commands, through processRxLine (only in Connected; elsewhere they are dropped).
    void processKeptLines();
    // One command with the standard wait, its answer and the kept lines through processRxLine.
    void runCommand(const char* command);
    void logLine(LogPriority priority, LogColour colour, const char* format, ...) __attribute__((format(printf, 4, 5)));

    // Members, in order.
    uint8_t foundFlag = 0;
    LoginParams pendingLogin;
    int32_t pendingRequestId = -1;
    std::deque<PendingResult> pendingResults;
    Plugin::Hardware* device;
    Logger* logger;
    std::atomic<int32_t>* statusWord;
    const ExitFlag* exitFlag;
    int32_t baudRate = 0;
    zelq::ComPort* port;
    Timeout backOff;
    Stopwatch activity;
    LineCutter receiveBuffer;
    std::string lastCommand;
    std::string adapterInfo;
    uint8_t reconnectFlag = 0;
    // The driver is the device's own machine (not one mode of another device's): leaving service
    // it lets go of the line, and a scan opens it again (AdapterLoss.h).
    bool ownsLine = false;
    std::unique_ptr<Can::Manager> canManager;
    int32_t adapterVariant = Variant::Unknown;

    // Beyond those: what keeps answers and frames apart.
    std::deque<std::string> keptLines;
    bool keepLines = false;          // true while Connected
    uint64_t linesReceived = 0;      // every line cut so far: any line is life for the keep-alive
    int32_t iterateCounter = 0;      // of the Connected state
    // A read or write of the port that failed while Connected: the adapter is gone. Named once,
    // it ends the connection at once; until then every later step fails without touching the port.
    DeviceMachine::AdapterLoss loss;
    bool noteLoss(const char* why); // true for the first, which it names
    // Lines about refused or unknown input: a few a second of each kind, then a count. Flushed by
    // every iterate, and in full when the machine goes.
    Plugin::RepeatLimiter repeats{[this](LogPriority p, LogColour c, const std::string& text) {
        logLine(p, c, "%s", text.c_str());
    }};

private:
    void noteDropped();
    std::string portName_;
    FrameLine txLine_;               // reused by transmit
};

} // namespace Pindor
