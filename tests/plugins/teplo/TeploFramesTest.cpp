// The Teplo cable's frames: ids, filters, transmit frames, and cutting and checking what comes back.
#include "plugins/teplo/TeploFrames.h"
#include "shared/framework/Hex.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace TeploFrames;

std::string hex(const std::string& b) { return toHex(b, true, true); }

TEST(TeploFrames, CanIds) {
    const std::pair<int32_t, const char*> cases[] = {
        {0x000, "00 00 00 00"}, {0x7E0, "FC 00 00 00"}, {0x7E8, "FD 00 00 00"},
        {0x7FF, "FF 1C 00 00"}, {0x300, "60 00 00 00"}, {0x201, "40 04 00 00"},
    };
    for (const auto& [id, wire] : cases) {
        EXPECT_EQ(hex(encodeCanId(id)), wire) << id;
        EXPECT_EQ(decodeCanId(encodeCanId(id)), id);
    }
    EXPECT_EQ(decodeCanId(fromHex("FD 03 AA BB")), 0x7E8); // the low two bits and bytes 2, 3 are not the id's
}

TEST(TeploFrames, Filters) {
    const std::string mask = " FF 1C 00 00 FF 1C 00 00";
    struct Case {
        std::set<int32_t> ids;
        std::string wire;
    } cases[] = {
        // No ids: no filtering wanted, so the open filter (six zero ids under a full mask would pass id 0 alone).
        {{}, hex(kDefaultFilter)},
        {{0x7E8}, "53 20 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00" + mask},
        {{0x7E8, 0x7E9}, "53 20 FD 00 00 00 FD 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00" + mask},
        {{0x7EA, 0x7E8, 0x7EB, 0x7E9, 0x7EC, 0x7ED},
         "53 20 FD 00 00 00 FD 04 00 00 FD 08 00 00 FD 0C 00 00 FD 10 00 00 FD 14 00 00" + mask},
        // More than six cannot be held: the open filter, so no ECU's answers are lost.
        {{0x7E8, 0x7E9, 0x7EA, 0x7EB, 0x7EC, 0x7ED, 0x7EE, 0x7EF}, hex(kDefaultFilter)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(filterCommand(c.ids)), c.wire);
        EXPECT_EQ(filterCommand(c.ids).size(), 34u);
    }
}

TEST(TeploFrames, TransmitFrame) {
    EXPECT_EQ(hex(canTransmitFrame(0x7E0, fromHex("02 10 03"))), "60 07 FC 00 00 00 02 10 03");
    EXPECT_EQ(hex(canTransmitFrame(0x300, "")), "60 04 60 00 00 00");
    EXPECT_THROW(canTransmitFrame(0x7E0, std::string(9, 'x')), std::invalid_argument);
}

TEST(TeploFrames, ReceivedCanFrames) {
    struct Case {
        const char* wire;
        int32_t id;
        const char* data; // nullptr: refused, for `why`
        const char* why;
    };
    const Case cases[] = {
        {"70 07 FD 00 00 00 41 00 BE", 0x7E8, "41 00 BE", ""},
        {"70 04 00 00 00 00", 0, "", ""}, // the controller's reset frame
        {"70 0C FD 00 00 00 01 02 03 04 05 06 07 08", 0x7E8, "01 02 03 04 05 06 07 08", ""},
        {"70 03 FD 00 00", 0, nullptr, "CAN frame of 3 bytes, 4 to 12 expected"},
        {"70 0D FD 00 00 00 01 02 03 04 05 06 07 08 09", 0, nullptr, "CAN frame of 13 bytes, 4 to 12 expected"},
        {"53 00", 0, nullptr, "not a CAN frame"},
        {"70", 0, nullptr, "not a CAN frame"},
        {"70 07 FD 00", 0, nullptr, "CAN frame says 7 bytes, 2 there"},
    };
    for (const auto& c : cases) {
        const auto can = parseCanFrame(fromHex(c.wire));
        EXPECT_EQ(can.error(), c.why) << c.wire;
        if (!c.data) {
            EXPECT_FALSE(can) << c.wire;
            continue;
        }
        ASSERT_TRUE(can) << c.wire;
        EXPECT_EQ(can->canId, c.id) << c.wire;
        EXPECT_EQ(hex(can->data), c.data) << c.wire;
    }
}

TEST(TeploFrames, ReceiveBufferCutsAndResyncs) {
    ReceiveBuffer buffer;
    std::string dropped;
    buffer.append(fromHex("70 FF 53 00 70 07 FD 00 00 00 41 00"));
    auto a = buffer.next(&dropped);
    ASSERT_TRUE(a);
    EXPECT_EQ(hex(*a), "53 00"); // 70 FF cannot start a frame: one byte dropped, then FF, then the ack
    EXPECT_EQ(dropped.size(), 2u);
    EXPECT_FALSE(buffer.next()); // half a CAN frame waits
    buffer.append(fromHex("BE"));
    auto b = buffer.next();
    ASSERT_TRUE(b);
    EXPECT_EQ(hex(*b), "70 07 FD 00 00 00 41 00 BE");
    for (int i = 0; i < 100; ++i)
        buffer.append(std::string(1000, char(0x20)));
    EXPECT_LE(buffer.bytes().size(), kReceiveBufferLimit);
}

TEST(TeploFrames, RandomBytesIntoTheReceivePath) {
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        ReceiveBuffer buffer;
        std::string in(random() % 300, '\0');
        for (char& c : in)
            c = char(random() % 3 == 0 ? 0x70 : random() % 3 == 0 ? random() % 16 : random() & 0xFF);
        buffer.append(in);
        while (auto f = buffer.next()) {
            ASSERT_GE(f->size(), 2u);
            ASSERT_EQ(f->size(), size_t(uint8_t((*f)[1])) + 2);
            if (const auto can = parseCanFrame(*f)) {
                ASSERT_LE(can->data.size(), kMaxCanData);
            } else {
                ASSERT_FALSE(can.error().empty());
            }
        }
    }
}

} // namespace
