#include "shared/framework/Protocol.h"

#include "shared/framework/LoginParams.h"

#include <algorithm>

std::string protocolName(int32_t protocol) {
    static const char* const names[] = {"-", "autodetect", "KWP1281", "KWP2000", "OBD2", "UDS", "raw"};
    if (protocol < 0 || protocol > 6)
        return std::string();
    return names[protocol];
}

std::string transportProtocolName(int32_t transport) {
    static const char* const names[] = {"-", "", "TP 2.0 & KWP2000", "TP 1.6 & KWP2000", "TP 1.6 & KWP1281",
                                        "ISO TP", "KWP2000", "KWP1281", "ISO 9141"};
    if (transport < 0 || transport > 8)
        return std::string();
    return names[transport];
}

void keyBytesToProtocol(uint8_t kb1, uint8_t kb2, uint8_t address, int32_t& protocol, int32_t& transport) {
    using namespace Device;
    if ((kb1 == 0x88 && kb2 == 0x88) || (kb1 == 0x08 && kb2 == 0x08) || (kb1 == 0x94 && kb2 == 0x94)) {
        protocol = Protocol::Obd2;
        transport = TransportProtocol::Iso9141;
        return;
    }
    if ((kb1 == 0x01 && (kb2 == 0x8A || kb2 == 0x0A || kb2 == 0x0B || kb2 == 0x05 || kb2 == 0x15)) ||
        (kb1 == 0x81 && kb2 == 0x8A) || (kb1 == 0x89 && kb2 == 0x80)) {
        protocol = Protocol::Kwp1281;
        transport = TransportProtocol::Kwp1281;
        return;
    }
    const int keyWord = (kb1 & 0x7F) | ((kb2 & 0x7F) << 7);
    if (keyWord >= 2000 && keyWord <= 2100) {
        protocol = address == 0x33 ? Protocol::Obd2 : Protocol::Kwp2000;
        transport = TransportProtocol::Kwp2000;
        return;
    }
    protocol = 0;
    transport = 0;
}

uint8_t addParityBit(int32_t value, bool odd) {
    uint8_t v = uint8_t(value & 0x7F);
    int ones = 0;
    for (uint8_t b = v; b; b >>= 1)
        ones += b & 1;
    const bool oddNow = ones & 1;
    if (oddNow != odd)
        v |= 0x80;
    return v;
}

const ModuleAddressMap& moduleAddressTable() {
    static const ModuleAddressMap table = [] {
        static const int addresses[127] = {
            0x10, 0x1A, 0x28, 0x32, 0xC4, 0xA5, 0x63, 0x98, 0xA4, -1,   -1,   -1,   0xB0, 0x8B, 0x88, 0x10,
            0x11, 0x1B, 0x29, 0x14, 0x58, 0x30, 0x61, 0x99, 0x40, -1,   -1,   0x69, 0x44, 0x85, 0x89, -1,
            0x12, 0x1C, 0x2A, 0x24, 0xC0, 0xA0, 0x64, 0x9A, 0x71, -1,   -1,   -1,   0x92, 0x86, 0x8A, -1,
            0x13, 0x18, 0x33, 0x38, 0xC1, 0xA1, 0x62, 0xAF, 0x72, -1,   -1,   -1,   0xD0, 0x87, -1,   -1,
            0x41, 0xA9, 0x2B, 0x31, 0xC2, 0xA2, 0x81, 0xA8, 0x73, -1,   -1,   -1,   0x8C, 0x65, 0xB1, -1,
            0x51, 0xAA, 0x2C, 0x39, 0x70, 0x80, 0x82, 0x58, 0xC3, -1,   -1,   -1,   -1,   0x66, -1,   -1,
            0x42, 0xAB, 0xAD, 0x20, 0x3A, 0xA3, 0x83, 0xA6, 0x41, -1,   -1,   -1,   -1,   0x68, -1,   -1,
            0x43, 0xAC, 0xAE, -1,   0x90, 0x60, 0x91, 0xA7, -1,   -1,   -1,   -1,   0x9B, 0x67, -1};
        ModuleAddressMap m;
        for (int module = 1; module <= 127; ++module)
            m.emplace(std::make_pair(module, int32_t(Device::Protocol::Kwp2000)), addresses[module - 1]);
        return m;
    }();
    return table;
}

std::string Device::failureReasonMeaning(int32_t reason) {
    switch (reason) {
    case 0: return "no particular reason";
    case 1: return "another login is still running on this device";
    case 3: return "K-line login refused while CAN connections are open";
    case 4: return "the K-line interface is already in a diagnose session";
    case 5: return "the K-line interface is disconnected, or the device has no K-line";
    case 6: return "the requested bus is not served in the current mode";
    case 7: return "a connection to that ECU address is already open";
    case 8: return "the interface's own K-line login failed";
    case 9: return "K-line login on a cable that serves CAN only";
    case 11: return "bus refused";
    case 12: return "the CAN transport has no address for that ECU (none in its table, or above 255)";
    case 13: return "the ECU's inverted address did not follow the interface's login answer";
    case 14: return "K-line login to address 0x15 refused while the airbag login lock is set";
    default: return std::string();
    }
}

namespace {
// Answers carry the request's service id.
bool hasServiceIds(int32_t protocol) {
    using namespace Device::Protocol;
    return protocol == Kwp2000 || protocol == Obd2 || protocol == Uds;
}

constexpr uint8_t protocolBit(int32_t protocol) { return uint8_t(1u << protocol); }
constexpr uint8_t kUds = protocolBit(Device::Protocol::Uds);
// OBD2 over the K-line is KWP2000 underneath: its ECUs take KWP2000's local-id services too.
constexpr uint8_t kKwp = protocolBit(Device::Protocol::Kwp2000) | protocolBit(Device::Protocol::Obd2);
// OBD's modes 01..0A exist in no other protocol, so their rule holds on every connection.
constexpr uint8_t kObd = kKwp | kUds;

// The bytes after the service id that a positive answer repeats from its request.
struct Echo {
    uint8_t service;    // of the request
    uint8_t protocols;  // bit mask: the connections whose answers repeat them
    uint8_t length;     // bytes repeated
    bool subFunction;   // the first one is a sub-function, whose bit 7 (no positive answer) is not repeated
};

const Echo kEchoes[] = {
    // UDS: sub-functions, data identifiers, routine control, DTC report type.
    {0x10, kUds, 1, true}, {0x11, kUds, 1, true}, {0x27, kUds, 1, true}, {0x28, kUds, 1, true},
    {0x3E, kUds, 1, true}, {0x85, kUds, 1, true}, {0x19, kUds, 1, true},
    {0x22, kUds, 2, false}, {0x2E, kUds, 2, false}, {0x2F, kUds, 2, false},
    {0x31, kUds, 3, true},
    // KWP2000: the identification option or local identifier.
    {0x1A, kKwp, 1, false}, {0x21, kKwp, 1, false}, {0x30, kKwp, 1, false}, {0x31, kKwp, 1, false},
    {0x3B, kKwp, 1, false},
    // OBD: the PID (mode 02 with its frame number), test or monitor id (mode 05 with the sensor), info type.
    {0x01, kObd, 1, false}, {0x02, kObd, 2, false}, {0x05, kObd, 2, false}, {0x06, kObd, 1, false},
    {0x08, kObd, 1, false}, {0x09, kObd, 1, false},
};

const Echo* echoOf(int32_t protocol, uint8_t service) {
    for (const Echo& e : kEchoes)
        if (e.service == service && (e.protocols & protocolBit(protocol)))
            return &e;
    return nullptr;
}

// A positive answer repeats the bytes its row names, as far as the request has them.
bool repeatsRequest(const Echo& echo, const std::string& request, const std::string& answer) {
    const size_t length = std::min<size_t>(echo.length, request.size() - 1);
    if (answer.size() < 1 + length)
        return false;
    for (size_t i = 1; i <= length; ++i) {
        const uint8_t mask = (i == 1 && echo.subFunction) ? 0x7F : 0xFF;
        if ((uint8_t(request[i]) & mask) != (uint8_t(answer[i]) & mask))
            return false;
    }
    return true;
}
} // namespace

bool answersRequest(int32_t protocol, const std::string& request, const std::string& answer) {
    if (!hasServiceIds(protocol) || request.empty())
        return true;
    if (answer.empty())
        return false;
    const uint8_t service = uint8_t(request[0]);
    const uint8_t first = uint8_t(answer[0]);
    if (first == 0x7F)
        return answer.size() >= 2 && uint8_t(answer[1]) == service;
    if (first != uint8_t(service + 0x40))
        return false;
    const Echo* echo = echoOf(protocol, service);
    return !echo || repeatsRequest(*echo, request, answer);
}

bool expectsNoAnswer(int32_t protocol, const std::string& request, int32_t noAnswerField) {
    return noAnswerField != 0 || (protocol == Device::Protocol::Uds && request == std::string("\x3E\x80", 2));
}
