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
