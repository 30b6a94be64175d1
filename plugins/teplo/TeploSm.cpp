/*
 * Runs the Teplo cable machine: line set-up for both personalities, command exchanges, the receive
 * path and the CanMode turn. Bytes enter through readInto into rcvBuffer, extractFrame cuts them,
 * and CAN frames go to processRxCanAnswer, which feeds the device and the CAN manager. CAN frames
 * that turn up during execHwCmd wait in framesMet until deliverFramesMet runs. stateCode records
 * which mode owns the line, and setCanFilter and flushBusQueue touch the line only in CanMode.
 * Once a failed write or read reaches noteLoss, writeLine and readInto do nothing.
 */
#include "plugins/teplo/TeploSm.h"

#include "platform/Time.h"
#include "shared/adapters/CanDeviceMode.h"
#include "shared/framework/Ftdi.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hex.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Payloads.h"
#include "shared/kline/SmKkl.h"
#include "shared/framework/ComPort.h"

namespace {

constexpr int32_t kFilterWaitMs = 50;
constexpr int32_t kKeepAliveWaitMs = 2000;

namespace Reason = Device::FailureReason;

bool isCanFrame(const std::string& frame) {
    return frame.size() >= 2 && uint8_t(frame[0]) == TeploFrames::Code::CanReceive;
}

} // namespace

// ---- the machine ---------------------------------------------------------------------------------

Teplo::Sm::Sm(Teplo* d, zelq::ComPort* p, const IoThreadOptions& io)
    : Machine(d, p, "Teplo"), canManager(new Can::Manager(d, 1)), canOnly(d->canOnly() ? 1 : 0), ioOptions(io) {}

Teplo::Sm::~Sm() = default;

bool Teplo::Sm::writeLine(const std::string& bytes) {
    if (loss.lost())
        return false; // named once; the machine is on its way to Disconnected
    if (port->writeBytes(bytes.data(), int32_t(bytes.size())))
        return true;
    noteLoss(DeviceMachine::kWriteFailed);
    return false;
}

void Teplo::Sm::readInto() {
    if (loss.lost())
        return;
    uint8_t buffer[kReadChunk];
    // A negative count is a failed read and notes the loss, while zero means nothing was waiting.
    // Only bytes that arrive restart activity, which the keep-alive in CanMode::tick measures.
    const int32_t n = port->readAvailable(buffer, kReadChunk);
    if (n < 0)
        noteLoss(DeviceMachine::kReadFailed);
    if (n <= 0)
        return;
    rcvBuffer.append(std::string(reinterpret_cast<const char*>(buffer), size_t(n)));
    activity.start();
}

std::optional<std::string> Teplo::Sm::extractFrame() {
    std::string dropped;
    auto frame = rcvBuffer.next(&dropped);
    // Dropped bytes are logged at most 64 at a time, and only as often as repeats admits that
    // message.
    if (!dropped.empty() && repeats.admit("dropped (no frame starts there)"))
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Teplo %s: dropped %s (no frame starts there)", connName(), toHex(dropped.substr(0, 64)).c_str());
    return frame;
}

std::string Teplo::Sm::execHwCmd(const std::string& command, int timeoutMs) {
    // Returns empty on an empty command, no port, a timeout or a noted loss. Callers compare the
    // answer with an expected frame, so an empty answer never matches.
    if (command.empty() || !port)
        return std::string();
    Timeout timeout;
    timeout.start(timeoutMs);
    if (writeLine(command))
        platform::sleepMs(1);
    // The answer carries the command's code: a late answer to an earlier command (the preamble's)
    // must not become this one's. The keep-alive takes any frame as a sign of life.
    const uint8_t code = uint8_t(command[0]);
    const bool anyAnswer = code == TeploFrames::Code::GetFilter;
    for (;;) {
        readInto();
        while (auto frame = extractFrame()) {
            // A received CAN frame is no answer to a command: it is kept and delivered.
            if (!isCanFrame(*frame)) {
                if (anyAnswer || uint8_t((*frame)[0]) == code)
                    return *frame;
                if (repeats.admit("frame dropped, no answer to the command"))
                    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                              "Teplo %s: frame %s dropped, no answer to command %02x", connName(),
                              toHex(frame->substr(0, 64)).c_str(), unsigned(code));
                continue;
            }
            // At most 64 CAN frames are held for later delivery. Any beyond that are only logged,
            // never delivered.
            if (framesMet.size() < kMaxFramesMet)
                framesMet.push_back(*frame);
            else if (repeats.admit("CAN RX lost (too many while waiting)"))
                logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                          "Teplo %s: CAN RX lost (too many while waiting): %s", connName(), toHex(*frame).c_str());
        }
        // The timeout is checked after reading and cutting, so even the 1 ms preamble exchange
        // gets one read of whatever has already arrived.
        if (!timeout.isRunning() || loss.lost())
            return std::string();
        platform::sleepMs(1);
    }
}

void Teplo::Sm::setUpLine(const std::function<void()>& setUp) {
    if (!port)
        return;
    guardSetUp([&] {
        // A refused baud rate only sets baudFailure, which makes every later findHardware return
        // false. Any other failure posts EvClose.
        if (!Plugin::withoutLogLine<zelq::ComPort::ExceptionSetBaudrate>(setUp))
            baudFailure = 1;
    }, [&] { post_event(EvClose()); });
}

void Teplo::Sm::setUpCanMode() {
    setUpLine([&] {
        // DTR off and RTS on select the CAN personality before the rate changes. The preamble is
        // then sent with a 1 ms wait, and its answer is not checked.
        port->setDtr(false);
        port->setRts(true);
        baudRate = kCanBaud;
        port->setBaudrate(kCanBaud);
        port->purge();
        port->purge();
        execHwCmd(TeploFrames::kPreamble, 1);
    });
}

void Teplo::Sm::setUpKklMode() {
    setUpLine([&] {
        port->setRts(false);
        baudRate = kKlineBaud;
        port->setBaudrate(kKlineBaud);
        port->purge();
        port->purge();
    });
}

bool Teplo::Sm::applyFilter() {
    // Cleared before sending, so a filter that is not acknowledged is not retried at the next
    // CanMode entry. Success needs exactly 53 00.
    filterPending = false;
    execHwCmd(TeploFrames::kPreamble, 1);
    return execHwCmd(filterCommand, kFilterWaitMs) == TeploFrames::kFilterAck;
}

bool Teplo::Sm::reinitialise() {
    if (backOff.isRunning() || !port)
        return false;
    // A port that refuses is left alone for the back-off; the next scan says whether it is there.
    if (Plugin::withoutLogLine([&] {
            activity.start();
            port->clearBreak();
            setUpCanMode();
        }))
        return true;
    // After a failed attempt the port is left alone for 1000 ms, and calls within that time return
    // false at once.
    backOff.start(1000);
    return false;
}

bool Teplo::Sm::echoDetected(const std::string& answer) {
    if (answer != TeploFrames::kFilterAck)
        return false;
    name = "Teplo (" + std::string(portName()) + ")";
    return true;
}

bool Teplo::Sm::probe() {
    // The cable is switched to K-line mode and back to CAN mode, 10 ms apart, before the default
    // filter is sent. Only the 53 00 acknowledgement counts as found.
    setUpKklMode();
    platform::sleepMs(10);
    setUpCanMode();
    return echoDetected(execHwCmd(TeploFrames::kDefaultFilter, kFilterWaitMs));
}

bool Teplo::Sm::counterfeitFtdi() {
    auto* ftdiPort = dynamic_cast<zelq::ComPortFtdi*>(port);
    if (!ftdiPort)
        return false;
    // The probe is repeated with echoTestFlag at 0. An acknowledgement returns false and leaves
    // the flag at 0; no acknowledgement sets it to 1 and counts as counterfeit.
    ftdiPort->ftdi().echoTestFlag = 0;
    setUpKklMode();
    platform::sleepMs(10);
    setUpCanMode();
    if (execHwCmd(TeploFrames::kDefaultFilter, kFilterWaitMs) == TeploFrames::kFilterAck)
        return false;
    ftdiPort->ftdi().echoTestFlag = 1;
    return true;
}

bool Teplo::Sm::findHardware() {
    // A baud-rate failure from an earlier set-up, or a set exit flag, stops any probing.
    if (baudFailure || (exitFlag && exitFlag->load() != 0))
        return false;
    return guardFindHardware([&] {
        if (!probe())
            return false;
        std::string& firmware = device->hardwareInfo.firmwareVersion;
        if (counterfeitFtdi()) {
            // A firmware version already known is kept; only an empty one gets the default for the
            // kind found.
            if (firmware.empty())
                firmware = "rev. 0.8";
            logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Teplo %s: Counterfeit FTDI detected", connName());
        } else if (firmware.empty()) {
            firmware = "rev. 1.0";
        }
        return true;
    }, connName());
}

void Teplo::Sm::resetCable() {
    // setUpCanMode sets DTR low again at its start, so DTR stays high only briefly.
    port->setDtr(true);
    platform::sleepMs(1);
    setUpCanMode();
    applyFilter();
}

void Teplo::Sm::processRxCanAnswer(const std::string& frame) {
    // A refused frame and a failure on the way in are logged alike: the cause, then the frame.
    const auto rejected = [&](const char* why) {
        if (!repeats.admit("Sm::processRxCanAnswer: Exception"))
            return;
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Teplo (%s): Sm::processRxCanAnswer: Exception -> %s [%s]", connName(), logText(why).c_str(),
                  toHex(frame).c_str());
    };
    const auto can = TeploFrames::parseCanFrame(frame);
    if (!can)
        return rejected(can.error().c_str());
    Plugin::guarded([&] {
        // A six-byte frame means n = 4, an id without data. With id 0 it turns on the workaround
        // and sets the cable up again, and it is then still delivered as an empty packet.
        if (frame.size() == 6 && can->canId == 0) {
            // The cable's controller came back from a reset: it needs its set-up again.
            enablePic18f248Workaround();
            resetCable();
        }
        Plugin::CanPacket packet(can->canId, can->data);
        packet.time = device->now();
        device->dataFromBus(packet, 1, -1);
        canManager->onReceive(packet);
        logPrintf(logger, LogType::Device, LogPriority::Trace, LogColour::Received, "Teplo %s: CAN RX: %03x %s",
                  connName(), unsigned(can->canId), toHex(can->data).c_str());
    }, rejected);
}

void Teplo::Sm::deliverFramesMet() {
    // Each frame is popped before it is processed. processRxCanAnswer can reset the cable, and
    // that reset's exchanges may add frames to framesMet, which this loop then delivers as well.
    while (!framesMet.empty()) {
        const std::string frame = framesMet.front();
        framesMet.pop_front();
        processRxCanAnswer(frame);
    }
}

std::optional<std::string> Teplo::Sm::encodeBusFrame(const Plugin::CanPacket& frame) {
    // More than 8 data bytes refuses the frame before anything else. With the workaround on, an id
    // above 0x2FF resets the cable before the 29-bit check is made.
    if (frame.data.size() > TeploFrames::kMaxCanData)
        return std::nullopt;
    if (workaround && frame.canId > 0x2FF)
        resetCable();
    if (frame.extended)
        return std::nullopt; // no encoding for 29-bit ids
    return TeploFrames::canTransmitFrame(frame.canId, frame.data);
}

bool Teplo::Sm::writeBusFrame(const std::string& bytes) {
    if (!writeLine(bytes))
        return false;
    platform::sleepMs(1);
    return true;
}

void Teplo::Sm::sendTxConfirmation(const Plugin::CanPacket& packet, int32_t packetId) {
    DeviceMachine::confirmBusTransmit(*device, packet, packetId);
    logPrintf(logger, LogType::Device, LogPriority::Trace, LogColour::Sent, "Teplo %s: CAN TX: %03x %s", connName(),
              unsigned(packet.canId), toHex(packet.data).c_str());
}

void Teplo::Sm::setCanFilter(const std::set<int32_t>& ids) {
    // The command is always stored, so any later applyFilter sends the latest set, including the
    // one before each CAN login.
    filterCommand = TeploFrames::filterCommand(ids);
    // Only CanMode owns the line: a K-line session's thread may be using it now.
    if (stateCode == CodeCanMode)
        applyFilter();
    else
        filterPending = true;
}

void Teplo::Sm::enablePic18f248Workaround() {
    if (workaround)
        return;
    workaround = 1;
    device->pic18f248Workaround = 1;
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info,
              "Teplo %s: Workaround for PIC18F248 active", connName());
}

DeviceMachine::KlineOptions Teplo::Sm::klineOptions() const {
    DeviceMachine::KlineOptions o;
    o.noLineControl = 1;
    o.statusReport = 0; // the status word is the Teplo machine's
    o.io = ioOptions;
    return o;
}

// ---- CanMode -----------------------------------------------------------------------------------

Teplo::CanMode::CanMode(my_context ctx) : CableCanMode(ctx) {
    Sm& sm = context<Sm>();
    // With stateCode at CanMode, setCanFilter and flushBusQueue write to the line from here on.
    sm.stateCode = Sm::CodeCanMode;
    sm.setCancelFlag(0);
    sm.setUpCanMode();
    if (sm.filterPending)
        sm.applyFilter(); // set while the line belonged to the K-line
}

sc::result Teplo::CanMode::enterKline(const EvLogin& ev) {
    Sm& sm = context<Sm>();
    // A CAN-only cable answers the K-line login as failed with CanOnlyCable and stays in CanMode.
    // Other cables repost the login and enter KklMode.
    if (sm.canOnly) {
        sm.writeLoginFailed(ev.params, ev.requestId, Reason::CanOnlyCable);
        return discard_event();
    }
    return DeviceMachine::repostAndEnter<KklMode>(*this, ev);
}

sc::result Teplo::CanMode::tick() {
    Sm& sm = context<Sm>();
    // Frames met during earlier exchanges are delivered before any new bytes are read.
    sm.deliverFramesMet();
    sm.readInto();
    // Every whole frame: one a call would let the buffer, and the delay, grow without end.
    while (auto frame = sm.extractFrame())
        if (isCanFrame(*frame))
            sm.processRxCanAnswer(*frame);
    sm.canManager->iterate();
    sm.drainBusQueue();
    // The keep-alive runs only on turns where counter's low eight bits are zero and nothing has
    // been heard for over 1000 ms. It then waits up to 2000 ms for any answer to 52 00.
    if ((counter & 0xFF) == 0 && sm.activity.elapsedMs() > Sm::kKeepAliveIdleMs) {
        const size_t metBefore = sm.framesMet.size();
        const std::string answer = sm.execHwCmd(TeploFrames::kGetFilter, kKeepAliveWaitMs);
        if (sm.loss.lost())
            return discard_event(); // named already; EvClose is on its way
        // CAN frames that came meanwhile show the cable alive as well.
        if (answer.empty() && sm.framesMet.size() == metBefore) {
            logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Teplo (%s): Disconnected (sm.execHwCmd(hwCmd::getFilter) -> answer.empty()) (CanMode)",
                      sm.connName());
            return transit<Disconnected>();
        }
        // Frames met during the keep-alive are delivered within this same turn.
        sm.deliverFramesMet();
    }
    return discard_event();
}

// ---- KklMode -----------------------------------------------------------------------------------

Teplo::KklMode::KklMode(my_context ctx) : CableKlineMode(ctx) {
    Sm& sm = context<Sm>();
    sm.stateCode = Sm::CodeKklMode;
    sm.setCancelFlag(0);
    // CAN frames still waiting are discarded on entering K-line mode and are never delivered.
    sm.framesMet.clear();
    sm.setUpKklMode();
}
