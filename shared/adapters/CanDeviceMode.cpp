/*
 * Implements the CAN-mode helpers declared in the header. They scan the CAN stack's connection
 * list by request id, connection id or state; route and refuse CAN-mode logins; settle a pending
 * login with one answer; and drain the frames queued for bus {6,1}. routeCanModeLogin records the
 * pending login in the core. followPendingCanLogin then follows it on each iterate, and
 * settlePendingCanLogin does so when the mode is left. Both set pendingRequestId back to -1 before
 * they answer, so a later call finds nothing to answer again.
 */
#include "shared/adapters/CanDeviceMode.h"

#include "shared/can/SmCanConnection.h"
#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Payloads.h"

namespace DeviceMachine {

bool canLoginConnected(const Can::Manager& manager, int32_t requestId) {
    for (const auto& c : manager.connectionList())
        if (c->requestId == requestId && c->stateCode() == Can::StateCode::Connected)
            return true;
    return false;
}

// With no stack the pending id is left as it is. Otherwise the id is cleared before any answer. A
// saved LoggedIn result needs nothing more, and any other saved result is reported as it stands.
void settlePendingCanLogin(Plugin::Hardware& device, std::unique_ptr<Can::Manager>& manager,
                           const LoginParams& params, int32_t& pendingRequestId, int channel) {
    if (pendingRequestId == -1 || !manager)
        return;
    const int32_t id = pendingRequestId;
    pendingRequestId = -1;
    if (const auto saved = manager->savedLoginResult(id)) {
        if (saved->state != Device::LoginState::LoggedIn)
            device.loginCommandResult(*saved, id);
        return;
    }
    for (const auto& c : manager->connectionList()) {
        if (c->requestId != id)
            continue;
        if (c->stateCode() == Can::StateCode::Connected)
            return; // its transport answered it
        if (c->stateCode() == Can::StateCode::LoginFailed) {
            device.loginCommandResult(c->result, id); // kept for the device to report
            return;
        }
        // Only the first connection with this request id counts. One still logging in, like a
        // login the stack never listed, falls through to the failed answer below.
        break;
    }
    LoginCommandResult failed(params);
    failed.state = Device::LoginState::Failed;
    failed.reason = Device::FailureReason::NoReason;
    device.loginCommandResult(failed, id);
    // The fresh stack on the same channel (1 by default) drops the running login, so it cannot
    // answer a second time.
    manager.reset(new Can::Manager(&device, channel));
}

bool hasOpenCanConnections(const Can::Manager& manager) {
    for (const auto& c : manager.connectionList()) {
        const int32_t code = c->stateCode();
        if (code == Can::StateCode::LoggingIn || code == Can::StateCode::Connected)
            return true;
    }
    return false;
}

bool holdsCanConnection(const Can::Manager& manager, int32_t connectionId) {
    for (const auto& c : manager.connectionList())
        if (c->connectionId == connectionId && c->stateCode() == Can::StateCode::Connected)
            return true;
    return false;
}

void giveUpCanConnections(Plugin::Hardware& device, std::unique_ptr<Can::Manager>& manager, int channel) {
    if (manager && manager->hasConnections())
        manager.reset(new Can::Manager(&device, channel));
}

bool refuseCanLogin(Core& core, const Can::Manager& manager, const LoginParams& params, int32_t requestId) {
    // The address check comes first: a login to an address already up gets 7 even while another
    // login runs.
    if (manager.isConnected(params.address)) {
        core.writeLoginFailed(params, requestId, Device::FailureReason::AddressAlreadyConnected);
        return true;
    }
    if (manager.isLoggingIn()) {
        core.writeLoginFailed(params, requestId, Device::FailureReason::LoginRunning);
        return true;
    }
    return false;
}

CanModeLogin routeCanModeLogin(Core& core, Can::Manager& manager, const LoginParams& params, int32_t requestId,
                               const std::function<void()>& beforeCanStack) {
    if (refuseCanLogin(core, manager, params, requestId))
        return CanModeLogin::Answered;
    // "Any bus" goes to the CAN stack first; its K-line fallback comes later from
    // followPendingCanLogin.
    if (isAnyBus(params) || isCanBus(params)) {
        core.pendingLogin = params;
        core.pendingRequestId = requestId;
        if (beforeCanStack)
            beforeCanStack();
        manager.login(params, requestId);
        return CanModeLogin::CanStack;
    }
    if (isKlineBus(params)) {
        if (!hasOpenCanConnections(manager))
            return CanModeLogin::Kline;
        core.writeLoginFailed(params, requestId, Device::FailureReason::CanConnectionsOpen);
        return CanModeLogin::Answered;
    }
    core.writeLoginFailed(params, requestId, Device::FailureReason::BusNotServed);
    return CanModeLogin::Answered;
}

std::optional<Events::EvLogin> followPendingCanLogin(Core& core, Can::Manager& manager) {
    if (core.pendingRequestId == -1)
        return std::nullopt;
    // A login whose connection is up was answered by its transport.
    if (canLoginConnected(manager, core.pendingRequestId)) {
        core.pendingRequestId = -1;
        return std::nullopt;
    }
    const auto saved = manager.savedLoginResult(core.pendingRequestId);
    // Neither an up connection nor a saved result yet: the login stays pending for the next
    // iterate.
    if (!saved)
        return std::nullopt;
    const int32_t id = core.pendingRequestId;
    // Cleared before the retry is returned, so a failed "any bus" login is retried on the K-line
    // only once, under the same request id.
    core.pendingRequestId = -1;
    if (saved->state == Device::LoginState::LoggedIn)
        return std::nullopt;
    if (isAnyBus(core.pendingLogin)) {
        LoginParams kline = core.pendingLogin;
        kline.bus = BusId(BusId::KLine, 1);
        return Events::EvLogin(kline, id);
    }
    core.device->loginCommandResult(*saved, id);
    return std::nullopt;
}

void confirmBusTransmit(Plugin::Hardware& device, const Plugin::CanPacket& frame, int32_t packetId) {
    Device::Parameter::Data::BusPacket payload;
    payload.bus = BusId(BusId::Can, 1);
    payload.data = frame;
    // Stamped with the device's clock and tagged with the host's packet id, so the host can match
    // the confirmation to its frame.
    payload.time = device.now();
    Device::Packet confirmation(Device::PacketType::transmitConfirmationBusPacket, payload);
    confirmation.id = packetId;
    device.writePluginResponse(confirmation);
}

void drainBusQueue(MachineCore& core, BusQueueWriter& writer) {
    Plugin::CanPacket frame;
    int32_t packetId = 0;
    // Reads channel 1 until the queue is empty. A frame the writer cannot encode is reported as
    // not written and skipped without a log line.
    while (core.device->readCanPacket(1, frame, packetId)) {
        const std::optional<std::string> bytes = writer.encodeBusFrame(frame);
        if (!bytes) {
            core.device->canPacketWritten(1, false);
            continue;
        }
        // The write runs inside writeTakenCanPacket; its result decides between the confirmation
        // and the error line.
        if (core.device->writeTakenCanPacket(1, [&] { return writer.writeBusFrame(*bytes); }))
            writer.busFrameSent(frame, packetId);
        else if (!core.loss.lost())
            logPrintf(core.logger, LogType::Device, LogPriority::Always, LogColour::Error,
                      "%s %s: CAN TX failed, not confirmed: %03x %s", core.logName().c_str(), core.connName(),
                      unsigned(frame.canId), toHex(frame.data).c_str());
    }
}

} // namespace DeviceMachine
