// Random frame sequences into the TP 2.0 and TP 1.6 machines, before and after their login: no crash,
// no over-read (the sanitizer build watches), no request reported twice, and once the noise stops
// every machine settles: with its ECU gone, each connection ends in bounded time.
#include "shared/can/SmTp16.h"
#include "shared/can/SmTp20.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/can/CanHarness.h"
#include "tests/fixtures/can/Tp16Ecu.h"
#include "tests/fixtures/can/Tp20Ecu.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

namespace PT = Device::PacketType;
const std::map<int32_t, std::pair<int32_t, int32_t>> kNoIsoTpIds;

// Bytes a channel peer might send, weighted towards the ones the machines decode.
uint8_t interestingByte(std::mt19937& rng) {
    static const uint8_t special[] = {0x00, 0x10, 0x1F, 0x20, 0x2F, 0x30, 0x3F, 0x55, 0x7F, 0x78, 0x80, 0x8A,
                                      0x90, 0x9F, 0xA0, 0xA1, 0xA3, 0xA4, 0xA8, 0xB0, 0xBF, 0xC2, 0xD0, 0xFF};
    if (rng() % 2)
        return special[rng() % sizeof special];
    return uint8_t(rng());
}

Plugin::CanPacket randomFrame(std::mt19937& rng, const std::vector<int32_t>& ids) {
    Plugin::CanPacket f;
    const unsigned pick = rng() % 10;
    f.canId = pick < 7 ? ids[rng() % ids.size()] : int32_t(rng() % 0x800);
    if (pick == 9) {
        f.extended = 1;
        f.canId = int32_t(rng() % 0x20000000);
    }
    const size_t n = rng() % 11;   // up to 10: longer than any CAN frame
    for (size_t i = 0; i < n; ++i)
        f.data += char(interestingByte(rng));
    return f;
}

struct FuzzCase {
    bool tp16;
    bool duringLogin;
    unsigned seed;
};

void PrintTo(const FuzzCase& c, std::ostream* os) {
    fixtures::printRow(os, "tp16", c.tp16, "duringLogin", c.duringLogin, "seed", c.seed);
}

class ChannelFuzz : public ::testing::TestWithParam<FuzzCase> {};

TEST_P(ChannelFuzz, NoiseNeverBreaksAMachineAndEveryConnectionEnds) {
    const FuzzCase p = GetParam();
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, kNoIsoTpIds};
    std::unique_ptr<fixtures::Tp20Ecu> tp20;
    std::unique_ptr<fixtures::Tp16Ecu> tp16;
    std::vector<int32_t> ids;
    if (p.tp16) {
        tp16 = std::make_unique<fixtures::Tp16Ecu>(bus, fixtures::Tp16Ecu::Config());
        h.addEcu(*tp16);
        ids = {0x740, 0x207, 0x200, 0x7A0};
    } else {
        tp20 = std::make_unique<fixtures::Tp20Ecu>(bus, fixtures::Tp20Ecu::Config());
        h.addEcu(*tp20);
        ids = {0x300, 0x207, 0x200, 0x740};
    }
    std::mt19937 rng(p.seed);
    h.login(0x17, 1);
    int32_t connection = -1;
    int nextRequest = 10;
    for (int step = 0; step < 6000; ++step) {
        if (p.duringLogin || connection != -1) {
            for (unsigned k = rng() % 3; k > 0; --k)
                h.manager.onReceive(randomFrame(rng, ids));
        }
        if (connection == -1)
            connection = h.connectionOf(1);
        else if (rng() % 50 == 0) {
            std::string data;
            for (unsigned n = rng() % 20; n > 0; --n)
                data += char(interestingByte(rng));
            h.request(connection, data, nextRequest++, rng() % 4 == 0);
        }
        h.step();
    }
    // The ECU goes away: whatever state the noise left, the connection must end by itself.
    if (tp20) {
        h.removeEcu(*tp20);
        tp20.reset();
    }
    if (tp16) {
        h.removeEcu(*tp16);
        tp16.reset();
    }
    h.run(15000);
    EXPECT_FALSE(h.manager.isConnected(0x17));
    EXPECT_FALSE(h.manager.isLoggingIn());
    EXPECT_EQ(SmTp20::registry().connectedCount(), 0);
    EXPECT_EQ(SmTp16::registry().connectedCount(), 0);
    EXPECT_LE(h.loginResults(1).size(), 1u);
    for (int id = 10; id < nextRequest; ++id)
        EXPECT_LE(h.completions(id), 1) << "request " << id;
}

std::vector<FuzzCase> cases() {
    std::vector<FuzzCase> out;
    for (bool tp16 : {false, true})
        for (bool login : {false, true})
            for (unsigned seed = 1; seed <= 4; ++seed)
                out.push_back({tp16, login, seed});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChannelFuzz, ::testing::ValuesIn(cases()), [](const auto& info) {
    return std::string(info.param.tp16 ? "tp16" : "tp20") + (info.param.duringLogin ? "_login" : "_connected") +
           "_seed" + std::to_string(info.param.seed);
});

} // namespace
