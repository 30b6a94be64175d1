/*
 * Builds a serial device, a fake port and a line-level layer that reach each other through
 * pointers to the rig's own members. Tests register a connection with login(), push host requests
 * with request(), and give the session a SessionLink of pointers into the rig. The host's
 * responses collect in a mutex-guarded queue that take() decodes a batch at a time. logLines(),
 * logged() and written() read back the log and the port timeline.
 */
#include "tests/kline/sessions/SessionRig.h"

#include "platform/Time.h"
#include "shared/framework/PacketType.h"

#include <algorithm>

namespace sessions_test {

namespace PT = Device::PacketType;

// Members are built in declaration order. The clock therefore exists before hostStart reads the
// counter, and port, responses and logger exist before device and io take their addresses.
SessionRig::SessionRig(int baud)
    : hostStart(platform::performanceCounter()),
      device(&hostStart, &exitFlag, &port, "", &responses, &logger, 0),
      io(&device, &port, &timing, &noLineControl, &skipEchoTest, &noWriteEcho) {
    // The device and take() share this mutex for the response queue.
    responses.mutex = &queueMutex;
    logger.setEnabled(true);
    logger.setMinimumPriority(LogPriority::Packet);
    device.hardwareInfo.connectionName = "COM7";
    device.hardwareInfo.portName = "COM7";
    port.setPortName("COM7");
    port.open();
    port.setBaudrate(baud);
    // Copied once: link() points at this copy, so a later baud change on the port is not seen
    // through it.
    byteTimeMs = port.byteTimeMs;
}

// Detaches the peer so the port holds no pointer to it while the rig's members are torn down.
SessionRig::~SessionRig() { port.setPeer(nullptr); }

// Fills in a result as a successful login would report it, and lets the device register the
// connection from it.
void SessionRig::login(int32_t protocol, int32_t transport, int32_t parameter, int32_t baud) {
    result = LoginCommandResult();
    result.params.bus = BusId(4, 1);
    result.params.address = 0x01;
    result.params.baudrate = baud;
    result.params.protocol = protocol;
    result.params.transport = transport;
    result.state = Device::LoginState::LoggedIn;
    result.baudrate = baud;
    result.connectionParameter = parameter;
    result.loginFlag = 1; // no framework-made start request in the queue
    connectionId = device.loginCommandResult(result, 1);
    connection = device.findConnection(connectionId);
    // Drains the login's own answer so the next take() starts after it.
    take(); // the login result itself
}

void SessionRig::request(const std::string& data, int32_t id, bool urgent) {
    Device::Packet packet(PT::writeConnection, ConnectionPacket(connectionId, 0, data));
    packet.id = id;
    device.writeConnectionQueue(packet, urgent);
}

SessionLink SessionRig::link() {
    SessionLink l;
    l.hardware = &device;
    l.port = &port;
    l.logger = &logger;
    l.io = &io;
    // Pointers, not copies: the session reads the rig's current protocol, status and connection,
    // so changes such as emulatorMode() reach it.
    l.protocolId = &result.params.protocol;
    l.loginBaudrate = &result.baudrate;
    l.connectionId = &connectionId;
    l.connection = &connection;
    l.status = &device.status;
    l.byteTimeMs = &byteTimeMs;
    l.writeByte = [this](const char* byte, bool expectEcho, int delayMs) {
        // While noWriteEcho is set, no echo is expected, whatever the caller asks.
        return port.writeByte(byte, expectEcho && !noWriteEcho, delayMs);
    };
    return l;
}

std::vector<HostPacket> SessionRig::take() {
    std::vector<HostPacket> out;
    Win32MutexLocker lock(queueMutex);
    // taken_ is a cursor into the queue, so each packet is returned once, in order.
    for (; taken_ < responses.packets.size(); ++taken_) {
        const Device::Packet& p = responses.packets[taken_];
        HostPacket h;
        h.type = p.type;
        h.id = p.id;
        h.time = p.time;
        // The payload's type decides which fields are filled. Any other payload leaves only type,
        // id and time set.
        if (const auto* c = boost::any_cast<ConnectionPacket>(&p.data)) {
            h.data = c->data;
            h.address = c->address;
            h.connection = c->connectionId;
        } else if (const auto* a = boost::any_cast<Device::Parameter::Data::LogAdapterMsg>(&p.data)) {
            h.data = a->secondText;
            h.note = a->text;
            h.direction = a->direction;
            h.connection = a->connectionId;
        } else if (const auto* id = boost::any_cast<int32_t>(&p.data)) {
            h.connection = *id;
        }
        out.push_back(h);
    }
    return out;
}

void SessionRig::clearRecords() {
    port.clearTimeline();
    logger.drain();
    Win32MutexLocker lock(queueMutex);
    responses.packets.clear();
    // The cursor returns to zero along with the emptied queue, or take() would skip the next
    // packets.
    taken_ = 0;
}

std::vector<HostPacket> ofType(const std::vector<HostPacket>& packets, int32_t type) {
    std::vector<HostPacket> out;
    for (const HostPacket& p : packets)
        if (p.type == type)
            out.push_back(p);
    return out;
}

std::vector<std::string> SessionRig::logLines() {
    std::vector<std::string> lines;
    Win32MutexLocker lock(logger.mutex);
    for (const LogEntry& e : logger.entries)
        lines.push_back(e.text);
    return lines;
}

bool SessionRig::logged(const std::string& text) {
    const auto lines = logLines();
    // A substring match against any entry.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::string SessionRig::written() const {
    std::string out;
    for (const auto& ev : port.timeline())
        if (ev.kind == fixtures::FakeComPort::LineEvent::Write)
            out += ev.bytes;
    return out;
}

} // namespace sessions_test
