#pragma once
// The machine that owns one K-line interface on one serial port for one device: it watches the
// line while nobody is logged in, runs the ECU login on the caller's thread, hands a logged-in
// session to the I/O thread and takes it back, and can play an ECU that answers a tester's 5-baud
// initialisation. Devices drive it only by posting events from the host's calls.
#include "shared/framework/LoginParams.h"
#include "shared/framework/Stopwatch.h"
#include "shared/framework/Timeout.h"
#include "shared/kline/EmulatedEcu.h"
#include "shared/kline/IoThread.h"
#include "shared/kline/KklIo.h"
#include "shared/kline/SmLogin.h"

#include <boost/mpl/list.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace Plugin {
class Hardware;
struct ConnectionInfo;
} // namespace Plugin
namespace zelq {
class ComPort;
}
class Logger;

namespace SmKkl {

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

struct EvScan : sc::event<EvScan> {};
struct EvOpen : sc::event<EvOpen> {};
struct EvHwOpen : sc::event<EvHwOpen> {};
struct EvOpenEmulator : sc::event<EvOpenEmulator> {};
struct EvLogin : sc::event<EvLogin> {
    EvLogin(const LoginParams& p, int32_t id) : params(p), requestId(id) {}
    LoginParams params;
    int32_t requestId;
};
struct EvLoggedIn : sc::event<EvLoggedIn> {
    EvLoggedIn(const LoginCommandResult& r, int32_t id) : result(r), requestId(id) {}
    LoginCommandResult result;
    int32_t requestId;
};
struct EvLogout : sc::event<EvLogout> {};
struct EvIterate : sc::event<EvIterate> {};
struct EvClose : sc::event<EvClose> {};

// Codes of the states in stateCode.
enum StateCode : int {
    CodeDisconnected = 0,
    CodeDetected = 1,
    CodeHwOpen = 2,
    CodeConnected = 3,
    CodeDiagnoseSession = 4,
    CodeEmulator = 5,
    CodeEmulatedEcuSession = 6
};

struct Disconnected;

class Sm : public sc::state_machine<Sm, Disconnected> {
public:
    Sm(Plugin::Hardware* hardware, zelq::ComPort* port, CancelFlag* cancelFlag, uint8_t noLineControl,
       const IoThreadOptions& ioOptions = IoThreadOptions());
    // Stops and joins the I/O thread before anything it uses is freed.
    ~Sm();
    Sm(const Sm&) = delete;
    Sm& operator=(const Sm&) = delete;

    // Members, in this order. loginResult, connectionId, connection and byteTimeMs are shared
    // with the I/O thread: the host's thread writes them only under sessionMutex(), and the
    // session machines read them inside their ticks, which run under the same lock.
    CancelFlag* cancelFlag;
    int detectionIndex = 0;
    std::vector<DetectionTarget> detectionTargets;
    bool ecuDetected = false;
    std::atomic<bool> loginRunning{false}; // read by a device's cancelLogin on another thread
    int32_t byteTimeMs = -1;
    LoginCommandResult loginResult;
    EmulatedEcu emulatedEcu;
    int32_t connectionId = -1;
    int stateCode = CodeDisconnected;
    boost::shared_ptr<Plugin::ConnectionInfo> connection;

    // Options (devices set them directly).
    uint8_t noLineControl;
    uint8_t skipEchoTest = 0;
    uint8_t statusReport = 1;
    uint8_t noWriteEcho = 0;
    uint8_t echoCheck = 1;
    uint8_t keepOpenOnEchoLoss = 0;
    uint8_t probeAdapters = 0;
    uint8_t workaroundXp = 0;
    uint8_t fastInit = 1;
    boost::optional<double> preLoginBusIdleTime; // seconds
    uint8_t latencyTest = 1;
    bool counterfeitFtdi = false;

    // What the constructor took from the hardware and what it owns.
    Plugin::Hardware* hardware() const { return hardware_; }
    zelq::ComPort* port() const { return port_; }
    KklIo* io() const { return io_.get(); }
    Logger* logger() const { return logger_; }
    KklTiming* timing() const { return timing_.get(); }
    IoThread* ioThread() const { return ioThread_.get(); }
    std::atomic<int32_t>* statusWord() const;
    bool exitRequested() const;

    // Held by the I/O thread for each tick; the host's thread takes it to change session data.
    std::mutex& sessionMutex() { return sessionMutex_; }
    // True while DiagnoseSession or EmulatedEcuSession is active (read under sessionMutex()):
    // only then may the dispatcher run a session on the port.
    bool sessionOpen() const { return sessionOpen_; }

    void waitForBusIdlePeriod(int idleMs, int limitMs);
    void runLatencyTest();
    void testCounterfeitFtdi();
    bool probeIntelligentAdapter();
    bool probeAdapterAt(int baud, int kind);
    bool writeByte(const char* byte, bool expectEcho, int delayMs);

    // Used by the states.
    void writeStatus(int32_t status, bool always = false);
    void setCancelFlag(uint8_t value);
    bool cancelRequested() const { return cancelFlag && cancelFlag->load() != 0; }
    void setSessionOpen(bool open);
    // loginResult := fresh default record (new request, state 4), under the session lock.
    void resetLoginResult();
    void setLoginResult(const LoginCommandResult& result);
    void dropConnection();
    const char* connName() const;
    const char* portName() const;
    const char* ownName() const;

    // A login request that this state cannot serve is refused at once.
    void refuseLogin(const EvLogin& ev, int32_t reason);

private:
    Plugin::Hardware* hardware_;
    zelq::ComPort* port_;
    Logger* logger_;
    std::unique_ptr<KklTiming> timing_;
    std::unique_ptr<KklIo> io_;
    std::mutex sessionMutex_;
    bool sessionOpen_ = false;
    std::unique_ptr<IoThread> ioThread_; // last: its thread reads everything above
};

struct Detected;
struct HwOpen;
struct Connected;
struct DiagnoseSession;
struct Emulator;
struct EmulatedEcuSession;

struct Disconnected : sc::state<Disconnected, Sm> {
    typedef mpl::list<sc::custom_reaction<EvScan>, sc::custom_reaction<EvOpen>, sc::custom_reaction<EvHwOpen>,
                      sc::custom_reaction<EvOpenEmulator>, sc::custom_reaction<EvLogin>>
        reactions;
    explicit Disconnected(my_context ctx);
    sc::result react(const EvScan&);
    sc::result react(const EvOpen&);
    sc::result react(const EvHwOpen&);
    sc::result react(const EvOpenEmulator&);
    sc::result react(const EvLogin&);
};

struct Detected : sc::state<Detected, Sm> {
    typedef mpl::list<sc::custom_reaction<EvScan>, sc::custom_reaction<EvOpen>, sc::custom_reaction<EvLogin>>
        reactions;
    explicit Detected(my_context ctx);
    sc::result react(const EvScan&);
    sc::result react(const EvOpen&);
    sc::result react(const EvLogin&);
};

struct HwOpen : sc::state<HwOpen, Sm> {
    typedef mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvLogin>, sc::custom_reaction<EvClose>>
        reactions;
    explicit HwOpen(my_context ctx);
    sc::result react(const EvIterate&);
    sc::result react(const EvLogin&);
    sc::result react(const EvClose&);
    int counter = 0;
};

struct Connected : sc::state<Connected, Sm> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvLoggedIn>, sc::custom_reaction<EvIterate>,
                      sc::custom_reaction<EvClose>>
        reactions;
    explicit Connected(my_context ctx);
    void exit();
    sc::result react(const EvLogin&);
    sc::result react(const EvLoggedIn&);
    sc::result react(const EvIterate&);
    sc::result react(const EvClose&);
    int counter = 0;
    Timeout quietPeriod;
    Timeout checkTimer;
    bool echoFailed = false;
};

struct DiagnoseSession : sc::state<DiagnoseSession, Sm> {
    typedef mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvLogout>, sc::custom_reaction<EvLogin>>
        reactions;
    explicit DiagnoseSession(my_context ctx);
    void exit();
    sc::result react(const EvIterate&);
    sc::result react(const EvLogout&);
    sc::result react(const EvLogin&);
    // A login that came once the session had ended, while its machine was still going: served
    // by Connected as soon as the session has let go of the line.
    std::optional<EvLogin> deferredLogin;
};

struct Emulator : sc::state<Emulator, Sm> {
    typedef mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvClose>, sc::custom_reaction<EvLogin>>
        reactions;
    explicit Emulator(my_context ctx);
    sc::result react(const EvIterate&);
    sc::result react(const EvClose&);
    sc::result react(const EvLogin&);
    int counter = 0;
};

struct EmulatedEcuSession : sc::state<EmulatedEcuSession, Sm> {
    typedef mpl::list<sc::custom_reaction<EvIterate>, sc::custom_reaction<EvLogin>> reactions;
    explicit EmulatedEcuSession(my_context ctx);
    void exit();
    sc::result react(const EvIterate&);
    sc::result react(const EvLogin&);
};

} // namespace SmKkl
