/*
 * Drives the interface over the serial port at 9600 baud with a boost::statechart machine.
 * Connected idles the interface and keeps it alive, LoggingIn asks for or searches the vehicle
 * protocol, and DiagnoseSession sends the host's requests one at a time and delivers the decoded
 * answers. Commands go through execHwCmd, which writes one command and reads its answer; leftovers
 * and unsolicited bytes collect in rxBuffer for readFrame. Once the loss tracker names the
 * interface lost, port traffic stops and EvClose is posted. The activity stopwatch restarts on
 * every byte read and drives keep-alive and the idle logout. A login result passes to
 * Wexley::iterate through resultReady and loginResult; iterate answers the host and sends
 * EvDiagnoseSession.
 */
#include "plugins/wexley/WexleySm.h"

#include "platform/Time.h"
#include "shared/framework/FtdiDeviceList.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hex.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Payloads.h"
#include "shared/framework/Protocol.h"
#include "shared/framework/ComPort.h"

#include <boost/format.hpp>

#include <algorithm>
#include <cstdio>

namespace sc = boost::statechart;
namespace hwCmd = WexleyFrames::hwCmd;
using WexleyFrames::at;
using WexleyFrames::Decoded;
using WexleyFrames::frameComplete;
using WexleyFrames::frameLength;

namespace {

constexpr int kBaud = 9600;
// Times in milliseconds. The login search is bounded at 40 s, an answer is awaited 2 s, kPauseMs
// is the gap after an answer before the next request, and kIdleLogoutMs is the silence that ends a
// session.
constexpr int kLoginLimitMs = 40000;
constexpr int kResponseMs = 2000;
constexpr int kPauseMs = 80;
constexpr int kIdleLogoutMs = 5000;
constexpr int kKeepAliveIdleMs = 500;
constexpr int kKeepAliveWaitMs = 1000;
constexpr int kFirmware2600 = 2600;
constexpr int kFirmware2800 = 2800;
// Session numbers set by applyProtocolCode that select the CAN 11-bit and 29-bit decoders; every
// other session uses the ISO9141 decoder unless the transport is KWP2000.
constexpr int kSessionCan11 = 4;
constexpr int kSessionCan29 = 5;
// A data frame cut off within its first bytes is waited for once more; a longer piece is not.
constexpr size_t kMaxSplitHead = 3;

// "Wexley <connection>: <where>: (<what>)": a step of the machine that threw.
void logFailure(const Wexley::Sm& m, const char* where, const char* what) {
    logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error, "Wexley %s: %s: (%s)", m.connName(),
              where, logText(what).c_str());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Machine

Wexley::Sm::Sm(Wexley* dev, zelq::ComPort* p) : Machine(dev, p, "Wexley") { activity.start(0); }

Wexley::Sm::~Sm() = default;

// The log lines name the port as the host's device record has it.
const char* Wexley::Sm::portName() const { return device->hardwareInfo.portName.c_str(); }

// Detection is the identify exchange at the interface's fixed baud rate.
bool Wexley::Sm::findHardware() { return echoDetected(kBaud); }

// Forgets the connection id and any buffered bytes and disarms the loss tracker, so the next
// Connected starts clean.
void Wexley::Sm::onDisconnected() {
    connectionId = -1;
    rxBuffer.clear();
    loss.disarm();
}

// EvClose is posted only when note returns true.
void Wexley::Sm::noteLoss(const std::string& why) {
    if (!loss.note(*this, why)) return;
    post_event(EvClose());
}

// Sends one identify with a 1000 ms wait. An empty answer, or an interface already lost, is noted
// as a loss, and false tells the caller to stop.
bool Wexley::Sm::answersKeepAlive() {
    if (!loss.lost() && !execHwCmd(hwCmd::identify, kKeepAliveWaitMs).empty()) return true;
    noteLoss(DeviceMachine::noAnswerWithin("the identification", kKeepAliveWaitMs));
    return false;
}

bool Wexley::Sm::writeSerial(const std::string& bytes) {
    if (loss.lost()) return false; // named once; the machine is on its way to Disconnected
    const bool ok = port->writeString(bytes);
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Sent, "Wexley %s: writeSerial: %s", portName(),
              toHex(ok ? bytes : std::string(11, char(0xFF))).c_str());
    // A failed write names the interface lost, so every later write, read and command returns at
    // once.
    if (!ok) noteLoss(DeviceMachine::kWriteFailed);
    return ok;
}

// Reads up to max bytes without waiting. A negative count names the port lost, zero gives an empty
// result, and any bytes restart the activity stopwatch.
std::string Wexley::Sm::readChunk(int max) {
    if (loss.lost()) return std::string();
    std::string buffer(size_t(max), '\0');
    const int32_t n = port->readAvailable(reinterpret_cast<uint8_t*>(&buffer[0]), max);
    if (n < 0) noteLoss(DeviceMachine::kReadFailed);
    if (n <= 0) return std::string();
    activity.start(0);
    buffer.resize(size_t(n));
    return buffer;
}

// Keeps only the newest kMaxBuffered bytes: e.g. 10 bytes over the limit drops the 10 oldest, and
// a repeat-limited line logs the count.
void Wexley::Sm::bufferBytes(const std::string& bytes) {
    rxBuffer += bytes;
    if (rxBuffer.size() > kMaxBuffered) {
        if (repeats.admit("receive buffer full"))
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Wexley %s: receive buffer full, %zu old bytes dropped", portName(),
                      rxBuffer.size() - kMaxBuffered);
        rxBuffer.erase(0, rxBuffer.size() - kMaxBuffered);
    }
}

// Writes the command, then polls every 1 ms until the answer length set by the command's first
// byte has arrived, or the timeout runs out. Bytes past that length go to rxBuffer for readFrame.
// A timeout returns whatever came, possibly short or empty, so callers check the size.
std::string Wexley::Sm::execHwCmd(const std::string& command, int timeoutMs) {
    if (command.empty() || loss.lost()) return std::string();
    writeSerial(command);
    Timeout timeout;
    timeout.start(timeoutMs);
    const uint8_t op = at(command, 0);
    std::string answer;
    for (;;) {
        const std::string bytes = readChunk(32);
        if (!bytes.empty()) {
            answer += bytes;
            size_t length = 0;
            switch (op) {
            case 0x02: length = 1; break;
            case 0x04: case 0x05: case 0x13: length = 3; break;
            case 0x06:
                // The identify answer is taken from its first 0x06 byte: 55 06 0A 28 becomes 06 0A
                // 28. With no 0x06, everything read so far is discarded and reading continues.
                answer.erase(0, std::min(answer.find('\x06'), answer.size()));
                length = 3;
                break;
            case 0x08: length = 2; break;
            // Any other command returns with the first chunk read, whatever its size.
            default: length = answer.size(); break;
            }
            if (answer.size() >= length && length > 0) {
                bufferBytes(answer.substr(length));
                answer.resize(length);
                break;
            }
        }
        if (!timeout.isRunning() || loss.lost()) break;
        platform::sleepMs(1);
    }
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Received, "Wexley %s: CMD: %s execHwCmd: %s",
              portName(), toHex(command).c_str(), toHex(answer).c_str());
    return answer;
}

// Returns one whole frame from rxBuffer and the port. If no byte arrives within 100 ms, it returns
// everything buffered, incomplete, and empties the buffer. The result is empty when nothing is
// there.
std::string Wexley::Sm::readFrame() {
    bufferBytes(readChunk(512));
    // A byte that starts no frame is noise (or the tail of a frame already given up): dropped.
    size_t noise = 0;
    while (!rxBuffer.empty() && frameLength(rxBuffer) < 0) {
        rxBuffer.erase(0, 1);
        ++noise;
    }
    if (noise && repeats.admit("bytes that start no frame dropped"))
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Wexley %s: readSerial: %zu bytes that start no frame dropped", portName(), noise);
    if (rxBuffer.empty()) return std::string();
    Timeout quiet;
    // The 100 ms window restarts with each chunk, so a frame that arrives slowly is still awaited.
    quiet.start(100);
    std::string frame;
    for (;;) {
        const int length = frameLength(rxBuffer);
        if (length > 0 && rxBuffer.size() >= size_t(length)) {
            frame = rxBuffer.substr(0, size_t(length));
            rxBuffer.erase(0, size_t(length));
            break;
        }
        const std::string more = readChunk(512);
        if (!more.empty()) {
            bufferBytes(more);
            quiet.restart();
            continue;
        }
        if (!quiet.isRunning() || loss.lost()) {
            frame.swap(rxBuffer); // incomplete: the caller drops it
            break;
        }
        platform::sleepMs(1);
    }
    // Trace lines pass through the repeat limiter.
    if (repeats.admitTrace("readSerial", LogPriority::Always, LogColour::Info))
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info, "Wexley %s: readSerial: %s",
                  portName(), toHex(frame).c_str());
    return frame;
}

// Refused while the 1000 ms back-off runs. A clearBreak that succeeds restarts the activity
// stopwatch and answers true; one that throws starts the back-off.
bool Wexley::Sm::reinitialise() {
    if (backoff.isRunning()) return false;
    // A port that refuses is left alone for the back-off; the next scan says whether it is there.
    if (Plugin::withoutLogLine([&] {
            activity.start(0);
            port->clearBreak();
        }))
        return true;
    backoff.start(1000);
    return false;
}

// Only an FTDI port whose USB id equals kUsbId is probed; the id is looked up once and cached. The
// first identify (250 ms) only has to be answered. Buffers are then cleared, and a second identify
// (1000 ms) is parsed, setting firmware and names. The version answer only fills firmwareVersion;
// the result comes from the identify. An exception is logged and answers false.
bool Wexley::Sm::echoDetected(int baudrate) {
    return Plugin::guardedOr([&] {
        if (exitFlag && exitFlag->load()) return false;
        if (port->portType() != zelq::ComPort::FtdiDevice) return false;
        if (usbId == 0) usbId = ftdiDeviceListUsbId(port);
        if (usbId != uint32_t(kUsbId)) return false;
        baudRate = baudrate;
        port->setBaudrate(baudrate);
        port->purge();
        platform::sleepMs(100);
        port->clearErrors();
        rxBuffer.clear();
        if (execHwCmd(hwCmd::identify, 250).empty()) return false;
        platform::sleepMs(100);
        port->clearErrors();
        rxBuffer.clear();
        const std::string answer = execHwCmd(hwCmd::identify, 1000);
        if (answer.empty()) return false;
        activity.start(0);
        const bool result = parseIdentAnswer(answer);
        parseIdentAnswer(execHwCmd(hwCmd::getVersion, 250));
        return result;
    }, [&](const char* what) {
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Wexley %s: echoDetected->exception %s", portName(), logText(what).c_str());
        return false;
    });
}

// Expects three bytes: a kind byte and a big-endian value. E.g. 06 0A 28 sets firmware 2600, names
// the device after it and sends the 2600 setup; 04 01 2C writes "v3.00". Only the identify kind
// answers true.
bool Wexley::Sm::parseIdentAnswer(const std::string& answer) {
    if (answer.size() != 3) return false;
    const int value = at(answer, 1) * 256 + at(answer, 2);
    if (at(answer, 0) == 0x06) {
        firmware = value;
        device->hardwareInfo.deviceName = (boost::format("Wexley (QX71B%1%)") % firmware).str();
        name = "Wexley" + (boost::format(" (%1%, %2% Baud)") % port->portName() % baudRate).str();
        if (firmware == kFirmware2600) execHwCmd(hwCmd::firmware2600Setup, 250);
        return true;
    }
    if (at(answer, 0) == 0x04) {
        char text[32];
        std::snprintf(text, sizeof text, "v%.2f", value / 100.0);
        device->hardwareInfo.firmwareVersion = text;
    }
    return false;
}

void Wexley::Sm::applyProtocolCode(int code) {
    struct Row {
        int code;
        BusId bus;
        int32_t transport, session, baudrate;
    };
    // The code is matched against the table, and a hit fills loginResult as a LoggedIn OBD login
    // on kObdAddress. E.g. code 64 gives bus {6,1}, transport 5, session 4 and 250000 baud, which
    // the session decodes as CAN 11-bit.
    static const Row rows[] = {
        {1, {4, 1}, 8, 2, 10400},   {2, {4, 1}, 8, 2, 10400},   {4, {4, 1}, 6, 2, 10400},
        {8, {4, 1}, 6, 3, 10400},   {16, {2, 1}, 8, 1, 41600},  {32, {3, 1}, 8, 1, 10400},
        {64, {6, 1}, 5, 4, 250000}, {128, {6, 1}, 5, 4, 500000}, {256, {6, 1}, 5, 5, 250000},
        {512, {6, 1}, 5, 5, 500000},
    };
    LoginCommandResult& r = loginResult;
    r.params.protocol = Device::Protocol::Obd2;
    r.params.address = kObdAddress;
    r.connectionParameter = kObdAddress;
    r.reason = Device::FailureReason::NoReason;
    for (const auto& row : rows) {
        if (row.code != code) continue;
        r.state = Device::LoginState::LoggedIn;
        r.params.bus = row.bus;
        r.params.transport = row.transport;
        r.sessionNumber = row.session;
        r.baudrate = row.baudrate;
        return;
    }
    // Code 0: no vehicle protocol. Any code not in the table cannot carry a request either: failed.
    r.state = Device::LoginState::Failed;
    // Code 0 leaves bus number -1 and protocol 0; an unknown code keeps the OBD protocol on bus
    // number 1 and is logged.
    r.params.bus = BusId(0, code == 0 ? -1 : 1);
    r.params.protocol = code == 0 ? 0 : Device::Protocol::Obd2;
    r.params.transport = 0;
    r.sessionNumber = 0;
    r.baudrate = 0;
    if (code != 0)
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Wexley %s: unknown protocol code %d: no request could pass, login failed", connName(), code);
}

// A KWP2000 session gets the stop-communication command first, except on firmware 2800. The idle
// command follows for every transport, and then the host is told the connection is logged out.
void Wexley::Sm::logoutEcu() {
    if (loginResult.params.transport == Device::TransportProtocol::Kwp2000 && firmware != kFirmware2800)
        execHwCmd(hwCmd::kwpStopCommunication, 250);
    execHwCmd(hwCmd::idle, 250);
    device->loggedOut(connectionId);
}

// The state is overwritten even when the waiting result was LoggedIn, and resultReady is cleared
// so Wexley::iterate cannot report it a second time.
void Wexley::Sm::failRunningLogin() {
    // A result still waiting is reported failed now: nobody would take its connection.
    loginResult.state = Device::LoginState::Failed;
    loginResult.reason = Device::FailureReason::NoReason;
    resultReady = 0;
    device->loginCommandResult(loginResult, pendingRequestId);
}

// ---------------------------------------------------------------------------------------------
// States

Wexley::Connected::Connected(my_context ctx) : my_base(ctx) {
    Sm& m = outermost_context();
    *m.statusWord = Device::HardwareStatus::Alive;
    // The loss tracker is armed on each entry, after the status is set Alive. The 2 s wait and the
    // idle command run only while the interface is not lost, and an exception posts EvClose.
    m.loss.arm();
    Plugin::guarded([&] {
        if (m.loss.lost()) return; // named while the session ended: EvClose is on its way
        platform::sleepMs(2000);
        m.execHwCmd(hwCmd::idle, 1000);
    }, [&](const char* what) {
        logFailure(m, "Connected EXCEPTION ITERATE", what);
        post_event(EvClose());
    });
    // Any earlier connection id is forgotten once the interface is idle.
    m.connectionId = -1;
}

// A result not yet collected refuses the new login. Otherwise the login is stored. An address
// other than kObdAddress is answered through resultReady without touching the interface, carrying
// loginResult as built from the params.
sc::result Wexley::Connected::react(const EvLogin& ev) {
    Sm& m = outermost_context();
    return Plugin::guardedReaction<Disconnected>(*this, [&]() -> sc::result {
        if (m.resultReady) {
            m.writeLoginFailed(ev.params, ev.requestId, Device::FailureReason::LoginRunning);
            return discard_event();
        }
        m.loginResult = LoginCommandResult(ev.params);
        m.pendingRequestId = ev.requestId;
        if (ev.params.address != kObdAddress) {
            m.resultReady = 1;
            return discard_event();
        }
        return transit<LoggingIn>();
    }, [&](const char* what) { logFailure(m, "EXCEPTION LOGIN", what); });
}

sc::result Wexley::Connected::react(const EvIterate&) {
    Sm& m = outermost_context();
    return Plugin::guardedReaction<Disconnected>(*this, [&]() -> sc::result {
        // counter counts ticks. Every 256th tick, if no byte has come for over 500 ms, an identify
        // is sent.
        ++counter;
        // An interface that answers nothing is named lost, and EvClose follows.
        if (counter % 256 == 0 && m.activity.elapsedMs() > kKeepAliveIdleMs) m.answersKeepAlive();
        return discard_event();
    }, [&](const char* what) { logFailure(m, "Connected EXCEPTION ITERATE", what); });
}

sc::result Wexley::Connected::react(const EvClose&) { return transit<Disconnected>(); }

sc::result Wexley::Connected::react(const EvLogout& ev) {
    outermost_context().answerLogout(ev.connectionId);
    return discard_event();
}

Wexley::LoggingIn::LoggingIn(my_context ctx) : my_base(ctx) {
    // The posted EvIterate starts the protocol query at once, and the 40 s limit bounds the whole
    // search.
    limit.start(kLoginLimitMs);
    post_event(EvIterate());
}

sc::result Wexley::LoggingIn::react(const EvIterate&) {
    Sm& m = outermost_context();
    if (m.resultReady) return discard_event(); // the iterate slot reports it first
    return Plugin::guardedReaction<Disconnected>(*this, [&]() -> sc::result {
        // The first tick asks for the protocol. A three-byte 05 answer with a nonzero code logs in
        // at once, e.g. 05 00 40 gives code 64. Code 0 starts a search with the command for this
        // firmware.
        if (first) {
            first = false;
            const std::string answer = m.execHwCmd(hwCmd::getProtocol, 250);
            // Not a byte: is the interface still there? If not, EvClose answers the login.
            if (answer.empty() && !m.answersKeepAlive()) return discard_event();
            if (answer.size() == 3 && at(answer, 0) == 0x05) {
                const int code = at(answer, 1) * 256 + at(answer, 2);
                if (code != 0) {
                    m.resultReady = 1;
                    m.applyProtocolCode(code);
                    return discard_event();
                }
                m.writeSerial(m.firmware == kFirmware2800 ? hwCmd::searchProtocol2800 : hwCmd::searchProtocol);
            }
        }
        // Once the limit has run out the login fails, and Wexley::iterate collects the result
        // while the machine waits in Connected.
        if (!limit.isRunning()) {
            m.loginResult.state = Device::LoginState::Failed;
            m.resultReady = 1;
            return transit<Connected>();
        }
        const std::string frame = m.readFrame();
        // The search answer starts with the search command's own byte, 0x0B or 0x07, matching what
        // was sent for this firmware.
        const uint8_t searchAnswer = m.firmware == kFirmware2800 ? 0x0B : 0x07;
        if (frameComplete(frame) && at(frame, 0) == searchAnswer) {
            const int code = at(frame, 1) * 256 + at(frame, 2);
            m.resultReady = 1;
            m.applyProtocolCode(code);
            // A LoggedIn result stays here until Wexley::iterate collects it and sends
            // EvDiagnoseSession; a failed one waits in Connected.
            if (m.loginResult.state != Device::LoginState::LoggedIn) return transit<Connected>();
        }
        return discard_event();
    }, [&](const char* what) {
        logFailure(m, "LoggingIn EXCEPTION ITERATE", what);
        m.failRunningLogin();
    });
}

sc::result Wexley::LoggingIn::react(const EvDiagnoseSession&) { return transit<DiagnoseSession>(); }

// A closing interface ends the login: the result is answered failed before the machine leaves.
sc::result Wexley::LoggingIn::react(const EvClose&) {
    outermost_context().failRunningLogin();
    return transit<Disconnected>();
}

sc::result Wexley::LoggingIn::react(const EvLogout& ev) {
    outermost_context().answerLogout(ev.connectionId);
    return discard_event();
}

sc::result Wexley::LoggingIn::react(const EvLogin& ev) {
    outermost_context().writeLoginFailed(ev.params, ev.requestId, Device::FailureReason::LoginRunning);
    return discard_event();
}

Wexley::DiagnoseSession::DiagnoseSession(my_context ctx) : my_base(ctx) {
    Sm& m = outermost_context();
    // The connection is looked up once, by the id the host gave; a missing one ends the session on
    // the first tick.
    connection = m.device->findConnection(m.connectionId);
    responseTimer.setDuration(kResponseMs);
    pause.setDuration(kPauseMs);
    // txAddress is only passed on in transmit confirmations.
    txAddress = m.loginResult.sessionNumber == kSessionCan11 ? 0x7DF : 0xF1;
    // Clearing resultReady, the buffer and requestPending keeps leftovers from the login phase out
    // of the session.
    m.resultReady = 0;
    m.rxBuffer.clear();
    m.requestPending = 0;
    // The next cycle's exception path ends the session and says why.
    if (!Plugin::withoutLogLine([&] {
            if (m.firmware == kFirmware2600) m.execHwCmd(hwCmd::firmware2600Setup, 250);
        }))
        post_event(EvIterate());
}

sc::result Wexley::DiagnoseSession::react(const EvIterate&) {
    Sm& m = outermost_context();
    // Each tick leaves if the connection is gone, logs out after 5 s without a byte, and waits out
    // the 80 ms pause. It then sends when no answer is awaited, and reads unless a resend is
    // pending. E.g. an answer at t stops the response timer; from t+80 ms the next tick completes
    // that request and sends the next one.
    return Plugin::guardedReaction<Disconnected>(*this, [&]() -> sc::result {
        if (!connection || !connection->registered) return transit<Connected>();
        if (m.activity.elapsedMs() > kIdleLogoutMs) {
            // Nothing heard for so long: an interface that is gone is named lost (EvClose ends the
            // session); one that answers has an idle session, which is logged out.
            if (!m.answersKeepAlive()) return discard_event();
            settleRequest();
            m.execHwCmd(hwCmd::idle, 250);
            logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Info,
                      "Wexley %s: idle for %d ms: the session is logged out", m.connName(), kIdleLogoutMs);
            m.logoutEcu();
            return transit<Connected>();
        }
        if (pause.isRunning()) return discard_event();
        const int32_t transport = m.loginResult.params.transport;
        const bool kwp = transport == Device::TransportProtocol::Kwp2000;
        // Only KWP2000, ISO-TP and ISO9141 transports exchange requests; under any other transport
        // the session only waits for the idle logout.
        if (kwp || transport == Device::TransportProtocol::IsoTp || transport == Device::TransportProtocol::Iso9141) {
            if (!responseTimer.isRunning()) sendRequest(kwp);
            if (!retryPending) receive(kwp);
        }
        return discard_event();
    }, [&](const char* what) {
        // The open request is settled and the host told of the logout before the failure is
        // logged.
        settleRequest();
        m.device->loggedOut(m.connectionId);
        logFailure(m, "DiagnoseSession EXCEPTION ITERATE", what);
    });
}

sc::result Wexley::DiagnoseSession::react(const EvLogout& ev) {
    Sm& m = outermost_context();
    if (ev.connectionId != m.connectionId) {
        m.answerLogout(ev.connectionId); // not this session's: nothing of it to end
        return discard_event();
    }
    settleRequest();
    m.logoutEcu();
    return transit<Connected>();
}

// A closing interface is settled and logged out the same way, then the machine goes to
// Disconnected. If the interface was named lost, the commands in logoutEcu return at once.
sc::result Wexley::DiagnoseSession::react(const EvClose&) {
    settleRequest();
    outermost_context().logoutEcu();
    return transit<Disconnected>();
}

// Ends the request still open when the session ends. A pending resend is completed under its own
// id after being made the connection's current one; a sent request is completed under the current
// id. Clearing requestPending keeps it from being completed again.
void Wexley::DiagnoseSession::settleRequest() {
    Sm& m = outermost_context();
    if (!connection) return;
    if (retryPending) {
        // Refused so far and not given up yet: it ends here, unanswered.
        retryPending = false;
        connection->currentRequestId = m.lastRequestId;
        m.device->responseComplete(m.lastRequestId, m.connectionId);
    } else if (m.requestPending) {
        m.device->responseComplete(connection->currentRequestId, m.connectionId);
    }
    m.requestPending = 0;
}

sc::result Wexley::DiagnoseSession::react(const EvLogin& ev) {
    outermost_context().writeLoginFailed(ev.params, ev.requestId, Device::FailureReason::AlreadyInDiagnoseSession);
    return discard_event();
}

// A fresh request first completes the one still pending, then pops the next from the connection;
// an empty queue returns after that. A resend reuses lastRequest and keeps the refusal count. The
// interface answers 02 plus the request with a single byte.
void Wexley::DiagnoseSession::sendRequest(bool kwp) {
    Sm& m = outermost_context();
    const char* protocol = kwp ? "KWP2000" : "ISO9141";
    if (!retryPending) {
        if (m.requestPending) {
            m.requestPending = 0;
            m.device->responseComplete(connection->currentRequestId, m.connectionId);
        }
        Device::Packet packet;
        if (!connection->popRequest(packet)) return;
        m.lastRequest = boost::any_cast<const Device::Parameter::Data::ConnectionPacket&>(packet.data).data;
        m.lastRequestId = packet.id;
        refusals = 0;
    }
    const std::string answer = m.execHwCmd(hwCmd::sendRequest + m.lastRequest, kwp ? 250 : 2000);
    // Not a byte back, or the port failed: the request ends unanswered with the session, which
    // EvClose ends once the interface is named lost.
    if (m.loss.lost() || (answer.empty() && !m.answersKeepAlive())) {
        retryPending = true;
        return;
    }
    if (answer != hwCmd::ack) {
        std::string more;
        // For ISO9141, bytes read within a further 200 ms are added only to the log line.
        if (!kwp) m.port->readFor(200, &more, nullptr);
        logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Wexley %s: %s: [PC -> ECU] %s, HW Answer: %s", m.connName(), protocol, toHex(m.lastRequest).c_str(),
                  toHex(answer + more).c_str());
        // Each refusal counts, and the request is resent on the next tick while retryPending
        // holds. E.g. with kMaxRefusals at 3, the third refusal gives the request up.
        retryPending = ++refusals < Sm::kMaxRefusals;
        if (!retryPending) {
            // The interface keeps refusing: the request ends without an answer instead of for ever.
            logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Wexley %s: %s: request refused %d times, given up: %s", m.connName(), protocol, refusals,
                      toHex(m.lastRequest).c_str());
            connection->currentRequestId = m.lastRequestId;
            m.requestPending = 0; // a retried request that was sent once: this is its one notice
            m.device->responseComplete(m.lastRequestId, m.connectionId);
        }
        return;
    }
    retryPending = false;
    markRequestSent(kwp);
}

// Starts the 2 s response timer; until it runs out or an answer frame stops it, no new request is
// sent.
void Wexley::DiagnoseSession::markRequestSent(bool kwp) {
    Sm& m = outermost_context();
    m.requestPending = 1;
    connection->currentRequestId = m.lastRequestId;
    connection->requestSent(m.device->now());
    connection->sessionFlag = 0;
    m.device->transmitConfirmationConnection(m.connectionId, m.lastRequest, txAddress);
    responseTimer.start(kResponseMs);
    logPrintf(m.logger, LogType::Device, LogPriority::Data, LogColour::Sent, "Wexley %s: %s: [PC -> ECU] %s",
              m.connName(), kwp ? "KWP2000" : "ISO9141", toHex(m.lastRequest).c_str());
}

// Reads one frame. An incomplete longer frame is dropped. Any complete frame stops the response
// timer and starts the pause, even when it is not a data frame.
void Wexley::DiagnoseSession::receive(bool kwp) {
    Sm& m = outermost_context();
    std::string frame = m.readFrame();
    if (frame.empty()) return;
    // E.g. 02 0F alone is two bytes: it is pushed back in front of rxBuffer, and readFrame gets
    // another 100 ms window. If it is still incomplete, the request is marked for resending, which
    // happens once the response timer runs out.
    if (frame.size() < kMaxSplitHead && at(frame, 0) == 0x02 && !frameComplete(frame)) {
        // The rest of a split answer (the interface sends 02 0F, then the rest) is still on its
        // way: wait for it once more.
        m.rxBuffer = frame + m.rxBuffer;
        frame = m.readFrame();
        if (!frameComplete(frame)) {
            retryPending = true;
            return;
        }
    }
    if (!frameComplete(frame)) return;
    responseTimer.stop();
    pause.start(kPauseMs);
    if (frame.size() < 3 || at(frame, 0) != 0x02) return;
    // The userdata is the frame without its 02 and length bytes.
    const std::string userdata = frame.substr(2);
    // KWP2000 answers are filtered only by answersRequest; the other transports must also have the
    // positive-answer byte checked in deliverAnswer.
    if (kwp) {
        const Decoded decoded = WexleyFrames::decodeKwp(userdata);
        for (const auto& a : decoded.answers) {
            // A late answer to an earlier request (another identifier) is not this request's.
            if (!answersRequest(m.loginResult.params.protocol, m.loginResult.params.transport, m.lastRequest, a.data)) {
                if (m.repeats.admit("KWP2000: (Not an answer to the request, dropped)"))
                    logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                              "Wexley %s: KWP2000: [PC &lt;- ECU] (Not an answer to %s, dropped) %s", m.connName(),
                              toHex(m.lastRequest).c_str(), toHex(a.data).c_str());
                continue;
            }
            m.device->dataFromConnection(m.connectionId, a.data, a.address);
            logPrintf(m.logger, LogType::Device, LogPriority::Data, LogColour::Received,
                      "Wexley %s: KWP2000: [PC &lt;- ECU] %s", m.connName(), toHex(a.data).c_str());
        }
        if (!decoded.error.empty() && m.repeats.admit("answer not decoded", LogPriority::Notice))
            logPrintf(m.logger, LogType::Device, LogPriority::Notice, LogColour::Error,
                      "Wexley %s: %s: [PC &lt;- ECU] %s", m.connName(), decoded.error.c_str(), toHex(userdata).c_str());
        return;
    }
    if (m.loginResult.sessionNumber == kSessionCan11)
        deliver(WexleyFrames::decodeCan11(userdata), toHex(userdata).c_str());
    else if (m.loginResult.sessionNumber == kSessionCan29)
        deliver(WexleyFrames::decodeCan29(userdata), toHex(userdata).c_str());
    else
        deliver(WexleyFrames::decodeIso9141(userdata), toHex(userdata).c_str());
}

// Every decoded answer goes through deliverAnswer; the decoder's error is logged at Notice,
// repeat-limited.
void Wexley::DiagnoseSession::deliver(const Decoded& decoded, const char* userdata) {
    Sm& m = outermost_context();
    for (const auto& a : decoded.answers) deliverAnswer(a.data, a.address);
    if (!decoded.error.empty() && m.repeats.admit("answer not decoded", LogPriority::Notice))
        logPrintf(m.logger, LogType::Device, LogPriority::Notice, LogColour::Error, "Wexley %s: %s: [PC &lt;- ECU] %s",
                  m.connName(), decoded.error.c_str(), userdata);
}

// E.g. a request 01 0C accepts answers starting 41 that answersRequest also matches; anything
// else, including a negative answer, is only logged.
void Wexley::DiagnoseSession::deliverAnswer(const std::string& data, int32_t address) {
    Sm& m = outermost_context();
    // Only a positive answer goes to the host, and only one that repeats what its service repeats of
    // the request: a late answer to an earlier identifier is not this request's.
    if (!data.empty() && !m.lastRequest.empty() && at(data, 0) == uint8_t(at(m.lastRequest, 0) + 0x40) &&
        answersRequest(m.loginResult.params.protocol, m.loginResult.params.transport, m.lastRequest, data)) {
        m.device->dataFromConnection(m.connectionId, data, address);
        logPrintf(m.logger, LogType::Device, LogPriority::Data, LogColour::Received,
                  "Wexley %s: ISO9141: [PC &lt;- ECU] %s", m.connName(), toHex(data).c_str());
        return;
    }
    if (m.repeats.admit("ISO9141: ERROR [PC &lt;- ECU]"))
        logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Wexley %s: ISO9141: ERROR [PC &lt;- ECU] %s", m.connName(), toHex(data).c_str());
}
