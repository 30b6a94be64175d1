/*
 * Routes one CAN channel's logins, received frames and ticks to a list of connection machines. A
 * login is either refused at once, with its result saved, or gets a new started machine. Each tick
 * runs every machine; every 128th tick instead sweeps them, saving the results of finished logins
 * and dropping ended machines. After frames are handed out, the hardware filter is rebuilt from
 * every transport's receive ids whenever a machine flags a change.
 */
#include "shared/can/CanManager.h"

#include "shared/can/SmCanConnection.h"
#include "shared/framework/Hardware.h"
#include "shared/framework/Logger.h"

#include <cstdio>

namespace Can {

Manager::Manager(Plugin::Hardware* hw, int ch) : Manager(hw, ch, TransportFactory::standard()) {}

Manager::Manager(Plugin::Hardware* hw, int ch, TransportFactory f) : hardware(hw), channel(ch), factory(std::move(f)) {}

Manager::~Manager() {
    // Each machine is stopped before the list drops its shared pointer.
    for (auto& c : connections)
        c->stop();
    connections.clear();
}

void Manager::login(const LoginParams& params, int requestId) {
    if (!servesBus(params.bus, channel)) {
        // The device waits for a saved result under this id; without one its login would hang.
        LoginCommandResult refused(params);
        refused.state = Device::LoginState::Failed;
        refused.reason = Device::FailureReason::BusRefused;
        savedResults[requestId] = refused;
        return;
    }
    auto connection = std::make_shared<SmCanConnection::Sm>(hardware, channel, factory);
    connections.push_back(connection);
    connection->start();
    connection->login(params, requestId);
}

void Manager::logout(int connectionId) {
    // A copy: a machine may end on its way out.
    const auto list = connections;
    for (auto& c : list)
        if (c->connectionId == connectionId)
            c->logout();
}

void Manager::iterate() {
    tickCount += 1;
    // Ticks 128, 256 and so on sweep; the sweep also iterates surviving machines but does not
    // update the filter.
    if (tickCount % kSweepEvery == 0)
        sweepConnections();
    else
        iterateConnections();
}

void Manager::iterateConnections() {
    const auto list = connections;
    for (auto& c : list)
        c->iterate();
    updateFilters();
}

void Manager::sweepConnections() {
    for (size_t i = 0; i < connections.size();) {
        auto c = connections[i];
        switch (c->stateCode()) {
        case StateCode::Disconnected:
        case StateCode::LoginFailed:
            // An ended machine's result is saved under its request id before it is erased;
            // `continue` skips `++i` so the next machine, now at index i, is not missed.
            savedResults[c->requestId] = c->result;
            c->stop();
            connections.erase(connections.begin() + long(i));
            continue;
        case StateCode::Connected:
            // A request id of -1 marks the result as already saved, so a connected machine stores
            // its result only once.
            if (c->requestId != -1) {
                savedResults[c->requestId] = c->result;
                c->requestId = -1;
            }
            break;
        default:
            break;
        }
        c->iterate();
        ++i;
    }
}

bool Manager::onReceive(const Plugin::CanPacket& frame) {
    for (auto& c : connections) {
        // An unknown transport code gets the frame in all three transports.
        switch (c->transportCode) {
        case TransportCode::Tp20: c->tp20Transport().onFrame(frame); break;
        case TransportCode::Tp16: c->tp16Transport().onFrame(frame); break;
        case TransportCode::IsoTp: c->isoTpTransport().onFrame(frame); break;
        default:
            c->tp20Transport().onFrame(frame);
            c->tp16Transport().onFrame(frame);
            c->isoTpTransport().onFrame(frame);
            break;
        }
    }
    iterateConnections();
    // Always reports the frame as taken.
    return true;
}

bool Manager::isConnected(int address) const {
    for (const auto& c : connections)
        if (c->stateCode() == StateCode::Connected && c->request.address == address)
            return true;
    return false;
}

bool Manager::isLoggingIn() const {
    for (const auto& c : connections)
        if (c->stateCode() == StateCode::LoggingIn)
            return true;
    return false;
}

bool Manager::hasConnections() const { return !connections.empty(); }

std::optional<LoginCommandResult> Manager::savedLoginResult(int requestId) const {
    const auto it = savedResults.find(requestId);
    if (it == savedResults.end())
        return std::nullopt;
    return it->second;
}

void Manager::updateFilters() {
    SmCanConnection::Sm* flagged = nullptr;
    // Only the first flagged machine's flag is cleared here; any other flagged machine triggers a
    // rebuild on a later call.
    for (auto& c : connections)
        if (c->filterChanged != 0) {
            flagged = c.get();
            break;
        }
    if (!flagged)
        return;
    flagged->filterChanged = 0;
    // Only ids in the 11-bit range 0 to 0x7FF are kept, and the set drops duplicates.
    filterIds.clear();
    for (auto& c : connections)
        for (const Transport* t : {&c->isoTpTransport(), &c->tp16Transport(), &c->tp20Transport()})
            for (int32_t id : t->rxIds())
                if (id >= 0 && id <= 0x7FF)
                    filterIds.insert(id);
    // With filter mode off, the set is still rebuilt but the hardware is not told.
    if (!filterMode)
        return;
    hardware->setCanFilter(filterIds);
    std::string text;
    char item[16];
    for (int32_t id : filterIds) {
        // The set is in ascending order, so ids 0x7E8 and 0x300 log as "300, 7e8".
        std::snprintf(item, sizeof item, text.empty() ? "%x" : ", %x", unsigned(id));
        text += item;
    }
    logPrintf(hardware->logger, LogType::Device, LogPriority::Notice, LogColour::Info,
              "Can::Manager CAN-Filter-Update: %s", text.empty() ? "no Filters" : text.c_str());
}

} // namespace Can
