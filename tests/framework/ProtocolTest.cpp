#include "shared/framework/LoginParams.h"
#include "shared/framework/Protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

TEST(KeyBytes, ToProtocol) {
    struct Case {
        uint8_t kb1, kb2, address;
        int32_t protocol, transport;
    };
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
        int32_t p = -7, t = -7;
        keyBytesToProtocol(c.kb1, c.kb2, c.address, p, t);
        EXPECT_EQ(p, c.protocol) << std::hex << int(c.kb1) << " " << int(c.kb2);
        EXPECT_EQ(t, c.transport) << std::hex << int(c.kb1) << " " << int(c.kb2);
    }
}

TEST(ParityBit, EveryValueGetsTheAskedParity) {
    EXPECT_EQ(addParityBit(0x01, true), 0x01);
    EXPECT_EQ(addParityBit(0x00, true), 0x80);
    EXPECT_EQ(addParityBit(0x03, false), 0x03);
    EXPECT_EQ(addParityBit(0x01, false), 0x81);
    EXPECT_EQ(addParityBit(0x33, true), 0xB3);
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
    const auto& table = moduleAddressTable();
    EXPECT_EQ(table.size(), 127u);
    const std::pair<int, int> cases[] = {{1, 0x10},   {2, 0x1A},  {10, -1},   {16, 0x10}, {21, 0x58},
                                         {88, 0x58},  {65, 0x41}, {105, 0x41}, {51, 0x33}, {100, 0x20},
                                         {125, 0x9B}, {126, 0x67}, {127, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(table.at({c.first, 3}), c.second) << c.first;
    EXPECT_EQ(table.count({0, 3}), 0u);
    EXPECT_EQ(table.count({128, 3}), 0u);
    EXPECT_EQ(table.count({1, 2}), 0u);
}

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

TEST(LoginRecords, Defaults) {
    LoginParams a;
    LoginParams b;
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

TEST(BusIds, OrderByTypeThenNumber) {
    std::set<BusId> s{{6, 1}, {4, 1}, {1, -1}, {6, -2}, {1, 1}};
    std::vector<BusId> v(s.begin(), s.end());
    const std::vector<BusId> expected{{1, -1}, {1, 1}, {4, 1}, {6, -2}, {6, 1}};
    EXPECT_EQ(v, expected);
    EXPECT_NE(BusId(6, 1), BusId(6, 2));
}

TEST(FailureReasons, TableHasMeanings) {
    for (int r : {0, 1, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14})
        EXPECT_FALSE(Device::failureReasonMeaning(r).empty()) << r;
    for (int r : {2, 10, 15, -1})
        EXPECT_TRUE(Device::failureReasonMeaning(r).empty()) << r;
}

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
    const auto text = [](const B& b) { return std::string(b.begin(), b.end()); };
    for (const Case& c : cases)
        EXPECT_EQ(answersRequest(c.protocol, text(c.request), text(c.answer)), c.answers)
            << "protocol " << c.protocol << " request " << testing::PrintToString(c.request) << " answer "
            << testing::PrintToString(c.answer);
}

TEST(AnswerMatch, AnAnswerThatRepeatsBytesOfItsRequestAnswersOnlyWhenTheyMatch) {
    using B = std::vector<uint8_t>;
    struct Case {
        const char* what;
        int32_t protocol;
        B request, answer;
        bool answers;
    };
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
        {"KWP2000 session answer repeats nothing", 3, {0x10, 0x89}, {0x50}, true},
        {"KWP2000 tester present repeats nothing", 3, {0x3E, 0x01}, {0x7E}, true},
        {"OBD2 over KWP2000 takes KWP2000's local ids", 4, {0x21, 0x02}, {0x61, 0x01, 0xA0}, false},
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
        {"UDS's rule stays off KWP2000", 3, {0x22, 0xF1, 0x90}, {0x62, 0x00}, true},
        {"KWP1281 has no service ids", 2, {0x21, 0x02}, {0x61, 0x01}, true},
    };
    const auto text = [](const B& b) { return std::string(b.begin(), b.end()); };
    for (const Case& c : cases)
        EXPECT_EQ(answersRequest(c.protocol, text(c.request), text(c.answer)), c.answers) << c.what;
}
