/*
 * Drives a Sorvik CAN adapter on a serial port. The device registers its buses, and its machine
 * finds the adapter by an echoed zero byte and an identification command, then, while Connected,
 * polls it for received CAN frames and sends queued frames. Every command except the probe byte
 * gets a CRC-8 appended in execHwCmd. cutReply cuts the bytes read into a short reply or a
 * length-framed one checked by that CRC, and parseRecords turns a frames reply into CAN packets.
 * Scans, opens, logins and iterates reach the machine as events handled by the Disconnected,
 * Detected and Connected states.
 */
#include "plugins/sorvik/Sorvik.h"

#include "platform/Time.h"
#include "shared/adapters/AdapterLoss.h"
#include "shared/can/SmCanConnection.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hex.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Payloads.h"
#include "shared/framework/ComPort.h"

#include <cstring>

namespace sc = boost::statechart;

namespace {


constexpr int kProbeWaitMs = 50;
constexpr int kCommandWaitMs = 2000;
constexpr int kPortRetryMs = 1000;
constexpr int32_t kFastUsbId = 0x04036015; // this adapter kind also runs at 3000000 baud
constexpr int32_t kFastBaud = 3000000;
constexpr int32_t kBaud = 921600;

// A single zero byte: execHwCmd sends it without a CRC, and probeAt expects exactly this byte
// back.
const std::string kProbe(1, '\0');
const std::string kIdentify = "~";
const std::string kSetup1("\x81\x02\x00\x07", 4);
const std::string kSetup2("\x83\x01\x01", 3);
const std::string kPoll("\xA4\x01\x00", 3);
// The poll's reply when no frame was received; processRxMessage skips it without parsing.
const std::string kNoFrames("\x40\x02\x04\x00\xF8", 5);
constexpr uint8_t kIdentifyAnswer = 0x95;
constexpr uint8_t kFramesReply = 0x40;
constexpr uint8_t kTransmit = 0xA4;

// CRC-8 of the Dallas/Maxim 1-wire bus: reflected polynomial 0x31, no inversion.
struct Crc8Table {
    // t[i] is the register after eight reflected shifts of i, so crc8 handles a whole byte with
    // one lookup of t[crc ^ byte].
    uint8_t t[256];
    Crc8Table() {
        for (int i = 0; i < 256; ++i) {
            uint8_t c = uint8_t(i);
            // 0x8C is 0x31 with its bits reversed, as a right-shifting CRC needs.
            for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? uint8_t((c >> 1) ^ 0x8C) : uint8_t(c >> 1);
            t[i] = c;
        }
    }
};
const Crc8Table kCrcTable;

// A transmit command for one 11-bit frame: A4, n + 3, 00, id bits 8-10 and n, id bits 0-7, data.
std::string transmitCommand(const Plugin::CanPacket& frame) {
    // n is not checked here: drainBusQueue drops frames over 8 bytes and ids above 0x7FF first, so
    // n + 3 fits the length byte and id bits 8-10 fit the upper nibble. Example: id 0x7E0 with
    // data 02 10 gives A4 05 00 72 E0 02 10, and execHwCmd appends the CRC.
    const size_t n = frame.data.size();
    std::string cmd;
    cmd.push_back(char(kTransmit));
    cmd.push_back(char(n + 3));
    cmd.push_back('\0');
    cmd.push_back(char(((frame.canId >> 8) << 4) + int(n)));
    cmd.push_back(char(frame.canId & 0xFF));
    cmd += frame.data;
    return cmd;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Device

Sorvik::Sorvik(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
               const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger, uint8_t option)
    : DeviceBase(DeviceMachine::OpenStatus::AliveOnly, hostStartTime, exitFlag, port, basePath, responseQueue, logger,
                 option) {
    setName("Sorvik");
    hardwareInfo.deviceName = "Sorvik";
    deviceType = 7;
    status = Device::HardwareStatus::Constructed;
    addProtocol(BusId(BusId::Any, 1), Device::Protocol::Autodetect);
    addProtocol(BusId(BusId::Can, 1), Device::Protocol::Raw);
    addBaudrate(BusId(BusId::Can, 1), 500000);
    hardwareInfo.features.push_back(7);
    hardwareInfo.features.push_back(1);
    // Without a port no machine is started, and scan() then answers false.
    if (port)
        startMachine("Sorvik", port);
}

bool Sorvik::scan() {
    Sm* const m = machine();
    // A Bluetooth port is never probed; the event runs to its end before found is read.
    if (!m || port->portType() == zelq::ComPort::BluetoothPort) return false;
    m->process_event(EvScan());
    return m->found != 0;
}

Sorvik::Reply Sorvik::cutReply(const std::string& bytes) {
    Reply r;
    // Kind::None means "not complete yet": execHwCmd keeps reading until its timeout.
    if (bytes.empty()) return r;
    const uint8_t first = byteAt(bytes, 0);
    // The short replies have no length byte: what came in the read is the reply, so a 95 that came
    // with more bytes is not the identification answer.
    if (first == 0x00 || first == kIdentifyAnswer || (bytes.size() >= 2 && (first == 'S' || first == 'R'))) {
        r.kind = Reply::Kind::Short;
        r.bytes = bytes;
        return r;
    }
    if (bytes.size() < 2) return r;
    // Framed layout is code, length, length payload bytes, CRC. Example: a length byte of 5 gives
    // 8 bytes, the CRC over the first 7.
    const size_t total = size_t(byteAt(bytes, 1)) + 3;
    // Too few bytes so far: None again, so the caller waits for the rest.
    if (bytes.size() < total) return r;
    r.bytes = bytes.substr(0, total);
    // Bytes after the reply are kept apart so execHwCmd can log and drop them.
    r.surplus = bytes.substr(total);
    r.kind = Sm::crc8(r.bytes.substr(0, total - 1)) == byteAt(r.bytes, total - 1) ? Reply::Kind::Framed
                                                                                  : Reply::Kind::BadCrc;
    return r;
}

Sorvik::Records Sorvik::parseRecords(const std::string& reply) {
    Records out;
    // Byte 2 chooses where the records start: 0x44 at byte 4, 0x40 at byte 3; any other value
    // gives no records and no error.
    if (reply.size() < 4 || byteAt(reply, 0) != kFramesReply) return out;
    size_t pos;
    if (byteAt(reply, 2) == 0x44)
        pos = 4;
    else if (byteAt(reply, 2) == 0x40)
        pos = 3;
    else
        return out;
    const size_t end = reply.size() - 1; // the CRC
    char why[96];
    int skipped = 0;
    const auto say = [&out](const char* text) {
        if (!out.error.empty()) out.error += "; ";
        out.error += text;
    };
    // Each record is a head byte (low nibble the data length, high nibble id bits 8-11), the id's
    // low byte, then the data: n + 2 bytes.
    while (pos < end) {
        const uint8_t head = byteAt(reply, pos);
        const size_t n = head & 0x0F;
        const int idHigh = head >> 4;
        const bool bad = n > 8 || idHigh > 7;
        // A record's own length nibble gives its extent, a bad one's too.
        if (pos + n + 1 >= end) {
            if (bad)
                std::snprintf(why, sizeof why, "record at byte %zu: length %zu, id bits 8-11 %d, runs past the reply",
                              pos, n, idHigh);
            else
                std::snprintf(why, sizeof why, "record at byte %zu: says %zu data bytes, %zu there", pos, n,
                              end > pos + 2 ? end - pos - 2 : 0);
            say(why);
            // ended tells the caller that the bytes from here on were not parsed.
            out.ended = true;
            return out;
        }
        if (bad) {
            // Only this one is lost: the reply's length and CRC hold, so the records after it are sound.
            if (++skipped <= 4) {
                std::snprintf(why, sizeof why, "record at byte %zu: length %zu, id bits 8-11 %d", pos, n, idHigh);
                say(why);
            }
        } else {
            // idHigh is at most 7 here, so the id stays within 11 bits.
            out.frames.push_back(Plugin::CanPacket(idHigh * 256 + byteAt(reply, pos + 1), reply.substr(pos + 2, n)));
        }
        pos += n + 2;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Machine

Sorvik::Sm::Sm(Sorvik* dev, zelq::ComPort* p)
    : Machine(dev, p, "Sorvik"), manager(std::make_unique<Can::Manager>(dev, kChannel)) {}

void Sorvik::Sm::logIterateException(const char* what) const {
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "Sorvik (%s): EXCEPTION ITERATE: (%s)",
              connName(), logText(what).c_str());
}

// The register starts at zero and is not inverted at the end.
uint8_t Sorvik::Sm::crc8(const std::string& bytes) {
    uint8_t crc = 0;
    for (char b : bytes) crc = kCrcTable.t[crc ^ uint8_t(b)];
    // Two more lookups without data, the same as shifting in two zero bytes after the message.
    crc = kCrcTable.t[crc];
    crc = kCrcTable.t[crc];
    return crc;
}

std::string Sorvik::Sm::readPort() {
    char buffer[kReadChunk];
    // A negative count is a port failure; zero is simply nothing waiting.
    const int32_t n = port->readAvailable(reinterpret_cast<uint8_t*>(buffer), kReadChunk);
    if (n < 0) portFailure = DeviceMachine::kReadFailed;
    if (n <= 0) return std::string();
    // Any bytes at all restart lastHeard, which the poll's loss check in iterateConnected goes by.
    lastHeard.start(0);
    return std::string(buffer, size_t(n));
}

std::string Sorvik::Sm::execHwCmd(const std::string& command, int timeoutMs) {
    if (command.empty()) return std::string();
    Timeout timeout;
    timeout.start(timeoutMs);
    // Only the probe byte goes out bare.
    const std::string frame = command == kProbe ? command : command + char(crc8(command));
    lastReplyDropped = false;
    // Cleared per command, so callers see only this exchange's failure and dropped state.
    portFailure = nullptr;
    if (!port->writeString(frame)) {
        portFailure = DeviceMachine::kWriteFailed;
        return std::string();
    }
    std::string received;
    Reply reply;
    for (;;) {
        received += readPort();
        if (portFailure) return std::string();
        reply = cutReply(received);
        if (reply.kind != Reply::Kind::None) break;
        // A frame is at most 258 bytes; anything longer without a complete reply is noise.
        if (received.size() > 512 || !timeout.isRunning()) return std::string();
        // Polls the port every millisecond until the timeout.
        platform::sleepMs(1);
    }
    // The exchange's two trace lines go together; while the adapter babbles they are held back with
    // the refusals.
    if (byteAt(reply.bytes, 0) != kIdentifyAnswer &&
        repeats.admitTrace("command and reply", LogPriority::Data, LogColour::Received)) {
        logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Sent, "Sorvik (%s): %s", portName(),
                  toHex(frame).c_str());
        logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Received, "Sorvik (%s):  %s", portName(),
                  toHex(reply.bytes).c_str());
    }
    if (!reply.surplus.empty() && repeats.admit("bytes after the reply dropped"))
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Sorvik (%s): bytes after the reply dropped -> %s", portName(),
                  logText(toHex(reply.surplus)).c_str());
    if (reply.kind == Reply::Kind::BadCrc) {
        if (repeats.admit("reply with a wrong CRC dropped"))
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Sorvik (%s): reply with a wrong CRC dropped -> %s", portName(), toHex(reply.bytes).c_str());
        // The caller gets no reply but knows the adapter answered: iterateConnected does not count
        // the poll as unanswered, and drainBusQueue counts the frame as sent.
        lastReplyDropped = true;
        return std::string();
    }
    lastReplyDropped = false;
    return reply.bytes;
}

bool Sorvik::Sm::checkPort() {
    // While the retry delay runs the port is not touched at all, so each scan within that second
    // fails at once.
    if (portRetryDelay.isRunning()) return false;
    // A port that refuses is left alone for a while; the scan says no adapter meanwhile.
    if (Plugin::withoutLogLine([&] { port->clearBreak(); })) return true;
    portRetryDelay.start(kPortRetryMs);
    return false;
}

bool Sorvik::Sm::probeAt(int baud) {
    if (device->exitRequested()) return false;
    // A refused rate only means no adapter answers at it: no line for that.
    return Plugin::guardedOr([&] {
        // Set before the attempt so that, after a success, it holds the rate open() restores.
        foundBaud = baud;
        port->setBaudrate(baud);
        // Old bytes are purged so the echo is not taken from an earlier exchange.
        port->purge();
        // The echo must be exactly one zero byte; only then is the identification answer handed to
        // echoDetected.
        if (execHwCmd(kProbe, kProbeWaitMs) != kProbe) return false;
        return echoDetected(execHwCmd(kIdentify, kProbeWaitMs));
    }, [&](const char* what) {
        if (!std::strstr(what, "cannot set baudrate"))
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Sorvik (%s): findHardware->exception %s", portName(), logText(what).c_str());
        return false;
    });
}

bool Sorvik::Sm::findHardware() {
    if (!checkPort()) return false;
    // Adapters with the fast USB id are tried at 3000000 baud first; any adapter that is not found
    // there is tried at 921600.
    if (device->hardwareInfo.usbId == kFastUsbId && probeAt(kFastBaud)) return true;
    return probeAt(kBaud);
}

bool Sorvik::Sm::open() {
    // The check's result is ignored: open always answers true, and only a throwing setBaudrate
    // makes it fail, which Detected's EvOpen reaction turns into Disconnected.
    checkPort();
    port->setBaudrate(foundBaud);
    return true;
}

void Sorvik::Sm::failPendingLogin() {
    if (pendingRequestId < 0) return;
    const int32_t id = pendingRequestId;
    // Cleared first, so a second call (another exit from Connected) answers nothing.
    pendingRequestId = -1;
    // A transport that connected has answered the login itself.
    if (manager->isConnected(pendingLogin.address) && !manager->isLoggingIn()) return;
    writeLoginFailed(pendingLogin, id, Device::FailureReason::NoReason);
}

bool Sorvik::Sm::holdsConnection(int32_t connectionId) const {
    for (const auto& c : manager->connectionList())
        if (c->connectionId == connectionId && c->stateCode() == Can::StateCode::Connected) return true;
    return false;
}

void Sorvik::Sm::giveUpConnections() {
    // With no connections the manager is kept.
    if (!manager->hasConnections()) return;
    // The connections' transports release them as they go, each with its loggedOut; a fresh
    // manager serves the adapter when it is back.
    manager = std::make_unique<Can::Manager>(device, kChannel);
}

void Sorvik::Sm::onLogin(const EvLogin& ev) {
    // Checks run in order: an address already connected, then any login running or awaiting its
    // result; either way the new request is refused without touching the manager.
    if (manager->isConnected(ev.params.address)) {
        writeLoginFailed(ev.params, ev.requestId, Device::FailureReason::AddressAlreadyConnected);
        return;
    }
    if (manager->isLoggingIn() || pendingRequestId >= 0) {
        writeLoginFailed(ev.params, ev.requestId, Device::FailureReason::LoginRunning);
        return;
    }
    const BusId bus = ev.params.bus;
    if (bus == BusId(BusId::Any, -1) || bus == BusId(BusId::Can, 1)) {
        pendingLogin = ev.params;
        pendingRequestId = ev.requestId;
        manager->login(ev.params, ev.requestId);
        // The posted iterate drives the login forward at once instead of waiting for the next
        // iterate.
        post_event(EvIterate());
    } else if (bus == BusId(BusId::KLine, 1)) {
        // K-line is a known bus this adapter does not serve, so it gets its own reason.
        writeLoginFailed(ev.params, ev.requestId, Device::FailureReason::KLineDisconnected);
    } else {
        writeLoginFailed(ev.params, ev.requestId, Device::FailureReason::BusNotServed);
    }
}

bool Sorvik::Sm::iterateConnected() {
    if (pendingRequestId >= 0) {
        // A saved result settles the request: only a result other than LoggedIn is passed to the
        // device, and either way the request is no longer pending.
        if (const auto saved = manager->savedLoginResult(pendingRequestId)) {
            if (saved->state != Device::LoginState::LoggedIn) device->loginCommandResult(*saved, pendingRequestId);
            pendingRequestId = -1;
        } else if (manager->isConnected(pendingLogin.address) && !manager->isLoggingIn()) {
            // The transport reported the success itself and keeps no result for it.
            pendingRequestId = -1;
        }
    }
    const std::string reply = execHwCmd(kPoll, kCommandWaitMs);
    if (portFailure) {
        lostWhy = portFailure;
        return false;
    }
    // Without a reply the poll is unanswered only when nothing came for its whole wait: bytes that
    // made no reply (noise, a reply cut short) are the adapter still talking.
    if (reply.empty() && !lastReplyDropped && lastHeard.elapsedMs() >= kCommandWaitMs) {
        lostWhy = DeviceMachine::noAnswerWithin("the poll", kCommandWaitMs);
        return false;
    }
    // The poll's reply goes to the CAN frames before the manager runs, so its iterate sees them.
    processRxMessage(reply);
    manager->iterate();
    drainBusQueue();
    return true;
}

void Sorvik::Sm::processRxMessage(const std::string& reply) {
    // Empty replies and identification answers carry nothing to pass on.
    if (reply.empty() || byteAt(reply, 0) == kIdentifyAnswer) return;
    if (byteAt(reply, 0) == kFramesReply) {
        if (reply != kNoFrames) processRxCanFrames(reply);
        return;
    }
    // repeats limits the log lines while an adapter keeps sending the same kind of reply.
    if (repeats.admit("unknown msg->"))
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "Sorvik (%s): unknown msg-> %s",
                  portName(), toHex(reply).c_str());
}

void Sorvik::Sm::processRxCanFrames(const std::string& reply) {
    const Records records = parseRecords(reply);
    for (Plugin::CanPacket frame : records.frames) {
        // Each frame is stamped with the device's time on arrival, not the adapter's.
        frame.time = device->now();
        // Every frame goes both to the device and to the CAN manager's connections.
        device->dataFromBus(frame, kChannel, -1);
        manager->onReceive(frame);
        logPrintf(logger, LogType::Device, LogPriority::Trace, LogColour::Received, "Sorvik (%s): rx             -> %s",
                  portName(), frame.toString().c_str());
    }
    if (!records.error.empty() && repeats.admit("bad record"))
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "Sorvik (%s): %s (%s) -> %s",
                  portName(), records.ended ? "records end at a bad one" : "bad record skipped, the others kept",
                  records.error.c_str(), toHex(reply).c_str());
}

void Sorvik::Sm::drainBusQueue() {
    Plugin::CanPacket frame;
    int32_t packetId = 0;
    while (device->readCanPacket(kChannel, frame, packetId)) {
        // A frame of more than 8 bytes, an extended id or an id outside 0-0x7FF is answered as not
        // written and the queue goes on.
        if (frame.data.size() > 8 || frame.extended || frame.canId < 0 || frame.canId > 0x7FF) {
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Sorvik (%s): frame the adapter cannot send dropped -> %s", portName(),
                      logText(frame.toString()).c_str());
            device->canPacketWritten(kChannel, false);
            continue;
        }
        std::string reply;
        const bool sent = device->writeTakenCanPacket(kChannel, [&] {
            reply = execHwCmd(transmitCommand(frame), kCommandWaitMs);
            // The frame counts as sent when a reply came, or one was dropped for its CRC.
            return !reply.empty() || lastReplyDropped;
        });
        if (!sent) {
            // The frame is gone from the queue and may not be on the bus: it gets no confirmation.
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Sorvik (%s): no reply to transmit, frame not confirmed -> %s", portName(),
                      frame.toString().c_str());
            // The rest of the queue waits for the next iterate.
            return;
        }
        txConfirmation(frame, packetId);
        // The transmit reply may itself carry received frames; the same checks parseRecords makes
        // decide whether it is parsed.
        if (reply.size() > 3 && byteAt(reply, 0) == kFramesReply &&
            (byteAt(reply, 2) == 0x40 || byteAt(reply, 2) == 0x44))
            processRxCanFrames(reply);
    }
}

void Sorvik::Sm::txConfirmation(const Plugin::CanPacket& frame, int32_t packetId) {
    Device::Parameter::Data::BusPacket payload;
    payload.bus = BusId(BusId::Can, kChannel);
    payload.data = frame;
    payload.time = device->now();
    // The confirmation goes back with the packetId taken from the queue.
    device->writePluginResponse(Device::PacketType::transmitConfirmationBusPacket, payload, packetId);
    logPrintf(logger, LogType::Device, LogPriority::Trace, LogColour::Sent, "Sorvik (%s): txConfirmation -> %s",
              portName(), frame.toString().c_str());
}

// ---------------------------------------------------------------------------------------------
// States

Sorvik::Disconnected::Disconnected(my_context ctx) : my_base(ctx) {
    outermost_context().enterDisconnected();
}

sc::result Sorvik::Disconnected::react(const EvScan&) {
    Sm& m = outermost_context();
    // A failed probe re-enters Disconnected, so its constructor runs enterDisconnected again.
    return m.probeLine([&] { return m.findHardware(); }) ? transit<Detected>() : transit<Disconnected>();
}

sc::result Sorvik::Disconnected::react(const EvLogin& ev) {
    // No login can run until the adapter is opened.
    outermost_context().refuseLogin(ev);
    return discard_event();
}

// No connection lives outside Connected (those of a lost adapter were given up): answered at once.
sc::result Sorvik::Disconnected::react(const EvLogout& ev) {
    outermost_context().answerLogout(ev.connectionId);
    return discard_event();
}

Sorvik::Detected::Detected(my_context ctx) : my_base(ctx) {
    outermost_context().enterDetected();
}

sc::result Sorvik::Detected::react(const EvScan& ev) {
    // The scan is posted again and handled in a fresh Disconnected, so a detected adapter is
    // probed anew.
    return DeviceMachine::repostAndEnter<Disconnected>(*this, ev);
}

sc::result Sorvik::Detected::react(const EvOpen&) {
    // An adapter that fails while opened is gone: back to looking for it.
    return Plugin::withoutLogLine<Disconnected>(*this, [&]() -> sc::result {
        outermost_context().open();
        return transit<Connected>();
    });
}

sc::result Sorvik::Detected::react(const EvLogin& ev) {
    outermost_context().refuseLogin(ev);
    return discard_event();
}

sc::result Sorvik::Detected::react(const EvLogout& ev) {
    outermost_context().answerLogout(ev.connectionId);
    return discard_event();
}

Sorvik::Connected::Connected(my_context ctx) : my_base(ctx) {
    Sm& m = outermost_context();
    m.enterConnected();
    // start(0) makes the poll's silence count from entering Connected.
    m.lastHeard.start(0);
    Plugin::guarded([&] {
        // The setup replies are not checked: a missing adapter shows up at the first poll.
        m.execHwCmd(kSetup1, kCommandWaitMs);
        m.execHwCmd(kSetup2, kCommandWaitMs);
    }, [&](const char* what) {
        // The first poll finds out whether the adapter is still there.
        m.logIterateException(what);
    });
}

// Runs on every way out of Connected, a lost adapter included, so no login stays unanswered and no
// connection survives.
Sorvik::Connected::~Connected() {
    Sm& m = outermost_context();
    m.failPendingLogin();
    m.giveUpConnections();
}

sc::result Sorvik::Connected::react(const EvLogin& ev) {
    outermost_context().onLogin(ev);
    return discard_event();
}

sc::result Sorvik::Connected::react(const EvLogout& ev) {
    Sm& m = outermost_context();
    if (!m.holdsConnection(ev.connectionId)) {
        // No connection holds the id (an old one from before a reconnect): nothing to end.
        m.device->loggedOut(ev.connectionId);
        return discard_event();
    }
    m.manager->logout(ev.connectionId);
    // The posted iterate lets the manager carry the logout out without waiting for the next
    // iterate.
    post_event(EvIterate());
    return discard_event();
}

sc::result Sorvik::Connected::react(const EvIterate&) {
    Sm& m = outermost_context();
    return Plugin::guardedReaction<Disconnected>(*this, [&]() -> sc::result {
        if (m.iterateConnected()) return discard_event();
        // The reason iterateConnected stored is logged before the machine goes back to looking for
        // the adapter.
        DeviceMachine::AdapterLoss::logLost(m, m.lostWhy);
        return transit<Disconnected>();
    }, [&](const char* what) { m.logIterateException(what); });
}
