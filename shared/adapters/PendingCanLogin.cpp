/*
 * Gives a CAN login handed to the CAN stack its one answer when a device machine leaves its
 * connected state, and tells whether that login's connection is up yet.
 */
#include "shared/adapters/PendingCanLogin.h"

#include "shared/can/SmCanConnection.h"

namespace DeviceMachine {

bool canLoginConnected(const Can::Manager& manager, int32_t requestId) {
    // Only a connection with that request id in the Connected state counts; one still logging in
    // or one that failed gives false.
    for (const auto& c : manager.connectionList())
        if (c->requestId == requestId && c->stateCode() == Can::StateCode::Connected)
            return true;
    return false;
}

void settlePendingCanLogin(Plugin::Hardware& device, std::unique_ptr<Can::Manager>& manager,
                           const LoginParams& params, int32_t& pendingRequestId, int channel) {
    if (pendingRequestId == -1 || !manager)
        return;
    const int32_t id = pendingRequestId;
    // Cleared before any answer is given, so the login is settled at most once.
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
        // The first connection with the id decides; in any other state the login falls through to
        // the failed answer below.
        break;
    }
    LoginCommandResult failed(params);
    failed.state = Device::LoginState::Failed;
    failed.reason = Device::FailureReason::NoReason;
    device.loginCommandResult(failed, id);
    // The fresh manager drops the login still running in the old one.
    manager.reset(new Can::Manager(&device, channel));
}

} // namespace DeviceMachine
