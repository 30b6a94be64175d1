/*
 * Hands out the one process-wide ProcessSlots object, built on first use.
 */
#include "platform/ProcessSlots.h"

namespace platform {

ProcessSlots& processSlots() {
    static ProcessSlots slots;
    return slots;
}

} // namespace platform
