// The transport race: each kind of ECU alone on the bus is won by its own transport, the host gets
// one login result, and the CAN filter ends on the winner's receive id.
#include "shared/framework/PacketType.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/can/CanHarness.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/can/Tp16Ecu.h"
#include "tests/fixtures/can/Tp20Ecu.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Address 0x17 has an ISO 15765-2 pair, a TP 2.0 and a TP 1.6 address: all three race.
const std::map<int32_t, std::pair<int32_t, int32_t>> kIds = {{0x17, {0x7E0, 0x7E8}}};

struct RaceCase {
    const char* name;
    int ecu;   // 0 ISO 15765-2, 1 TP 2.0, 2 TP 1.6
    int32_t transport;
    std::set<int32_t> filter;
};

void PrintTo(const RaceCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "ecu", c.ecu, "transport", c.transport, "filter", c.filter);
}

class Race : public ::testing::TestWithParam<RaceCase> {};

TEST_P(Race, EachEcuIsWonByItsTransport) {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, kIds};
    std::unique_ptr<fixtures::TickingEcu> ecu;
    switch (GetParam().ecu) {
    case 0: {
        fixtures::IsoTpEcu::Config c;
        c.requestId = 0x7E0;
        c.responseId = 0x7E8;
        ecu = std::make_unique<fixtures::IsoTpEcu>(bus, c);
        break;
    }
    case 1: ecu = std::make_unique<fixtures::Tp20Ecu>(bus, fixtures::Tp20Ecu::Config()); break;
    default: ecu = std::make_unique<fixtures::Tp16Ecu>(bus, fixtures::Tp16Ecu::Config()); break;
    }
    h.addEcu(*ecu);
    h.login(0x17, 1);
    ASSERT_TRUE(h.runUntil([&] { return h.connectionOf(1) != -1; }, 3000)) << GetParam().name;
    h.run(1000);
    const auto results = h.loginResults(1);
    ASSERT_EQ(results.size(), 1u) << GetParam().name;
    EXPECT_EQ(results[0].state, 3);
    EXPECT_EQ(results[0].params.transport, GetParam().transport) << GetParam().name;
    ASSERT_FALSE(h.device.filterCalls.empty());
    EXPECT_EQ(h.device.filterCalls.back(), GetParam().filter) << GetParam().name;
    EXPECT_TRUE(h.manager.isConnected(0x17));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Race,
                         ::testing::Values(RaceCase{"iso", 0, 5, {0x7E8}}, RaceCase{"tp20", 1, 2, {0x300}},
                                           RaceCase{"tp16", 2, 4, {0x740}}),
                         fixtures::RowName());

} // namespace
