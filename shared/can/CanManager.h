#pragma once
// The CAN stack's entry point, one per CAN channel of a device: takes the host's logins and logouts,
// every received frame and the device's tick, runs one connection machine per requested ECU
// connection, keeps the results of finished logins and the CAN filter the connections need.
#include "shared/can/Transport.h"
#include "shared/framework/CanPacket.h"
#include "shared/framework/LoginParams.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace Plugin {
class Hardware;
}
namespace SmCanConnection {
class Sm;
}

namespace Can {

class Manager {
public:
    static constexpr int32_t kSweepEvery = 128;

    Manager(Plugin::Hardware* hardware, int channel);
    Manager(Plugin::Hardware* hardware, int channel, TransportFactory factory);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void login(const LoginParams& params, int requestId);
    void logout(int connectionId);
    void iterate();
    bool onReceive(const Plugin::CanPacket& frame);

    // True when a connection to that ECU address is up (an address, not a connection id).
    bool isConnected(int address) const;
    bool isLoggingIn() const;
    bool hasConnections() const;
    std::optional<LoginCommandResult> savedLoginResult(int requestId) const;
    bool isFilterMode() const { return filterMode; }

    // The identifiers last handed to setCanFilter.
    const std::set<int32_t>& currentFilter() const { return filterIds; }
    const std::vector<std::shared_ptr<SmCanConnection::Sm>>& connectionList() const { return connections; }

private:
    void iterateConnections();
    void sweepConnections();
    void updateFilters();

    bool filterMode = true;
    Plugin::Hardware* hardware;
    int32_t channel;
    int32_t tickCount = 0;
    std::vector<std::shared_ptr<SmCanConnection::Sm>> connections;
    std::map<int32_t, LoginCommandResult> savedResults;
    std::set<int32_t> filterIds;
    TransportFactory factory;
};

} // namespace Can
