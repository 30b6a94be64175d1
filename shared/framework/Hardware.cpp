/*
 * Base of the device plug-ins, with do-nothing defaults for the device operations. On a successful
 * login it registers a connection and gives it per-connection request queues. It forwards each
 * reply to the host's response queue and updates that connection's timestamps and flags. The
 * connections map is shared with the host's thread under connectionsMutex. Raw CAN channels opened
 * by addProtocol get a frame queue each, and a writer may attach an outcome callback to a frame.
 * Each callback is stored by packet sequence under writesMutex_ and resolved once, when the reader
 * reports the frame written, takes a newer frame, or the channel is replaced. HardwareSerial and
 * HardwareUsb fill the hardware information from their port or a fixed name.
 */
#include "shared/framework/Hardware.h"

#include "shared/framework/Ftdi.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/ComPort.h"
#include "shared/framework/Guarded.h"

#include <boost/any.hpp>

#include <cstdio>
#include <stdexcept>

using Device::Packet;
using Device::Parameter::Data::BusPacket;
using Device::Parameter::Data::ConnectionPacket;
using Device::Parameter::Data::HardwarePreselectionOptionsInfo;
using Device::Parameter::Data::LogAdapterMsg;
using Device::Parameter::Data::LogMsg;
using Device::Parameter::Data::LogMsgCan;
namespace PT = Device::PacketType;

namespace Plugin {

Hardware::Hardware(const int64_t* startTime, const ExitFlag* exit, const std::string& path, HostResponseQueue* queue,
                   Logger* log, uint8_t option)
    : Object(startTime, exit, path, queue, log, option), initialStatus(status.load()) {
    for (const auto& entry : moduleAddressTable())
        moduleAddresses.insert(entry); // insertion keeps the first value of a key
}

Hardware::~Hardware() = default;

// Each device operation defaults to doing nothing; scan, open and openEmulator report failure
// until a device class overrides them.
void Hardware::login(const LoginParams&, int32_t) {}
void Hardware::cancelLogin(int32_t) {}
void Hardware::logout(int32_t) {}
void Hardware::iterate() {}
bool Hardware::scan() { return false; }
bool Hardware::open() { return false; }
bool Hardware::openEmulator() { return false; }
void Hardware::close() {}
void Hardware::flushBusQueue() {}
void Hardware::setCanFilter(const std::set<int32_t>&) {}
void Hardware::applyHardwarePreselectionOptions() {}

void Hardware::getHardwarePreselectionOptionsInfo(int32_t requestId) {
    // Each option's currentValue is refreshed in place from optionValues, falling back to its
    // default, before the list is copied into the reply.
    for (auto& option : options) {
        const auto it = optionValues.find(option.key);
        option.currentValue = it != optionValues.end() ? it->second : option.defaultValue;
    }
    HardwarePreselectionOptionsInfo info;
    info.name = optionSetName;
    info.options = options;
    writePluginResponse(PT::hardwarePreselectionOptionsInfo, info, requestId);
}

// operator[] creates the bus's capability entry on first use; a baud rate added twice is appended
// twice.
void Hardware::addBaudrate(const BusId& bus, int32_t baud) { hardwareInfo.busCapabilities[bus].baudrates.push_back(baud); }

void Hardware::addProtocol(const BusId& bus, int32_t protocol) {
    // Raw opens a frame channel instead of listing a protocol. Calling it again for an existing
    // CAN bus replaces the queue and answers that channel's pending write outcomes with false.
    if (protocol == Device::Protocol::Raw) {
        // The frames of a replaced queue are never written.
        if (bus.type == BusId::Can && buses.count(bus))
            dropWatches(bus.number);
        buses[bus] = BusChannel(); // a new, empty queue
    } else
        hardwareInfo.busCapabilities[bus].protocols.push_back(protocol);
}

int32_t Hardware::lookupModuleAddress(const std::pair<int32_t, int32_t>& key) const {
    const auto it = moduleAddresses.find(key);
    return it == moduleAddresses.end() ? -1 : it->second;
}

int32_t Hardware::busQueueSize(const BusId& bus) const {
    const auto it = buses.find(bus);
    // -1 marks an unknown bus, so a caller can tell it from an empty queue, which gives 0.
    return it == buses.end() ? -1 : it->second.queue->size();
}

boost::shared_ptr<ConnectionInfo> Hardware::findConnection(int32_t connectionId) const {
    Win32MutexLocker lock(connectionsMutex);
    const auto it = connections.find(connectionId);
    // The shared pointer keeps the connection alive for the caller even if removeConnection runs
    // meanwhile; an unknown id gives a null pointer.
    return it == connections.end() ? boost::shared_ptr<ConnectionInfo>() : it->second;
}

void Hardware::removeConnection(int32_t connectionId) {
    Win32MutexLocker lock(connectionsMutex);
    connections.erase(connectionId);
}

std::map<int32_t, boost::shared_ptr<ConnectionInfo>> Hardware::connectionsSnapshot() const {
    Win32MutexLocker lock(connectionsMutex);
    // A copy taken under the lock, so callers can iterate without holding connectionsMutex.
    return connections;
}

int32_t Hardware::loginCommandResult(const LoginCommandResult& result, int32_t requestId) {
    LoginCommandResult copy = result;
    int32_t connectionId = -1;
    // Only a LoggedIn result registers a connection, and the new id is written into the copy. Any
    // other state goes to the host unchanged, and the method returns -1.
    if (copy.state == Device::LoginState::LoggedIn) {
        connectionId = registerConnection(copy);
        copy.connectionId = connectionId;
    }
    Packet packet(PT::loginCommandResult, copy);
    packet.id = requestId;
    writePluginResponse(packet);
    return connectionId;
}

int32_t Hardware::registerConnection(const LoginCommandResult& result) {
    boost::shared_ptr<ConnectionInfo> connection(new ConnectionInfo);
    connection->registered = 1;
    connection->loginFlag = result.loginFlag;
    connection->address = result.params.address;
    connection->parameter = result.connectionParameter;
    connection->protocol = result.params.protocol;
    connection->transport = result.params.transport;
    // All three times start at the same instant, so age and idle times are measured from
    // registration.
    const double t = now();
    connection->creationTime = t;
    connection->lastRequestTime = t;
    connection->lastResponseTime = t;

    const int32_t protocol = result.params.protocol;
    // KWP1281 starts with sessionFlag 0, OBD2 with 1 only over ISO 9141, and every other protocol
    // with 1.
    if (protocol == Device::Protocol::Kwp1281) {
        connection->sessionFlag = 0;
    } else if (protocol == Device::Protocol::Obd2) {
        connection->sessionFlag = result.params.transport == Device::TransportProtocol::Iso9141 ? 1 : 0;
    } else {
        connection->sessionFlag = 1;
        if (protocol == Device::Protocol::Kwp2000 && result.loginFlag == 0) {
            // Open the diagnostic session before any host request.
            Packet start(PT::writeConnection, ConnectionPacket(connection->id, 0.0, std::string("\x10\x89", 2), -1), 8);
            // This request goes into the normal queue before the connection is in the map, so no
            // host request can be queued ahead of it.
            start.id = -4;
            connection->pushRequest(start);
        }
    }
    {
        // The connection becomes visible to findConnection only here, after it is fully set up.
        Win32MutexLocker lock(connectionsMutex);
        connections[connection->id] = connection;
    }
    return connection->id;
}

void Hardware::writeResponse(int32_t connectionId, const Packet& packet) {
    // Every packet goes to the host; only dataFromConnection also refreshes lastResponseTime and
    // clears awaitingResponse.
    writePluginResponse(packet);
    if (packet.type != PT::dataFromConnection)
        return;
    if (auto connection = findConnection(connectionId)) {
        connection->lastResponseTime = now();
        connection->awaitingResponse = 0;
    }
}

void Hardware::loggedOut(int32_t connectionId) {
    {
        Win32MutexLocker lock(connectionsMutex);
        // A connection logged out no longer counts against the next login (ConnectionInfo::isOpen);
        // its registered flag stays the session machines' own word on when they let go of it.
        const auto it = connections.find(connectionId);
        if (it != connections.end() && it->second)
            it->second->ended = 1;
        // ended is set on every call, but insert fails for an id already announced, so the host
        // gets loggedOut at most once per id. Below, only std::out_of_range is swallowed; any
        // other exception from writing reaches the caller.
        if (!loggedOut_.insert(connectionId).second)
            return;
    }
    // A connection already gone has nobody left to tell.
    Plugin::withoutLogLine<std::out_of_range>(
        [&] { writeResponse(connectionId, Packet(PT::loggedOut, connectionId)); });
}

void Hardware::writeConnectionResponse(int32_t id, int32_t type, int32_t connectionId, const std::string& data,
                                       int32_t address) {
    const auto connection = findConnection(connectionId);
    // Replies for an unknown or removed connection are dropped silently.
    if (!connection)
        return;
    const double t = now();
    // The payload's time is relative to the connection's creation, while packet.time holds the
    // absolute time. For example, a connection created at 100.0 answering at 102.5 gives 2.5.
    Packet packet(type, ConnectionPacket(connectionId, t - connection->creationTime, data, address));
    packet.id = id;
    packet.time = t;
    writeResponse(connectionId, packet);
}

void Hardware::dataFromConnection(int32_t connectionId, const std::string& data, int32_t address) {
    // The reply carries currentRequestId as its packet id; dataFromConnectionWithId takes the id
    // from its caller instead.
    if (const auto connection = findConnection(connectionId))
        writeConnectionResponse(connection->currentRequestId, PT::dataFromConnection, connectionId, data, address);
}

void Hardware::dataFromConnectionWithId(int32_t id, int32_t connectionId, const std::string& data, int32_t address) {
    writeConnectionResponse(id, PT::dataFromConnection, connectionId, data, address);
}

void Hardware::transmitConfirmationConnection(int32_t connectionId, const std::string& data, int32_t address) {
    if (const auto connection = findConnection(connectionId)) {
        // confirmed is set by a transmit confirmation and cleared again by responseComplete.
        connection->confirmed = 1;
        writeConnectionResponse(connection->currentRequestId, PT::transmitConfirmationConnection, connectionId, data,
                                address);
    }
}

void Hardware::responseComplete(int32_t id, int32_t connectionId) {
    if (const auto connection = findConnection(connectionId)) {
        connection->confirmed = 0;
        writeConnectionResponse(id, PT::responseComplete, connectionId, std::string(), -1);
    }
}

void Hardware::dataFromBus(const CanPacket& frame, int32_t channel, int32_t id) {
    const BusId bus(BusId::Can, channel);
    // -1 means the caller has no id. The id of the last packet read from that channel's queue is
    // used instead, or -1 for an unknown channel.
    if (id == -1) {
        const auto it = buses.find(bus);
        id = it == buses.end() ? -1 : it->second.lastPacketId;
    }
    BusPacket payload;
    payload.bus = bus;
    payload.data = frame;
    payload.time = now();
    Packet packet(PT::dataFromBus, payload);
    packet.id = id;
    writePluginResponse(packet);
}

void Hardware::logAdapterMsgEcuSession(int32_t connectionId, uint8_t direction, const std::string& secondText,
                                       const std::string& text) {
    const auto connection = findConnection(connectionId);
    if (!connection)
        return;
    const double t = now();
    LogAdapterMsg msg;
    msg.connectionId = connectionId;
    msg.text = text;
    msg.time = t - connection->creationTime;
    msg.direction = direction;
    msg.secondText = secondText;
    Packet packet(PT::logAdapterMsgEcuSession, msg);
    packet.time = t;
    writePluginResponse(packet);
}

void Hardware::logMsgDiagnoseSession(const std::string& text) {
    LogMsg msg;
    msg.text = text;
    msg.time = now();
    writePluginResponse(Packet(PT::logMsgDiagnoseSession, msg));
}

void Hardware::logMsgCan(const LogMsgCan& record) {
    Packet packet(PT::logMsgCan, record);
    packet.id = -1;
    packet.time = now();
    writePluginResponse(packet);
}

void Hardware::writeConnectionQueue(const Packet& packet, bool urgent) {
    if (packet.type != PT::writeConnection)
        return;
    const auto& payload = boost::any_cast<const ConnectionPacket&>(packet.data); // bad_any_cast to the caller
    const auto connection = findConnection(payload.connectionId);
    if (!connection)
        return;
    if (urgent)
        connection->pushUrgentRequest(packet);
    else
        connection->pushRequest(packet);
}

void Hardware::writeConnection(int32_t connectionId, const std::string& data) {
    Packet packet(PT::writeConnection, ConnectionPacket(connectionId, 0.0, data, -1), 9);
    writeConnectionQueue(packet, false);
}

void Hardware::writeBusQueue(const Packet& packet) {
    if (packet.type != PT::writeBus)
        return;
    const auto& payload = boost::any_cast<const BusPacket&>(packet.data);
    // The frame itself is checked here too, so a bad packet never reaches the queue's reader.
    boost::any_cast<const CanPacket&>(payload.data);
    // A frame for a bus never opened with addProtocol(Raw) is logged and dropped.
    const auto it = buses.find(payload.bus);
    if (it == buses.end()) {
        logPrintf(logger, LogType::Framework, LogPriority::Always, LogColour::Error,
                  "Plugin::Hardware::writeBusQueue: unknown Bus");
        return;
    }
    it->second.queue->push(packet);
}

void Hardware::writeCanPacket(int32_t channel, const CanPacket& frame, CanWriteOutcome outcome) {
    BusPacket payload;
    payload.bus = BusId(BusId::Can, channel);
    payload.data = frame;
    payload.time = 0.0;
    const Packet packet(PT::writeBus, payload, 4);
    // For an unknown bus the outcome is answered false at once. Otherwise it is registered under
    // the packet's sequence before the push, so a reader cannot take the frame before its watch
    // exists.
    if (outcome) {
        if (!buses.count(payload.bus)) {
            writeBusQueue(packet); // its log line
            outcome(false);
            return;
        }
        Win32MutexLocker lock(writesMutex_);
        pendingWrites_[packet.sequence] = PendingWrite{channel, std::move(outcome)};
    }
    writeBusQueue(packet);
}

bool Hardware::readCanPacket(int32_t channel, CanPacket& out, int32_t& id) {
    const auto it = buses.find(BusId(BusId::Can, channel));
    if (it == buses.end())
        return false;
    Packet packet;
    if (!it->second.queue->pop(packet))
        return false;
    CanWriteOutcome unspoken;
    {
        Win32MutexLocker lock(writesMutex_);
        // Taking a new frame means the previous one from this channel was never reported to
        // canPacketWritten, so its watch is answered false.
        auto last = lastTaken_.find(channel);
        if (last != lastTaken_.end())
            unspoken = takeWatch(last->second);
        // lastTaken_ records which sequence the next canPacketWritten on this channel resolves.
        lastTaken_[channel] = packet.sequence;
    }
    // The callback is called after writesMutex_ is released, because it may write packets or queue
    // further frames.
    if (unspoken)
        unspoken(false);
    const auto& payload = boost::any_cast<const BusPacket&>(packet.data);
    // lastPacketId is what dataFromBus uses when it is called with id -1.
    it->second.lastPacketId = packet.id;
    out = boost::any_cast<const CanPacket&>(payload.data);
    id = packet.id;
    return true;
}

void Hardware::canPacketWritten(int32_t channel, bool written) {
    CanWriteOutcome outcome;
    {
        Win32MutexLocker lock(writesMutex_);
        auto last = lastTaken_.find(channel);
        // A report with no frame taken on that channel is ignored. Erasing the entry below means
        // each taken frame is resolved once.
        if (last == lastTaken_.end())
            return;
        outcome = takeWatch(last->second);
        lastTaken_.erase(last);
    }
    // Outside the lock: the watch writes packets and may queue further frames.
    if (outcome)
        outcome(written);
}

// Every caller holds writesMutex_ here; a sequence with no watch yields an empty outcome.
CanWriteOutcome Hardware::takeWatch(int32_t sequence) {
    auto it = pendingWrites_.find(sequence);
    if (it == pendingWrites_.end())
        return CanWriteOutcome();
    CanWriteOutcome outcome = std::move(it->second.outcome);
    pendingWrites_.erase(it);
    return outcome;
}

void Hardware::dropWatches(int32_t channel) {
    std::vector<CanWriteOutcome> dropped;
    {
        Win32MutexLocker lock(writesMutex_);
        for (auto it = pendingWrites_.begin(); it != pendingWrites_.end();) {
            if (it->second.channel != channel) {
                ++it;
                continue;
            }
            // Outcomes are collected under the lock and each is called with false after the lock
            // is released.
            dropped.push_back(std::move(it->second.outcome));
            it = pendingWrites_.erase(it);
        }
        // Forgetting lastTaken_ keeps a later canPacketWritten on this channel from resolving a
        // frame of the replaced queue.
        lastTaken_.erase(channel);
    }
    for (auto& outcome : dropped)
        outcome(false);
}

// ---------------------------------------------------------------------------------------------

HardwareSerial::HardwareSerial(const int64_t* startTime, const ExitFlag* exit, zelq::ComPort* portObject,
                               const std::string& path, HostResponseQueue* queue, Logger* log, uint8_t option)
    : Hardware(startTime, exit, path, queue, log, option), port(portObject) {
    auto& info = hardwareInfo;
    // Without a port the device is a placeholder named __DUMMY__, and no port information is read.
    if (!port) {
        info.connectionName = "__DUMMY__";
        return;
    }
    info.connectionName = port->portName();
    const int32_t type = port->portType();
    if (type == zelq::ComPort::FtdiDevice) {
        info.portName = info.connectionName;
        auto* ftdiPort = dynamic_cast<zelq::ComPortFtdi*>(port);
        // A port that reports the FTDI type but is not a ComPortFtdi keeps only its port name.
        if (!ftdiPort)
            return;
        zelq::Ftdi& ftdi = ftdiPort->ftdi();
        info.manufacturer = ftdi.manufacturer;
        info.description = ftdi.description;
        info.serialNumber = ftdi.serialNumber;
        info.usbId = ftdi.usbId;
        // Port number 5 gives "COM5". A throw from comPortNumber, whether runtime_error or an Ftdi
        // exception, leaves the name "FTDI" instead.
        const bool numbered = Plugin::withoutLogLine([&] {
            char text[32];
            std::snprintf(text, sizeof text, "COM%d", ftdi.comPortNumber());
            info.connectionName = text;
        });
        if (!numbered)
            info.connectionName = "FTDI"; // an FTDI device without a COM port number
    } else if (type == zelq::ComPort::ComPortDevice) {
        const auto ids = usbSerialPortIds();
        const auto it = ids.find(info.connectionName);
        // A plain COM port takes its USB id from the registry map when its name appears there;
        // otherwise usbId keeps its earlier value.
        if (it != ids.end())
            info.usbId = it->second;
        info.portName = info.connectionName;
    }
}

HardwareSerial::~HardwareSerial() = default;

HardwareUsb::HardwareUsb(const int64_t* startTime, const ExitFlag* exit, const std::string& path,
                         HostResponseQueue* queue, Logger* log, uint8_t option)
    : Hardware(startTime, exit, path, queue, log, option) {
    // The emulator has no port, so its connection name is fixed.
    hardwareInfo.connectionName = "USB";
}

HardwareUsb::~HardwareUsb() = default;

} // namespace Plugin
