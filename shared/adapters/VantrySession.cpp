// OBD login to the functional address 0x33 through the adapter's protocol search, and the diagnose
// session: requests go out as hex command lines, answer lines come back as ECU data.
#include "shared/adapters/Vantry.h"

#include "shared/can/IsoTpFrame.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Protocol.h"
#include "shared/kline/Iso9141Packet.h"
#include "shared/kline/Kwp2000Packet.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include <map>

namespace Vantry {

namespace {

// Only a login to this address runs the adapter's protocol search. Any other address gets its
// result at once without adapter traffic.
constexpr int kObdAddress = 0x33;
// kLoginTimeoutMs bounds the whole login. kLoginProbeMs is the wait for each kObdLogin command
// within it.
constexpr int kLoginTimeoutMs = 15000;
constexpr int kLoginProbeMs = 15000;
// The diagnose session ends once the activity timer has run longer than this.
constexpr int kSessionIdleMs = 4000;
// A KWP2000 request is written at most this many times in one kwpStep.
constexpr int kMaxKwpSends = 3;

// One row for each protocol digit the adapter can report. determineProtocol copies the row's bus,
// transport, session number and baud rate into loginResult.
struct ProtocolRow {
    char digit;
    BusId bus;
    int32_t transport;
    int32_t session;
    int32_t baud;
};

// Each digit appears once. A digit found in no row, including 0, leaves protocol at 0, and
// LoggingIn then ends the login without LoggedIn.
const ProtocolRow kProtocolRows[] = {
    {'1', BusId(2, 1), 8, 0, 41600},    {'2', BusId(3, 1), 8, 0, 10400},   {'3', BusId(4, 1), 8, 2, 10400},
    {'4', BusId(4, 1), 6, 2, 10400},    {'5', BusId(4, 1), 6, 3, 10400},   {'6', BusId(6, 1), 5, 4, 500000},
    {'7', BusId(6, 1), 5, 5, 500000},   {'8', BusId(6, 1), 5, 4, 250000},  {'9', BusId(6, 1), 5, 5, 250000},
    {'A', BusId(6, 1), 8, 5, 250000},
};

} // namespace

// The result is 0x7DF only when the transport is IsoTp and the session number is 4. Every other
// combination gives 0xF1.
int Sm::testerAddress() const {
    return loginResult.params.transport == Device::TransportProtocol::IsoTp && loginResult.sessionNumber == 4 ? 0x7DF
                                                                                                              : 0xF1;
}

// Type 0 asks for automatic search, type 1 for the "3" command, and any other type for the "6"
// command. The older chip is sent nothing and counts as success.
bool Sm::selectProtocol(int type) {
    if (adapterKind == KindOlderChip)
        return true;
    if (usesAtpForm(adapterKind)) {
        if (type == 0)
            return execAtCmd(kAtp0).is(kAuto);
        const Reply r = execAtCmd(type == 1 ? kAtp3 : kAtp6);
        // In the ATP form, success means the answer text starts with the digit that was asked for.
        return r.answered() && boost::algorithm::starts_with(r.text, type == 1 ? "3" : "6");
    }
    return execAtCmd(type == 0 ? kAtsp0 : type == 1 ? kAtsp3 : kAtsp6).is(kOk);
}

// An answer counts as data when one of its lines holds at least 4 hex bytes or parses as a CAN
// frame. On the older chip, the bus-init error text never counts, even though it is a real answer.
bool Sm::isDataReply(const Reply& answer) const {
    if (!answer.answered())
        return false;
    if (adapterKind == KindOlderChip && answer.text == kBusInitError)
        return false;
    for (const std::string& line : answer.lines) {
        const auto bytes = hexLine(line);
        if ((bytes && bytes->size() >= 4) || parseCanLine(line))
            return true;
    }
    return false;
}

void Sm::determineProtocol(const Reply& answer) {
    // All fields are reset first, so an unrecognised protocol leaves protocol 0 and an unset bus
    // behind.
    loginResult.baudrate = 0;
    loginResult.params.bus = BusId(0, -1);
    loginResult.params.protocol = 0;
    loginResult.params.transport = 0;
    loginResult.sessionNumber = 0;
    char digit = 0;
    // The older chip reports no protocol. Any line starting with "48 " picks digit '3', otherwise
    // '4' is used.
    if (adapterKind == KindOlderChip) {
        bool iso = false;
        for (const std::string& line : answer.lines)
            iso = iso || boost::algorithm::starts_with(line, "48 ");
        digit = iso ? '3' : '4';
    } else {
        static const boost::regex atn("F([0-9])");
        static const boost::regex dpn("A?([0-9A-C])");
        const bool atp = usesAtpForm(adapterKind);
        const Reply r = execAtCmd(atp ? kAtn : kAtdpn);
        boost::smatch m;
        const std::string text = r.answered() ? r.text : std::string();
        // regex_match needs the whole text: "F3" gives '3' in the ATN form, and "A6" or "6" gives
        // '6' otherwise. Text longer than kMaxLine is never matched.
        if (text.size() <= kMaxLine && boost::regex_match(text, m, atp ? atn : dpn))
            digit = m[1].str()[0];
    }
    for (const ProtocolRow& row : kProtocolRows) {
        if (row.digit != digit)
            continue;
        loginResult.params.protocol = Device::Protocol::Obd2;
        loginResult.params.bus = row.bus;
        loginResult.params.transport = row.transport;
        loginResult.sessionNumber = row.session;
        loginResult.baudrate = row.baud;
    }
}

// Chooses the command and pattern by adapter kind, and returns two bytes from the first line that
// matches. For example, "1:08 2:08" gives 0x08 0x08. Other adapter kinds, or no match, give an
// empty string, and LoggingIn then keeps its key bytes.
std::string Sm::readKeyBytes() {
    const char* command = nullptr;
    const char* pattern = nullptr;
    if (adapterKind == KindUnknown || adapterKind == KindGeneric || adapterKind == KindStn) {
        command = kAtkw;
        pattern = "1:([0-9A-Fa-f]{2}) *2:([0-9A-Fa-f]{2})";
    } else if (usesAtpForm(adapterKind)) {
        command = keyByteForm ? kAtk : kAtv;
        pattern = keyByteForm ? "([0-9A-Fa-f]{2}) ([0-9A-Fa-f]{2})" : "ECU: *([0-9A-Fa-f]{2}) *([0-9A-Fa-f]{2})";
    } else {
        return std::string();
    }
    const Reply r = execAtCmd(command);
    if (!r.answered())
        return std::string();
    // regex_search allows text around the match, so a line such as "ECU: 08 08" plus a suffix
    // still matches.
    const boost::regex re(pattern);
    boost::smatch m;
    for (const std::string& line : r.lines)
        if (line.size() <= kMaxLine && boost::regex_search(line, m, re))
            return fromHex(m[1].str() + m[2].str());
    return std::string();
}

void Sm::confirmRequest(const std::string& data, int tester, int packetId) {
    // dataSent makes DiagnoseSession send the request's completion after the step, or in its exit.
    dataSent = 1;
    connection->currentRequestId = packetId;
    connection->requestSent(device->now());
    connection->sessionFlag = 0;
    device->transmitConfirmationConnection(connectionId, data, tester);
}

namespace {

// A request the adapter never took: no confirmation, but its completion is still owed. The loss
// of the adapter, named already, is its cause.
void requestNotSent(Sm& sm, int packetId, const std::string& hex) {
    // dataSent is set although nothing was written, so the completion is still sent. The log line
    // is skipped once the loss has already been reported.
    sm.dataSent = 1;
    sm.connection->currentRequestId = packetId;
    if (!sm.loss.lost())
        logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Vantry (%s): request %s not sent: the adapter could not be written", sm.connName(), hex.c_str());
}

// The next request of the connection; an empty one is answered here and not sent.
bool nextRequest(Sm& sm, Device::Packet& packet, std::string& data) {
    // Returns false both when no request is queued and when the request's payload is empty. Only
    // the empty payload is completed here.
    if (!sm.connection->popRequest(packet))
        return false;
    // any_cast on a pointer gives null when the packet holds another type, and that is treated as
    // an empty payload.
    const auto* payload = boost::any_cast<Device::Parameter::Data::ConnectionPacket>(&packet.data);
    data = payload ? payload->data : std::string();
    if (!data.empty())
        return true;
    sm.connection->currentRequestId = packet.id;
    sm.device->responseComplete(packet.id, sm.connectionId);
    return false;
}

} // namespace

// Serves the IsoTp and Iso9141 transports. The request is confirmed whenever it was written, even
// when no answer or a timeout follows. Only a write failure skips the confirmation.
void Sm::isoStep() {
    Device::Packet packet;
    std::string data;
    if (!nextRequest(*this, packet, data))
        return;
    const std::string hex = toHex(data);
    // requestInFlight is stored before writing, because answersInFlight compares every delivered
    // answer against it.
    requestInFlight = data;
    const Reply answer = execAtCmd(hex);
    if (answer.status == Reply::Status::WriteFailed) {
        requestNotSent(*this, packet.id, hex);
        return;
    }
    ++messageCount;
    confirmRequest(data, testerAddress(), packet.id);
    logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Sent, "Vantry (%s): ISO9141: [PC -> ECU] %s",
              connName(), hex.c_str());
    if (!answer.answered()) {
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "Vantry (%s): no answer to %s (%s)",
                  connName(), hex.c_str(), answer.logForm().c_str());
        return;
    }
    // NO DATA and rejected answers still confirm the request, but deliver nothing.
    if (answer.text == kNoData || answer.text == kRejected)
        return;
    // On a CAN bus this consumes every line, so the hex-frame path below runs only for the other
    // buses.
    if (processCanReply(answer.lines))
        return;
    const bool kline = loginResult.params.bus.type == BusId::KLine;
    for (const std::string& line : answer.lines) {
        const auto bytes = hexLine(line);
        // A line that is not hex, or has fewer than 5 bytes, is logged at Data priority and
        // skipped. The remaining lines are still read.
        if (!bytes || bytes->size() < 5) {
            const std::string why =
                bytes ? Plugin::refusal("%d bytes, a frame has at least 5", int(bytes->size())) : bytes.error();
            if (repeats.admit("adapter text", LogPriority::Data))
                logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Error, "Vantry (%s): %s", connName(),
                          Plugin::refusalLine("adapter text", why, logText(line)).c_str());
            continue;
        }
        const Iso9141Packet frame(*bytes);
        // On the K-line the last byte is the sum of the others; the other buses carry a CRC.
        if (kline && frame.checksum() != uint8_t(bytes->back())) {
            if (repeats.admit("ISO9141: checksum wrong, line dropped"))
                logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                          "Vantry (%s): ISO9141: checksum wrong, line dropped: %s", connName(), logText(line).c_str());
            continue;
        }
        // Frames that do not answer the request in flight are dropped here.
        if (!answersInFlight(frame.data()))
            continue;
        device->dataFromConnection(connectionId, frame.data(), frame.address());
        logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Received,
                  "Vantry (%s): ISO9141: [PC &lt;- ECU] %s", connName(), toHex(frame.data()).c_str());
    }
}

// Writes the request again while the first line of the answer is no KWP2000 frame, or is a
// positive frame that does not answer the request. The loop stops on a write failure, no answer,
// NO DATA, no lines, a negative answer or a matching answer. If the first write succeeds and a
// later one fails, written stays true, answer holds the failed reply, and it is logged below as no
// answer.
void Sm::kwpStep() {
    Device::Packet packet;
    std::string data;
    if (!nextRequest(*this, packet, data))
        return;
    const std::string hex = toHex(data);
    requestInFlight = data;
    Reply answer;
    bool written = false;
    for (int send = 0; send < kMaxKwpSends; ++send) {
        answer = execAtCmd(hex);
        if (answer.status == Reply::Status::WriteFailed)
            break;
        written = true;
        logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Sent, "Vantry (%s): KWP2000: [PC -> ECU] %s",
                  connName(), hex.c_str());
        if (!answer.answered() || answer.text == kNoData || answer.lines.empty())
            break;
        const auto bytes = hexLine(answer.lines.front());
        Kwp2000Packet first;
        if (bytes && first.setBytes(*bytes) && first.dataLength() > 0) {
            // A negative answer (response pending included) is not sent for again; a positive one
            // must repeat what its service repeats of the request.
            const std::string payload(reinterpret_cast<const char*>(first.data()), size_t(first.dataLength()));
            if (uint8_t(payload[0]) == 0x7F || answersRequest(loginResult.params.protocol,
                                                             loginResult.params.transport, data, payload))
                break;
        }
    }
    // written is false only when the very first write failed.
    if (!written) {
        requestNotSent(*this, packet.id, hex);
        return;
    }
    ++messageCount;
    confirmRequest(data, testerAddress(), packet.id);
    if (!answer.answered()) {
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "Vantry (%s): no answer to %s (%s)",
                  connName(), hex.c_str(), answer.logForm().c_str());
        return;
    }
    if (answer.text == kNoData)
        return;
    // Every line of the final answer is read, not just the first line that the loop checked.
    for (const std::string& line : answer.lines) {
        const auto bytes = hexLine(line);
        Kwp2000Packet frame;
        if (!bytes || !frame.setBytes(*bytes) || frame.dataLength() == 0) {
            const std::string why = bytes ? std::string("no KWP2000 frame with data") : bytes.error();
            if (repeats.admit("KWP2000: no whole frame, line dropped"))
                logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "Vantry (%s): %s", connName(),
                          Plugin::refusalLine("KWP2000: no whole frame, line dropped", why, logText(line)).c_str());
            continue;
        }
        const std::string payload(reinterpret_cast<const char*>(frame.data()), size_t(frame.dataLength()));
        if (!answersInFlight(payload))
            continue;
        // The frame's source byte serves as the ECU address.
        device->dataFromConnection(connectionId, payload, frame.source());
        logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Received,
                  "Vantry (%s): KWP2000: [PC &lt;- ECU] %s", connName(), toHex(payload).c_str());
    }
}

// Returns true for any non-empty answer on a CAN bus, even if no line parsed, so isoStep never
// reads CAN lines as hex frames.
bool Sm::processCanReply(const std::vector<std::string>& lines) {
    if (loginResult.params.bus.type != BusId::Can || lines.empty())
        return false;
    // One message in progress per answering identifier: several ECUs answer one request.
    std::map<uint32_t, IsoTp::Reassembly> inProgress;
    std::map<uint32_t, int> addressOf;
    auto problem = [&](uint32_t id, const std::string& why) {
        if (!repeats.admit("CAN answer refused"))
            return;
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "Vantry (%s): CAN 0x%X: %s",
                  connName(), id, logText(why).c_str());
    };
    for (const std::string& line : lines) {
        const auto frame = parseCanLine(line);
        if (!frame) {
            if (repeats.admit("adapter text", LogPriority::Data))
                logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Error, "Vantry (%s): %s", connName(),
                          Plugin::refusalLine("adapter text", frame.error(), logText(line)).c_str());
            continue;
        }
        // operator[] creates an empty reassembly the first time an identifier appears.
        IsoTp::Reassembly& message = inProgress[frame->identifier];
        addressOf[frame->identifier] = frame->address;
        switch (IsoTp::frameType(frame->frame)) {
        case IsoTp::FrameType::Single: {
            const auto single = IsoTp::parseSingleFrame(frame->frame);
            if (!single) {
                problem(frame->identifier, single.error());
                break;
            }
            // A single frame arriving during a multi-frame message drops the partial message, then
            // is delivered itself.
            if (message.active())
                problem(frame->identifier, "message unfinished before a single frame, dropped");
            message.clear();
            deliverCan(frame->address, single->payload);
            break;
        }
        case IsoTp::FrameType::First: {
            const auto first = IsoTp::parseFirstFrame(frame->frame);
            if (!first) {
                problem(frame->identifier, first.error());
                break;
            }
            if (message.active())
                problem(frame->identifier, "message unfinished before the next first frame, dropped");
            // begin replaces any unfinished message, which was reported just before.
            message.begin(first.value());
            break;
        }
        case IsoTp::FrameType::Consecutive: {
            const auto next = IsoTp::parseConsecutiveFrame(frame->frame);
            if (!next) {
                problem(frame->identifier, next.error());
                break;
            }
            // Only Complete delivers, using the address of the frame that finished the message.
            switch (message.add(next.value())) {
            case IsoTp::Reassembly::Step::Complete:
                deliverCan(frame->address, message.data());
                message.clear();
                break;
            case IsoTp::Reassembly::Step::Dropped: problem(frame->identifier, message.error()); break;
            case IsoTp::Reassembly::Step::Ignored:
                problem(frame->identifier, "consecutive frame without a first frame, dropped");
                break;
            case IsoTp::Reassembly::Step::Progress: break;
            }
            break;
        }
        // Other frame types are skipped without a log line.
        default: break;
        }
    }
    // After the last line, each message still active is reported with its byte count and is not
    // delivered.
    for (const auto& entry : inProgress)
        if (entry.second.active()) {
            char why[96];
            std::snprintf(why, sizeof why, "message unfinished (%zu of %d bytes), dropped", entry.second.data().size(),
                          entry.second.announced());
            problem(entry.first, why);
        }
    return true;
}

bool Sm::answersInFlight(const std::string& data) {
    // Whether data answers the request is decided by the login's protocol and transport.
    // Mismatches are logged through the repeats limiter and dropped.
    if (answersRequest(loginResult.params.protocol, loginResult.params.transport, requestInFlight, data))
        return true;
    if (repeats.admit("(Not an answer to the request, dropped)"))
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Vantry (%s): [PC &lt;- ECU] (Not an answer to %s, dropped) %s", connName(),
                  toHex(requestInFlight).c_str(), toHex(data).c_str());
    return false;
}

void Sm::deliverCan(int address, const std::string& data) {
    if (!answersInFlight(data))
        return;
    device->dataFromConnection(connectionId, data, address);
    logPrintf(logger, LogType::Device, LogPriority::Data, LogColour::Received,
              "Vantry (%s): %s (Addr 0x%02x): [PC &lt;- ECU] %s", connName(), "CAN", address, toHex(data).c_str());
}

void Sm::endSession() {
    // KWP2000 gets its stop command first. The older chip is then fully reset and reconfigured,
    // while the others get closeCommand.
    if (loginResult.params.transport == Device::TransportProtocol::Kwp2000)
        execAtCmd(kKwpStop);
    if (adapterKind == KindOlderChip) {
        resetAdapter();
        configureAdapter();
    } else {
        execAtCmd(closeCommand);
    }
}

// ---------------------------------------------------------------------------------------------

sc::result Connected::react(const EvLogin& ev) {
    Sm& sm = outermost_context();
    return sm.guardedReaction(*this, "EXCEPTION LOGIN", [&]() -> sc::result {
        sm.cancelFlag = 0;
        // A result still waiting from the previous login means this request is refused at once
        // with LoginRunning.
        if (sm.resultReady) {
            // The previous result still waits for the owner: this request gets its own answer.
            sm.refuseLogin(ev.params, ev.requestId, Device::FailureReason::LoginRunning);
            return discard_event();
        }
        // Each login starts from a fresh result built from its parameters.
        sm.loginResult = LoginCommandResult(ev.params);
        sm.requestId = ev.requestId;
        // Any address other than kObdAddress sets its result ready as constructed, without
        // touching the adapter.
        if (ev.params.address == kObdAddress)
            return transit<LoggingIn>();
        sm.resultReady = 1;
        return discard_event();
    });
}

LoggingIn::LoggingIn(my_context ctx) : my_base(ctx) {
    Sm& sm = outermost_context();
    sm.stateCode = CodeLoggingIn;
    // The first EvIterate starts the attempts. Each later attempt is posted by the previous one.
    post_event(EvIterate());
    loginTimeout.start(kLoginTimeoutMs);
    sm.loginRunning = 1;
}

void LoggingIn::exit() {
    Sm& sm = outermost_context();
    // Left without a result (an exception, a close, the owner stopping the driver): the request
    // is still answered, as failed.
    if (!sm.resultReady && sm.loginResult.state != Device::LoginState::LoggedIn) {
        sm.loginResult.state = Device::LoginState::Failed;
        sm.loginResult.reason = Device::FailureReason::KLineDisconnected;
        sm.resultReady = 1;
    }
}

sc::result LoggingIn::react(const EvIterate&) {
    Sm& sm = outermost_context();
    // Once a result is ready, further iterations do nothing until the state is left.
    if (sm.resultReady)
        return discard_event();
    const int n = ++counter;
    return sm.guardedReaction(*this, "LoggingIn EXCEPTION ITERATE", [&]() -> sc::result {
        bool failed = true;
        // Unknown and generic adapters select protocol 2 on attempt 1 and keep it on attempt 2.
        // They switch to automatic on attempt 3 and select nothing afterwards. Other kinds select
        // automatic on attempt 1 only. From the first attempt that selects nothing, failed stays
        // true.
        if (sm.adapterKind == KindUnknown || sm.adapterKind == KindGeneric) {
            if (n == 1)
                failed = !sm.selectProtocol(2);
            else if (n == 2)
                failed = false;
            else if (n == 3)
                failed = !sm.selectProtocol(0);
        } else if (n == 1) {
            failed = !sm.selectProtocol(0);
        }
        if (sm.loss.lost())
            return transit<Disconnected>();
        // failed alone ends nothing. The login gives up only once a cancel or the login timeout
        // comes as well, so within the time the probe below keeps being retried.
        if (failed && (sm.cancelFlag || loginTimeout.isExpired())) {
            sm.resultReady = 1;
            logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Vantry (%s): Login not successful", sm.connName());
            return transit<Connected>();
        }
        const Reply answer = sm.execAtCmd(kObdLogin, kLoginProbeMs);
        if (sm.loss.lost())
            return transit<Disconnected>(); // the exit answers the login as failed
        // Without a data line, another EvIterate is posted and the whole attempt repeats.
        if (!sm.isDataReply(answer)) {
            post_event(EvIterate());
            return discard_event();
        }
        sm.determineProtocol(answer);
        // Protocol 0 means the reported digit matched no row. The result is made ready without the
        // LoggedIn state.
        if (sm.loginResult.params.protocol == 0) {
            sm.resultReady = 1;
            return transit<Connected>();
        }
        const std::string key = sm.readKeyBytes();
        // Key bytes are stored only when exactly two were read.
        if (key.size() == 2) {
            sm.loginResult.keyByte1 = uint8_t(key[0]);
            sm.loginResult.keyByte2 = uint8_t(key[1]);
        }
        // The state stays LoggingIn after success until EvDiagnoseSession moves it on.
        sm.loginResult.state = Device::LoginState::LoggedIn;
        sm.resultReady = 1;
        return discard_event();
    });
}

sc::result LoggingIn::react(const EvDiagnoseSession&) { return transit<DiagnoseSession>(); }

sc::result LoggingIn::react(const EvClose&) { return transit<Disconnected>(); }

sc::result LoggingIn::react(const EvLogin& ev) {
    outermost_context().refuseLogin(ev.params, ev.requestId, Device::FailureReason::LoginRunning);
    return discard_event();
}

// resultReady is cleared here, so the next login is no longer refused as running. The connection
// is looked up once, on entry.
DiagnoseSession::DiagnoseSession(my_context ctx) : my_base(ctx) {
    Sm& sm = outermost_context();
    sm.stateCode = CodeDiagnoseSession;
    sm.resultReady = 0;
    sm.activity.start(0);
    sm.loginRunning = 0;
    sm.messageCount = 0;
    tester = sm.testerAddress();
    sm.connection = sm.device->findConnection(sm.connectionId);
}

void DiagnoseSession::exit() {
    Sm& sm = outermost_context();
    // A request written but not yet done gets its notice before the session's end.
    if (sm.dataSent && sm.connection) {
        sm.dataSent = 0;
        sm.device->responseComplete(sm.connection->currentRequestId, sm.connectionId);
    }
    sm.device->loggedOut(sm.connectionId);
    if (sm.connection) {
        sm.connection->registered = 0;
        sm.device->removeConnection(sm.connectionId);
    }
    sm.connection.reset();
}

sc::result DiagnoseSession::react(const EvIterate&) {
    Sm& sm = outermost_context();
    // Each EvIterate handles at most one request, through isoStep or kwpStep.
    return sm.guardedReaction(*this, "DiagnoseSession EXCEPTION ITERATE", [&]() -> sc::result {
        const auto current = sm.device->findConnection(sm.connectionId);
        // When the connection is gone or unregistered, the session ends, and the exit sends
        // loggedOut.
        if (!current || !current->registered || !sm.connection)
            return transit<Connected>();
        if (sm.activity.elapsedMs() > kSessionIdleMs) {
            // The host sees its connection end: say why.
            logPrintf(sm.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "Vantry (%s): diagnose session ended after %d ms without adapter traffic", sm.connName(),
                      kSessionIdleMs);
            sm.endSession();
            return transit<Connected>();
        }
        switch (sm.loginResult.params.transport) {
        case Device::TransportProtocol::IsoTp:
        case Device::TransportProtocol::Iso9141: sm.isoStep(); break;
        case Device::TransportProtocol::Kwp2000: sm.kwpStep(); break;
        default: break;
        }
        // On loss, the exit sends the pending completion, so it is not sent here.
        if (sm.loss.lost())
            return transit<Disconnected>(); // the exit completes the request, then the loggedOut
        // Completes each request that was written or reported unsent in this step.
        if (sm.dataSent) {
            sm.dataSent = 0;
            sm.device->responseComplete(sm.connection->currentRequestId, sm.connectionId);
        }
        return discard_event();
    });
}

sc::result DiagnoseSession::react(const EvLogout&) {
    Sm& sm = outermost_context();
    return sm.guardedReaction(*this, "DiagnoseSession EXCEPTION LOGOUT", [&]() -> sc::result {
        sm.endSession();
        if (sm.loss.lost())
            return transit<Disconnected>();
        return transit<Connected>();
    });
}

// A new EvConnected leaves the session, and the exit does the cleanup.
sc::result DiagnoseSession::react(const EvConnected&) { return transit<Connected>(); }

sc::result DiagnoseSession::react(const EvLogin& ev) {
    // A login during a session is refused with NoReason.
    outermost_context().refuseLogin(ev.params, ev.requestId, Device::FailureReason::NoReason);
    return discard_event();
}

} // namespace Vantry
