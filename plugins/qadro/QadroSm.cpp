/*
 * Runs the Qadro interface over one serial port as a state machine. Sm owns the I/O: writeSerial
 * and readSerial fill rcvBuffer, extractFrame and takeAnswer cut checked frames from it, and
 * execHwCmd writes one command and polls until its answer or a timeout. echoDetected probes a port
 * with identify under table A, then table B. CommandMode idles with a keep-alive, and CanMode
 * relays CAN frames both ways. KklMode runs a nested K-line machine through a RawComPort tunnel,
 * and its KklLogin states send the interface's own login, retry it and hand the result to
 * KklDiagnoseSession. stateCode, set by each mode's constructor, decides what happens to frames
 * that are not the awaited answer.
 */
#include "plugins/qadro/QadroSm.h"

#include "platform/Time.h"
#include "shared/adapters/CanDeviceMode.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hex.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Payloads.h"
#include "shared/framework/ComPort.h"

#include <cstdio>
#include <utility>

namespace {

// Each login attempt's answer timer; sendLogin restarts it for every attempt, so the limit is per
// attempt and not per request.
constexpr int32_t kLoginTimeoutMs = 2800;
// How long takeInvertedAddress waits on the port when the inverted address byte did not arrive in
// the same read as the login answer.
constexpr int32_t kInvertedAddressWaitMs = 55;
// Per query in echoDetected: a port that answers nothing costs five such waits (identify A,
// identify B and the three info queries), about 250 ms.
constexpr int32_t kIdentifyWaitMs = 50;
constexpr int32_t kCanModeWaitMs = 2000;
constexpr int32_t kKeepAliveWaitMs = 2000;
// The length of the zero run that writeZeros sends on entering CommandMode or KklMode, before CAN
// mode set-up and before each probe.
constexpr size_t kZeroRun = 100;

using DeviceMachine::isAnyBus;
using DeviceMachine::isCanBus;
using DeviceMachine::isKlineBus;
namespace Reason = Device::FailureReason;

// True once in every 256 counter values (0, 256, 512, ...), because only the low eight bits are
// tested; it spaces the keep-alive checks.
bool isDue(int counter) { return (counter & 0xFF) == 0; }

// A mode's set-up that throws: `format`'s line with the connection and the exception's text, and
// EvClose through the entering state, so the machine falls back to Disconnected.
template <class State, class Body>
void guardSetUp(Qadro::Sm& sm, State& state, const char* format, Body&& body) {
    // The exception's text reaches the handler as a C string; EvClose is posted and not processed,
    // so it is handled only once the state's constructor has returned.
    Plugin::guarded(std::forward<Body>(body), [&](const char* what) {
        sm.logLine(LogPriority::Always, LogColour::Error, format, sm.connName(), logText(what));
        state.post_event(Qadro::EvClose());
    });
}

} // namespace

// ---- the machine ---------------------------------------------------------------------------------

Qadro::Sm::Sm(Qadro* d, zelq::ComPort* p, const IoThreadOptions& io)
    : Machine(d, p, "Qadro"), canManager(new Can::Manager(d, 1)), ioOptions(io) {}

Qadro::Sm::~Sm() = default;

// Both strings go to the format as C strings, so every format given here must take exactly two %s
// arguments.
void Qadro::Sm::logLine(LogPriority priority, LogColour colour, const char* format, const std::string& a, const std::string& b) {
    logPrintf(logger, LogType::Device, priority, colour, format, a.c_str(), b.c_str());
}

// Writes raw bytes; false when the loss is already noted, when the write fails or when it throws.
bool Qadro::Sm::writeSerial(const std::string& bytes) {
    // Writes are refused from then on, so a dead port reports one failure and not one per attempt.
    if (loss.lost())
        return false; // named once; the machine is on its way to Disconnected
    return Plugin::guardedOr([&] {
        if (!port->writeBytes(bytes.data(), int32_t(bytes.size()))) {
            noteLoss(DeviceMachine::kWriteFailed);
            return false;
        }
        // Any successful I/O restarts the activity timer that the idle checks in CommandMode,
        // CanMode and KklIdle compare with kKeepAliveIdleMs.
        activity.start();
        logLine(LogPriority::Data, LogColour::Sent, "Qadro (%s): writeSerial %s", portName(), toHex(bytes));
        return true;
    }, [&](const char* what) {
        // Only when claim returns true are the error line and EvClose issued.
        if (loss.claim()) {
            logLine(LogPriority::Always, LogColour::Error,
                    "Qadro (%s): Disconnected EXCEPTION CONSTRUKTOR (CommandMode): (%s)", portName(), logText(what));
            post_event(EvClose());
        }
        return false;
    });
}

// True only when bytes arrived. A negative count marks the loss, while zero bytes just means
// nothing yet; either way nothing is appended.
bool Qadro::Sm::readSerial() {
    if (loss.lost())
        return false;
    uint8_t buffer[kReadChunk];
    const int32_t n = port->readAvailable(buffer, kReadChunk);
    if (n < 0)
        noteLoss(DeviceMachine::kReadFailed);
    if (n <= 0)
        return false;
    const std::string bytes(reinterpret_cast<const char*>(buffer), size_t(n));
    rcvBuffer.append(bytes);
    activity.start();
    // The trace line is throttled by repeats, so a busy CAN bus does not flood the log while the
    // bytes still go into the buffer.
    if (repeats.admitTrace("readSerial", LogPriority::Data, LogColour::Received))
        logLine(LogPriority::Data, LogColour::Received, "Qadro (%s): readSerial %s", portName(), toHex(bytes));
    return true;
}

// Cuts one frame under rule; bytes skipped before it (garbage or failed check bytes) are logged,
// at most 64 of them and throttled, and are gone from the buffer.
std::optional<std::string> Qadro::Sm::extractFrame(const QadroFrames::FrameRule& rule) {
    std::string dropped;
    auto frame = rcvBuffer.next(rule, &dropped);
    if (!dropped.empty() && repeats.admit("rcvBuffer dropped (no frame starts there)"))
        logLine(LogPriority::Always, LogColour::Error, "Qadro (%s): rcvBuffer dropped %s (no frame starts there)",
                portName(), toHex(dropped.substr(0, 64)));
    return frame;
}

// Returns the first frame whose code matches. Frames met on the way are not kept: in CAN mode they
// are handled as received CAN frames, so bus traffic survives a keep-alive wait, and otherwise
// they are logged and thrown away. Returns nothing once no whole frame is left.
std::optional<std::string> Qadro::Sm::takeAnswer(uint8_t code) {
    while (auto frame = extractFrame(QadroFrames::answerTo(code))) {
        if (QadroFrames::codeOf(*frame) == code) {
            noteHeard();
            return frame;
        }
        if (stateCode == CodeCanMode) {
            processFrame(*frame);
            continue;
        }
        if (!repeats.admit("frame dropped, no answer to the command"))
            continue;
        char text[64];
        std::snprintf(text, sizeof text, "frame of code %02x dropped, no answer to command %02x:",
                      QadroFrames::codeOf(*frame), code);
        logLine(LogPriority::Always, LogColour::Error, "Qadro (%s): %s", portName(),
                std::string(text) + " " + toHex(frame->substr(0, 64)));
    }
    return std::nullopt;
}

// Returns the whole answer frame, not its payload (callers apply payloadOf), or an empty string on
// timeout, on loss or for a default command with no frame. A failed write is not checked here: the
// loop then runs until the timeout or the noted loss ends it. The answer is tested before the
// timeout, so one that arrives on the last pass still counts.
std::string Qadro::Sm::execHwCmd(const HwCommand& command, int timeoutMs) {
    if (command.frame.empty())
        return std::string();
    Timeout timeout;
    timeout.start(timeoutMs);
    writeSerial(command.frame);
    for (;;) {
        readSerial();
        if (auto frame = takeAnswer(command.code))
            return *frame;
        if (!timeout.isRunning() || loss.lost())
            return std::string();
        // A 1 ms sleep keeps the poll from spinning on a port with nothing to read.
        platform::sleepMs(1);
    }
}

// At most eight reads, stopping at the first read that brings nothing, so a steady stream cannot
// hold the loop; whatever was gathered is logged and cleared.
void Qadro::Sm::dropReceived() {
    for (int reads = 0; reads < 8 && readSerial(); ++reads) {
    }
    if (rcvBuffer.empty())
        return;
    if (repeats.admit("rcvBuffer dropped (came after the last answer)"))
        logLine(LogPriority::Always, LogColour::Error, "Qadro (%s): rcvBuffer dropped %s (came after the last answer)",
                portName(), toHex(rcvBuffer.bytes().substr(0, 64)));
    rcvBuffer.clear();
}

void Qadro::Sm::writeZeros() { writeSerial(std::string(kZeroRun, '\0')); }

// The set-up answer is not checked; CanMode starts either way.
void Qadro::Sm::setUpCanMode() {
    writeZeros();
    execHwCmd(QadroFrames::setCanModeCommand(table), kCanModeWaitMs);
}

// False during the 1000 ms back-off or when the port calls throw (which starts the back-off); true
// when clearBreak and setRts(true) went through.
bool Qadro::Sm::reinitialise() {
    if (backOff.isRunning())
        return false;
    // A port that refuses is left alone for the back-off; the next scan says whether it is there.
    if (Plugin::withoutLogLine([&] {
            activity.start();
            port->clearBreak();
            port->setRts(true);
        }))
        return true;
    backOff.start(1000);
    return false;
}

// Accepts only a payload starting with the device word; it then names the device by the payload
// without trailing zeros plus the port name, and revisionOf keeps the earlier revision when the
// payload has none.
bool Qadro::Sm::answerIsAdapter(const std::string& answer) {
    const std::string payload = QadroFrames::payloadOf(answer);
    if (!QadroFrames::isAdapterIdentity(payload))
        return false;
    name = QadroFrames::withoutTrailingZeros(payload) + " (" + portName() + ")";
    revisionText = QadroFrames::revisionOf(payload, revisionText);
    return true;
}

// Sets the baud rate, purges, and asks identify under table A, then under table B when A gets no
// answer; tableFlag records which table (0 or 1) is now in table. The info queries run even when
// identify failed, but only identify decides the result.
bool Qadro::Sm::echoDetected(int32_t baud) {
    if (exitFlag && exitFlag->load() != 0)
        return false;
    return Plugin::guardedOr([&] {
        baudRate = baud;
        port->setBaudrate(baud);
        port->purge();
        writeZeros();
        tableFlag = 0;
        table = QadroFrames::kTableA;
        std::string answer = execHwCmd(QadroFrames::plainCommand(table.identify), kIdentifyWaitMs);
        if (answer.empty()) {
            tableFlag = 1;
            table = QadroFrames::kTableB;
            answer = execHwCmd(QadroFrames::plainCommand(table.identify), kIdentifyWaitMs);
        }
        const bool found = answerIsAdapter(answer);
        infoA = QadroFrames::payloadOf(execHwCmd(QadroFrames::plainCommand(table.getInfoA), kIdentifyWaitMs));
        firmwareRevision =
            QadroFrames::payloadOf(execHwCmd(QadroFrames::plainCommand(table.getFirmwareRevision), kIdentifyWaitMs));
        infoB = QadroFrames::payloadOf(execHwCmd(QadroFrames::plainCommand(table.getInfoB), kIdentifyWaitMs));
        return found;
    }, [&](const char* what) {
        logLine(LogPriority::Always, LogColour::Error, "Qadro (%s): echoDetected->exception %s", portName(),
                logText(what));
        return false;
    });
}

// In CAN mode only 6 to 14 byte frames whose data length fits are cut; elsewhere any valid frame
// is.
void Qadro::Sm::processRcvBuffer() {
    // Every whole frame: one a call would let the buffer, and the delay, grow without end.
    const QadroFrames::FrameRule rule = stateCode == CodeCanMode ? QadroFrames::receivedCanFrame() : QadroFrames::anyFrame();
    while (auto frame = extractFrame(rule))
        processFrame(*frame);
}

// Outside CAN mode a frame is only traced and then discarded.
void Qadro::Sm::processFrame(const std::string& frame) {
    if (repeats.admitTrace("processRcvBuffer", LogPriority::Data, LogColour::Received))
        logLine(LogPriority::Data, LogColour::Received, "Qadro (%s): processRcvBuffer %s", portName(), toHex(frame));
    if (stateCode == CodeCanMode)
        processRxCan(frame);
}

// A refused frame is logged (throttled) and dropped without noteHeard; an accepted one goes,
// timestamped, to the device as bus 1 and to the CAN manager.
void Qadro::Sm::processRxCan(const std::string& frame) {
    const auto can = QadroFrames::parseCanFrame(frame);
    if (!can) {
        if (repeats.admit("CAN RX refused"))
            logLine(LogPriority::Always, LogColour::Error, "Qadro %s: %s", connName(),
                    Plugin::refusalLine("CAN RX refused", can.error(), toHex(frame)));
        return;
    }
    noteHeard();
    Plugin::CanPacket packet(can->canId, can->data);
    packet.time = device->now();
    device->dataFromBus(packet, 1, -1);
    canManager->onReceive(packet);
    logPrintf(logger, LogType::Device, LogPriority::Trace, LogColour::Received, "Qadro %s: CAN RX: %03x %s", connName(),
              unsigned(can->canId), toHex(can->data).c_str());
}

// Screening here comes first because canTransmitCommand throws for more than 8 data bytes; the
// frame uses the current table's transmit code.
std::optional<std::string> Qadro::Sm::encodeBusFrame(const Plugin::CanPacket& frame) {
    if (frame.data.size() > QadroFrames::kMaxCanData || frame.extended)
        return std::nullopt; // no 29-bit ids and no long frames on this interface
    return QadroFrames::canTransmitCommand(table, frame.canId, frame.data).frame;
}

void Qadro::Sm::sendTxConfirmation(const Plugin::CanPacket& packet, int32_t packetId) {
    DeviceMachine::confirmBusTransmit(*device, packet, packetId);
    logPrintf(logger, LogType::Device, LogPriority::Trace, LogColour::Sent, "Qadro %s: CAN TX: %s", connName(),
              toHex(packet.data).c_str());
}

// Leftover bytes are logged and cleared, so none of them are cut into frames after the next
// connect.
void Qadro::Sm::onDisconnected() {
    stateCode = CodeDisconnected;
    if (!rcvBuffer.empty())
        logLine(LogPriority::Data, LogColour::Blue, "Qadro (%s): Disconnected rcvBuffer %s", connName(),
                toHex(rcvBuffer.bytes()));
    rcvBuffer.clear();
}

// The request gets a Cancelled result with reason 0 under its own request id.
void Qadro::Sm::writeLoginCancelled(const LoginParams& params, int32_t requestId) {
    LoginCommandResult result(params);
    result.state = Device::LoginState::Cancelled;
    result.reason = 0;
    device->loginCommandResult(result, requestId);
}

// ---- CommandMode -------------------------------------------------------------------------------

Qadro::CommandMode::CommandMode(my_context ctx) : my_base(ctx) {
    Sm& sm = context<Sm>();
    // Setting stateCode first makes takeAnswer drop, not relay, stray frames from here on.
    sm.stateCode = Sm::CodeCommandMode;
    sm.setCancelFlag(0);
    guardSetUp(sm, *this, "Qadro (%s): Disconnected EXCEPTION CONSTRUCTOR (CommandMode): (%s)",
               [&] { sm.writeZeros(); });
}

// A login is not handled in CommandMode; the same event is handed to CanMode.
sc::result Qadro::CommandMode::react(const EvLogin& ev) { return DeviceMachine::repostAndEnter<CanMode>(*this, ev); }

sc::result Qadro::CommandMode::react(const EvIterate&) {
    Sm& sm = context<Sm>();
    return sm.guardedIterate<Disconnected>(*this, sm.connName(), "CommandMode", [&]() -> sc::result {
        // The && order matters: the firmware-revision query runs only when due and idle, and an
        // empty answer leads to Disconnected only when no loss was noted, since a noted loss
        // already has EvClose coming.
        if (isDue(++counter) && sm.activity.elapsedMs() > Sm::kKeepAliveIdleMs &&
            sm.execHwCmd(QadroFrames::plainCommand(sm.table.getFirmwareRevision), kKeepAliveWaitMs).empty() &&
            !sm.loss.lost()) { // a dead line was named as the loss it is
            sm.logLine(LogPriority::Always, LogColour::Error,
                       "Qadro (%s): Disconnected (sm.execHwCmd(hwCmd::getFirmwareRevision) -> answer.empty()) "
                       "(CommandMode)",
                       sm.portName());
            return transit<Disconnected>();
        }
        return discard_event();
    });
}

// ---- CanMode -----------------------------------------------------------------------------------

Qadro::CanMode::CanMode(my_context ctx) : CableCanMode(ctx) {
    Sm& sm = context<Sm>();
    sm.stateCode = Sm::CodeCanMode;
    sm.setCancelFlag(0);
    guardSetUp(sm, *this, "Qadro (%s): Disconnected EXCEPTION CONSTRUKTOR (CanMode): (%s)", [&] { sm.setUpCanMode(); });
}

// Every tick reads, handles every whole frame, runs the CAN manager and sends queued bus frames;
// only every 256th counter value goes on to the checks below.
sc::result Qadro::CanMode::tick() {
    Sm& sm = context<Sm>();
    sm.readSerial();
    sm.processRcvBuffer();
    sm.canManager->iterate();
    sm.drainBusQueue();
    if (!isDue(counter))
        return discard_event();
    // In use means connections, a login in progress or a pending request; when nothing is in use
    // and the port has been idle, the machine goes back to CommandMode.
    const bool inUse = sm.canManager->hasConnections() || sm.canManager->isLoggingIn() || sm.pendingRequestId != -1;
    if (!inUse && sm.activity.elapsedMs() > Sm::kKeepAliveIdleMs)
        return transit<CommandMode>();
    // Connections up and no frame heard for a while: is the interface still there? Any frame that
    // comes meanwhile (a CAN frame, too) says it is.
    if (inUse && sm.heard.elapsedMs() > Sm::kKeepAliveIdleMs) {
        // Frames relayed by takeAnswer during the wait change framesHeard, so the keep-alive fails
        // only when no answer and no other frame came.
        const uint64_t before = sm.framesHeard;
        const std::string answer =
            sm.execHwCmd(QadroFrames::plainCommand(sm.table.getFirmwareRevision), kKeepAliveWaitMs);
        if (sm.loss.lost())
            return discard_event(); // named already; EvClose is on its way
        if (answer.empty() && sm.framesHeard == before) {
            DeviceMachine::AdapterLoss::logLost(
                sm, DeviceMachine::noAnswerWithin("the keep-alive", kKeepAliveWaitMs));
            return transit<Disconnected>();
        }
    }
    return discard_event();
}

// ---- KklMode -----------------------------------------------------------------------------------

Qadro::KklMode::KklMode(my_context ctx) : my_base(ctx) {
    Sm& sm = context<Sm>();
    sm.stateCode = Sm::CodeKklMode;
    sm.setCancelFlag(0);
    // The tunnel port wraps the same serial port; the nested machine gets flags set after initiate
    // but before EvOpen, so opening already sees no echo test, no write echo and no latency test.
    guardSetUp(sm, *this, "Qadro (%s): Disconnected EXCEPTION CONSTRUCTOR (KklMode): (%s)", [&] {
        sm.writeZeros();
        rawPort.reset(new RawComPort(sm.port));
        smKkl.reset(new SmKkl::Sm(sm.device, rawPort.get(), &sm.klineCancelFlag, 1, sm.ioOptions));
        DeviceMachine::watchLineLoss(*smKkl, lineLoss, *rawPort);
        smKkl->initiate();
        // The interface logs in and relays: no echo on the tunnel, no line test through it.
        smKkl->skipEchoTest = 1;
        smKkl->noWriteEcho = 1;
        smKkl->latencyTest = 0;
        smKkl->process_event(SmKkl::EvOpen());
    });
}

// The nested machine goes before the tunnel it holds a raw pointer to; terminate's failures are
// not logged because both are reset anyway.
Qadro::KklMode::~KklMode() {
    if (smKkl)
        Plugin::withoutLogLine([&] { smKkl->terminate(); }); // it goes either way
    smKkl.reset();
    rawPort.reset();
}

void Qadro::KklMode::closeKline() {
    if (smKkl)
        smKkl->process_event(SmKkl::EvClose());
}

// The K-line machine is closed first, then the event is handed to Disconnected.
sc::result Qadro::KklMode::react(const EvScan& ev) {
    closeKline();
    return DeviceMachine::repostAndEnter<Disconnected>(*this, ev);
}

sc::result Qadro::KklMode::react(const EvClose& ev) {
    closeKline();
    return DeviceMachine::repostAndEnter<Disconnected>(*this, ev);
}

sc::result Qadro::KklIdle::react(const EvLogin& ev) { return DeviceMachine::repostAndEnter<KklLogin>(*this, ev); }

// Queued CAN traffic for bus 1 pulls the machine into CanMode, but never during a diagnose
// session; otherwise the keep-alive works as in CommandMode.
sc::result Qadro::KklIdle::react(const EvIterate& ev) {
    Sm& sm = context<Sm>();
    KklMode& mode = context<KklMode>();
    return sm.guardedIterate<Disconnected>(*this, sm.connName(), "KklMode", [&]() -> sc::result {
        if (sm.device->busQueueSize(BusId(BusId::Can, 1)) > 0 && !mode.inDiagnoseSession())
            return DeviceMachine::repostAndEnter<CanMode>(*this, ev);
        if (isDue(++mode.counter) && sm.activity.elapsedMs() > Sm::kKeepAliveIdleMs &&
            sm.execHwCmd(QadroFrames::plainCommand(sm.table.getFirmwareRevision), kKeepAliveWaitMs).empty() &&
            !sm.loss.lost()) { // a dead line was named as the loss it is
            sm.logLine(LogPriority::Always, LogColour::Error,
                       "Qadro (%s): Disconnected (sm.execHwCmd(hwCmd::getFirmwareRevision) -> answer.empty()",
                       sm.portName());
            return transit<Disconnected>();
        }
        return discard_event();
    });
}

// ---- KklLogin: the interface's own K-line login --------------------------------------------------

Qadro::KklLogin::KklLogin(my_context ctx) : my_base(ctx) { loginTimer.setDuration(kLoginTimeoutMs); }

// Leaving with a request still open gives it a NoReason failure, so every login request gets
// exactly one answer.
void Qadro::KklLogin::exit() {
    // Left by close, scan or an error while a login runs: it still gets its one answer.
    if (requestId != -1)
        fail(Reason::NoReason);
}

// requestId is cleared before the result is written, so exit does not answer the same request a
// second time.
void Qadro::KklLogin::fail(int32_t reason) {
    const int32_t id = requestId;
    requestId = -1;
    context<Sm>().writeLoginFailed(params, id, reason);
}

// The same stored frame is sent on every attempt; each one counts toward attempts and restarts the
// answer timer.
void Qadro::KklLogin::sendLogin() {
    pause.stop();
    // A late inverted address or relayed byte of the last attempt would be read as a length byte.
    context<Sm>().dropReceived();
    context<Sm>().writeSerial(loginFrame);
    ++attempts;
    loginTimer.start(kLoginTimeoutMs);
}

template <class State>
sc::result Qadro::KklLogin::failureStep(State& state, int32_t reason) {
    // A pause of 0 means no further attempt, so the login fails and the machine returns to
    // CommandMode; otherwise the answer timer stops and LoginPause waits out the pause.
    const int32_t pauseMs =
        DeviceMachine::pauseBeforeNextAttempt(context<Sm>().device->airbagLoginLock, params.address, attempts);
    if (pauseMs == 0) {
        fail(reason);
        return transit<CommandMode>();
    }
    loginTimer.stop();
    pause.start(pauseMs);
    return state.template transit<LoginPause>();
}

template <class State, class Body>
sc::result Qadro::KklLogin::iterate(State& state, Body&& body) {
    Sm& sm = context<Sm>();
    return sm.guardedIterate<Disconnected>(state, sm.connName(), "KklMode", [&]() -> sc::result {
        // Without a request nothing is sent or awaited; a cancel answers the request as Cancelled
        // and returns to CommandMode.
        if (requestId == -1)
            return state.discard_event();
        if (sm.cancelRequested()) {
            const int32_t id = requestId;
            requestId = -1;
            sm.writeLoginCancelled(params, id);
            return transit<CommandMode>();
        }
        return body();
    });
}

sc::result Qadro::KklLogin::react(const EvLogin& ev) {
    Sm& sm = context<Sm>();
    // A second login while one runs is refused with LoginRunning, and the running one goes on
    // untouched.
    if (requestId != -1) {
        sm.writeLoginFailed(ev.params, ev.requestId, Reason::LoginRunning);
        return discard_event();
    }
    params = ev.params;
    requestId = ev.requestId;
    // Address 0x15 is refused outright while the device's airbag login lock is set.
    if (params.address == 0x15 && sm.device->airbagLoginLock) {
        fail(Reason::AirbagLoginLocked);
        return transit<CommandMode>();
    }
    if (context<KklMode>().inDiagnoseSession()) {
        fail(Reason::AlreadyInDiagnoseSession);
        return transit<CommandMode>();
    }
    if (isCanBus(params) || isAnyBus(params)) {
        // Clearing requestId keeps exit from failing a request that CanMode will answer.
        requestId = -1; // it is CanMode's now
        return DeviceMachine::repostAndEnter<CanMode>(*this, ev);
    }
    if (!isKlineBus(params)) {
        fail(Reason::BusNotServed);
        return transit<CommandMode>();
    }
    if (params.address < 0 || params.address > 0x7F) {
        // A 5-baud address has seven bits; cutting it would wake another ECU.
        sm.logLine(LogPriority::Always, LogColour::Error, "Qadro (%s): K-line address %s is not a 7-bit address: login refused",
                   sm.portName(), std::to_string(params.address));
        fail(Reason::NoReason);
        return transit<CommandMode>();
    }
    // The frame is kept so retries resend identical bytes and takeAnswer can wait for its code.
    loginFrame = QadroFrames::klineLoginCommand(sm.table, params.address).frame;
    sendLogin();
    return discard_event();
}

sc::result Qadro::LoginPause::react(const EvIterate&) {
    KklLogin& login = context<KklLogin>();
    return login.iterate(*this, [&]() -> sc::result {
        // Once the pause is over, the login is resent and the state waits for its answer.
        if (login.pause.isRunning())
            return discard_event();
        login.sendLogin();
        return transit<AwaitLoginAnswer>();
    });
}

sc::result Qadro::AwaitLoginAnswer::react(const EvIterate&) {
    Sm& sm = context<Sm>();
    KklLogin& login = context<KklLogin>();
    return login.iterate(*this, [&]() -> sc::result {
        // Expiry is checked before reading, so an answer arriving after the timer ran out starts a
        // failure step rather than being used.
        if (login.loginTimer.isExpired())
            return login.failureStep(*this, Reason::InterfaceLoginFailed);
        sm.readSerial();
        const auto frame = sm.takeAnswer(QadroFrames::codeOf(login.loginFrame));
        if (!frame)
            return discard_event();
        return answered(*frame);
    });
}

sc::result Qadro::AwaitLoginAnswer::answered(const std::string& frame) {
    Sm& sm = context<Sm>();
    KklLogin& login = context<KklLogin>();
    const auto answer = QadroFrames::parseLoginAnswer(frame);
    if (!answer) {
        sm.logLine(LogPriority::Always, LogColour::Error, "Qadro (%s): %s", sm.portName(),
                   Plugin::refusalLine("login answer refused", answer.error(), toHex(frame)));
        login.fail(Reason::InterfaceLoginFailed);
        return transit<CommandMode>();
    }
    LoginCommandResult result(login.params);
    result.keyByte1 = answer->keyByte1;
    result.keyByte2 = answer->keyByte2;
    // The key bytes and the address give the protocol and transport; protocol 0 (unknown) counts
    // as a failed attempt, just like a count of 0.
    keyBytesToProtocol(answer->keyByte1, answer->keyByte2, uint8_t(login.params.address), result.params.protocol,
                       result.params.transport);
    const int32_t baud = QadroFrames::baudFromCount(answer->count);
    if (result.params.protocol == 0 || baud == 0) {
        if (baud == 0)
            sm.logLine(LogPriority::Always, LogColour::Error,
                       "Qadro (%s): login answer with count 0 (no baud rate measured)", sm.portName());
        return login.failureStep(*this, Reason::InterfaceLoginFailed);
    }
    if (login.params.address == 0x33)
        result.connectionParameter = 0x33;
    // The result carries the measured baud rate both in params and on its own.
    result.sessionNumber = 2;
    result.params.baudrate = baud;
    result.baudrate = baud;
    result.state = Device::LoginState::LoggedIn;
    const int32_t transport = result.params.transport;
    // For KWP2000 and ISO 9141 the inverted address byte is still expected after the answer; when
    // it is missing, that attempt fails.
    if ((transport == Device::TransportProtocol::Kwp2000 || transport == Device::TransportProtocol::Iso9141) &&
        !takeInvertedAddress())
        return login.failureStep(*this, Reason::InvertedAddressMissing);
    // ECU bytes that came with the answer belong to the session (a KWP1281 ECU starts at once).
    KklMode& mode = context<KklMode>();
    // Bytes already buffered are passed to the tunnel, which hands them out before anything read
    // from the port.
    if (!sm.rcvBuffer.empty())
        mode.rawPort->putBack(sm.rcvBuffer.takeAll());
    const int32_t id = login.requestId;
    // The K-line machine answers the request from now on, so KklLogin's exit stays silent.
    login.requestId = -1; // the K-line machine answers it
    mode.smKkl->process_event(SmKkl::EvLoggedIn(result, id));
    return transit<KklDiagnoseSession>();
}

bool Qadro::AwaitLoginAnswer::takeInvertedAddress() {
    Sm& sm = context<Sm>();
    // It may have come in one read with the answer.
    uint8_t inverted = 0;
    // The first buffered byte is used if there is one; otherwise the port is read for up to 55 ms.
    if (const auto received = sm.rcvBuffer.takeByte())
        inverted = *received;
    else if (!sm.port->readByte(&inverted, kInvertedAddressWaitMs, nullptr)) {
        sm.logLine(LogPriority::Always, LogColour::Error, "Qadro (%s): inv address not received", sm.portName());
        return false;
    }
    char text[64];
    // Only the low seven bits are compared: for address 0x01 the ECU sends 0xFE, and ~0xFE is
    // 0x01, a match. A mismatch is only warned about; the login still goes on.
    if ((uint8_t(~inverted) & 0x7F) == (context<KklLogin>().params.address & 0x7F)) {
        std::snprintf(text, sizeof text, "correct inv address received: [%02x]", inverted);
        sm.logLine(LogPriority::Data, LogColour::Info, "Qadro (%s): %s", sm.portName(), text);
    } else {
        std::snprintf(text, sizeof text, "warning: wrong inv address received: [%02x]", inverted);
        sm.logLine(LogPriority::Always, LogColour::Error, "Qadro (%s): %s", sm.portName(), text);
    }
    return true;
}

// ---- KklDiagnoseSession ------------------------------------------------------------------------

Qadro::KklDiagnoseSession::KklDiagnoseSession(my_context ctx) : InterfaceKlineSession(ctx) { post_event(EvIterate()); }
