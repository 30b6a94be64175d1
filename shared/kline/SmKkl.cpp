/*
 * Drives the KKL adapter's line-level state machine. From Disconnected it scans for an ECU; it
 * goes to HwOpen when the port is open but gives no echo, to Connected when the adapter echoes,
 * and to Emulator when the PC plays the ECU. Connected runs each login through a temporary SmLogin
 * machine, or takes a finished result through EvLoggedIn, answers the host once, and then enters
 * DiagnoseSession. DiagnoseSession opens the session for the SmIo dispatcher on the I/O thread and
 * returns to Connected only after that thread has cleared the connection's registered flag.
 * loginResult, byteTimeMs, connectionId and connection are shared with the I/O thread and are
 * written under sessionMutex.
 */
#include "shared/kline/SmKkl.h"

#include "platform/Thread.h"
#include "platform/Time.h"
#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/Ftdi.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Protocol.h"
#include "shared/kline/SmIo.h"
#include "shared/framework/ComPort.h"

#include <boost/statechart/transition.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <numeric>

namespace SmKkl {

namespace {

// Example: "xV1234" matches at index 1 and "V12a4" does not. A reply shorter than five bytes never
// matches, and the bound i + 5 <= size keeps reply[i + 4] in range.
bool containsVersionToken(const std::string& reply) {
    // "V" followed by four digits, anywhere in the reply.
    for (size_t i = 0; i + 5 <= reply.size(); ++i) {
        if (reply[i] != 'V') continue;
        bool digits = true;
        for (size_t k = 1; k <= 4; ++k) digits = digits && std::isdigit(static_cast<unsigned char>(reply[i + k]));
        if (digits) return true;
    }
    return false;
}

// Rounded milliseconds per byte at ten bits per byte: 10400 baud gives lround(0.96) = 1 and 1200
// baud gives 8. Zero or negative baud gives -1, which callers treat as no byte time.
int32_t byteTimeOf(int32_t baud) { return baud > 0 ? int32_t(std::lround(10000.0 / baud)) : -1; }

} // namespace

// ---------------------------------------------------------------------------------------------
// Machine

Sm::Sm(Plugin::Hardware* hardware, zelq::ComPort* port, CancelFlag* cancel, uint8_t lineControlOff,
       const IoThreadOptions& ioOptions)
    : cancelFlag(cancel),
      noLineControl(lineControlOff),
      hardware_(hardware),
      port_(port),
      logger_(hardware->logger),
      timing_(new KklTiming()),
      io_(new KklIo(hardware, port, timing_.get(), &noLineControl, &skipEchoTest, &noWriteEcho)) {
    // One target is tried per EvScan in Disconnected, and detectionIndex steps through the list.
    detectionTargets = {
        {0x33, 0, 10400, 1, 1, 1}, {0x01, 1, 38400, 1, 1, 1}, {0x01, 1, 38400, 0, 1, 1},
        {0x33, 0, 10400, 0, 1, 1}, {0x17, 1, 38400, 1, 1, 1},
    };
    // Created last, once every member it uses exists.
    ioThread_.reset(new IoThread(this, ioOptions));
}

Sm::~Sm() {
    // The thread goes first: it uses the port, the line-level layer and the session members.
    ioThread_.reset();
    // State exits such as DiagnoseSession::exit run here, after the thread is gone and while the
    // port and I/O layer still exist.
    Plugin::withoutLogLine([&] { terminate(); });
}

std::atomic<int32_t>* Sm::statusWord() const { return &hardware_->status; }

bool Sm::exitRequested() const { return hardware_->exitRequested(); }

const char* Sm::connName() const { return hardware_->hardwareInfo.connectionName.c_str(); }
const char* Sm::portName() const { return hardware_->hardwareInfo.portName.c_str(); }
const char* Sm::ownName() const { return port_->portName().c_str(); }

void Sm::writeStatus(int32_t status, bool always) {
    // Status is published only when statusReport is set, unless always forces it, as Emulator's
    // entry does.
    if (statusReport || always) hardware_->status.store(status);
}

// A machine built without a cancel flag ignores this call.
void Sm::setCancelFlag(uint8_t value) {
    if (cancelFlag) cancelFlag->store(value);
}

void Sm::setSessionOpen(bool open) {
    // Waits for a running tick, so no session touches the port once this returns closed.
    std::lock_guard<std::mutex> lock(sessionMutex_);
    sessionOpen_ = open;
}

void Sm::resetLoginResult() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    loginResult = LoginCommandResult();
}

void Sm::setLoginResult(const LoginCommandResult& result) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    loginResult = result;
}

// connectionId -1 means no connection; Disconnected, Detected, HwOpen and Connected call this on
// entry.
void Sm::dropConnection() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    connection.reset();
    connectionId = -1;
}

void Sm::waitForBusIdlePeriod(int idleMs, int limitMs) {
    if (io_->activity.elapsedMs() == 0) return; // no activity was ever recorded
    logPrintf(logger_, LogType::Device, LogPriority::Data, LogColour::Info,
              "KKL-Lib %s: waitForBusIdlePeriod (START): (idleTime %d, last activity %f)", ownName(), idleMs,
              io_->activity.elapsedMs());
    // The wait ends at whichever comes first: idleMs with no received byte, limitMs in all, or an
    // exit or cancel request. Each byte read restarts the idle measure through markActivity, so a
    // busy bus holds the wait until limitMs.
    Timeout limit;
    limit.start(limitMs);
    while (io_->activity.elapsedMs() < idleMs && limit.isRunning()) {
        if (exitRequested() || cancelRequested()) return;
        uint8_t b = 0;
        if (port_->readAvailable(&b, 1) == 1) {
            if (io_->repeats.admit("activity", LogPriority::Always, LogColour::Info))
                logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Info, "KKL-Lib %s: activity %02x",
                          ownName(), b);
            io_->markActivity();
        } else {
            // Polls once per millisecond while no byte is waiting.
            platform::sleepMs(1);
        }
    }
    logPrintf(logger_, LogType::Device, LogPriority::Data, LogColour::Info,
              "KKL-Lib %s: waitForBusIdlePeriod (END): (idleTime %d, last activity %f)", ownName(), idleMs,
              io_->activity.elapsedMs());
}

void Sm::runLatencyTest() {
    // Cleared first, so the test runs once per request even when it stops early.
    latencyTest = 0;
    // Pending input is discarded, so old bytes are not taken for echoes.
    io_->readTrash(5, true, true);
    std::vector<double> times;
    // The 30 consecutive characters from 'A' on are written one at a time, and each must come back
    // unchanged; the time of each round trip is recorded.
    for (int i = 0; i < 30; ++i) {
        Stopwatch sw;
        sw.start(0);
        const char out = char('A' + i);
        port_->writeByte(&out, false, 0);
        uint8_t in = 0;
        const bool got = port_->readByte(&in, 50, nullptr);
        if (!got || in != uint8_t(out)) {
            logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: latency test error (iteration %d) : 0x%02x [out] != 0x%02x [in]", connName(), i,
                      uint8_t(out), got ? in : 0);
            // A missing or altered echo ends the test without a summary line.
            return;
        }
        times.push_back(sw.elapsedMs());
    }
    const double sum = std::accumulate(times.begin(), times.end(), 0.0);
    // Reached only after all 30 round trips, so times is never empty for min_element and
    // max_element.
    logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Lime,
              "KKL-Lib %s: latency test: %.2f [min], %.2f [avg], %.2f [max]", connName(),
              *std::min_element(times.begin(), times.end()), sum / 30.0, *std::max_element(times.begin(), times.end()));
}

void Sm::testCounterfeitFtdi() {
    // Only FTDI ports are tested. The echo-test flag is off during the test and set back to 1
    // after it, and a port that does not echo the ten characters counts as counterfeit.
    if (port_->portType() != zelq::ComPort::FtdiDevice) return;
    auto* ftdiPort = dynamic_cast<zelq::ComPortFtdi*>(port_);
    if (!ftdiPort) return;
    ftdiPort->ftdi().echoTestFlag = 0;
    const bool echoed = io_->testEcho("1234567890", false, false);
    counterfeitFtdi = !echoed;
    ftdiPort->ftdi().echoTestFlag = 1;
    std::string& firmware = hardware_->hardwareInfo.firmwareVersion;
    if (counterfeitFtdi) {
        if (firmware.empty()) firmware = "rev. 0.8";
        logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error,
                  "KKL-Lib %s: Counterfeit FTDI detected", connName());
    } else if (firmware.empty()) {
        firmware = "rev. 1.0";
    }
}

// Tries the rates in order and stops at the first adapter that answers: the at!01 probe at 9600
// and at 38400, then the version probe at 57600.
bool Sm::probeIntelligentAdapter() {
    return probeAdapterAt(9600, 0) || probeAdapterAt(38400, 0) || probeAdapterAt(57600, 1);
}

bool Sm::probeAdapterAt(int baud, int kind) {
    port_->setBaudrate(baud);
    port_->writeString("\r");
    io_->readTrash(5, false, false);
    port_->writeString(kind == 0 ? "at!01\r" : "V\r");
    char buffer[100];
    // Reads up to 100 bytes; a negative count gives an empty reply, which matches neither check.
    const int n = port_->readBytes(buffer, sizeof buffer, 50, 20, false, 1);
    const std::string reply(buffer, size_t(n > 0 ? n : 0));
    if (kind == 0) return reply.find("Qorv") != std::string::npos || reply.find("DXM") != std::string::npos;
    if (kind == 1) return containsVersionToken(reply);
    return false;
}

// A null byte pointer fails without writing; noWriteEcho turns off echo checking for every write.
bool Sm::writeByte(const char* byte, bool expectEcho, int delayMs) {
    if (byte == nullptr) return false;
    // A 0x00 byte echoes like any other (the complement of 0xFF in a KWP1281 block); skipping its
    // echo would leave the echo to be read as the ECU's next byte.
    return port_->writeByte(byte, expectEcho && !noWriteEcho, delayMs);
}

// Answers a login that the current state cannot run with the request's own parameters and the
// given reason; the machine's loginResult is left as it is.
void Sm::refuseLogin(const EvLogin& ev, int32_t reason) {
    LoginCommandResult result(ev.params);
    result.state = Device::LoginState::Failed;
    result.reason = reason;
    hardware_->loginCommandResult(result, ev.requestId);
}

namespace {

// Outcome of a login reaction.
enum class LoginOutcome { Stay, Session, Disconnect };

// The labels of the machine's exception lines.
constexpr const char* kIterateFailed = "Disconnected EXCEPTION ITERATE (Connected, EvIterate)";
constexpr const char* kLoginFailed = "Disconnected EXCEPTION LOGIN (Connected, EvLogin)";

void logException(Sm& m, const char* label, const char* what) {
    if (m.io() && !m.io()->failureLineDue(what)) return; // the device names its lost adapter
    logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error, "KKL-Lib %s: %s: (%s)",
              m.connName(), label, what);
}

// A reaction that throws: the machine's exception line, and the machine goes to `Safe`.
template <class Safe, class State, class Body>
sc::result guardedKkl(State& state, const char* label, Body&& body) {
    Sm& m = state.template context<Sm>();
    return Plugin::guardedReaction<Safe>(state, std::forward<Body>(body),
                                         [&](const char* what) { logException(m, label, what); });
}

// The failed answer of a login that broke off before it was answered; a host that cannot take
// it any more has gone, so there is nobody left to tell.
void answerBrokenLogin(Sm& m, const LoginCommandResult& failed, int32_t requestId) {
    Plugin::withoutLogLine([&] {
        m.setLoginResult(failed);
        m.hardware()->loginCommandResult(failed, requestId);
    });
}

// Scoped setter: loginRunning is true for the whole login, also when it throws, and false again on
// every way out.
struct RunningFlag {
    std::atomic<bool>& flag;
    explicit RunningFlag(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~RunningFlag() { flag.store(false); }
};

// Ends the temporary login machine's states when the scope is left, also when process_event
// throws, with log lines suppressed.
struct TerminateOnExit {
    SmLogin::Sm& machine;
    ~TerminateOnExit() {
        Plugin::withoutLogLine([&] { machine.terminate(); });
    }
};

// The login of Connected; answers the request exactly once on every path.
LoginOutcome performLogin(Sm& m, const EvLogin& ev) {
    RunningFlag running(m.loginRunning);
    bool answered = false;
    const int32_t address = ev.params.address; // logged as given; the login refuses one beyond 7 bits
    const auto login = [&]() -> LoginOutcome {
        LoginCommandResult result(ev.params);
        // The in-progress result is published before anything is sent, and any cancel flag left
        // from before is cleared.
        result.state = Device::LoginState::InProgress;
        m.setLoginResult(result);
        m.setCancelFlag(0);
        int32_t byteTime = m.byteTimeMs;
        std::string cause; // of a failed login, for its last line

        // A failed login to 0x15 sets the hardware's airbag lock (below). While the lock is set, a
        // login to that address is answered as failed without using the line.
        if (ev.params.address == 0x15 && m.hardware()->airbagLoginLock) {
            result = LoginCommandResult(ev.params);
            result.params.bus = BusId{4, 1};
            result.params.address = 0x15;
            result.state = Device::LoginState::Failed;
            result.reason = Device::FailureReason::AirbagLoginLocked;
            cause = "address 0x15 is locked since a failed login to it (airbag login lock): nothing sent";
        } else {
            // A fresh SmLogin machine for each login. fastInitAllowed and busIdleTime are set
            // before initiate runs its initial state; workaroundXp is set after.
            SmLogin::Sm login(m.hardware(), m.port(), m.io(), m.cancelFlag);
            login.fastInitAllowed = m.fastInit != 0;
            login.busIdleTime = m.preLoginBusIdleTime;
            login.initiate();
            login.workaroundXp = m.workaroundXp != 0;
            TerminateOnExit terminateLogin{login};
            // Time-critical priority until the block ends. The guards unwind in reverse order:
            // priority first, then TerminateOnExit, then the login machine.
            platform::ScopedThreadPriority priority(platform::ThreadPriority::TimeCritical);
            login.process_event(SmLogin::EvLogin(ev.params, ev.requestId));
            result = login.loginResult();
            if (result.state == Device::LoginState::Failed && result.params.address == 0x15) {
                m.hardware()->airbagLoginLock = 1;
            }
            // Byte time and cause come from the login machine; on the airbag path byteTime keeps
            // the machine's previous value.
            byteTime = login.byteTimeMs();
            cause = login.failureCause();
        }
        {
            // Result and byte time are published together under the mutex, so the I/O thread never
            // sees one without the other.
            std::lock_guard<std::mutex> lock(m.sessionMutex());
            m.loginResult = result;
            m.byteTimeMs = byteTime;
        }
        // Set before the host call: if loginCommandResult throws, the broken handler must not
        // answer a second time.
        answered = true;
        const int32_t id = m.hardware()->loginCommandResult(result, ev.requestId);
        {
            // The id the host returns is stored even for a failed login, but goes into loginResult
            // only for a logged-in one.
            std::lock_guard<std::mutex> lock(m.sessionMutex());
            m.connectionId = id;
            if (result.state == Device::LoginState::LoggedIn) m.loginResult.connectionId = id;
        }
        if (result.state == Device::LoginState::LoggedIn) return LoginOutcome::Session;
        if (result.state == Device::LoginState::Cancelled) {
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: LOGIN CANCELLED: (address: 0x%02x)", m.connName(), address);
        } else {
            logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Error,
                      "KKL-Lib %s: LOGIN FAILED: (address: 0x%02x): %s (reason %d)", m.connName(), address,
                      cause.c_str(), int(result.reason));
        }
        return LoginOutcome::Stay;
    };
    // Every login request gets its one answer, also when the login broke off.
    const auto broken = [&](const char* what) {
        // Runs when anything in login throws. If no answer has gone out yet, the host gets one
        // failed answer, marked Cancelled when an exit or cancel was requested.
        logException(m, kLoginFailed, what);
        if (!answered) {
            LoginCommandResult failed(ev.params);
            failed.params.bus = BusId{4, 1};
            const bool stopped = m.exitRequested() || m.cancelRequested();
            failed.state = stopped ? Device::LoginState::Cancelled : Device::LoginState::Failed;
            answerBrokenLogin(m, failed, ev.requestId);
        }
    };
    LoginOutcome outcome = LoginOutcome::Stay;
    // When the guarded call reports a failure, an exit request leads to Disconnected; otherwise
    // Connected stays.
    if (!Plugin::guarded([&] { outcome = login(); }, broken))
        outcome = m.exitRequested() ? LoginOutcome::Disconnect : LoginOutcome::Stay;
    return outcome;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// States

Disconnected::Disconnected(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    m.stateCode = CodeDisconnected;
    m.dropConnection();
    m.setCancelFlag(0);
    m.ecuDetected = false;
    m.writeStatus(Device::HardwareStatus::Disconnected);
}

sc::result Disconnected::react(const EvScan&) {
    Sm& m = context<Sm>();
    return guardedKkl<Disconnected>(*this, "EXCEPTION SCAN", [&]() -> sc::result {
        // The break condition is cleared before the RTS echo check; a failed check re-enters
        // Disconnected, which runs its entry again.
        m.port()->clearBreak();
        if (!m.io()->rtsEchoCheck()) return transit<Disconnected>();
        // The index wraps to 0 once past the last target. Each scan without a find advances it, so
        // successive EvScan events cycle through detectionTargets.
        if (m.detectionIndex >= int(m.detectionTargets.size())) m.detectionIndex = 0;
        bool detected = false;
        {
            // The login machine lives only in this block, so it has terminated before any
            // transition.
            SmLogin::Sm login(m.hardware(), m.port(), m.io(), m.cancelFlag);
            login.initiate();
            TerminateOnExit terminateLogin{login};
            login.process_event(SmLogin::EvEcuDetection(m.detectionTargets[size_t(m.detectionIndex)]));
            detected = login.ecuDetected();
        }
        if (detected) {
            m.ecuDetected = true;
            return transit<Detected>();
        }
        m.detectionIndex += 1;
        return transit<Disconnected>();
    });
}

sc::result Disconnected::react(const EvOpen&) { return transit<Connected>(); }
sc::result Disconnected::react(const EvHwOpen&) { return transit<HwOpen>(); }
sc::result Disconnected::react(const EvOpenEmulator&) { return transit<Emulator>(); }

sc::result Disconnected::react(const EvLogin& ev) {
    context<Sm>().refuseLogin(ev, Device::FailureReason::KLineDisconnected);
    return discard_event();
}

Detected::Detected(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    m.stateCode = CodeDetected;
    m.dropConnection();
    m.writeStatus(Device::HardwareStatus::Detected);
}

// A scan from Detected is posted again and handled by the new Disconnected state, whose entry
// first clears ecuDetected.
sc::result Detected::react(const EvScan&) {
    post_event(EvScan());
    return transit<Disconnected>();
}

sc::result Detected::react(const EvOpen&) { return transit<Connected>(); }

sc::result Detected::react(const EvLogin& ev) {
    context<Sm>().refuseLogin(ev, Device::FailureReason::KLineDisconnected);
    return discard_event();
}

HwOpen::HwOpen(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    m.stateCode = CodeHwOpen;
    m.dropConnection();
    m.resetLoginResult();
    m.setCancelFlag(0);
    {
        std::lock_guard<std::mutex> lock(m.sessionMutex());
        // -1 means no byte time has been established.
        m.byteTimeMs = -1;
    }
    m.writeStatus(Device::HardwareStatus::PortOpen);
}

sc::result HwOpen::react(const EvIterate&) {
    Sm& m = context<Sm>();
    return guardedKkl<Disconnected>(*this, kIterateFailed, [&]() -> sc::result {
        // Every 64th tick makes a one-byte read with timeout 1 and drops the byte. Every 256th
        // tick first probes for intelligent adapters, then for an echo at 9600 baud.
        counter += 1;
        if (counter % 64 == 0) {
            uint8_t b = 0;
            m.port()->readByte(&b, 1, nullptr);
        }
        if (counter % 256 == 0) {
            // A found intelligent adapter sends the machine back to Disconnected; a plain adapter
            // that echoes goes to Connected after the counterfeit check.
            if (m.probeAdapters && m.probeIntelligentAdapter()) return transit<Disconnected>();
            if (m.io()->echoDetected(9600, false, false)) {
                m.testCounterfeitFtdi();
                return transit<Connected>();
            }
        }
        return discard_event();
    });
}

sc::result HwOpen::react(const EvLogin& ev) {
    context<Sm>().refuseLogin(ev, Device::FailureReason::KLineDisconnected);
    return discard_event();
}

sc::result HwOpen::react(const EvClose&) { return transit<Disconnected>(); }

Connected::Connected(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    m.stateCode = CodeConnected;
    counter = 0;
    m.dropConnection();
    // inConnected is true only while in Connected; exit() clears it.
    m.io()->inConnected = true;
    m.resetLoginResult();
    // The quiet period holds off the periodic adapter checks for 5500 after entry and after each
    // login that does not open a session; checkTimer then spaces the checks at least 1000 apart.
    quietPeriod.start(5500);
    checkTimer.setDuration(1000);
    // The entry work is guarded: a throw is logged and an EvClose is queued, so the machine leaves
    // for Disconnected right after entry.
    Plugin::guarded([&] {
        if (m.latencyTest) m.runLatencyTest();
        m.setCancelFlag(0);
        m.writeStatus(Device::HardwareStatus::Alive);
        {
            std::lock_guard<std::mutex> lock(m.sessionMutex());
            m.byteTimeMs = -1;
        }
        // The bus must be quiet for 500 before the echo test, with 7000 as the longest wait.
        m.waitForBusIdlePeriod(500, 7000);
        // With no echo, the machine either stays and marks echoFailed, which its next EvIterate
        // turns into HwOpen, or closes to Disconnected.
        if (!m.io()->echoDetected(9600, true, false)) {
            if (m.keepOpenOnEchoLoss) {
                echoFailed = true;
            } else {
                post_event(EvClose());
            }
        }
    }, [&](const char* what) {
        logException(m, kIterateFailed, what);
        post_event(EvClose());
    });
}

void Connected::exit() { context<Sm>().io()->inConnected = false; }

sc::result Connected::react(const EvLogin& ev) {
    Sm& m = context<Sm>();
    // performLogin has already answered the host, so only the transition is decided here; staying
    // restarts the quiet period, so no adapter check follows a login at once.
    const LoginOutcome outcome = performLogin(m, ev);
    if (outcome == LoginOutcome::Session) return transit<DiagnoseSession>();
    if (outcome == LoginOutcome::Disconnect) return transit<Disconnected>();
    quietPeriod.restart();
    return discard_event();
}

// Takes a login result made elsewhere and publishes and answers it as performLogin does, once and
// also when it throws.
sc::result Connected::react(const EvLoggedIn& ev) {
    Sm& m = context<Sm>();
    RunningFlag running(m.loginRunning);
    bool answered = false;
    return Plugin::guardedOr([&]() -> sc::result {
        LoginCommandResult result = ev.result;
        // The request may leave the baud rate to the device (-1); the established one counts then.
        int32_t byteTime = byteTimeOf(result.params.baudrate);
        // Example: params.baudrate -1 gives -1, so an established 10400 baud gives a byte time of
        // 1.
        if (byteTime < 0) byteTime = byteTimeOf(result.baudrate);
        // The connection parameter depends on the protocol: a module address lookup for Kwp2000, a
        // fixed value for Obd2, unchanged for any other.
        if (result.params.protocol == Device::Protocol::Kwp2000) {
            result.connectionParameter = m.hardware()->lookupModuleAddress({result.params.address, 3});
        } else if (result.params.protocol == Device::Protocol::Obd2) {
            result.connectionParameter = 0x33;
        }
        if (result.params.transport == Device::TransportProtocol::Kwp2000) {
            // For a Kwp2000 transport, one byte is read with timeout 300 and dropped before the
            // result is published.
            uint8_t b = 0;
            m.port()->readByte(&b, 300, nullptr);
        }
        {
            std::lock_guard<std::mutex> lock(m.sessionMutex());
            m.loginResult = result;
            m.byteTimeMs = byteTime;
        }
        answered = true;
        const int32_t id = m.hardware()->loginCommandResult(result, ev.requestId);
        // If the host made a connection for this result, the connection stores the parameter.
        if (boost::shared_ptr<Plugin::ConnectionInfo> c = m.hardware()->findConnection(id)) {
            c->parameter.store(result.connectionParameter);
        }
        {
            std::lock_guard<std::mutex> lock(m.sessionMutex());
            m.connectionId = id;
            // Unlike performLogin, the id goes into loginResult whenever it is not negative,
            // whatever the login state.
            if (id >= 0) m.loginResult.connectionId = id;
        }
        // Only a logged-in result has a session to hold.
        if (result.state == Device::LoginState::LoggedIn) return transit<DiagnoseSession>();
        quietPeriod.restart();
        return discard_event();
    }, [&](const char* what) -> sc::result {
        // On a throw, the request gets its failed answer only if none has gone out yet; an exit
        // request then leads to Disconnected.
        logException(m, kLoginFailed, what);
        if (!answered) {
            LoginCommandResult failed(ev.result.params);
            failed.state = Device::LoginState::Failed;
            answerBrokenLogin(m, failed, ev.requestId);
        }
        if (m.exitRequested()) return transit<Disconnected>();
        quietPeriod.restart();
        return discard_event();
    });
}

sc::result Connected::react(const EvIterate&) {
    Sm& m = context<Sm>();
    return guardedKkl<Disconnected>(*this, kIterateFailed, [&]() -> sc::result {
        // echoFailed is set only by the entry, and only when keepOpenOnEchoLoss holds, so the
        // first tick after such an entry moves to HwOpen.
        if (echoFailed && m.keepOpenOnEchoLoss) return transit<HwOpen>();
        counter += 1;
        if (counter % 64 == 0) {
            uint8_t b = 0;
            m.port()->readByte(&b, 1, nullptr);
        }
        // A check runs only on a tick divisible by 256 after the quiet period has expired and
        // while checkTimer is not running, so two checks are at least 1000 apart.
        if (quietPeriod.isExpired() && !checkTimer.isRunning() && counter % 256 == 0) {
            checkTimer.restart();
            if (m.probeAdapters && m.probeIntelligentAdapter()) return transit<Disconnected>();
            if (m.echoCheck && !m.io()->echoDetected(9600, true, false)) {
                logPrintf(m.logger(), LogType::Framework, LogPriority::Always, LogColour::Error,
                          "KKL-Lib %s: echoDetected() mismatch: %s", m.portName(), "echoDetected()==false");
                if (m.keepOpenOnEchoLoss) return transit<HwOpen>();
                return transit<Disconnected>();
            }
        }
        // A trace line once every 5500 ticks.
        if (counter % 5500 == 0)
            logPrintf(m.logger(), LogType::Framework, LogPriority::Trace, LogColour::Fuchsia, "KKL-Lib %s: iterate()",
                      m.portName());
        return discard_event();
    });
}

sc::result Connected::react(const EvClose&) { return transit<Disconnected>(); }

DiagnoseSession::DiagnoseSession(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    m.stateCode = CodeDiagnoseSession;
    // The connection is looked up once and published before the session is opened, so the
    // dispatcher's session state captures this connection when it starts.
    boost::shared_ptr<Plugin::ConnectionInfo> c = m.hardware()->findConnection(m.connectionId);
    {
        std::lock_guard<std::mutex> lock(m.sessionMutex());
        m.connection = c;
    }
    // The dispatcher may run the session from now on.
    m.setSessionOpen(true);
}

void DiagnoseSession::exit() {
    Sm& m = context<Sm>();
    m.setSessionOpen(false);
    // The session is closed before input is drained, so no session tick reads the port while
    // leftovers are discarded.
    m.io()->readTrash(500, true, true);
    // Left another way than to Connected (terminated): the waiting login is answered still.
    if (deferredLogin) m.refuseLogin(*deferredLogin, Device::FailureReason::KLineDisconnected);
}

sc::result DiagnoseSession::react(const EvIterate&) {
    Sm& m = context<Sm>();
    // Only this thread writes connection; its registered flag is cleared on the I/O thread once
    // the session machine is gone.
    if (!m.connection || m.connection->registered.load() == 0) {
        // The held login is posted again, so the Connected state entered by this transition
        // handles it; it is reset before exit() runs, so it is not also refused.
        if (deferredLogin) {
            post_event(*deferredLogin); // Connected serves it
            deferredLogin.reset();
        }
        return transit<Connected>();
    }
    return discard_event();
}

sc::result DiagnoseSession::react(const EvLogout&) {
    Sm& m = context<Sm>();
    // Logout writes one byte to the connection for the Kwp2000 and Kwp1281 transports and asks the
    // I/O thread to close for ISO 9141; the state does not change here.
    switch (m.loginResult.params.transport) {
    case Device::TransportProtocol::Kwp2000: m.hardware()->writeConnection(m.connectionId, std::string(1, '\x82')); break;
    case Device::TransportProtocol::Kwp1281: m.hardware()->writeConnection(m.connectionId, std::string(1, '\x06')); break;
    case Device::TransportProtocol::Iso9141: m.ioThread()->requestClose(); break;
    default: break;
    }
    return discard_event();
}

sc::result DiagnoseSession::react(const EvLogin& ev) {
    Sm& m = context<Sm>();
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(m.sessionMutex());
        // Read under the mutex because the I/O thread clears the protocol when a session ends.
        ended = m.loginResult.params.protocol == Device::Protocol::None;
    }
    // The session has ended (its loggedOut is out) but its machine still holds the line until its
    // next turn: the login is the next session's, not one during this.
    if (ended && !deferredLogin) {
        deferredLogin = ev;
        return discard_event();
    }
    // A login while the session still runs, or a second one while one is already held, is refused.
    m.refuseLogin(ev, Device::FailureReason::AlreadyInDiagnoseSession);
    return discard_event();
}

Emulator::Emulator(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    m.stateCode = CodeEmulator;
    m.setCancelFlag(0);
    {
        // Protocol and login state are cleared, so Sm::wanted names no session until an emulated
        // login succeeds.
        std::lock_guard<std::mutex> lock(m.sessionMutex());
        m.byteTimeMs = -1;
        m.loginResult.params.protocol = 0;
        m.loginResult.state = 0;
    }
    m.writeStatus(Device::HardwareStatus::EmulatorReady, true);
    // Opening the port may throw; that is logged and an EvClose returns the machine to
    // Disconnected.
    Plugin::guarded([&] {
        if (!m.port()->isOpen()) m.port()->open();
    }, [&](const char* what) {
        logException(m, "EXCEPTION ITERATE", what);
        post_event(EvClose());
    });
}

sc::result Emulator::react(const EvIterate&) {
    Sm& m = context<Sm>();
    return guardedKkl<Disconnected>(*this, "EXCEPTION ITERATE", [&]() -> sc::result {
        counter += 1;
        Stopwatch stopwatch;
        uint8_t address = 0;
        // Each tick waits for a 5-baud address sequence; no sequence, or an address with no
        // emulated ECU, leaves the state unchanged.
        if (!m.io()->detect5BaudSequence(stopwatch, &address)) return discard_event();
        const std::optional<EmulatedEcu> ecu = m.io()->findEmulatedEcu(address);
        if (!ecu) return discard_event();
        logPrintf(m.logger(), LogType::Device, LogPriority::Always, LogColour::Green,
                  "KKL-Lib %s: Emulated ECU: %02x, Protocol: %s, Baudrate: %d", m.connName(), address,
                  protocolName(ecu->protocolId).c_str(), ecu->baudrate);
        LoginCommandResult result = m.io()->answerFiveBaudInit(stopwatch, *ecu);
        // The result is published even when the init failed; only a logged-in one gets loginFlag,
        // goes to the host with request id 0 and opens a session.
        m.setLoginResult(result);
        if (m.exitRequested()) return transit<Disconnected>();
        if (result.state != Device::LoginState::LoggedIn) return discard_event();
        result.loginFlag = 1;
        m.setLoginResult(result);
        const int32_t id = m.hardware()->loginCommandResult(result, 0);
        boost::shared_ptr<Plugin::ConnectionInfo> c = m.hardware()->findConnection(id);
        if (c) c->parameter.store(result.connectionParameter);
        {
            std::lock_guard<std::mutex> lock(m.sessionMutex());
            m.connectionId = id;
            m.loginResult.connectionId = id;
            m.connection = c;
        }
        m.emulatedEcu = *ecu;
        return transit<EmulatedEcuSession>();
    });
}

sc::result Emulator::react(const EvClose&) { return transit<Disconnected>(); }

sc::result Emulator::react(const EvLogin& ev) {
    context<Sm>().refuseLogin(ev, Device::FailureReason::KLineDisconnected);
    return discard_event();
}

EmulatedEcuSession::EmulatedEcuSession(my_context ctx) : my_base(ctx) {
    Sm& m = context<Sm>();
    m.stateCode = CodeEmulatedEcuSession;
    // Opens the session for the dispatcher and queues an EvIterate, so the end check below runs at
    // once.
    m.setSessionOpen(true);
    post_event(EvIterate());
}

void EmulatedEcuSession::exit() { context<Sm>().setSessionOpen(false); }

sc::result EmulatedEcuSession::react(const EvIterate&) {
    Sm& m = context<Sm>();
    bool ended = false;
    {
        // A tick in progress means the session still runs.
        std::unique_lock<std::mutex> lock(m.sessionMutex(), std::try_to_lock);
        if (!lock.owns_lock()) return discard_event();
        // Protocol 0 means the I/O thread ended the session, and the machine returns to Emulator
        // to wait for the next 5-baud init.
        ended = m.loginResult.params.protocol == 0;
    }
    if (ended) return transit<Emulator>();
    return discard_event();
}

sc::result EmulatedEcuSession::react(const EvLogin& ev) {
    context<Sm>().refuseLogin(ev, Device::FailureReason::AlreadyInDiagnoseSession);
    return discard_event();
}

} // namespace SmKkl
