/*
 * Renders a frame for logs: its identifier as at least three hex digits in parentheses, then its
 * data.
 */
#include "shared/framework/CanPacket.h"

#include "shared/framework/Hex.h"

#include <cstdio>

std::string Plugin::CanPacket::toString() const {
    char head[24];
    std::snprintf(head, sizeof head, "(%03x) ", unsigned(canId));
    return head + toHex(data, true, false);
}
