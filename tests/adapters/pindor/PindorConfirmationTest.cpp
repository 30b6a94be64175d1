// The ASCII-CAN driver tells the CAN stack which of its frames it wrote: with the adapter gone, a
// request whose frame could not be written (the adapter lost) gets no transmit confirmation, and
// neither does its frame; with the adapter there, one of each.
#include "tests/adapters/pindor/PindorRig.h"

#include "shared/framework/Payloads.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"

#include <gtest/gtest.h>

namespace pindor_test {
namespace {

namespace PT = Device::PacketType;
using Device::Parameter::Data::ConnectionPacket;

enum class Line { PluggedIn, WritesFail, PortThrows };

struct Row {
    const char* name;
    Line line;
};

void PrintTo(const Row& r, std::ostream* os) { fixtures::printRow(os, "name", r.name, "line", r.line); }

class PindorConfirmation : public ::testing::TestWithParam<Row> {};

TEST_P(PindorConfirmation, OnlyAWrittenRequestIsConfirmed) {
    const Row& row = GetParam();
    Rig rig;
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x01, 5);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.results(5).empty(); }, 2000));
    ASSERT_EQ(rig.results(5).front().state, Device::LoginState::LoggedIn);
    const int32_t connection = rig.results(5).front().connectionId;
    rig.run(20);
    const size_t busConfirmationsBefore = rig.host.packetsOfType(PT::transmitConfirmationBusPacket).size();

    // The pseudo-terminal's far end is gone: its writes fail; a removed USB device's port throws.
    if (row.line == Line::WritesFail)
        rig.port.failWrites(true);
    if (row.line == Line::PortThrows)
        rig.port.unplug(true);
    Device::Packet request(PT::writeConnection,
                           ConnectionPacket(connection, 0.0, fixtures::bytes({0x22, 0xF1, 0x90})));
    request.id = 9;
    rig.device.writeConnectionQueue(request, false);
    rig.run(5000);

    size_t confirmations = 0;
    for (const auto& p : rig.host.packetsOfType(PT::transmitConfirmationConnection))
        confirmations += p.id == 9;
    const size_t busConfirmations =
        rig.host.packetsOfType(PT::transmitConfirmationBusPacket).size() - busConfirmationsBefore;
    size_t completions = 0;
    for (const auto& p : rig.host.packetsOfType(PT::responseComplete))
        completions += p.id == 9;
    if (row.line == Line::PluggedIn) {
        EXPECT_EQ(confirmations, 1u);
        EXPECT_EQ(busConfirmations, 1u);
        EXPECT_EQ(completions, 1u);
        EXPECT_EQ(rig.logCount("adapter lost"), 0);
        return;
    }
    if (row.line == Line::WritesFail) {
        EXPECT_EQ(rig.logCount("adapter lost (a write to the port failed)"), 1);
    }
    EXPECT_EQ(confirmations, 0u) << "a confirmation for a frame never written";
    EXPECT_EQ(busConfirmations, 0u);
    EXPECT_LE(completions, 1u);
    EXPECT_EQ(rig.logCount("request 9 (22 f1 90) not sent: the adapter could not write its frames"),
              completions == 1 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PindorConfirmation,
                         ::testing::Values(Row{"plugged in", Line::PluggedIn},
                                           Row{"pseudo-terminal closed: writes fail", Line::WritesFail},
                                           Row{"USB device removed: the port throws", Line::PortThrows}),
                         fixtures::RowName());

} // namespace
} // namespace pindor_test
