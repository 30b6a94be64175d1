#pragma once
// A device machine leaves its connected state (close, scan, keep-alive loss, an error) while a CAN
// login it handed to the CAN stack may still be open. That login must still get exactly one answer:
// a failed result the stack has kept is reported; a login still running is answered failed
// (reason 0) and the stack is replaced, so it cannot answer a second time later; a login the
// stack already reported as logged in needs nothing.
#include "shared/can/CanManager.h"
#include "shared/framework/Hardware.h"

#include <cstdint>
#include <memory>

namespace DeviceMachine {

// True once the CAN stack's connection for that login is up: its transport has answered the host.
bool canLoginConnected(const Can::Manager& manager, int32_t requestId);

void settlePendingCanLogin(Plugin::Hardware& device, std::unique_ptr<Can::Manager>& manager,
                           const LoginParams& params, int32_t& pendingRequestId, int channel = 1);

} // namespace DeviceMachine
