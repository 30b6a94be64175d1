#include "plugins/wexley/Wexley.h"

#include "platform/Time.h"
#include "shared/framework/FtdiDeviceList.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hex.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Payloads.h"
#include "shared/kline/Iso9141Packet.h"
#include "shared/kline/Kwp2000Packet.h"
#include "shared/framework/ComPort.h"

#include <boost/format.hpp>

#include <cstdio>

namespace sc = boost::statechart;

const std::string Wexley::hwCmd::identify("\x06", 1);
const std::string Wexley::hwCmd::getVersion("\x04", 1);
const std::string Wexley::hwCmd::getProtocol("\x05", 1);
const std::string Wexley::hwCmd::searchProtocol("\x07", 1);
const std::string Wexley::hwCmd::searchProtocol2800("\x0B", 1);
const std::string Wexley::hwCmd::idle("\x08", 1);
const std::string Wexley::hwCmd::sendRequest("\x02", 1);
const std::string Wexley::hwCmd::ack("\x06", 1);
const std::string Wexley::hwCmd::kwpStopCommunication("\x0D\x04\xC1\x33\xF1\x82", 6);
const std::string Wexley::hwCmd::firmware2600Setup("\x13\x00\x00", 3);

namespace {


constexpr int kBaud = 9600;
constexpr int kLoginLimitMs = 40000;
constexpr int kResponseMs = 2000;
constexpr int kPauseMs = 80;
constexpr int kIdleLogoutMs = 5000;
constexpr int kKeepAliveIdleMs = 500;
constexpr int kKeepAliveWaitMs = 1000;
constexpr int kFirmware2600 = 2600;
constexpr int kFirmware2800 = 2800;
constexpr size_t kCan11MinAnswer = 10;
constexpr size_t kMaxSingleFrame = 7;
constexpr size_t kCan29MinAnswer = 11;
constexpr int kSessionCan11 = 4;
constexpr int kSessionCan29 = 5;
// A data frame cut off within its first bytes is waited for once more; a longer piece is not.
constexpr size_t kMaxSplitHead = 3;

uint8_t at(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The length of the KWP2000 frame at the front: format byte, optional target and source, optional
// length byte, data, checksum; 0 when the header is not all there.
size_t kwpFrameLength(const std::string& bytes) {
    if (bytes.empty()) return 0;
    const uint8_t format = at(bytes, 0);
    size_t header = (format & 0x80) ? 3 : 1;
    size_t length = format & 0x3F;
    if (length == 0) {
        if (bytes.size() <= header) return 0;
        length = at(bytes, header);
        ++header;
    }
    return header + length + 1;
}

bool iso9141ChecksumOk(const std::string& message) {
    if (message.size() < 2) return false;
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < message.size(); ++i) sum = uint8_t(sum + at(message, i));
    return sum == at(message, message.size() - 1);
}

// "Wexley <connection>: <where>: (<what>)": a step of the machine that threw.
void logFailure(const Wexley::Sm& m, const char* where, const char* what) {
    logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error, "Wexley %s: %s: (%s)", m.connName(),
              where, logText(what).c_str());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Frames and decoders

int Wexley::frameLength(const std::string& bytes) {
    if (bytes.empty()) return 0;
    switch (at(bytes, 0)) {
    case 0x02: return bytes.size() < 2 ? 0 : int(at(bytes, 1)) + 2;
    case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x0B: return 3;
    case 0x08: return 2;
    case 0x09: return 4;
    default: return -1;
    }
}

bool Wexley::frameComplete(const std::string& frame) {
    const int length = frameLength(frame);
    return length > 0 && frame.size() == size_t(length);
}

Wexley::Decoded Wexley::decodeCan11(const std::string& u) {
    Decoded out;
    if (u.size() < kCan11MinAnswer) {
        out.error = "CAN 11-Bit (userdata.size()&lt;-can11BitMinAnswerLength)";
        return out;
    }
    const int32_t id = at(u, 0) * 256 + at(u, 1);
    const uint8_t pci = at(u, 2);
    if (pci == 0x10) {
        const size_t total = at(u, 3);
        std::string data = u.substr(4);
        // Every consecutive frame came with its identifier and its PCI: 0x21, 0x22, ... 0x2F, 0x20.
        uint8_t sequence = 1;
        for (size_t pos = 6; pos < data.size(); pos += 7, sequence = uint8_t((sequence + 1) & 0x0F)) {
            if (pos + 3 > data.size() || at(data, pos) != at(u, 0) || at(data, pos + 1) != at(u, 1) ||
                at(data, pos + 2) != (0x20 | sequence)) {
                out.error = "CAN 11-Bit (Multi-Frame Decoding Error)";
                return out;
            }
            data.erase(pos, 3);
        }
        if (data.size() < total) {
            // A lost consecutive frame: zeros in its place would be taken for ECU data.
            out.error = "CAN 11-Bit (Multi-Frame answer shorter than its length, dropped)";
            return out;
        }
        data.resize(total);
        out.answers.push_back({data, id});
        return out;
    }
    if (pci == 0 || pci > kMaxSingleFrame || size_t(pci) + 3 > u.size()) {
        out.error = "CAN 11-Bit (obd2AnswerSize>maxSingleFrameSize)";
        return out;
    }
    out.answers.push_back({u.substr(3, pci), id});
    return out;
}

Wexley::Decoded Wexley::decodeCan29(const std::string& u) {
    Decoded out;
    if (u.size() <= kCan29MinAnswer) {
        out.error = "CAN 29-Bit (userdata.size()&lt;can29BitMinAnswerLength)";
        return out;
    }
    const size_t n = at(u, 4);
    if (u.size() < n + 5) {
        out.error = "CAN 29-Bit (userdata.size()&lt;(can11BitIdBytes+obd2AnswerSizeBytes+obd2AnswerSize))";
        return out;
    }
    out.answers.push_back({u.substr(5, n), at(u, 3)});
    return out;
}

Wexley::Decoded Wexley::decodeIso9141(const std::string& u) {
    Decoded out;
    if (u.size() <= 3) return out;
    const uint8_t h0 = at(u, 0), h1 = at(u, 1), service = at(u, 3);
    std::vector<std::string> messages;
    size_t start = 0;
    for (;;) {
        size_t next = std::string::npos;
        for (size_t p = start + 5; p + 3 < u.size(); ++p)
            if (at(u, p) == h0 && at(u, p + 1) == h1 && at(u, p + 3) == service) {
                next = p;
                break;
            }
        messages.push_back(u.substr(start, next == std::string::npos ? std::string::npos : next - start));
        if (next == std::string::npos) break;
        start = next;
    }
    for (const auto& m : messages) {
        if (!iso9141ChecksumOk(m)) {
            out.error = "ISO9141 (checksum wrong, message dropped)";
            continue;
        }
        const Iso9141Packet packet(m);
        out.answers.push_back({packet.data(), packet.address()});
    }
    return out;
}

Wexley::Decoded Wexley::decodeKwp(const std::string& u) {
    Decoded out;
    std::string rest = u;
    while (rest.size() >= 4) {
        const size_t length = kwpFrameLength(rest);
        Kwp2000Packet packet;
        if (length == 0 || length > rest.size() || !packet.setBytes(rest.substr(0, length))) {
            // What follows a frame that does not parse cannot be told apart: the rest is dropped.
            out.error = "KWP2000 (frame does not parse, rest dropped)";
            return out;
        }
        out.answers.push_back({std::string(reinterpret_cast<const char*>(packet.data()), size_t(packet.dataLength())),
                               packet.source()});
        rest.erase(0, length);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Device

Wexley::Wexley(const int64_t* hostStartTime, const ExitFlag* exitFlag, zelq::ComPort* port,
               const std::string& basePath, HostResponseQueue* responseQueue, Logger* logger, uint8_t option)
    : DeviceBase(DeviceMachine::OpenStatus::AliveOnly, hostStartTime, exitFlag, port, basePath, responseQueue, logger,
                 option) {
    setName("Wexley");
    hardwareInfo.deviceName = "Wexley";
    acceptedUsbIds.insert(kUsbId);
    deviceType = 6;
    status = Device::HardwareStatus::Constructed;
    addProtocol(BusId(BusId::Any, 1), Device::Protocol::Autodetect);
    addBaudrate(BusId(BusId::KLine, 1), -1);
    addBaudrate(BusId(BusId::Any, 1), -1);
    for (int32_t f = 2; f <= 11; ++f) hardwareInfo.features.push_back(f);
    if (port)
        startMachine("Wexley", port);
}

void Wexley::login(const LoginParams& params, int32_t requestId) {
    if (Sm* sm = machine()) {
        bool registered = false;
        for (const auto& [id, connection] : connectionsSnapshot()) registered |= connection && connection->registered;
        const bool busServed = params.bus == BusId(BusId::KLine, 1) || params.bus == BusId(BusId::Any, -1);
        if (registered || !busServed || params.address != kObdAddress) {
            // Refused at once; the machine's own connection stays what it is.
            sm->writeLoginFailed(params, requestId, Device::FailureReason::NoReason);
            return;
        }
    }
    // Without a port there is no interface: the login is still answered.
    DeviceBase::login(params, requestId);
}

void Wexley::iterate() {
    if (!machine()) return;
    Sm& m = *machine();
    if (m.resultReady) {
        m.resultReady = 0;
        m.connectionId = loginCommandResult(m.loginResult, m.pendingRequestId);
        if (m.loginResult.state == Device::LoginState::LoggedIn) m.process_event(EvDiagnoseSession());
        return;
    }
    m.process_event(EvIterate());
    m.repeats.flush();
}

bool Wexley::scan() {
    Sm* sm = machine();
    if (!sm || port->portType() == zelq::ComPort::BluetoothPort || hardwareInfo.usbId != kUsbId) return false;
    sm->process_event(EvScan());
    return sm->found != 0;
}

// ---------------------------------------------------------------------------------------------
// Machine

Wexley::Sm::Sm(Wexley* dev, zelq::ComPort* p) : Machine(dev, p, "Wexley") { activity.start(0); }

Wexley::Sm::~Sm() = default;

// The log lines name the port as the host's device record has it.
const char* Wexley::Sm::portName() const { return device->hardwareInfo.portName.c_str(); }

bool Wexley::Sm::findHardware() { return echoDetected(kBaud); }

void Wexley::Sm::onDisconnected() {
    connectionId = -1;
    rxBuffer.clear();
    loss.disarm();
}

void Wexley::Sm::noteLoss(const std::string& why) {
    if (!loss.note()) return;
    logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error, "Wexley %s: adapter lost (%s)",
              portName(), logText(why).c_str());
    post_event(EvClose());
}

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
    if (!ok) noteLoss(DeviceMachine::kWriteFailed);
    return ok;
}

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
                answer.erase(0, std::min(answer.find('\x06'), answer.size()));
                length = 3;
                break;
            case 0x08: length = 2; break;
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
    if (repeats.admitTrace("readSerial", LogPriority::Always, LogColour::Info))
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Info, "Wexley %s: readSerial: %s",
                  portName(), toHex(frame).c_str());
    return frame;
}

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
    r.params.bus = BusId(0, code == 0 ? -1 : 1);
    r.params.protocol = code == 0 ? 0 : Device::Protocol::Obd2;
    r.params.transport = 0;
    r.sessionNumber = 0;
    r.baudrate = 0;
    if (code != 0)
        logPrintf(logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Wexley %s: unknown protocol code %d: no request could pass, login failed", connName(), code);
}

void Wexley::Sm::logoutEcu() {
    if (loginResult.params.transport == Device::TransportProtocol::Kwp2000 && firmware != kFirmware2800)
        execHwCmd(hwCmd::kwpStopCommunication, 250);
    execHwCmd(hwCmd::idle, 250);
    device->loggedOut(connectionId);
}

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
    m.loss.arm();
    Plugin::guarded([&] {
        if (m.loss.lost()) return; // named while the session ended: EvClose is on its way
        platform::sleepMs(2000);
        m.execHwCmd(hwCmd::idle, 1000);
    }, [&](const char* what) {
        logFailure(m, "Connected EXCEPTION ITERATE", what);
        post_event(EvClose());
    });
    m.connectionId = -1;
}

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
    limit.start(kLoginLimitMs);
    post_event(EvIterate());
}

sc::result Wexley::LoggingIn::react(const EvIterate&) {
    Sm& m = outermost_context();
    if (m.resultReady) return discard_event(); // the iterate slot reports it first
    return Plugin::guardedReaction<Disconnected>(*this, [&]() -> sc::result {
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
        if (!limit.isRunning()) {
            m.loginResult.state = Device::LoginState::Failed;
            m.resultReady = 1;
            return transit<Connected>();
        }
        const std::string frame = m.readFrame();
        const uint8_t searchAnswer = m.firmware == kFirmware2800 ? 0x0B : 0x07;
        if (frameComplete(frame) && at(frame, 0) == searchAnswer) {
            const int code = at(frame, 1) * 256 + at(frame, 2);
            m.resultReady = 1;
            m.applyProtocolCode(code);
            if (m.loginResult.state != Device::LoginState::LoggedIn) return transit<Connected>();
        }
        return discard_event();
    }, [&](const char* what) {
        logFailure(m, "LoggingIn EXCEPTION ITERATE", what);
        m.failRunningLogin();
    });
}

sc::result Wexley::LoggingIn::react(const EvDiagnoseSession&) { return transit<DiagnoseSession>(); }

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
    connection = m.device->findConnection(m.connectionId);
    responseTimer.setDuration(kResponseMs);
    pause.setDuration(kPauseMs);
    txAddress = m.loginResult.sessionNumber == kSessionCan11 ? 0x7DF : 0xF1;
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
        if (kwp || transport == Device::TransportProtocol::IsoTp || transport == Device::TransportProtocol::Iso9141) {
            if (!responseTimer.isRunning()) sendRequest(kwp);
            if (!retryPending) receive(kwp);
        }
        return discard_event();
    }, [&](const char* what) {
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

sc::result Wexley::DiagnoseSession::react(const EvClose&) {
    settleRequest();
    outermost_context().logoutEcu();
    return transit<Disconnected>();
}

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
        if (!kwp) m.port->readFor(200, &more, nullptr);
        logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Wexley %s: %s: [PC -> ECU] %s, HW Answer: %s", m.connName(), protocol, toHex(m.lastRequest).c_str(),
                  toHex(answer + more).c_str());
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

void Wexley::DiagnoseSession::receive(bool kwp) {
    Sm& m = outermost_context();
    std::string frame = m.readFrame();
    if (frame.empty()) return;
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
    const std::string userdata = frame.substr(2);
    if (kwp) {
        const Decoded decoded = decodeKwp(userdata);
        for (const auto& a : decoded.answers) {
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
        deliver(decodeCan11(userdata), toHex(userdata).c_str());
    else if (m.loginResult.sessionNumber == kSessionCan29)
        deliver(decodeCan29(userdata), toHex(userdata).c_str());
    else
        deliver(decodeIso9141(userdata), toHex(userdata).c_str());
}

void Wexley::DiagnoseSession::deliver(const Decoded& decoded, const char* userdata) {
    Sm& m = outermost_context();
    for (const auto& a : decoded.answers) deliverAnswer(a.data, a.address);
    if (!decoded.error.empty() && m.repeats.admit("answer not decoded", LogPriority::Notice))
        logPrintf(m.logger, LogType::Device, LogPriority::Notice, LogColour::Error, "Wexley %s: %s: [PC &lt;- ECU] %s",
                  m.connName(), decoded.error.c_str(), userdata);
}

void Wexley::DiagnoseSession::deliverAnswer(const std::string& data, int32_t address) {
    Sm& m = outermost_context();
    if (!data.empty() && !m.lastRequest.empty() && at(data, 0) == uint8_t(at(m.lastRequest, 0) + 0x40)) {
        m.device->dataFromConnection(m.connectionId, data, address);
        logPrintf(m.logger, LogType::Device, LogPriority::Data, LogColour::Received,
                  "Wexley %s: ISO9141: [PC &lt;- ECU] %s", m.connName(), toHex(data).c_str());
        return;
    }
    if (m.repeats.admit("ISO9141: ERROR [PC &lt;- ECU]"))
        logPrintf(m.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                  "Wexley %s: ISO9141: ERROR [PC &lt;- ECU] %s", m.connName(), toHex(data).c_str());
}
