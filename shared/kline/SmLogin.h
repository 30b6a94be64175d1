#pragma once
// One ECU login on a K-line: fast initialisation or a 5-baud address, the ECU's baud rate from the
// sync byte (fingerprints of garbled sync bytes included), the key bytes, the inverted key byte 2
// and the inverted address. Every state posts the event that drives the next step, so the whole
// login runs inside the one event call that starts it. A detection run only checks whether some
// ECU answers at one address.
#include "shared/framework/LoginParams.h"
#include "shared/framework/Object.h"
#include "shared/framework/Stopwatch.h"

#include <boost/mpl/list.hpp>
#include <boost/optional.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state.hpp>
#include <boost/statechart/state_machine.hpp>

#include <cstdint>
#include <deque>
#include <string>

namespace Plugin {
class Hardware;
}
namespace zelq {
class ComPort;
}
class KklIo;
class Logger;

// One ECU detection attempt of a scan.
struct DetectionTarget {
    uint8_t address = 0x01;
    uint8_t scanParity = 1;       // 1: odd parity for the 5-baud address byte
    int32_t scanBaudrate = 38400; // baud rate at which the sync byte is read after the address
    uint8_t shortBusIdleTime = 0; // 1: 500 ms bus idle before the address
    uint8_t tryFastInit = 1;
    uint8_t tryFiveBaud = 1;
};

namespace SmLogin {

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

struct EvLogin : sc::event<EvLogin> {
    EvLogin(const LoginParams& p, int32_t id) : params(p), requestId(id) {}
    LoginParams params;
    int32_t requestId;
};
struct EvEcuDetection : sc::event<EvEcuDetection> {
    explicit EvEcuDetection(const DetectionTarget& t) : target(t) {}
    DetectionTarget target;
};
struct EvReadSync : sc::event<EvReadSync> {};
struct EvReadKeyByte1 : sc::event<EvReadKeyByte1> {};
struct EvReadKeyByte2 : sc::event<EvReadKeyByte2> {};
struct Ev : sc::event<Ev> {};

// Divisor codes of a sync read besides those of the line-level layer.
constexpr double kNoFingerprint = -104;
constexpr double kUnknownFingerprint = -101;
constexpr double kNotMeasured = -9999.99;

struct FingerprintEntry {
    std::string bytes;
    double timeMs = 0;
    int32_t baud = 0;
    int32_t detectedBaud = 0; // 0 when the divisor gave none
    std::string errorMsg;     // empty when a baud was detected
};

// What the login log reports about one try.
struct LoginReport {
    enum class Method { Unknown, FiveBaud, FastInit };
    Method method = Method::Unknown;
    std::deque<FingerprintEntry> fingerprints;
    double fiveBaudSeqTime = kNotMeasured;
    double idleBeforeSync = kNotMeasured;
    double setBaudrateTime = kNotMeasured;
    double idleBeforeKb1 = kNotMeasured;
    double idleBeforeKb2 = kNotMeasured;
    double idleBeforeInvKb2 = kNotMeasured;
    double idleBeforeInvAddr = kNotMeasured;
    double idleBefore1stMsg = kNotMeasured;
    int32_t firstKwp1281Byte = -1;
    std::string fastInitRequest;
    std::string fastInitAnswer;
    std::string fastInitTrash;

    static bool measured(double v) { return v != kNotMeasured; }
};

// Why a login did not log in, for the one line that reports its end. The tries fail at different
// steps; the furthest step reached names the cause (an ECU that sent its key bytes once says more
// than the silence of a later try). A login that ends for a reason of its own (a refused address, an
// exception, the host shutting down) names that instead.
class FailureCause {
public:
    // The steps of a try, in the order a login passes them.
    enum class Step { None, WakeUp, Sync, KeyByte1, KeyBytes, InvertedKeyByte, AfterInvertedKeyByte };

    // A try gave up at step: kept unless an earlier try got further.
    void noteTry(Step step, const std::string& text);
    // The login ends for this reason, whatever the tries said.
    void noteEnd(const std::string& text);
    // The tries ran out after `tries` wake-ups.
    void noteTriesExhausted(int tries);
    // The line's text; never empty.
    std::string text() const;

private:
    Step step_ = Step::None;
    std::string tryText_;
    std::string endText_;
    int tries_ = -1; // >= 0 once the tries ran out
};

struct Start;

class Sm : public sc::state_machine<Sm, Start> {
public:
    Sm(Plugin::Hardware* hardware, zelq::ComPort* port, KklIo* io, CancelFlag* cancelFlag);

    // Outputs, read after the event call returns.
    const LoginCommandResult& loginResult() const { return result; }
    // Why the login failed (read when the result's state is 4).
    std::string failureCause() const { return cause.text(); }
    bool ecuDetected() const { return detected; }
    int32_t byteTimeMs() const { return byteTime; }

    // Members, in this order (the states reach them through context<Sm>()).
    int lastInitKind = 0; // 1 fast init, 2 five baud
    LoginReport report;
    CancelFlag* cancelFlag;
    Plugin::Hardware* hardware;
    zelq::ComPort* port;
    KklIo* io;
    Logger* logger;
    LoginParams request;
    int32_t requestId = 0;
    LoginCommandResult result;
    Stopwatch syncStopwatch;
    bool detected = false;
    bool detectionOnly = false;
    bool fastInitAllowed = true;
    boost::optional<double> busIdleTime; // seconds
    double lastDivisor = 0;
    int32_t measuredBaud = 0;
    int32_t alternativeBaud = 0;
    int syncReads = 0;
    int tries = 0;
    int firstTryWithBaud = 0;
    int32_t byteTime = 0;
    Stopwatch keyByte1Stopwatch;
    Stopwatch keyByte2Stopwatch;
    Stopwatch invKeyByte2Stopwatch;
    Stopwatch echoStopwatch;
    bool keyByte1Valid = false;
    bool keyByte2Valid = false;
    uint8_t keyByte1 = 0;
    uint8_t keyByte2 = 0;
    bool workaroundXp = false;
    bool repeatedPattern = false;
    bool adapterDivisor = false;
    DetectionTarget target;
    FailureCause cause;

    // Steps shared by the states.
    uint8_t address() const { return uint8_t(detectionOnly ? target.address : request.address); }
    void throwOnBreakCondition() const;
    bool exitRequested() const;
    bool cancelRequested() const;
    // Sleeps in 1 ms steps until the stopwatch (started now if it is not running) reads ms.
    void waitUntil(Stopwatch& stopwatch, double ms);
    // Sleeps ms in 1 ms steps with the break check.
    void pause(double ms);
    // Waits until the line was quiet for idleMs, at most limitMs.
    void busIdleWait(int idleMs, int limitMs, bool cancellable);
    std::string fastInitWakeup(uint8_t addr);
    void sendRequest(uint8_t addr, const std::string& data);
    std::string readKwp2000Answer(uint8_t addr, int maxBytes = 300, double totalMs = 1000);
    bool sendFiveBaudAddress(uint8_t addr, bool oddParity, bool shortIdle);
    double readSyncFingerprint(double windowMs, int32_t* scanBaud);
    void applyDivisor(int32_t scanBaud, double divisor);
    // True for an FTDI port whose echo test flag is set, or after a repeated sync pattern.
    bool mayBeOtherOf9600And10400() const;
    void switchToOtherOf9600And10400();
    // Releases the line after a failure and logs "KKL-Lib %s: <where>->exception <what>".
    void releaseLine(const char* where, const char* what);
    // Sets the port's baud rate; the time it took goes to the report.
    double timedSetBaudrate(int32_t baud);
    void repost();
    // Notes for the failure cause: a sync read that found no rate, key bytes of no protocol.
    void noteNoRate(int32_t scanBaud, double divisor);
    void noteUnknownKeyBytes(uint8_t kb1, uint8_t kb2);
    void repostDetection();
    void resetReport();
    void writeLoginLog();
    std::string loginLogText();

    // Log names: the device's connection name, the device's port name.
    const char* connName() const;
    const char* portName() const;

private:
    std::string fiveBaudDetails();
};

// States.
struct FastInit;
struct FiveBaud;
struct ReadSync;
struct ReadSyncAtCurrentBaudrate;
struct ReadKeyByte1;
struct ReadKeyByte2;
struct WriteInvKeyByte2;
struct ReadInvAddress;
struct LoggedIn;
struct LoginFailed;

struct Start : sc::simple_state<Start, Sm> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvEcuDetection>> reactions;
    sc::result react(const EvLogin& ev);
    sc::result react(const EvEcuDetection& ev);
};

struct FastInit : sc::state<FastInit, Sm> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvEcuDetection>> reactions;
    explicit FastInit(my_context ctx);
    sc::result react(const EvLogin& ev);
    sc::result react(const EvEcuDetection& ev);
    int previousInitKind;
};

struct FiveBaud : sc::state<FiveBaud, Sm> {
    typedef mpl::list<sc::custom_reaction<EvLogin>, sc::custom_reaction<EvEcuDetection>> reactions;
    explicit FiveBaud(my_context ctx);
    sc::result react(const EvLogin& ev);
    sc::result react(const EvEcuDetection& ev);
    bool previousWasFastInit;
};

struct ReadSync : sc::state<ReadSync, Sm> {
    typedef sc::custom_reaction<EvReadSync> reactions;
    explicit ReadSync(my_context ctx);
    sc::result react(const EvReadSync& ev);
};

struct ReadSyncAtCurrentBaudrate : sc::state<ReadSyncAtCurrentBaudrate, Sm> {
    typedef sc::custom_reaction<EvReadSync> reactions;
    explicit ReadSyncAtCurrentBaudrate(my_context ctx);
    sc::result react(const EvReadSync& ev);
};

struct ReadKeyByte1 : sc::state<ReadKeyByte1, Sm> {
    typedef sc::custom_reaction<EvReadKeyByte1> reactions;
    explicit ReadKeyByte1(my_context ctx);
    sc::result react(const EvReadKeyByte1& ev);
};

struct ReadKeyByte2 : sc::state<ReadKeyByte2, Sm> {
    typedef sc::custom_reaction<EvReadKeyByte2> reactions;
    explicit ReadKeyByte2(my_context ctx);
    sc::result react(const EvReadKeyByte2& ev);
};

struct WriteInvKeyByte2 : sc::state<WriteInvKeyByte2, Sm> {
    typedef sc::custom_reaction<Ev> reactions;
    explicit WriteInvKeyByte2(my_context ctx);
    sc::result react(const Ev& ev);
};

struct ReadInvAddress : sc::state<ReadInvAddress, Sm> {
    typedef sc::custom_reaction<Ev> reactions;
    explicit ReadInvAddress(my_context ctx);
    sc::result react(const Ev& ev);
};

struct LoggedIn : sc::state<LoggedIn, Sm> {
    explicit LoggedIn(my_context ctx);
};

struct LoginFailed : sc::state<LoginFailed, Sm> {
    explicit LoginFailed(my_context ctx);
};

} // namespace SmLogin
