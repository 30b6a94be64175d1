/*
 * Checks the protocol helpers: turning the two key bytes and address from a K-line start into
 * protocol and transport numbers, adding a parity bit, the module address table, the names of
 * protocol and transport numbers, the defaults and byte layout of the login records, bus id order
 * and failure reason texts. Most cases cover answersRequest and kwp1281Turn. answersRequest
 * decides from the service id, and from the request bytes an answer repeats, whether an answer
 * belongs to a request. kwp1281Turn places a received block counter against the expected one and
 * the last one. Byte sequences go in as std::string holding raw bytes, so zeros and high bytes
 * pass unchanged.
 */
#include "shared/framework/LoginParams.h"
#include "shared/framework/Protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

// The cases read the two key bytes as one key word of their low seven bits each, kb1 low and kb2
// high. For example, 0xE9 and 0x8F give 105 + 15 * 128 = 2025. Key words 2000 to 2100 give
// protocol 3 (KWP2000) over transport 6, or protocol 4 (OBD2) at address 0x33. 1999 and 2101 give
// 0 and 0.
TEST(KeyBytes, ToProtocol) {
    struct Case {
        uint8_t kb1, kb2, address;
        int32_t protocol, transport;
    };
    // The 2, 7 rows map to KWP1281 over transport KWP1281. Among them 0x01 0x0B is taken but 0x01
    // 0x8B is refused, so kb2's top bit is not simply dropped in that group. The pairs 0x08 0x08,
    // 0x88 0x88 and 0x94 0x94 give OBD2 over ISO 9141 at either address. The mixed 0x08 0x88 and
    // the pair 0x55 0x55 are refused.
    const Case cases[] = {
        {0xE9, 0x8F, 0x01, 3, 6},  // key word 2025
        {0xE9, 0x8F, 0x33, 4, 6},  // the same at the OBD address
        {0xD0, 0x8F, 0x01, 3, 6},  // 2000, lower bound
        {0x94, 0x90, 0x01, 3, 6},  // 20 | 16<<7 = 2068
        {0x34, 0x90, 0x01, 3, 6},  // 2100, upper bound (0x34 = 52, 16<<7 = 2048)
        {0x35, 0x90, 0x01, 0, 0},  // 2101
        {0xCF, 0x8F, 0x01, 0, 0},  // 1999
        {0x01, 0x8A, 0x01, 2, 7}, {0x01, 0x0A, 0x01, 2, 7}, {0x01, 0x0B, 0x01, 2, 7}, {0x01, 0x05, 0x01, 2, 7},
        {0x01, 0x15, 0x01, 2, 7}, {0x81, 0x8A, 0x01, 2, 7}, {0x89, 0x80, 0x01, 2, 7},
        {0x01, 0x8B, 0x01, 0, 0},
        {0x08, 0x08, 0x33, 4, 8}, {0x88, 0x88, 0x01, 4, 8}, {0x94, 0x94, 0x01, 4, 8},
        {0x08, 0x88, 0x01, 0, 0},
        {0x55, 0x55, 0x01, 0, 0},
    };
    for (const auto& c : cases) {
        // Both outputs start at -7, so a refused pair must write 0 to each rather than leave them
        // alone.
        int32_t p = -7, t = -7;
        keyBytesToProtocol(c.kb1, c.kb2, c.address, p, t);
        EXPECT_EQ(p, c.protocol) << std::hex << int(c.kb1) << " " << int(c.kb2);
        EXPECT_EQ(t, c.transport) << std::hex << int(c.kb1) << " " << int(c.kb2);
    }
}

// The parity bit goes into 0x80 over the low seven bits. 0x33 has four set bits, so odd parity
// needs 0x80 and gives 0xB3. 0x01 already has odd parity and stays, while even parity turns it
// into 0x81.
TEST(ParityBit, EveryValueGetsTheAskedParity) {
    EXPECT_EQ(addParityBit(0x01, true), 0x01);
    EXPECT_EQ(addParityBit(0x00, true), 0x80);
    EXPECT_EQ(addParityBit(0x03, false), 0x03);
    EXPECT_EQ(addParityBit(0x01, false), 0x81);
    EXPECT_EQ(addParityBit(0x33, true), 0xB3);
    // All 128 values, both parities: the low seven bits must come back unchanged and the count of
    // set bits must have the asked parity.
    for (int v = 0; v < 128; ++v) {
        for (bool odd : {true, false}) {
            const uint8_t b = addParityBit(v, odd);
            EXPECT_EQ(b & 0x7F, v);
            EXPECT_EQ(__builtin_popcount(b) % 2 == 1, odd) << v;
        }
    }
    // Only the low seven bits of the value count.
    EXPECT_EQ(addParityBit(0x181, true), addParityBit(0x01, true));
}

TEST(ModuleAddresses, SpotChecks) {
    // Keys are a pair of module number and protocol. All spot checks use protocol 3, and none of
    // the keys probed with count exist: (0, 3), (128, 3) and (1, 2). table.at throws
    // std::out_of_range for a missing key, so absence is probed with count instead.
    const auto& table = moduleAddressTable();
    EXPECT_EQ(table.size(), 127u);
    // An address of -1 marks a number with no address, such as 10 and 127. Several numbers share
    // one address: 1 and 16 both give 0x10, 21 and 88 both give 0x58.
    const std::pair<int, int> cases[] = {{1, 0x10},   {2, 0x1A},  {10, -1},   {16, 0x10}, {21, 0x58},
                                         {88, 0x58},  {65, 0x41}, {105, 0x41}, {51, 0x33}, {100, 0x20},
                                         {125, 0x9B}, {126, 0x67}, {127, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(table.at({c.first, 3}), c.second) << c.first;
    EXPECT_EQ(table.count({0, 3}), 0u);
    EXPECT_EQ(table.count({128, 3}), 0u);
    EXPECT_EQ(table.count({1, 2}), 0u);
}

// Protocol 0 and transport 0 read "-". Transport 1 and every number off either table give an empty
// name.
TEST(Names, ProtocolAndTransport) {
    const std::pair<int, const char*> protocols[] = {{0, "-"},    {1, "autodetect"}, {2, "KWP1281"}, {3, "KWP2000"},
                                                     {4, "OBD2"}, {5, "UDS"},        {6, "raw"},     {7, ""},
                                                     {-1, ""}};
    for (const auto& c : protocols)
        EXPECT_EQ(protocolName(c.first), c.second) << c.first;
    const std::pair<int, const char*> transports[] = {
        {0, "-"},       {1, ""},        {2, "TP 2.0 & KWP2000"}, {3, "TP 1.6 & KWP2000"}, {4, "TP 1.6 & KWP1281"},
        {5, "ISO TP"},  {6, "KWP2000"}, {7, "KWP1281"},          {8, "ISO 9141"},         {9, ""},
        {-3, ""}};
    for (const auto& c : transports)
        EXPECT_EQ(transportProtocolName(c.first), c.second) << c.first;
}

// Two default LoginParams must not share an id, and each id carries the version and variant bits
// checked below. A copy matches byte for byte.
TEST(LoginRecords, Defaults) {
    LoginParams a;
    LoginParams b;
    // A default bus is type 1 with number -1. Address and baudrate start at -1, protocol and
    // transport at 1.
    EXPECT_EQ(a.bus, BusId(1, -1));
    EXPECT_EQ(a.address, -1);
    EXPECT_EQ(a.baudrate, -1);
    EXPECT_EQ(a.protocol, 1);
    EXPECT_EQ(a.transport, 1);
    EXPECT_EQ(a.flag, 0);
    EXPECT_NE(std::memcmp(a.uuid, b.uuid, 16), 0);
    EXPECT_EQ(a.uuid[6] >> 4, 4) << "version-4 id";
    EXPECT_EQ(a.uuid[8] & 0xC0, 0x80) << "RFC 4122 variant";
    LoginParams copy = a;
    EXPECT_EQ(std::memcmp(&copy, &a, sizeof a), 0);

    // A result built from params holds them unchanged, with state 4, reason 0 and -1 for baudrate,
    // connection id and connection parameter.
    LoginCommandResult r(a);
    EXPECT_EQ(std::memcmp(&r.params, &a, sizeof a), 0);
    EXPECT_EQ(r.sessionNumber, 0);
    EXPECT_EQ(r.state, 4);
    EXPECT_EQ(r.reason, 0);
    EXPECT_EQ(r.baudrate, -1);
    EXPECT_EQ(r.connectionId, -1);
    EXPECT_EQ(r.connectionParameter, -1);
    EXPECT_EQ(r.loginFlag + r.keyByte1 + r.keyByte2 + r.alignment, 0);
}

// The result is read as 72 raw bytes, so these offsets are its layout: bus type at 0, bus number
// at 4, address at 8 to 11 with its low byte first, connection id at 60 to 63, and key byte 1 at
// 69. Moving, resizing or reordering any field up to these offsets fails here.
TEST(LoginRecords, ByteLayout) {
    LoginCommandResult r;
    r.params.bus = BusId(6, 1);
    r.params.address = 0x01020304;
    r.connectionId = 0x0A0B0C0D;
    r.keyByte1 = 0xE9;
    unsigned char bytes[72];
    std::memcpy(bytes, &r, 72);
    EXPECT_EQ(bytes[0], 6);
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[8], 0x04); // little-endian
    EXPECT_EQ(bytes[11], 0x01);
    EXPECT_EQ(bytes[60], 0x0D);
    EXPECT_EQ(bytes[63], 0x0A);
    EXPECT_EQ(bytes[69], 0xE9);
}

// BusId sorts by type first, then number, so (6, -2) comes before (6, 1) and all type 1 ids come
// before type 4. Ids with equal type but different numbers are unequal.
TEST(BusIds, OrderByTypeThenNumber) {
    std::set<BusId> s{{6, 1}, {4, 1}, {1, -1}, {6, -2}, {1, 1}};
    std::vector<BusId> v(s.begin(), s.end());
    const std::vector<BusId> expected{{1, -1}, {1, 1}, {4, 1}, {6, -2}, {6, 1}};
    EXPECT_EQ(v, expected);
    EXPECT_NE(BusId(6, 1), BusId(6, 2));
}

// Only the listed reasons have a meaning text. 2, 10, 15 and -1 give an empty string, which marks
// a number with no meaning.
TEST(FailureReasons, TableHasMeanings) {
    for (int r : {0, 1, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14})
        EXPECT_FALSE(Device::failureReasonMeaning(r).empty()) << r;
    for (int r : {2, 10, 15, -1})
        EXPECT_TRUE(Device::failureReasonMeaning(r).empty()) << r;
}

// A positive answer opens with the request's service id plus 0x40, wrapped to a byte, so 0xC0 is
// answered by 0x00. A negative one opens with 0x7F and must carry the service id as its second
// byte. KWP1281 (2) and raw (6) have no service ids, so any answer fits, as it does for an empty
// request. An empty answer never fits.
TEST(AnswerMatch, ServiceIdsTellWhichRequestAnAnswerBelongsTo) {
    using B = std::vector<uint8_t>;
    struct Case {
        int32_t protocol;
        B request, answer;
        bool answers;
    };
    const Case cases[] = {
        {3, {0x21, 0x01}, {0x61, 0x01, 0xAA}, true},   // positive: + 0x40
        {3, {0x21, 0x01}, {0x7F, 0x21, 0x78}, true},   // response pending for this service
        {3, {0x21, 0x01}, {0x7F, 0x22, 0x31}, false},  // negative for another service
        {3, {0x21, 0x01}, {0x62, 0xF1, 0x90}, false},  // positive for another service
        {3, {0x21, 0x01}, {}, false},                  // nothing is no answer
        {3, {0x21, 0x01}, {0x7F}, false},              // a negative answer needs the service id
        {4, {0x01, 0x00}, {0x41, 0x00, 0xBE}, true},   // OBD2
        {4, {0x09, 0x00}, {0x41, 0x00, 0xBE}, false},
        {5, {0x3E, 0x00}, {0x7E, 0x00}, true},         // UDS
        {5, {0x3E, 0x00}, {0x62, 0xF1, 0x90, 0x41}, false},
        {5, {0xC0}, {0x00}, true},                     // + 0x40 wraps
        {2, {0x29, 0x01}, {0x62, 0xF1, 0x90}, true},   // KWP1281: no service ids
        {6, {0x01}, {0x99}, true},                     // raw: no service ids
        {3, {}, {0x99}, true},                         // an empty request has nothing to match
    };
    // One char per byte, so the std::string form keeps 0x00 and bytes above 0x7F.
    const auto text = [](const B& b) { return std::string(b.begin(), b.end()); };
    for (const Case& c : cases)
        EXPECT_EQ(answersRequest(c.protocol, text(c.request), text(c.answer)), c.answers)
            << "protocol " << c.protocol << " request " << testing::PrintToString(c.request) << " answer "
            << testing::PrintToString(c.answer);
}

// Beyond the service id some answers repeat request bytes, and these must then match. Examples are
// a UDS data identifier's two bytes, the UDS session sub-function with 0x80 masked (0x83 is
// answered by 0x03), a routine's sub-function and identifier, and one KWP2000 local id. An answer
// too short to hold the repeated bytes fails, a request too short to have them passes, and a
// negative answer is judged by its service id alone.
TEST(AnswerMatch, AnAnswerThatRepeatsBytesOfItsRequestAnswersOnlyWhenTheyMatch) {
    using B = std::vector<uint8_t>;
    struct Case {
        const char* what;
        int32_t protocol;
        B request, answer;
        bool answers;
    };
    // Where a request lists several identifiers or PIDs, the answer may lead with any of them,
    // since an unsupported first one is left out. Freeze-frame requests are taken as PID and frame
    // pairs, so an answer starting mid-pair fails. A single-identifier request does not match an
    // answer whose identifier is shifted by one byte. UDS write memory compares the format byte,
    // address and size but not the data. The 0x80 mask stays off KWP2000, so 0x81 does not match
    // 0x01 there.
    const Case cases[] = {
        {"UDS data identifier", 5, {0x22, 0xF1, 0x90}, {0x62, 0xF1, 0x90, 0x57}, true},
        {"UDS late answer to another identifier", 5, {0x22, 0xF1, 0x8C}, {0x62, 0xF1, 0x90, 0x57}, false},
        {"UDS identifier half matching", 5, {0x22, 0xF1, 0x90}, {0x62, 0xF1, 0x91}, false},
        {"UDS answer cut before its identifier", 5, {0x22, 0xF1, 0x90}, {0x62, 0xF1}, false},
        {"UDS several identifiers: the first leads", 5, {0x22, 0xF1, 0x90, 0xF1, 0x8C}, {0x62, 0xF1, 0x90, 0x57}, true},
        {"UDS write data identifier", 5, {0x2E, 0xF1, 0x90, 0x41, 0x42}, {0x6E, 0xF1, 0x90}, true},
        {"UDS write, other identifier", 5, {0x2E, 0xF1, 0x90, 0x41}, {0x6E, 0xF1, 0x8C}, false},
        {"UDS IO control", 5, {0x2F, 0x01, 0x02, 0x03}, {0x6F, 0x01, 0x02, 0x03}, true},
        {"UDS session, suppress bit masked", 5, {0x10, 0x83}, {0x50, 0x03, 0x00, 0x32}, true},
        {"UDS session, other session", 5, {0x10, 0x03}, {0x50, 0x01, 0x00, 0x32}, false},
        {"UDS reset", 5, {0x11, 0x01}, {0x51, 0x01}, true},
        {"UDS security access seed", 5, {0x27, 0x01}, {0x67, 0x01, 0x12, 0x34}, true},
        {"UDS security access, key answer for seed", 5, {0x27, 0x01}, {0x67, 0x02}, false},
        {"UDS communication control", 5, {0x28, 0x00, 0x01}, {0x68, 0x00}, true},
        {"UDS tester present", 5, {0x3E, 0x00}, {0x7E, 0x00}, true},
        {"UDS DTC setting", 5, {0x85, 0x02}, {0xC5, 0x01}, false},
        {"UDS DTC report type", 5, {0x19, 0x02, 0xFF}, {0x59, 0x02, 0xFF, 0x01}, true},
        {"UDS DTC other report type", 5, {0x19, 0x0A}, {0x59, 0x02, 0xFF}, false},
        {"UDS routine", 5, {0x31, 0x01, 0xFF, 0x00}, {0x71, 0x01, 0xFF, 0x00, 0x00}, true},
        {"UDS routine, other routine", 5, {0x31, 0x01, 0xFF, 0x00}, {0x71, 0x01, 0xFF, 0x01}, false},
        {"UDS routine, other sub-function", 5, {0x31, 0x03, 0xFF, 0x00}, {0x71, 0x01, 0xFF, 0x00}, false},
        {"UDS request too short to repeat anything", 5, {0x22}, {0x62, 0xF1, 0x90}, true},
        {"UDS service that repeats nothing", 5, {0x14, 0xFF, 0xFF, 0xFF}, {0x54}, true},
        {"UDS negative answer keeps the service rule", 5, {0x22, 0xF1, 0x90}, {0x7F, 0x22, 0x78}, true},
        {"KWP2000 local id", 3, {0x21, 0x01}, {0x61, 0x01, 0xA0, 0xA1}, true},
        {"KWP2000 late answer to another local id", 3, {0x21, 0x02}, {0x61, 0x01, 0xA0, 0xA1}, false},
        {"KWP2000 identification option", 3, {0x1A, 0x9B}, {0x5A, 0x9B, 0x30}, true},
        {"KWP2000 other identification option", 3, {0x1A, 0x9B}, {0x5A, 0x91, 0x30}, false},
        {"KWP2000 IO control", 3, {0x30, 0x05, 0x01}, {0x70, 0x06, 0x01}, false},
        {"KWP2000 routine by local id", 3, {0x31, 0x01}, {0x71, 0x01}, true},
        {"KWP2000 routine: only the local id counts", 3, {0x31, 0x01, 0x02}, {0x71, 0x01, 0x09}, true},
        {"KWP2000 write local id", 3, {0x3B, 0x10, 0x55}, {0x7B, 0x11}, false},
        {"KWP2000 session answer without its mode", 3, {0x10, 0x89}, {0x50}, false},
        {"KWP2000 clear DTCs: the group where the ECU repeats it", 3, {0x14, 0xFF, 0x00}, {0x54}, true},
        {"UDS several identifiers: an unsupported first is left out", 5, {0x22, 0xF1, 0x90, 0xF1, 0x8C},
         {0x62, 0xF1, 0x8C, 0x30}, true},
        {"UDS several identifiers: none of them", 5, {0x22, 0xF1, 0x90, 0xF1, 0x8C}, {0x62, 0xF1, 0x91, 0x30}, false},
        {"UDS one identifier: a list rule takes no second", 5, {0x22, 0xF1, 0x90}, {0x62, 0x90, 0x00}, false},
        {"OBD2 several PIDs on CAN: the first left out", 4, {0x01, 0x00, 0x0C, 0x0D}, {0x41, 0x0C, 0x1A, 0xF8}, true},
        {"OBD2 freeze frames: a pair, not a byte", 4, {0x02, 0x0C, 0x00, 0x0D, 0x00}, {0x42, 0x00, 0x0D, 0x10}, false},
        {"UDS write memory: two address bytes, one size byte", 5, {0x3D, 0x12, 0x20, 0x00, 0x04, 0xAA},
         {0x7D, 0x12, 0x20, 0x00, 0x04}, true},
        {"UDS write memory: other address", 5, {0x3D, 0x12, 0x20, 0x00, 0x04, 0xAA}, {0x7D, 0x12, 0x20, 0x10, 0x04}, false},
        {"UDS write memory: the data are not repeated", 5, {0x3D, 0x11, 0x20, 0x04, 0xAA}, {0x7D, 0x11, 0x20, 0x04}, true},
        {"KWP2000 tester present repeats nothing", 3, {0x3E, 0x01}, {0x7E}, true},
        {"OBD2 PID", 4, {0x01, 0x0D}, {0x41, 0x0D, 0x32}, true},
        {"OBD2 late answer to another PID", 4, {0x01, 0x0D}, {0x41, 0x00, 0xBE, 0x1F}, false},
        {"OBD2 freeze frame: PID and frame", 4, {0x02, 0x0C, 0x00}, {0x42, 0x0C, 0x00, 0x1A}, true},
        {"OBD2 freeze frame: other frame", 4, {0x02, 0x0C, 0x01}, {0x42, 0x0C, 0x00, 0x1A}, false},
        {"OBD2 oxygen sensor test", 4, {0x05, 0x01, 0x01}, {0x45, 0x01, 0x02, 0x10}, false},
        {"OBD2 monitor id", 4, {0x06, 0x01}, {0x46, 0x01, 0x11}, true},
        {"OBD2 component test", 4, {0x08, 0x01}, {0x48, 0x02}, false},
        {"OBD2 vehicle information", 4, {0x09, 0x02}, {0x49, 0x02, 0x01, 0x57}, true},
        {"OBD2 vehicle information, other type", 4, {0x09, 0x02}, {0x49, 0x04, 0x01}, false},
        {"OBD2 stored DTCs repeat nothing", 4, {0x03}, {0x43, 0x01, 0x33}, true},
        {"OBD PID on a UDS connection", 5, {0x01, 0x0D}, {0x41, 0x0C, 0x10}, false},
        {"UDS's sub-function bit stays off KWP2000", 3, {0x27, 0x81}, {0x67, 0x01}, false},
        {"KWP1281 has no service ids", 2, {0x21, 0x02}, {0x61, 0x01}, true},
    };
    const auto text = [](const B& b) { return std::string(b.begin(), b.end()); };
    for (const Case& c : cases)
        EXPECT_EQ(answersRequest(c.protocol, text(c.request), text(c.answer)), c.answers) << c.what;
}

// Every row of the table of repeated bytes, on each protocol that has it: the answer that repeats the
// request's bytes is filed under it, one with other bytes is not. A row without `other` is a service
// whose positive answer repeats nothing in that protocol: any answer with its service id counts.
TEST(AnswerMatch, EveryServiceOfEveryProtocol) {
    using B = std::vector<uint8_t>;
    // The protocol numbers used throughout: 3, 4 and 5 are KWP2000, OBD2 and UDS in the name
    // table.
    enum : int32_t { Kwp = 3, Obd = 4, Uds = 5 };
    struct Case {
        const char* what;
        int32_t protocol;
        B request, same, other;
    };
    // In "session, no positive answer asked", other evaluates to 0x50 0x01. Masking 0x83 must
    // therefore keep 0x03 and not only the low bit. In the KWP2000 "common identifier, high byte"
    // row, both identifier bytes are compared, not just the low one.
    const Case cases[] = {
        // KWP2000 (ISO 14230-3, -2)
        {"diagnostic mode", Kwp, {0x10, 0x89}, {0x50, 0x89}, {0x50, 0x85}},
        {"freeze frame number", Kwp, {0x12, 0x00, 0x01}, {0x52, 0x00, 0x01, 0x0C}, {0x52, 0x01, 0x01, 0x0C}},
        {"group of DTCs", Kwp, {0x14, 0xFF, 0x00}, {0x54, 0xFF, 0x00}, {0x54, 0x40, 0x00}},
        {"identification option", Kwp, {0x1A, 0x9B}, {0x5A, 0x9B, 0x30}, {0x5A, 0x91, 0x30}},
        {"local identifier", Kwp, {0x21, 0x02}, {0x61, 0x02, 0x10}, {0x61, 0x01, 0x10}},
        {"common identifier", Kwp, {0x22, 0x00, 0x02}, {0x62, 0x00, 0x02, 0x10}, {0x62, 0x00, 0x03, 0x10}},
        {"common identifier, high byte", Kwp, {0x22, 0x01, 0x02}, {0x62, 0x01, 0x02}, {0x62, 0x00, 0x02}},
        {"access mode", Kwp, {0x27, 0x01}, {0x67, 0x01, 0x12, 0x34}, {0x67, 0x02, 0x34}},
        {"dynamic local identifier", Kwp, {0x2C, 0xF0, 0x01}, {0x6C, 0xF0}, {0x6C, 0xF1}},
        {"write common identifier", Kwp, {0x2E, 0x01, 0x02, 0xAA}, {0x6E, 0x01, 0x02}, {0x6E, 0x01, 0x03}},
        {"IO control common identifier", Kwp, {0x2F, 0x01, 0x02, 0x03}, {0x6F, 0x01, 0x02, 0x07}, {0x6F, 0x01, 0x03, 0x03}},
        {"IO control local identifier", Kwp, {0x30, 0x05, 0x01}, {0x70, 0x05, 0x09}, {0x70, 0x06, 0x01}},
        {"start routine", Kwp, {0x31, 0x01}, {0x71, 0x01}, {0x71, 0x02}},
        {"stop routine", Kwp, {0x32, 0x01}, {0x72, 0x01}, {0x72, 0x02}},
        {"routine results", Kwp, {0x33, 0x01}, {0x73, 0x01, 0x00}, {0x73, 0x02, 0x00}},
        {"start routine by address", Kwp, {0x38, 0x01, 0x02, 0x03}, {0x78, 0x01, 0x02, 0x03}, {0x78, 0x01, 0x02, 0x04}},
        {"stop routine by address", Kwp, {0x39, 0x01, 0x02, 0x03}, {0x79, 0x01, 0x02, 0x03}, {0x79, 0x00, 0x02, 0x03}},
        {"routine results by address", Kwp, {0x3A, 0x01, 0x02, 0x03}, {0x7A, 0x01, 0x02, 0x03, 0x00}, {0x7A, 0x01, 0x12, 0x03}},
        {"write local identifier", Kwp, {0x3B, 0x10, 0x55}, {0x7B, 0x10}, {0x7B, 0x11}},
        {"write memory", Kwp, {0x3D, 0x01, 0x02, 0x03, 0x01, 0xAA}, {0x7D, 0x01, 0x02, 0x03}, {0x7D, 0x01, 0x02, 0x00}},
        {"timing parameters", Kwp, {0x83, 0x03, 0x00}, {0xC3, 0x03, 0x00}, {0xC3, 0x02}},
        {"ECU reset", Kwp, {0x11, 0x01}, {0x51}, {}},
        {"read DTCs", Kwp, {0x13}, {0x53, 0x01, 0x12, 0x34}, {}},
        {"DTC status", Kwp, {0x17, 0xFF, 0x00}, {0x57, 0x01}, {}},
        {"DTCs by status", Kwp, {0x18, 0x02, 0xFF, 0x00}, {0x58, 0x00}, {}},
        {"stop session", Kwp, {0x20}, {0x60}, {}},
        {"read memory", Kwp, {0x23, 0x01, 0x02, 0x03, 0x04}, {0x63, 0xAA, 0xBB}, {}},
        {"download", Kwp, {0x34, 0x01, 0x02, 0x03, 0x00, 0x00, 0x10, 0x00}, {0x74, 0x80}, {}},
        {"transfer data", Kwp, {0x36, 0xAA, 0xBB}, {0x76}, {}},
        {"transfer exit", Kwp, {0x37}, {0x77}, {}},
        {"tester present", Kwp, {0x3E, 0x01}, {0x7E}, {}},
        {"start communication", Kwp, {0x81}, {0xC1, 0xEF, 0x8F}, {}},
        {"stop communication", Kwp, {0x82}, {0xC2}, {}},
        // UDS (ISO 14229-1)
        {"session", Uds, {0x10, 0x03}, {0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}, {0x50, 0x01, 0x00, 0x32}},
        {"session, no positive answer asked", Uds, {0x10, 0x83}, {0x50, 0x03}, {0x50, 0x83 & 0x01}},
        {"reset", Uds, {0x11, 0x01}, {0x51, 0x01}, {0x51, 0x03}},
        {"DTC report type", Uds, {0x19, 0x02, 0xFF}, {0x59, 0x02, 0xFF}, {0x59, 0x0A}},
        {"data identifier", Uds, {0x22, 0xF1, 0x90}, {0x62, 0xF1, 0x90, 0x57}, {0x62, 0xF1, 0x8C, 0x57}},
        {"scaling data identifier", Uds, {0x24, 0xF1, 0x90}, {0x64, 0xF1, 0x90, 0x01}, {0x64, 0xF1, 0x91, 0x01}},
        {"security access type", Uds, {0x27, 0x01}, {0x67, 0x01, 0x12}, {0x67, 0x03, 0x12}},
        {"communication control", Uds, {0x28, 0x03, 0x01}, {0x68, 0x03}, {0x68, 0x00}},
        {"authentication task", Uds, {0x29, 0x08}, {0x69, 0x08, 0x00}, {0x69, 0x01, 0x00}},
        {"define identifier", Uds, {0x2C, 0x01, 0xF3, 0x00, 0xF1, 0x90, 0x01, 0x04}, {0x6C, 0x01, 0xF3, 0x00},
         {0x6C, 0x01, 0xF3, 0x01}},
        {"write identifier", Uds, {0x2E, 0xF1, 0x90, 0x41}, {0x6E, 0xF1, 0x90}, {0x6E, 0xF1, 0x8C}},
        {"IO control", Uds, {0x2F, 0x01, 0x02, 0x03, 0x10}, {0x6F, 0x01, 0x02, 0x03, 0x10}, {0x6F, 0x01, 0x02, 0x00, 0x00}},
        {"routine control", Uds, {0x31, 0x01, 0xFF, 0x00}, {0x71, 0x01, 0xFF, 0x00, 0x00}, {0x71, 0x02, 0xFF, 0x00}},
        {"transfer data", Uds, {0x36, 0x02, 0xAA, 0xBB}, {0x76, 0x02}, {0x76, 0x01}},
        {"file transfer", Uds, {0x38, 0x01, 0x00, 0x03, 0x61, 0x2E, 0x62}, {0x78, 0x01, 0x02, 0x01, 0x00},
         {0x78, 0x04, 0x02}},
        {"write memory", Uds, {0x3D, 0x14, 0x00, 0x10, 0x20, 0x30, 0x02, 0xAA, 0xBB},
         {0x7D, 0x14, 0x00, 0x10, 0x20, 0x30, 0x02}, {0x7D, 0x14, 0x00, 0x10, 0x20, 0x31, 0x02}},
        {"tester present", Uds, {0x3E, 0x00}, {0x7E, 0x00}, {0x7E, 0x01}},
        {"timing parameters", Uds, {0x83, 0x01}, {0xC3, 0x01, 0x00}, {0xC3, 0x03}},
        {"DTC setting", Uds, {0x85, 0x02}, {0xC5, 0x02}, {0xC5, 0x01}},
        {"response on event", Uds, {0x86, 0x05, 0x02}, {0xC6, 0x05, 0x00}, {0xC6, 0x45, 0x00}},
        {"link control", Uds, {0x87, 0x01, 0x05}, {0xC7, 0x01}, {0xC7, 0x02}},
        {"clear DTCs", Uds, {0x14, 0xFF, 0xFF, 0xFF}, {0x54}, {}},
        {"read memory", Uds, {0x23, 0x12, 0x20, 0x00, 0x04}, {0x63, 0x01, 0x02, 0x03, 0x04}, {}},
        {"periodic identifiers", Uds, {0x2A, 0x01, 0xF2}, {0x6A}, {}},
        {"download", Uds, {0x34, 0x00, 0x44, 0, 0, 0, 0, 0, 0, 0x10, 0}, {0x74, 0x20, 0x0F, 0xFF}, {}},
        {"upload", Uds, {0x35, 0x00, 0x44, 0, 0, 0, 0, 0, 0, 0x10, 0}, {0x75, 0x20, 0x0F, 0xFF}, {}},
        {"transfer exit", Uds, {0x37}, {0x77}, {}},
        {"secured data", Uds, {0x84, 0x00, 0x01}, {0xC4, 0x05}, {}},
        // OBD (ISO 15031-5 / SAE J1979, SAE J2190), on the K-line over KWP2000 and on CAN
        {"PID", Obd, {0x01, 0x0D}, {0x41, 0x0D, 0x32}, {0x41, 0x0C, 0x1A, 0xF8}},
        {"freeze frame PID and frame", Obd, {0x02, 0x0C, 0x00}, {0x42, 0x0C, 0x00, 0x1A}, {0x42, 0x0C, 0x01, 0x1A}},
        {"oxygen sensor test and sensor", Obd, {0x05, 0x01, 0x01}, {0x45, 0x01, 0x01, 0x10}, {0x45, 0x01, 0x02, 0x10}},
        {"monitor id", Obd, {0x06, 0x01}, {0x46, 0x01, 0x11}, {0x46, 0x02, 0x11}},
        {"component test", Obd, {0x08, 0x01}, {0x48, 0x01}, {0x48, 0x02}},
        {"vehicle information", Obd, {0x09, 0x02}, {0x49, 0x02, 0x01, 0x57}, {0x49, 0x04, 0x01}},
        {"enhanced parameter id", Obd, {0x22, 0x11, 0x5C}, {0x62, 0x11, 0x5C, 0x80}, {0x62, 0x11, 0x5D, 0x80}},
        {"stored DTCs", Obd, {0x03}, {0x43, 0x01, 0x33}, {}},
        {"clear DTCs", Obd, {0x04}, {0x44}, {}},
        {"pending DTCs", Obd, {0x07}, {0x47, 0x00}, {}},
        {"permanent DTCs", Obd, {0x0A}, {0x4A, 0x00}, {}},
    };
    const auto text = [](const B& b) { return std::string(b.begin(), b.end()); };
    // Four checks per row. The same answer fits. A negative answer of 0x7F, the service id and
    // 0x31 fits whatever the rule. With other given, other must be refused. Without it, same plus
    // an extra 0x5A must still fit, which shows nothing past the service id is compared.
    for (const Case& c : cases) {
        EXPECT_TRUE(answersRequest(c.protocol, text(c.request), text(c.same))) << c.what;
        // The explicit length 1 keeps "\x7F" a one-byte string, and char(c.request[0]) adds the
        // service id as a raw byte.
        EXPECT_TRUE(answersRequest(c.protocol, text(c.request), std::string("\x7F", 1) + char(c.request[0]) + '\x31'))
            << c.what << ": a negative answer carries the service id alone";
        if (!c.other.empty())
            EXPECT_FALSE(answersRequest(c.protocol, text(c.request), text(c.other))) << c.what;
        else {
            B more = c.same;
            more.push_back(0x5A);
            EXPECT_TRUE(answersRequest(c.protocol, text(c.request), text(more))) << c.what << ": repeats nothing";
        }
    }
}

// Where a connection's ECUs speak KWP2000 underneath, an OBD2 connection takes KWP2000's rules too;
// over ISO-TP and ISO 9141 OBD's alone, and UDS's sub-function rules stay off KWP2000.
TEST(AnswerMatch, TheTransportSaysWhichRulesAnObd2ConnectionTakes) {
    using namespace Device;
    // Each pair is a request and an answer from the same service that repeats different bytes. A
    // connection applying that service's rule must refuse the answer.
    const std::string localId("\x21\x02", 2), otherLocalId("\x61\x01\x10", 3);
    const std::string pid("\x01\x0D", 2), otherPid("\x41\x0C\x10", 3);
    const std::string commonId("\x22\x00\x02", 3), otherCommonId("\x62\x00\x03\x10", 4);
    struct Case {
        int32_t transport;
        bool kwp2000Underneath;
    };
    // The first three transports carry KWP2000. ISO-TP, ISO 9141 and Any do not.
    const Case cases[] = {{TransportProtocol::Kwp2000, true},     {TransportProtocol::Tp20Kwp2000, true},
                          {TransportProtocol::Tp16Kwp2000, true}, {TransportProtocol::IsoTp, false},
                          {TransportProtocol::Iso9141, false},    {TransportProtocol::Any, false}};
    for (const Case& c : cases) {
        // The KWP2000 local-id rule refuses otherLocalId only over the three KWP2000 transports.
        // Elsewhere an OBD2 connection has no rule for 0x21, so the answer is taken on its service
        // id.
        EXPECT_EQ(answersRequest(Protocol::Obd2, c.transport, localId, otherLocalId), !c.kwp2000Underneath)
            << c.transport;
        // The PID rule and the common-identifier rule hold for OBD2 over every transport.
        EXPECT_FALSE(answersRequest(Protocol::Obd2, c.transport, pid, otherPid)) << c.transport;
        EXPECT_FALSE(answersRequest(Protocol::Obd2, c.transport, commonId, otherCommonId)) << c.transport;
    }
    // The call without a transport behaves exactly as transport Any.
    EXPECT_EQ(answersRequest(Protocol::Obd2, localId, otherLocalId),
              answersRequest(Protocol::Obd2, TransportProtocol::Any, localId, otherLocalId));
    // A KWP2000 connection is KWP2000 whatever carries it.
    EXPECT_FALSE(answersRequest(Protocol::Kwp2000, TransportProtocol::IsoTp, localId, otherLocalId));
}

// Both -1 gives First. Equal to expected is InTurn, and equal to previous is Previous. Previous is
// checked before the distance, so 0x03 with expected 0x04 is Previous, not Behind. With counters
// wrapping at 256, the cases put 1 to 128 ahead of expected as a Jump and the rest as Behind. 0x85
// is 128 past 0x05 and jumps, 0x86 is 127 behind, and 0x00 after an expected 0xFF is one ahead.
TEST(Kwp1281Counter, HowAReceivedCounterStandsToTheExpectedOneAndTheLast) {
    struct Case {
        int expected, previous;
        uint8_t received;
        Kwp1281Turn turn;
    };
    const Case cases[] = {
        {-1, -1, 0x01, Kwp1281Turn::First},
        {0x05, 0x03, 0x05, Kwp1281Turn::InTurn},
        {0x00, 0xFE, 0x00, Kwp1281Turn::InTurn},
        {0x05, 0x03, 0x03, Kwp1281Turn::Previous}, // again, after the tester's block 04
        {0x04, 0x03, 0x03, Kwp1281Turn::Previous}, // a copy before the tester wrote
        {0x01, 0xFF, 0xFF, Kwp1281Turn::Previous}, // across the wrap
        {0x05, 0x03, 0x06, Kwp1281Turn::Jump},     // forward
        {0xFF, 0xFD, 0x00, Kwp1281Turn::Jump},     // forward across the wrap
        {0x05, 0x03, 0x85, Kwp1281Turn::Jump},     // half the range ahead: still forward
        {0x05, 0x03, 0x04, Kwp1281Turn::Behind},   // the tester's own counter: sent before its block came
        {0x05, -1, 0x03, Kwp1281Turn::Behind},     // no block of the ECU to repeat: an old one
        {0x07, 0x05, 0x03, Kwp1281Turn::Behind},   // a copy two exchanges late
        {0x07, 0x05, 0x01, Kwp1281Turn::Behind},
        {0x01, 0xFF, 0xFD, Kwp1281Turn::Behind},   // across the wrap
        {0x05, 0x03, 0x86, Kwp1281Turn::Behind},   // 127 behind: the oldest that lags
    };
    for (const Case& c : cases)
        EXPECT_EQ(kwp1281Turn(c.expected, c.previous, c.received), c.turn)
            << c.expected << " " << c.previous << " " << int(c.received);
}
