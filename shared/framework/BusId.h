/*
 * A bus identified by type and number, with equality and a type-first ordering so it can key
 * sorted containers; the default {1, -1} is the any-bus value.
 */
#pragma once
// A bus of an interface: (type, number). Type 4 K-line, 6 CAN channel, {1, -1} any bus.
#include <cstdint>

struct BusId {
    int32_t type = 1;
    int32_t number = -1;

    BusId() = default;
    BusId(int32_t t, int32_t n) : type(t), number(n) {}

    static constexpr int32_t Any = 1;
    static constexpr int32_t KLine = 4;
    static constexpr int32_t Second = 5;
    static constexpr int32_t Can = 6;

    friend bool operator==(const BusId& a, const BusId& b) { return a.type == b.type && a.number == b.number; }
    friend bool operator!=(const BusId& a, const BusId& b) { return !(a == b); }
    // Type decides first, so {4, 9} sorts before {6, 0}.
    friend bool operator<(const BusId& a, const BusId& b) {
        return a.type != b.type ? a.type < b.type : a.number < b.number;
    }
};
static_assert(sizeof(BusId) == 8, "BusId is two 32-bit integers");
