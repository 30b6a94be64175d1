// The AT-command driver's machine, its command exchange, the probe and the keep-alive.
#include "shared/adapters/Vantry.h"

#include "platform/Time.h"
#include "shared/adapters/DeviceMachine.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/ComPort.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace Vantry {

// Each command text is sent by execAtCmd, which strips any trailing CR or LF and appends a single
// CR itself, so none of these texts carries a line end.
const char* const kAti = "ati";
const char* const kAtQorvIdent = "at!01";
const char* const kAtIdentity = "at!00";
const char* const kAtz = "atz";
const char* const kAte0 = "ate0";
const char* const kAtl0 = "atl0";
const char* const kAth1 = "ath1";
const char* const kAtpc = "atpc";
const char* const kAtp0 = "atp0";
const char* const kAtsp0 = "atsp0";
const char* const kAtsp3 = "atsp3";
const char* const kAtsp6 = "atsp6";
const char* const kAtp3 = "atp3";
const char* const kAtp6 = "atp6";
const char* const kAts1 = "ats1";
const char* const kAtsb3 = "atsb3";
const char* const kAtpps = "atpps";
const char* const kAtv = "atv";
const char* const kSti = "sti";
const char* const kStdi = "stdi";
const char* const kAtk = "atk";
const char* const kAtkw = "atkw";
const char* const kAtdpn = "atdpn";
const char* const kAtn = "atn";
const char* const kObdLogin = "0100";
const char* const kKwpStop = "82";
const char* const kOk = "OK";
const char* const kAuto = "AUTO";
const char* const kRejected = "?";
const char* const kNoData = "NO DATA";
// When a reply's raw text holds this sequence, execAtCmd waits 100 ms, purges the port and sends
// the same command again.
const char* const kOutOfStep = ">?\r>?\r>?\r";
const char* const kBusInitError = "BUS INIT: ...ERROR";

namespace {
// These three answers mean the bus is lost on adapters for which usesAtpForm is true; the next
// group applies to all other adapters.
const char* const kCanNoAck = "CAN NO ACK";
const char* const kBusBusy = "BUS BUSY";
const char* const kNoPower = "NO POWER";
const char* const kCanError = "CAN ERROR";
const char* const kFbError = "FB ERROR";
const char* const kUnableToConnect = "SEARCHING...\rUNABLE TO CONNECT";

// Size of the stack buffer that each readChunk call fills.
constexpr int kChunkBytes = 512;
// Upper bound on the passes in execAtCmd, so repeated out-of-step answers cannot keep resending
// one command for ever.
constexpr int kMaxPasses = 10;
// The keep-alive "ati" is sent only when no byte has arrived for longer than this.
constexpr int kKeepAliveIdleMs = 500;
constexpr int kDrainChunks = 20; // at most ~2 s of a talking line after a failed answer

} // namespace

// Disconnected's scan tries these rates in this order and stops at the first for which
// findHardware succeeds. The error text logged there lists the same rates, so the two must change
// together.
const int kProbeRates[7] = {38400, 9600, 57600, 115200, 19200, 500000, 250000};

UpdateAddresses& updateAddresses() {
    // The environment is read only once, on the first call. An unset or empty variable leaves that
    // field at its default.
    static UpdateAddresses addresses = [] {
        UpdateAddresses a;
        if (const char* v = std::getenv("VANTRY_UPDATE_URL_GRISBO"); v && *v)
            a.grisbo = v;
        if (const char* v = std::getenv("VANTRY_UPDATE_URL_HALVEX"); v && *v)
            a.halvex = v;
        return a;
    }();
    return addresses;
}

Sm::Sm(Plugin::Hardware* dev, zelq::ComPort* p, uint8_t probeLogFlag, uint8_t fullLogFlag)
    : probeLog(probeLogFlag), fullLog(fullLogFlag), device(dev), logger(dev->logger), statusWord(&dev->status),
      exitFlag(dev->exitFlag), port(p), closeCommand(kAtpc),
      repeats([this](LogPriority priority, LogColour colour, const std::string& text) {
          logPrintf(logger, LogType::Device, priority, colour, "Vantry (%s): %s", connName(), text.c_str());
      }) {
    // The log file is opened only when one of the two log flags is set. An FTDI connection is
    // named after its port instead: connection "FTDI" on port "COM3" gives
    // "Savelo_Vantry_Log_COM3.txt".
    if (probeLog || fullLog) {
        const std::string& conn = device->hardwareInfo.connectionName;
        logFile.open("Savelo_Vantry_Log_" + (conn == "FTDI" ? port->portName() : conn) + ".txt");
        logLine("Interface: " + port->portName());
        switch (port->portType()) {
        case zelq::ComPort::FtdiDevice: logLine("Type: FTDI"); break;
        case zelq::ComPort::ComPortDevice: logLine("Type: Standard"); break;
        case zelq::ComPort::BluetoothPort: logLine("Type: Bluetooth"); break;
        default: logLine("Type: ?"); break;
        }
    }
}

Sm::~Sm() {
    // Exit actions use the members above: run them before any of them goes.
    Plugin::withoutLogLine([&] { terminate(); });
    // This runs after terminate, so anything the exit actions hand to repeats is flushed as well.
    repeats.flushAll();
}

const char* Sm::connName() const { return device->hardwareInfo.connectionName.c_str(); }

void Sm::logError(const char* what, const std::string& text) {
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "Vantry (%s): %s: (%s)", connName(), what,
              logText(text).c_str());
}

void Sm::writeStatus(int32_t status) {
    if (statusWord)
        *statusWord = status;
}

// checkFirmware stores a pair whose first value is 1. Connected then reports PortOpen instead of
// Alive.
bool Sm::updateHintSet() const {
    const auto& hint = device->hardwareInfo.updateHint;
    return hint && hint->first != 0;
}

// Every state entry calls this, so no connection id survives a change of state.
void Sm::dropConnection() {
    connectionId = -1;
    connection.reset();
}

// CR and LF become spaces so that one answer stays on one line of the file: "OK\r>" is written as
// "OK >".
void Sm::logLine(const std::string& text) {
    std::string line;
    for (char c : text)
        line.push_back(c == '\r' || c == '\n' ? ' ' : c);
    logFile.writeLine(line);
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info, "Vantry (%s): LOG: %s", connName(),
              logText(line).c_str());
}

// Exchanges are logged always with the full flag, and with the probe flag only while disconnected,
// that is during the probe.
bool Sm::exchangeLogged() const { return fullLog || (probeLog && stateCode == CodeDisconnected); }

std::string Sm::readChunk() {
    char buffer[kChunkBytes];
    const int32_t n = port->readBytes(buffer, kChunkBytes, 100, 30, false, 1);
    // A failed read and silence both return an empty string; callers treat either as "nothing
    // yet".
    if (n <= 0)
        return std::string();
    // Any received byte restarts the activity timer, which the keep-alive in Connected compares
    // with kKeepAliveIdleMs.
    activity.start(0);
    std::string out;
    out.reserve(size_t(n));
    // NUL bytes are dropped, so they never reach the parser or the log.
    for (int32_t i = 0; i < n; ++i)
        if (buffer[i] != '\0')
            out.push_back(buffer[i]);
    return out;
}

void Sm::drainUntilQuiet() {
    size_t drained = 0;
    // Reading stops at the first empty chunk, so a quiet line costs one read while a talking line
    // costs at most kDrainChunks reads.
    for (int i = 0; i < kDrainChunks; ++i) {
        const std::string chunk = readChunk();
        if (chunk.empty())
            break;
        drained += chunk.size();
    }
    if (drained && repeats.admit("late bytes drained", LogPriority::Notice))
        logPrintf(logger, LogType::Device, LogPriority::Notice, LogColour::Error, "Vantry (%s): %zu late bytes drained",
                  connName(), drained);
}

Reply Sm::readReply(int timeoutMs) {
    Timeout deadline;
    deadline.start(timeoutMs);
    std::string collected;
    for (;;) {
        const std::string chunk = readChunk();
        if (!chunk.empty()) {
            // Overflow is checked before appending, so collected never exceeds kMaxReply. The rest
            // of the answer is drained so that it cannot be read as the next reply.
            if (collected.size() + chunk.size() > kMaxReply) {
                if (repeats.admit("answer too long, dropped"))
                    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                              "Vantry (%s): answer longer than %zu bytes, dropped", connName(), kMaxReply);
                drainUntilQuiet();
                promptSeen = 0;
                Reply r = Reply::failure(Reply::Status::Overflow);
                r.raw = collected.substr(0, kMaxLine);
                return r;
            }
            collected += chunk;
            // Only the new chunk is searched, because any earlier chunk holding '>' would already
            // have ended the loop.
            if (chunk.find('>') != std::string::npos) {
                Reply r = parseReply(collected);
                // Every failure path sets promptSeen to 0; here it follows what the parser found.
                promptSeen = r.prompt ? 1 : 0;
                if (r.droppedAfterPrompt && repeats.admit("bytes after the prompt dropped", LogPriority::Notice))
                    logPrintf(logger, LogType::Device, LogPriority::Notice, LogColour::Error,
                              "Vantry (%s): %zu bytes after the prompt dropped: %s", connName(), r.droppedAfterPrompt,
                              logText(collected.substr(collected.size() - r.droppedAfterPrompt)).c_str());
                return r;
            }
        }
        // The deadline is checked after each chunk is taken, so a chunk that arrives by the
        // deadline is still used.
        if (deadline.isExpired()) {
            // A late answer must not become the next command's.
            drainUntilQuiet();
            promptSeen = 0;
            Reply r = Reply::failure(Reply::Status::TimedOut);
            r.raw = collected.substr(0, kMaxLine);
            return r;
        }
        platform::sleepMs(1);
    }
}

Reply Sm::execAtCmd(const std::string& commandIn, int timeoutMs) {
    std::string command = commandIn;
    // Trailing line ends are stripped, so "atz\r\n" is sent as "atz\r". A text made only of line
    // ends becomes empty and is refused without a write.
    while (!command.empty() && (command.back() == '\r' || command.back() == '\n'))
        command.pop_back();
    if (command.empty())
        return Reply::failure(Reply::Status::Refused);
    repeats.flush();
    // The length 3 is needed so that the NUL is part of the set; a plain literal would end at it
    // and only CR and LF would be searched.
    if (command.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Vantry (%s): command with CR, LF or NUL inside not sent: %s", connName(), logText(command).c_str());
        return Reply::failure(Reply::Status::Refused);
    }
    // Once a loss is noted, nothing more is written until a state entry disarms the loss.
    if (loss.lost())
        return Reply::failure(Reply::Status::WriteFailed);
    // Purging first keeps stale bytes from being taken as this command's answer.
    port->purge();
    const std::string line = command + "\r";
    // passes grows by one for each resend that is asked for. For example, two out-of-step answers
    // raise it to 3, and the third pass's answer ends the loop.
    int passes = 1;
    Reply reply = Reply::failure(Reply::Status::TimedOut);
    for (int i = 0; i < kMaxPasses && i < passes; ++i) {
        const bool written = port->writeBytes(line.data(), int32_t(line.size()));
        if (probeLog && stateCode == CodeDisconnected)
            logLine(std::string(written ? "" : "ERROR: ") + "WRITE " + command);
        if (!written) {
            noteLoss(DeviceMachine::kWriteFailed);
            reply = Reply::failure(Reply::Status::WriteFailed);
            break;
        }
        if (fullLog)
            logLine("WRITE " + command);
        if (inSession() && messageCount <= 20)
            device->logAdapterMsgEcuSession(connectionId, 0, command, command);
        reply = readReply(timeoutMs);
        if (stripEchoFlag && reply.answered())
            reply = parseReply(reply.raw, command);
        if (exchangeLogged())
            logLine("READ " + reply.logForm());
        // An unanswered pass does not raise passes, so the loop ends unless an earlier retry
        // already raised it.
        if (!reply.answered())
            continue;
        if (reply.raw.find(kOutOfStep) != std::string::npos) {
            ++passes;
            platform::sleepMs(100);
            port->purge();
            continue;
        }
        // Only on the first pass, and so at most once per call, a generic or STN adapter that
        // answers NO DATA outside a login gets 2 s and the command a second time.
        if (reply.text == kNoData && (adapterKind == KindGeneric || adapterKind == KindStn) &&
            stateCode != CodeLoggingIn && i == 0) {
            ++passes;
            platform::sleepMs(2000);
            continue;
        }
        const std::string text = reply.joined();
        const bool busLost = usesAtpForm(adapterKind)
                                 ? (text == kCanNoAck || text == kBusBusy || text == kNoPower)
                                 : (text == kCanError || text == kFbError || text == kUnableToConnect);
        // The event is queued and the reply is still returned to the caller.
        if (busLost)
            post_event(EvConnected());
    }
    // This logs the answer side with direction 1, under the same 20-message limit as the command
    // side.
    if (inSession() && messageCount <= 20)
        device->logAdapterMsgEcuSession(connectionId, 1, std::string(), reply.logForm());
    return reply;
}

void Sm::noteLoss(const char* why) {
    // A line is written only when loss.note() returns true.
    if (loss.note())
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "Vantry (%s): adapter lost (%s)",
                  connName(), why);
}

bool Sm::resetAdapter() {
    // The answer to "atz" is ignored. Each of the three following commands must give text, and the
    // first that fails stops the rest.
    execAtCmd(kAtz);
    if (!execAtCmd(kAte0).hasText())
        return false;
    if (!execAtCmd(kAtl0).hasText())
        return false;
    return execAtCmd(kAth1).hasText();
}

bool Sm::closeProtocol() {
    const Reply r = execAtCmd(usesAtpForm(adapterKind) ? kAtp0 : kAtpc);
    // Either OK or AUTO counts as closed.
    return r.is(kOk) || r.is(kAuto);
}

bool Sm::reinitialise() {
    // While the back-off runs, the call fails at once without touching the port.
    if (backOff.isRunning())
        return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A port that refuses gets two more tries after a pause; the back-off below says the rest.
        if (Plugin::withoutLogLine([&] {
                activity.start(0);
                port->clearBreak();
            }))
            return true;
        platform::sleepMs(200);
    }
    // After three failed tries the one-second back-off is restarted, so scans within that second
    // fail straight away.
    backOff.stop();
    backOff.start(1000);
    return false;
}

bool Sm::findHardware(int baud) {
    if (exitFlag && exitFlag->load())
        return false;
    // A refused rate and any other failure read alike; a refused rate only means no adapter
    // answers at it: no line for that.
    return Plugin::guardedOr([&]() -> bool {
        // Bluetooth gets 250 ms and 500 ms; at 9600 baud other ports get a 1000 ms answer time. An
        // FTDI port at 38400 uses 10 ms and 50 ms.
        int wait = 10;
        int answerTimeout = 50;
        if (port->portType() == zelq::ComPort::BluetoothPort) {
            wait = 250;
            answerTimeout = 500;
        } else if (baud == 9600) {
            answerTimeout = 1000;
        }
        // The rate is stored before it is set, so parseIdentity records the rate the adapter
        // answered at.
        baudrate = baud;
        port->setBaudrate(baud);
        port->purge();
        if (probeLog) {
            char text[64];
            std::snprintf(text, sizeof text, "Baudrate %d", baud);
            logLine(text);
            std::snprintf(text, sizeof text, "TO_IR %d, ST_CR %d", answerTimeout, wait);
            logLine(text);
        }
        // The lone CR is sent and its answer purged after the wait, so whatever it provokes is not
        // read as the "ati" answer.
        if (!port->writeString("\r")) {
            if (probeLog)
                logLine("Write Error <CR>");
            return false;
        }
        platform::sleepMs(uint32_t(wait));
        port->purge();
        const Reply answer = execAtCmd(kAti, answerTimeout);
        if (!answer.hasText())
            return false;
        activity.start(0);
        if (identifyAdapter(answer)) {
            device->hardwareInfo.computeHardwareId();
            return true;
        }
        // The "at!01" query is tried only when the "ati" answer ended with a prompt.
        if (answer.prompt) {
            const Reply second = execAtCmd(kAtQorvIdent, answerTimeout);
            if (identifyQorv(second)) {
                device->hardwareInfo.computeHardwareId();
                return true;
            }
        }
        return false;
    }, [&](const char* what) {
        if (std::string(what).find("cannot set baudrate") == std::string::npos)
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Vantry (%s): findHardware->exception %s", connName(), logText(what).c_str());
        return false;
    });
}

void Sm::refuseLogin(const LoginParams& params, int32_t request, int32_t reason) {
    DeviceMachine::writeLoginFailed(*device, params, request, reason);
}

void Sm::answerPendingLogin() {
    if (!resultReady)
        return;
    // A LoggedIn result that was never handed over is reported as Failed with KLineDisconnected.
    // Clearing resultReady ensures it is answered only once.
    LoginCommandResult r = loginResult;
    if (r.state == Device::LoginState::LoggedIn) {
        // Never handed over, so no connection stands behind it.
        r.state = Device::LoginState::Failed;
        r.reason = Device::FailureReason::KLineDisconnected;
    }
    device->loginCommandResult(r, requestId);
    resultReady = 0;
}

// ---------------------------------------------------------------------------------------------

Disconnected::Disconnected(my_context ctx) : my_base(ctx) {
    Sm& sm = outermost_context();
    sm.stateCode = CodeDisconnected;
    sm.loss.disarm();
    // With reconnect set, the posted EvConnected leads straight to Connected without a probe, and
    // the status word is left as it was.
    if (sm.reconnect) {
        sm.found = 1;
        post_event(EvConnected());
    } else {
        sm.writeStatus(Device::HardwareStatus::Disconnected);
        sm.found = 0;
    }
    sm.loginRunning = 0;
    sm.dropConnection();
}

sc::result Disconnected::react(const EvScan&) {
    Sm& sm = outermost_context();
    // Transiting to Disconnected itself re-runs this state's entry actions.
    if (!sm.reinitialise())
        return transit<Disconnected>();
    for (int baud : kProbeRates)
        if (sm.findHardware(baud))
            return transit<Detected>();
    logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
              "Vantry (%s): no AT-command adapter answered at 38400, 9600, 57600, 115200, 19200, 500000 or 250000 baud",
              sm.connName());
    return transit<Disconnected>();
}

sc::result Disconnected::react(const EvConnected&) { return transit<Connected>(); }

sc::result Disconnected::react(const EvLogin& ev) {
    outermost_context().refuseLogin(ev.params, ev.requestId, Device::FailureReason::KLineDisconnected);
    return discard_event();
}

Detected::Detected(my_context ctx) : my_base(ctx) {
    Sm& sm = outermost_context();
    sm.loss.disarm();
    sm.writeStatus(Device::HardwareStatus::Detected);
    sm.found = 1;
    sm.loginRunning = 0;
    sm.dropConnection();
}

sc::result Detected::react(const EvScan&) {
    // The new scan is queued and handled after the transition, so it starts over in Disconnected
    // from the first rate.
    post_event(EvScan());
    return transit<Disconnected>();
}

sc::result Detected::react(const EvLogin& ev) {
    outermost_context().refuseLogin(ev.params, ev.requestId, Device::FailureReason::KLineDisconnected);
    return discard_event();
}

Connected::Connected(my_context ctx) : my_base(ctx) {
    Sm& sm = outermost_context();
    sm.stateCode = CodeConnected;
    // Loss tracking is armed only here; Disconnected and Detected disarm it on entry.
    sm.loss.arm();
    sm.cancelFlag = 0;
    // The status is PortOpen when checkFirmware left an update hint, and Alive otherwise.
    sm.writeStatus(sm.updateHintSet() ? Device::HardwareStatus::PortOpen : Device::HardwareStatus::Alive);
    sm.loginRunning = 0;
    sm.dropConnection();
    sm.reconnect = 0;
    Plugin::guarded([&] {
        sm.closeProtocol();
        // After closing the protocol, every kind except the older chip gets protocol 0 ("atp0" or
        // "atsp0", by usesAtpForm).
        if (sm.adapterKind != KindOlderChip)
            sm.execAtCmd(usesAtpForm(sm.adapterKind) ? kAtp0 : kAtsp0);
    }, [&](const char* what) {
        sm.logError("Disconnected EXCEPTION CONSTRUCTOR (CommandMode)", what);
        // Queuing EvClose moves the machine to Disconnected through react(EvClose).
        post_event(EvClose());
    });
}

sc::result Connected::react(const EvIterate&) {
    Sm& sm = outermost_context();
    ++counter;
    return sm.guardedReaction(*this, "EXCEPTION ITERATE", [&]() -> sc::result {
        if (sm.loss.lost())
            return transit<Disconnected>(); // named where the session or the entry met it
        // One byte is read and thrown away on every 64th iteration.
        if (counter % 64 == 0) {
            uint8_t discarded = 0;
            sm.port->readByte(&discarded, 1, nullptr);
        }
        // The keep-alive is considered on every 256th iteration and is sent only when the activity
        // timer is over 500 ms. At counter 256 both this test and the 64th-iteration read apply.
        if ((counter & 0xFF) == 0 && sm.activity.elapsedMs() > kKeepAliveIdleMs) {
            const Reply answer = sm.execAtCmd(kAti, sm.replyTimeout);
            if (sm.loss.lost())
                return transit<Disconnected>();
            if (!answer.answered()) {
                logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                          "Vantry (%s): adapter lost (no answer to the keep-alive within %d ms)", sm.connName(),
                          sm.replyTimeout);
                return transit<Disconnected>();
            }
        }
        return discard_event();
    });
}

sc::result Connected::react(const EvClose&) { return transit<Disconnected>(); }

} // namespace Vantry
