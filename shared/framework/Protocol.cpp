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

// The service definitions a row comes from. A connection speaks one or more of them (see `dialectsOf`).
enum Dialect : uint8_t { kKwp = 1, kUds = 2, kObd = 4 };

// How many bytes after the service id a positive answer repeats from its request.
enum class Span : uint8_t {
    Fixed,       // `length` bytes
    Listed,      // the request may name several items of `length` bytes; the answer leads with one of them
    AtMost,      // `length` bytes where the answer carries them; an answer of the service id alone counts too
    FromFormat,  // UDS address-and-length format byte, then as many address and size bytes as it names
};

struct Echo {
    uint8_t service;   // of the request
    uint8_t dialects;  // the definitions in which the positive answer repeats these bytes
    uint8_t length;
    Span span;
    bool subFunction;  // the first byte is a sub-function, whose bit 7 (no positive answer) is not repeated
};

// Every service whose positive answer repeats bytes of its request; a service that is not here repeats
// nothing in that definition, so its service id alone says which request the answer belongs to.
// KWP1281 and raw connections have no service ids at all: there every answer counts.
const Echo kEchoes[] = {
    // ISO 14230-3 (KWP2000). Repeating nothing: 11 ECU reset, 13/17/18 DTC reads, 20 stop session,
    // 23 read memory, 25 stop repeated transmission, 26 set data rates, 34..37 download, upload and
    // transfer, 3E tester present; ISO 14230-2: 81 start and 82 stop communication.
    {0x10, kKwp, 1, Span::Fixed, false},   // diagnostic mode
    {0x12, kKwp, 1, Span::Fixed, false},   // freeze frame number
    {0x14, kKwp, 2, Span::AtMost, false},  // group of diagnostic information, where the ECU repeats it
    {0x1A, kKwp, 1, Span::Fixed, false},   // identification option
    {0x21, kKwp, 1, Span::Fixed, false},   // record local identifier
    {0x22, kKwp, 2, Span::Fixed, false},   // record common identifier
    {0x27, kKwp, 1, Span::Fixed, false},   // access mode
    {0x2C, kKwp, 1, Span::Fixed, false},   // dynamically defined local identifier
    {0x2E, kKwp, 2, Span::Fixed, false},   // record common identifier
    {0x2F, kKwp, 2, Span::Fixed, false},   // input/output common identifier
    {0x30, kKwp, 1, Span::Fixed, false},   // input/output local identifier
    {0x31, kKwp, 1, Span::Fixed, false},   // routine local identifier
    {0x32, kKwp, 1, Span::Fixed, false},   // routine local identifier
    {0x33, kKwp, 1, Span::Fixed, false},   // routine local identifier
    {0x38, kKwp, 3, Span::Fixed, false},   // routine address
    {0x39, kKwp, 3, Span::Fixed, false},   // routine address
    {0x3A, kKwp, 3, Span::Fixed, false},   // routine address
    {0x3B, kKwp, 1, Span::Fixed, false},   // record local identifier
    {0x3D, kKwp, 3, Span::Fixed, false},   // memory address
    {0x83, kKwp, 1, Span::Fixed, false},   // ISO 14230-2: timing parameter identifier

    // ISO 14229-1 (UDS). Repeating nothing: 14 clear DTCs, 23 read memory, 2A periodic identifiers
    // (their data come as separate messages), 34/35 download and upload, 37 transfer exit, 84 secured
    // data transmission.
    {0x10, kUds, 1, Span::Fixed, true},        // diagnostic session type
    {0x11, kUds, 1, Span::Fixed, true},        // reset type
    {0x19, kUds, 1, Span::Fixed, true},        // report type
    {0x22, kUds, 2, Span::Listed, false},      // data identifier; unsupported ones of a list are left out
    {0x24, kUds, 2, Span::Fixed, false},       // data identifier of the scaling data
    {0x27, kUds, 1, Span::Fixed, true},        // security access type
    {0x28, kUds, 1, Span::Fixed, true},        // control type
    {0x29, kUds, 1, Span::Fixed, true},        // authentication task
    {0x2C, kUds, 3, Span::Fixed, true},        // definition type, dynamically defined identifier
    {0x2E, kUds, 2, Span::Fixed, false},       // data identifier
    {0x2F, kUds, 3, Span::Fixed, false},       // data identifier, input/output control parameter
    {0x31, kUds, 3, Span::Fixed, true},        // routine control type, routine identifier
    {0x36, kUds, 1, Span::Fixed, false},       // block sequence counter
    {0x38, kUds, 1, Span::Fixed, false},       // mode of operation
    {0x3D, kUds, 0, Span::FromFormat, false},  // address and length format, memory address, memory size
    {0x3E, kUds, 1, Span::Fixed, true},        // zero sub-function
    {0x83, kUds, 1, Span::Fixed, true},        // timing parameter access type
    {0x85, kUds, 1, Span::Fixed, true},        // DTC setting type
    {0x86, kUds, 1, Span::Fixed, true},        // event type
    {0x87, kUds, 1, Span::Fixed, true},        // link control type

    // ISO 15031-5 / SAE J1979 (OBD). Repeating nothing: 03 stored, 07 pending and 0A permanent DTCs,
    // 04 clear. On CAN one request may name up to six PIDs, MIDs or info types; the answer leaves out
    // the unsupported ones.
    {0x01, kObd, 1, Span::Listed, false},  // PID
    {0x02, kObd, 2, Span::Listed, false},  // PID and frame number
    {0x05, kObd, 2, Span::Fixed, false},   // test id and oxygen sensor
    {0x06, kObd, 1, Span::Listed, false},  // test or monitor id
    {0x08, kObd, 1, Span::Fixed, false},   // test id
    {0x09, kObd, 1, Span::Listed, false},  // info type
    // SAE J2190 (enhanced OBD mode 22).
    {0x22, kObd, 2, Span::Fixed, false},   // parameter id
};

bool carriesKwp2000(int32_t transport) {
    using namespace Device::TransportProtocol;
    return transport == Kwp2000 || transport == Tp20Kwp2000 || transport == Tp16Kwp2000;
}

// The definitions whose rows hold on a connection. OBD's modes exist in no other protocol, so their
// rows hold wherever service ids do; an OBD2 connection speaks KWP2000 too where its transport carries it.
uint8_t dialectsOf(int32_t protocol, int32_t transport) {
    using namespace Device::Protocol;
    switch (protocol) {
    case Kwp2000: return kKwp | kObd;
    case Uds: return kUds | kObd;
    case Obd2: return carriesKwp2000(transport) ? kObd | kKwp : kObd;
    default: return 0;
    }
}

const Echo* echoOf(uint8_t dialects, uint8_t service) {
    for (const Echo& e : kEchoes)
        if (e.service == service && (e.dialects & dialects))
            return &e;
    return nullptr;
}

bool sameBytes(const std::string& request, size_t from, const std::string& answer, size_t length, bool subFunction) {
    if (answer.size() < 1 + length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t mask = (i == 0 && subFunction) ? 0x7F : 0xFF;
        if ((uint8_t(request[from + i]) & mask) != (uint8_t(answer[1 + i]) & mask))
            return false;
    }
    return true;
}

// A positive answer repeats the bytes its row names, as far as the request has them.
bool repeatsRequest(const Echo& echo, const std::string& request, const std::string& answer) {
    const size_t carried = request.size() - 1;
    switch (echo.span) {
    case Span::Fixed:
        return sameBytes(request, 1, answer, std::min<size_t>(echo.length, carried), echo.subFunction);
    case Span::AtMost:
        return answer.size() == 1 ||
               sameBytes(request, 1, answer, std::min<size_t>(echo.length, carried), echo.subFunction);
    case Span::Listed: {
        if (carried < echo.length)
            return sameBytes(request, 1, answer, carried, echo.subFunction);
        for (size_t at = 1; at + echo.length <= request.size(); at += echo.length)
            if (sameBytes(request, at, answer, echo.length, echo.subFunction))
                return true;
        return false;
    }
    case Span::FromFormat: {
        if (carried == 0)
            return true;
        const uint8_t format = uint8_t(request[1]);
        const size_t length = 1 + (format & 0x0F) + (format >> 4);
        return sameBytes(request, 1, answer, std::min(length, carried), false);
    }
    }
    return false;
}
} // namespace

bool answersRequest(int32_t protocol, int32_t transport, const std::string& request, const std::string& answer) {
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
    const Echo* echo = echoOf(dialectsOf(protocol, transport), service);
    return !echo || repeatsRequest(*echo, request, answer);
}

bool answersRequest(int32_t protocol, const std::string& request, const std::string& answer) {
    return answersRequest(protocol, Device::TransportProtocol::Any, request, answer);
}

Kwp1281Turn kwp1281Turn(int expected, int previous, uint8_t received) {
    if (expected < 0)
        return Kwp1281Turn::First;
    if (received == uint8_t(expected))
        return Kwp1281Turn::InTurn;
    if (previous >= 0 && received == uint8_t(previous))
        return Kwp1281Turn::Previous;
    const uint8_t behind = uint8_t(uint8_t(expected) - received);
    return behind >= 1 && behind <= 127 ? Kwp1281Turn::Behind : Kwp1281Turn::Jump;
}

bool expectsNoAnswer(int32_t protocol, const std::string& request, int32_t noAnswerField) {
    return noAnswerField != 0 || (protocol == Device::Protocol::Uds && request == std::string("\x3E\x80", 2));
}
