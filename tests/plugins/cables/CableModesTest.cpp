// The mode rules the cable devices share, run over each device with its simulated adapter: after a
// K-line session the host's next login is served at once (not refused as "in a session" until the
// next tick), and a K-line logout ends the session only for the session's own connection.
#include "tests/plugins/dornik/DornikRig.h"
#include "tests/plugins/fennry/FennryRig.h"
#include "tests/plugins/qadro/QadroRig.h"
#include "tests/plugins/teplo/TeploRig.h"

#include <gtest/gtest.h>

namespace {

namespace Reason = Device::FailureReason;

// What differs between the rigs: where their ECUs answer.
template <class Rig>
struct Cable;

// The plain-line devices log in themselves (fast init to the OBD address).
template <>
struct Cable<dornik_test::DornikRig> {
    static constexpr int32_t klineAddress = 0x33, klineProtocol = Device::Protocol::Obd2, canAddress = 0x01;
};
template <>
struct Cable<teplo_test::TeploRig> {
    static constexpr int32_t klineAddress = 0x33, klineProtocol = Device::Protocol::Obd2, canAddress = 0x01;
};
// The interfaces log in to the ECU themselves (5 baud) and tunnel the line.
template <>
struct Cable<fennry_test::FennryRig> {
    static constexpr int32_t klineAddress = 0x01, klineProtocol = Device::Protocol::Kwp2000, canAddress = 0x33;
};
template <>
struct Cable<qadro_test::QadroRig> {
    static constexpr int32_t klineAddress = 0x01, klineProtocol = Device::Protocol::Kwp2000, canAddress = 0x01;
};

template <class Rig>
class CableModes : public ::testing::Test {
protected:
    using C = Cable<Rig>;

    // A fresh device, alive, with a K-line session logged in: its connection.
    int32_t klineSession(Rig& rig) {
        rig.klineEcu.useKwp2000().setAddress(C::klineAddress).on("10 89", {"50 89"}).on("01 00", {"41 00 BE 1F A8 13"});
        rig.make();
        EXPECT_TRUE(rig.connect()) << rig.dump();
        rig.login(C::klineAddress, 1, BusId(BusId::KLine, 1), C::klineProtocol);
        EXPECT_TRUE(rig.runUntil([&] { return rig.answered(1); }, 20000)) << rig.dump();
        const auto r = rig.results(1);
        EXPECT_EQ(r.size(), 1u) << rig.dump();
        if (r.size() != 1 || r[0].state != Device::LoginState::LoggedIn)
            return -1;
        return r[0].connectionId;
    }
};

using Rigs = ::testing::Types<dornik_test::DornikRig, fennry_test::FennryRig, qadro_test::QadroRig,
                              teplo_test::TeploRig>;
TYPED_TEST_SUITE(CableModes, Rigs);

TYPED_TEST(CableModes, TheNextLoginAfterAKlineLogoutIsServedAtOnce) {
    using C = Cable<TypeParam>;
    const struct {
        const char* name;
        BusId bus;
    } nextLogins[] = {
        {"CAN", BusId(BusId::Can, 1)},
        {"K-line", BusId(BusId::KLine, 1)},
    };
    for (const auto& next : nextLogins) {
        TypeParam rig;
        const int32_t connection = this->klineSession(rig);
        ASSERT_GE(connection, 0) << next.name;
        rig.device->logout(connection);
        ASSERT_TRUE(rig.runUntil([&] { return rig.loggedOut(connection); }, 8000)) << rig.dump();
        // The host logs in again as soon as it has the notice, before the device's next tick.
        if (next.bus == BusId(BusId::Can, 1))
            rig.login(C::canAddress, 2, next.bus, Device::Protocol::Uds, Device::TransportProtocol::IsoTp);
        else
            rig.login(C::klineAddress, 2, next.bus, C::klineProtocol);
        const auto early = rig.results(2);
        if (!early.empty()) {
            EXPECT_NE(early[0].reason, Reason::AlreadyInDiagnoseSession) << next.name << "\n" << rig.dump();
        }
        ASSERT_TRUE(rig.runUntil([&] { return rig.answered(2); }, 20000)) << next.name << "\n" << rig.dump();
        rig.runFor(20);
        const auto r = rig.results(2);
        ASSERT_EQ(r.size(), 1u) << next.name << "\n" << rig.dump();
        EXPECT_EQ(r[0].state, Device::LoginState::LoggedIn) << next.name << "\n" << rig.dump();
        EXPECT_EQ(rig.device->status.load(), Device::HardwareStatus::Alive) << next.name;
    }
}

TYPED_TEST(CableModes, AKlineLogoutEndsOnlyTheSessionItNames) {
    TypeParam rig;
    const int32_t connection = this->klineSession(rig);
    ASSERT_GE(connection, 0);
    for (const int32_t other : {connection + 100, -1}) {
        rig.device->logout(other);
        rig.runFor(1000); // long enough for a session's own logout exchange
        EXPECT_FALSE(rig.loggedOut(connection)) << "logout " << other << "\n" << rig.dump();
    }
    rig.request(connection, fromHex("01 00"), 50);
    EXPECT_TRUE(rig.runUntil([&] { return rig.answeredWith(connection, fromHex("41 00 BE 1F A8 13")); }, 5000))
        << rig.dump();
    rig.device->logout(connection);
    EXPECT_TRUE(rig.runUntil([&] { return rig.loggedOut(connection); }, 8000)) << rig.dump();
}

} // namespace
