#pragma once
// The one way a device answers a login at once as failed, from its machine or from a slot without
// one: the request's record, session 0, state 4, the reason, baud -1, connection -1, parameter -1,
// flags and key bytes 0.
#include "shared/framework/LoginParams.h"

#include <cstdint>

namespace Plugin {

class Hardware;

void writeLoginFailed(Hardware& device, const LoginParams& params, int32_t requestId, int32_t reason);

} // namespace Plugin
