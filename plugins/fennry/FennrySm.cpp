/*
 * Drives the Fennry interface through its command link. Probing reads both version texts. In CAN
 * mode each tick polls the link, passes received frames up, sends queued frames and keeps the line
 * alive. K-line mode runs the interface's own login: after the address command, login reports and
 * K-line bytes taken from the link become events for the login substates, which go through baud
 * report, sync byte, two key bytes, the inverted second key byte and, for KWP2000 and ISO 9141,
 * the inverted address. Once logged in, a K-line machine is built on the tunnel port and answers
 * the login request. After each command or poll, port failures read from the link are noted as a
 * loss, and a lost line ends that tick's work.
 */
#include "plugins/fennry/FennrySm.h"

#include "shared/adapters/CanDeviceMode.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hex.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Protocol.h"

#include <cstdio>
#include <utility>

namespace {

// AwaitSync discards every K-line byte until this one arrives.
constexpr uint8_t kSyncByte = 0x55;
// Filter ids and frames above this are refused rather than cut to fit the three hex digits.
constexpr int32_t kMaxSid = 0x7FF;
constexpr size_t kMaxCanData = 8;

using DeviceMachine::isAnyBus;
using DeviceMachine::isCanBus;
using DeviceMachine::isKlineBus;
namespace Reason = Device::FailureReason;
namespace hwCmd = FennryLink::hwCmd;

// Only the low eight bits count, so 256 and 512 are due and 255 is not; keep-alives are tried at
// most once every 256 counts.
bool isDue(int counter) { return (counter & 0xFF) == 0; }

} // namespace

// ---- the machine ---------------------------------------------------------------------------------

Fennry::Sm::Sm(Fennry* d, zelq::ComPort* p, const IoThreadOptions& io)
    : Machine(d, p, "Fennry"),
      canManager(new Can::Manager(d, 1)),
      link(p, d->logger, "Fennry"),
      tunnel(&link),
      ioOptions(io) {
    // The link's lines about refused input go through this machine's limiter instead of all being
    // logged.
    link.setRepeatLimiter(&repeats);
}

Fennry::Sm::~Sm() = default;

void Fennry::Sm::logLine(const char* format, const std::string& a, const std::string& b) {
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, format, a.c_str(), b.c_str());
}

bool Fennry::Sm::findHardware() {
    return guardFindHardware([&] {
        // The reset purges the port and empties the receive text first, so a stale answer is not
        // taken as a version.
        link.reset();
        return readVersions();
    });
}

bool Fennry::Sm::readVersions() {
    // A port that fails while asked reads as no interface.
    return Plugin::withoutLogLineOr(false, [&] {
        const Answer fw = execHwCmd(hwCmd::getVersionFirmware, kProbeWaitMs);
        const Answer hw = execHwCmd(hwCmd::getVersionHardware, kProbeWaitMs);
        // Either answer missing fails the probe: valid 0 comes from a timeout as well as from a
        // failed write or read, and nothing is stored then.
        if (!fw.valid || !hw.valid)
            return false;
        device->hardwareInfo.firmwareVersion = fw.text;
        device->hardwareInfo.infoText9 = hw.text;
        return true;
    });
}

Fennry::Answer Fennry::Sm::execHwCmd(const std::string& command, int timeoutMs) {
    // Every command goes through here so that a port failure becomes a loss right after it.
    Answer answer = link.execHwCmd(command, timeoutMs);
    notePortFailure();
    return answer;
}

void Fennry::Sm::notePortFailure() {
    // A failed write is checked first, so it is the one noted when both the write and the read
    // failed.
    if (link.lastWriteFailed())
        noteLoss(DeviceMachine::kWriteFailed);
    else if (link.lastReadFailed())
        noteLoss(DeviceMachine::kReadFailed);
}

// Answered means a fitting answer came within kCommandWaitMs; a port failure also makes this
// false.
bool Fennry::Sm::keepAlive(const char* command) { return execHwCmd(command, kCommandWaitMs).valid != 0; }

void Fennry::Sm::setCanFilter(const std::set<int32_t>& ids) {
    // An identifier the interface cannot take would be sent as more than three digits.
    std::set<int32_t> sent;
    // Ids outside 0..0x7FF are logged in hex (0x800 shows as 800) and left out; the filter command
    // is still sent, even when no id remains.
    for (int32_t id : ids) {
        if (id >= 0 && id <= kMaxSid) {
            sent.insert(id);
            continue;
        }
        char text[16];
        std::snprintf(text, sizeof text, "%x", unsigned(id));
        logLine("Fennry %s: CAN filter id %s is not an 11-bit identifier: not sent", portName(), text);
    }
    // The answer is not checked; only a port failure is noted.
    execHwCmd(FennryLink::canFilterCommand(sent), kCommandWaitMs);
}

void Fennry::Sm::transmitCanFrames() {
    Plugin::CanPacket frame;
    int32_t packetId = 0;
    // Drains bus 1's queue. Refused frames are reported as not written, and acknowledged ones are
    // confirmed.
    while (device->readCanPacket(1, frame, packetId)) {
        // Extended ids, ids above 0x7FF and more than eight data bytes cannot be put into the send
        // command.
        if (frame.data.size() > kMaxCanData || frame.extended || frame.canId < 0 || frame.canId > kMaxSid) {
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Fennry %s: CAN TX dropped (not an 11-bit frame of up to 8 bytes): %s", connName(),
                      logText(frame.toString()).c_str());
            device->canPacketWritten(1, false);
            continue;
        }
        const auto command = FennryLink::canSendCommand(frame.canId, frame.data);
        // The frame counts as written only when its send command got a valid answer.
        if (!device->writeTakenCanPacket(1, [&] { return execHwCmd(command, kCommandWaitMs).valid; })) {
            if (loss.lost())
                continue; // the lost interface, named once, is why
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Fennry %s: CAN TX not acknowledged, not confirmed: %03x %s", connName(), unsigned(frame.canId),
                      toHex(frame.data).c_str());
            continue;
        }
        confirmCanTransmit(frame, packetId);
    }
}

void Fennry::Sm::confirmCanTransmit(const Plugin::CanPacket& frame, int32_t packetId) {
    DeviceMachine::confirmBusTransmit(*device, frame, packetId);
    logPrintf(logger, LogType::Device, LogPriority::Trace, LogColour::Sent, "Fennry %s: CAN TX: %03x %s", connName(),
              unsigned(frame.canId), toHex(frame.data).c_str());
}

void Fennry::Sm::receiveCan(const Answer& answer) {
    // The link puts a CAN line's 11-bit identifier in value and its data bytes in text.
    Plugin::CanPacket frame(answer.value, answer.text);
    device->dataFromBus(frame, 1, -1);
    canManager->onReceive(frame);
    logPrintf(logger, LogType::Device, LogPriority::Trace, LogColour::Received, "Fennry %s: CAN RX: %03x %s",
              connName(), unsigned(answer.value), toHex(answer.text).c_str());
}

void Fennry::Sm::receiveQueuedCan() {
    // Takes every frame the last poll queued, oldest first.
    while (const auto frame = link.takeCanFrame())
        receiveCan(*frame);
}

// ---- hooks of the shared states ------------------------------------------------------------------

void Fennry::Sm::onDetected() {
    // Restarts the idle clock that keep-alives compare with kKeepAliveIdleMs, and drops any
    // firmware image read before.
    detection.start();
    firmware = FirmwareImage();
}

bool Fennry::Sm::needsUpdate() {
    // An installed firmware older than the image's version number sets update hint 2; the result
    // itself still comes from updateRequired.
    if (splitVersion(device->hardwareInfo.firmwareVersion) < firmware.versionNumber)
        device->hardwareInfo.updateHint = std::make_pair(int32_t(2), std::string());
    return updateRequired();
}

void Fennry::Sm::beforeCanLogin() { execHwCmd(hwCmd::clearCanFilters, kCommandWaitMs); }

// ---- CanMode -----------------------------------------------------------------------------------

Fennry::CanMode::CanMode(my_context ctx) : CableCanMode(ctx) {
    Sm& sm = context<Sm>();
    // A cancel left from an earlier login must not stop work in this mode.
    sm.setCancelFlag(0);
    sm.guardModeEntry<EvClose>(*this, [&] { sm.execHwCmd(hwCmd::clearCanFilters, Sm::kCommandWaitMs); });
}

sc::result Fennry::CanMode::tick() {
    Sm& sm = context<Sm>();
    // The poll comes first so that a read failure it finds ends the tick before any frame is
    // passed on or sent.
    sm.link.pollLines();
    sm.notePortFailure();
    if (sm.loss.lost())
        return discard_event(); // named; EvClose is on its way
    sm.receiveQueuedCan();
    sm.canManager->iterate();
    sm.transmitCanFrames();
    // Sending may have failed the port, so the loss is checked again before the keep-alive.
    if (sm.loss.lost())
        return discard_event();
    // An unanswered keep-alive on a live line; a dead one was named as the loss it is.
    if (isDue(counter) && sm.detection.elapsedMs() > Sm::kKeepAliveIdleMs && !sm.keepAlive(hwCmd::getVersionFirmware) &&
        !sm.loss.lost()) {
        sm.logLine("Fennry (%s): Disconnected (sm.execHwCmd(hwCmd::getVersionFirmware) -> answer.empty())",
                   sm.portName());
        return transit<Disconnected>();
    }
    return discard_event();
}

// ---- KklMode -----------------------------------------------------------------------------------

Fennry::KklMode::KklMode(my_context ctx) : my_base(ctx) {
    // The interface stays in its command protocol: nothing to set up on the port.
    context<Sm>().setCancelFlag(0);
}

// The login event is posted again, so KklLogin's own react takes it once that state is entered.
sc::result Fennry::KklIdle::react(const EvLogin& ev) { return DeviceMachine::repostAndEnter<KklLogin>(*this, ev); }

sc::result Fennry::KklIdle::react(const EvIterate& ev) {
    Sm& sm = context<Sm>();
    KklMode& mode = context<KklMode>();
    return sm.guardedIterate<Disconnected>(*this, sm.portName(), "KklMode", [&]() -> sc::result {
        ++mode.counter;
        // Any CAN frame queued for bus 1 moves the machine to CAN mode and carries this iterate
        // event along.
        if (sm.device->busQueueSize(BusId(BusId::Can, 1)) > 0)
            return DeviceMachine::repostAndEnter<CanMode>(*this, ev);
        if (isDue(mode.counter) && sm.detection.elapsedMs() > Sm::kKeepAliveIdleMs &&
            !sm.keepAlive(hwCmd::getFirmwareRevision) && !sm.loss.lost()) {
            sm.logLine("Fennry (%s): Disconnected (sm.execHwCmd(hwCmd::getFirmwareRevision) -> answer.empty()",
                       sm.portName());
            return transit<Disconnected>();
        }
        return discard_event();
    });
}

// ---- KklLogin: the interface's own K-line login ----------------------------------------------------

Fennry::KklLogin::KklLogin(my_context ctx) : my_base(ctx) {
    KklMode& mode = context<KklMode>();
    // Each entry starts a fresh timeout and clears the result; requestId -1 means no request is
    // held, so exit and fail answer nothing.
    loginTimeout.start(kLoginTimeoutMs);
    mode.loginResult = LoginCommandResult();
    mode.requestId = -1;
}

void Fennry::KklLogin::exit() {
    // Left by close, scan or an error while the login runs: it still gets its one answer.
    KklMode& mode = context<KklMode>();
    // After handOver the K-line session answers the request; with no request held there is nothing
    // to answer.
    if (handedOver || mode.requestId == -1)
        return;
    const int32_t id = mode.requestId;
    // Cleared before the answer is written, so the request is answered once only; fail and cancel
    // keep the same order.
    mode.requestId = -1;
    context<Sm>().writeLoginFailed(params, id, Reason::KLineDisconnected);
}

sc::result Fennry::KklLogin::fail(int32_t reason) {
    KklMode& mode = context<KklMode>();
    const int32_t id = mode.requestId;
    mode.requestId = -1;
    if (id != -1)
        context<Sm>().writeLoginFailed(params, id, reason);
    return transit<CanMode>();
}

sc::result Fennry::KklLogin::cancel() {
    KklMode& mode = context<KklMode>();
    const int32_t id = mode.requestId;
    mode.requestId = -1;
    // iterate only calls this while a request is held, so id is not -1 here.
    LoginCommandResult cancelled(params);
    cancelled.state = Device::LoginState::Cancelled;
    cancelled.reason = Reason::NoReason;
    context<Sm>().device->loginCommandResult(cancelled, id);
    return transit<CanMode>();
}

void Fennry::KklLogin::sendLogin(uint8_t address) {
    Sm& sm = context<Sm>();
    addressByte = address;
    // Stops a pending retry pause so that it cannot trigger a second resend.
    pause.stop();
    // Bytes and reports of an earlier attempt are no sync or key bytes of this one; those still
    // in the port are read while the command waits for its answer, so empty the queues after it
    // too (the ECU answers the 5-baud address only two seconds later).
    sm.link.clearLoginAndKlineQueues();
    // The answer is not checked: the login's progress shows only in the reports and K-line bytes
    // that come within kLoginTimeoutMs.
    sm.execHwCmd(FennryLink::klineLoginCommand(address), Sm::kCommandWaitMs);
    sm.link.clearLoginAndKlineQueues();
    // Attempts feed pauseBeforeNextAttempt when a retry is decided.
    ++attempts;
    loginTimeout.stop();
    // Restarted after the command's wait, so the full timeout runs from the sent login.
    loginTimeout.start(kLoginTimeoutMs);
}

template <class State, class Body>
sc::result Fennry::KklLogin::guardedStep(State& state, Body&& body) {
    Sm& sm = context<Sm>();
    return sm.guardedIterate<Disconnected>(state, sm.portName(), "KklMode", std::forward<Body>(body));
}

template <class State, class Body>
sc::result Fennry::KklLogin::iterate(State& state, Body&& body) {
    Sm& sm = context<Sm>();
    KklMode& mode = context<KklMode>();
    return guardedStep(state, [&]() -> sc::result {
        ++mode.counter;
        // With no request held there is nothing to drive. A cancel is checked before the
        // substate's body, so a cancelled login takes no further step.
        if (mode.requestId == -1)
            return state.discard_event();
        if (sm.cancelRequested())
            return cancel();
        return body();
    });
}

template <class State>
sc::result Fennry::KklLogin::retryOrFail(State& state, int32_t reason) {
    const int32_t pauseMs =
        DeviceMachine::pauseBeforeNextAttempt(context<Sm>().device->airbagLoginLock, params.address, attempts);
    // A pause of 0 means no further attempt, so the request is answered with the reason.
    if (pauseMs == 0)
        return fail(reason);
    pause.stop();
    pause.start(pauseMs);
    // LoginPause resends the same address byte once the pause has expired.
    return state.template transit<LoginPause>();
}

template <class State>
sc::result Fennry::KklLogin::handOver(State& state) {
    result().state = Device::LoginState::LoggedIn;
    // Keeps exit from answering the request that the K-line session now owns.
    handedOver = true;
    return state.template transit<KklDiagnoseSession>();
}

sc::result Fennry::KklLogin::react(const EvLogin& ev) {
    Sm& sm = context<Sm>();
    KklMode& mode = context<KklMode>();
    // A second login while one runs is refused with LoginRunning, and the running one is left as
    // it is.
    if (mode.requestId != -1) {
        sm.writeLoginFailed(ev.params, ev.requestId, Reason::LoginRunning);
        return discard_event();
    }
    params = ev.params;
    mode.loginResult = LoginCommandResult(params);
    // Stored before any check, so each refusal below answers this request through fail.
    mode.requestId = ev.requestId;
    if (params.address == 0x15 && sm.device->airbagLoginLock)
        return fail(Reason::AirbagLoginLocked);
    if (isCanBus(params) || isAnyBus(params)) {
        // The request is not answered here: the reposted event carries it to CAN mode.
        mode.requestId = -1; // it is CanMode's now
        return DeviceMachine::repostAndEnter<CanMode>(*this, ev);
    }
    if (!isKlineBus(params))
        return fail(Reason::BusNotServed);
    if (params.address < 0 || params.address > 0x7F) {
        // A 5-baud address has seven bits; cutting it would wake another ECU.
        sm.logLine("Fennry (%s): K-line address %s is not a 7-bit address: login refused", sm.portName(),
                   std::to_string(params.address));
        return fail(Reason::NoReason);
    }
    uint8_t address = uint8_t(params.address);
    // Bit 7 gives odd parity for every address except 0x33, which gets even parity. For example,
    // 0x03 has two bits set and becomes 0x83, while 0x33 has four and stays 0x33.
    FennryLink::withAddressParity(address, params.address != 0x33);
    sendLogin(address);
    return discard_event();
}

sc::result Fennry::LoginPause::react(const EvIterate&) {
    KklLogin& login = context<KklLogin>();
    return login.iterate(*this, [&]() -> sc::result {
        if (!login.pause.isExpired())
            return discard_event();
        // The retry uses the byte stored by the first attempt, parity bit included.
        login.sendLogin(login.addressByte);
        return transit<LoginAttempt>();
    });
}

sc::result Fennry::LoginAttempt::react(const EvIterate&) {
    Sm& sm = context<Sm>();
    KklLogin& login = context<KklLogin>();
    return login.iterate(*this, [&]() -> sc::result {
        // A timed-out attempt either pauses for a retry or fails the login.
        if (login.loginTimeout.isExpired())
            return login.retryOrFail(*this, Reason::InterfaceLoginFailed);
        sm.link.pollLines();
        sm.notePortFailure();
        if (sm.loss.lost())
            return discard_event(); // named; EvClose is on its way and answers the login
        // At most one report and one K-line byte are taken per tick, each posted as an event for
        // the current substate.
        if (const auto report = sm.link.takeLoginAnswer())
            if (report->kind == FennryLink::KindLogin)
                post_event(KklLogin::EvLoginReport(report->value));
        // Only iso1 and iso2 bytes are kept. Channel 0 takes either until sync fixes the channel,
        // then only that channel is kept.
        if (const auto got = sm.link.takeKlineByte())
            if ((got->kind == FennryLink::KindIso1 || got->kind == FennryLink::KindIso2) &&
                (channel == 0 || got->kind == channel))
                post_event(KklLogin::EvKlineByte(got->kind, uint8_t(got->value)));
        // The tick lets SendInvertedKeyByte measure its delay even when no byte came.
        post_event(KklLogin::EvTick());
        return discard_event();
    });
}

sc::result Fennry::AwaitLoginReport::react(const KklLogin::EvLoginReport& ev) {
    LoginCommandResult& result = context<KklLogin>().result();
    // The reported baud rate goes into both the login's parameters and the result.
    result.params.baudrate = ev.baud;
    result.baudrate = ev.baud;
    return transit<AwaitSync>();
}

sc::result Fennry::AwaitSync::react(const KklLogin::EvKlineByte& ev) {
    if (ev.byte != kSyncByte)
        return discard_event();
    return context<KklLogin>().guardedStep(*this, [&]() -> sc::result {
        // The channel that brought the sync becomes the login's bus and the tunnel's channel, so
        // later bytes from the other channel are dropped.
        context<LoginAttempt>().channel = ev.channel;
        context<KklLogin>().result().params.bus = BusId(BusId::KLine, ev.channel);
        context<Sm>().tunnel.setChannel(ev.channel);
        return transit<AwaitKeyByte1>();
    });
}

sc::result Fennry::AwaitKeyByte1::react(const KklLogin::EvKlineByte& ev) {
    context<KklLogin>().result().keyByte1 = ev.byte;
    return transit<AwaitKeyByte2>();
}

sc::result Fennry::AwaitKeyByte2::react(const KklLogin::EvKlineByte& ev) {
    KklLogin& login = context<KklLogin>();
    return login.guardedStep(*this, [&]() -> sc::result {
        LoginCommandResult& result = login.result();
        result.keyByte2 = ev.byte;
        // The protocol and transport follow from both key bytes together with the 7-bit address.
        keyBytesToProtocol(result.keyByte1, result.keyByte2, uint8_t(login.params.address), result.params.protocol,
                           result.params.transport);
        if (result.params.protocol == Device::Protocol::None) {
            char text[8];
            std::snprintf(text, sizeof text, "%02x %02x", result.keyByte1, result.keyByte2);
            context<Sm>().logLine("Fennry (%s): key bytes %s name no protocol", context<Sm>().portName(), text);
            result.state = Device::LoginState::Failed;
            // Key bytes naming no protocol count as a failed attempt and may be retried after a
            // pause.
            return login.retryOrFail(*this, Reason::InterfaceLoginFailed);
        }
        // Address 0x33 is also the one sent with even parity.
        if (login.params.address == 0x33)
            result.connectionParameter = 0x33;
        result.sessionNumber = 2;
        return transit<SendInvertedKeyByte>();
    });
}

sc::result Fennry::SendInvertedKeyByte::react(const KklLogin::EvTick&) {
    // Waits kInvertedKeyByteDelayMs measured by sinceKeyByte; the check runs on EvTick, so the
    // byte goes out on the first tick after that.
    if (sinceKeyByte.elapsedMs() < KklLogin::kInvertedKeyByteDelayMs)
        return discard_event();
    KklLogin& login = context<KklLogin>();
    return login.guardedStep(*this, [&]() -> sc::result {
        // For example, key byte 2 0x8F is answered with 0x70.
        const char inverted = char(~login.result().keyByte2);
        context<Sm>().tunnel.writeByte(&inverted, true, 0);
        const int32_t transport = login.result().params.transport;
        // Only KWP2000 and ISO 9141 wait for the ECU's inverted address; any other transport hands
        // over at once.
        if (transport != Device::TransportProtocol::Kwp2000 && transport != Device::TransportProtocol::Iso9141)
            return login.handOver(*this);
        return transit<AwaitInvertedAddress>();
    });
}

sc::result Fennry::AwaitInvertedAddress::react(const KklLogin::EvKlineByte& ev) {
    KklLogin& login = context<KklLogin>();
    return login.guardedStep(*this, [&]() -> sc::result {
        // Only the low seven bits are compared, so for address 0x01 both 0xFE and 0x7E fit. A
        // mismatch only logs a warning, and the login still hands over.
        if ((uint8_t(~ev.byte) & 0x7F) != (login.params.address & 0x7F)) {
            char text[48];
            std::snprintf(text, sizeof text, "warning: wrong inv address received: [%02x]", ev.byte);
            context<Sm>().logLine("Fennry (%s): %s", context<Sm>().portName(), text);
        }
        return login.handOver(*this);
    });
}

// ---- KklDiagnoseSession ------------------------------------------------------------------------

Fennry::KklDiagnoseSession::KklDiagnoseSession(my_context ctx) : InterfaceKlineSession(ctx) {
    Sm& sm = context<Sm>();
    KklMode& mode = context<KklMode>();
    Plugin::guarded([&] {
        // The K-line machine reads and writes the line only through the tunnel, which turns each
        // byte into a send command on the link.
        smKkl.reset(new SmKkl::Sm(sm.device, &sm.tunnel, &sm.cancelFlag, 1, sm.ioOptions));
        DeviceMachine::watchLineLoss(*smKkl, loss, sm.tunnel);
        // The interface did the wake-up: no echo test and no latency test through the tunnel; its
        // K-line echoes every byte sent, which the line layer reads back.
        smKkl->skipEchoTest = 1;
        smKkl->noWriteEcho = 0;
        smKkl->latencyTest = 0;
        smKkl->initiate();
        smKkl->process_event(SmKkl::EvOpen());
        const int32_t id = mode.requestId;
        // Cleared before the logged-in event, so this state's exception path cannot answer a
        // request the K-line machine already took.
        mode.requestId = -1; // the K-line machine answers it
        smKkl->process_event(SmKkl::EvLoggedIn(mode.loginResult, id));
        // The posted iterate starts this session's work.
        post_event(EvIterate());
    }, [&](const char* what) {
        sm.logLine("Fennry (%s): Disconnected EXCEPTION CONSTRUCTOR (KklMode): (%s)", sm.portName(), logText(what));
        // A failure during construction answers the request if it was not handed on yet, then
        // closes.
        if (mode.requestId != -1) {
            const int32_t id = mode.requestId;
            mode.requestId = -1;
            sm.writeLoginFailed(mode.loginResult.params, id, Reason::NoReason);
        }
        post_event(EvClose());
    });
}

DeviceMachine::LineLoss* Fennry::KklDiagnoseSession::lineLoss() {
    // A read failure set on the link, including one from the K-line stack's reads through the
    // tunnel, is noted on the session's loss before it is returned.
    if (context<Sm>().link.lastReadFailed()) loss.note(DeviceMachine::kReadFailed);
    return &loss;
}

void Fennry::KklDiagnoseSession::exit() {
    if (smKkl)
        Plugin::withoutLogLine([&] { smKkl->terminate(); }); // it goes either way
    smKkl.reset();
}
