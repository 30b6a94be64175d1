/*
 * Answers a login request as failed at once: the result keeps the request's record, sets state
 * Failed and the given reason, and goes back under the request's id.
 */
#include "shared/framework/LoginFailed.h"

#include "shared/framework/Hardware.h"

namespace Plugin {

void writeLoginFailed(Hardware& device, const LoginParams& params, int32_t requestId, int32_t reason) {
    LoginCommandResult result(params);
    result.sessionNumber = 0;
    result.state = Device::LoginState::Failed;
    result.reason = reason;
    result.baudrate = -1;
    result.connectionId = -1;
    result.connectionParameter = -1;
    result.loginFlag = 0;
    result.keyByte1 = 0;
    result.keyByte2 = 0;
    device.loginCommandResult(result, requestId);
}

} // namespace Plugin
