// Random frame sequences into the ISO 15765-2 transport, during the login and while connected: the
// machine must neither crash nor read past a frame (the sanitizer build watches), and what it hands
// the host must stay within the protocol's bounds.
#include "shared/can/IsoTpFrame.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/can/CanHarness.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <map>
#include <random>

namespace {

struct Noise : fixtures::CanNode {
    void onCanFrame(const Plugin::CanPacket&) override {}
};

// Mostly frames that look like ISO-TP from the responder, some from anywhere, some extended.
Plugin::CanPacket randomFrame(std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 99), byte(0, 255), len(0, 8), nibble(0, 15);
    Plugin::CanPacket f;
    const int p = pick(rng);
    f.canId = p < 70 ? 0x7E8 : p < 85 ? 0x700 + byte(rng) % 0x100 : p < 95 ? byte(rng) * 7 : 0x7E8;
    f.extended = p >= 95 ? 1 : 0;
    const int n = len(rng);
    for (int i = 0; i < n; ++i)
        f.data += char(byte(rng));
    if (n > 0 && pick(rng) < 80)
        f.data[0] = char((nibble(rng) % 4) << 4 | nibble(rng));   // a valid frame type
    return f;
}

class RandomFrames : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomFrames, NoCrashAndBoundedOutput) {
    std::mt19937 rng(GetParam());
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, {{0x01, {0x7E0, 0x7E8}}}};
    Noise noise;
    bus.attach(&noise);
    // The login answer is in the noise now and then; the rest is garbage.
    h.login(0x01, 1);
    int requestId = 100;
    std::uniform_int_distribution<int> pick(0, 99), size(0, 300);
    for (int i = 0; i < 8000; ++i) {
        Plugin::CanPacket f = randomFrame(rng);
        if (pick(rng) < 2)
            f = Plugin::CanPacket(0x7E8, std::string{0x06, 0x50, 0x03, 0x00, 0x32, 0x01, char(0xF4), 0x55});
        bus.send(&noise, f);
        if (const int32_t conn = h.connectionOf(1); conn != -1 && pick(rng) < 3) {
            std::string req(size_t(size(rng)), char(0x22));
            h.request(conn, req, requestId++);
        }
        h.step();
    }
    for (const auto& p : h.host.connectionPackets(Device::PacketType::dataFromConnection))
        EXPECT_LE(p.data.size(), size_t(IsoTp::kMaxMessage));
    // Every request (all of service 22) gets at most one confirmation and one notice, and an answer
    // only when it answers it; nothing names a request that was never made (0 is the connection's
    // request id before its first request: nothing may come under it).
    std::map<int32_t, int> confirmations, completions;
    for (const auto& p : h.host.packetsOfType(Device::PacketType::transmitConfirmationConnection))
        ++confirmations[p.id];
    for (const auto& p : h.host.packetsOfType(Device::PacketType::responseComplete))
        ++completions[p.id];
    for (const auto* counts : {&confirmations, &completions})
        for (const auto& [id, n] : *counts) {
            EXPECT_LE(n, 1) << "request " << id;
            EXPECT_TRUE(id >= 100 && id < requestId) << id;
        }
    for (const auto& p : h.host.packetsOfType(Device::PacketType::dataFromConnection)) {
        EXPECT_TRUE(p.id >= 100 && p.id < requestId) << p.id;
        const std::string& a = boost::any_cast<Device::Parameter::Data::ConnectionPacket>(p.data).data;
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(uint8_t(a[0]) == 0x62 || (a.size() >= 2 && uint8_t(a[0]) == 0x7F && a[1] == 0x22))
            << "request " << p.id;
    }
    EXPECT_LE(h.loginResults(1).size(), 1u);
    bus.detach(&noise);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomFrames, ::testing::Values(1u, 2u, 3u, 42u, 1234u),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

// The parsers alone over every short frame shape.
TEST(RandomFrames, ParsersStayInsideTheFrame) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 12);
    for (int i = 0; i < 200000; ++i) {
        std::string d;
        const int n = len(rng);
        for (int k = 0; k < n; ++k)
            d += char(byte(rng));
        if (auto sf = IsoTp::parseSingleFrame(d)) {
            EXPECT_LT(sf->payload.size(), d.size());
        }
        if (auto ff = IsoTp::parseFirstFrame(d)) {
            EXPECT_GE(ff->length, 8);
        }
        if (auto cf = IsoTp::parseConsecutiveFrame(d)) {
            EXPECT_EQ(cf->payload.size() + 1, d.size());
        }
        (void)IsoTp::parseFlowControl(d); // only that it reads no byte beyond the frame
    }
}

} // namespace
