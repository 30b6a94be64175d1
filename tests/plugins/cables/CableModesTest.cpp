// The mode rules the cable devices share, run over each device with its simulated adapter: after a
// K-line session the host's next login is served at once (not refused as "in a session" until the
// next tick), a K-line logout ends the session only for the session's own connection, and an
// adapter lost mid-session ends every connection it carried.
#include "tests/plugins/dornik/DornikRig.h"
#include "tests/plugins/fennry/FennryRig.h"
#include "tests/plugins/foo/FooRig.h"
#include "tests/plugins/qadro/QadroRig.h"
#include "tests/plugins/teplo/TeploRig.h"

#include "shared/framework/Hex.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace Reason = Device::FailureReason;

// How an adapter gets lost, and the one line in which the device says so.
template <class Rig>
struct Loss {
    const char* name;
    void (*apply)(Rig& rig, bool on);
    const char* line;
};

// The USB device is gone: the port object throws on every write (as a driver's does for a removed
// device) and every read fails.
template <class Rig>
void unplug(Rig& rig, bool on) {
    rig.line.unplug(on);
}
// The adapter is there but answers nothing.
template <class Rig>
void silence(Rig& rig, bool on) {
    rig.sim.faults.silent = on;
}

// What differs between the rigs: where their ECUs answer, and how each finds its adapter lost.
template <class Rig>
struct Cable;

// The plain-line devices log in themselves (fast init to the OBD address).
template <>
struct Cable<dornik_test::DornikRig> {
    using Rig = dornik_test::DornikRig;
    static constexpr int32_t klineAddress = 0x33, klineProtocol = Device::Protocol::Obd2, canAddress = 0x01;
    static std::vector<Loss<Rig>> losses() {
        return {{"silent", silence<Rig>, "Dornik (ttyACM0): Disconnected (sm.execHwCmd(hwCmd::getFilter) -> answer.empty())"},
                {"unplugged", unplug<Rig>, "Dornik (ttyACM0): adapter lost (a read of the port failed)"}};
    }
};
template <>
struct Cable<teplo_test::TeploRig> {
    using Rig = teplo_test::TeploRig;
    static constexpr int32_t klineAddress = 0x33, klineProtocol = Device::Protocol::Obd2, canAddress = 0x01;
    static std::vector<Loss<Rig>> losses() {
        return {{"silent", silence<Rig>, "Disconnected (sm.execHwCmd(hwCmd::getFilter) -> answer.empty()) (CanMode)"},
                {"unplugged", unplug<Rig>, "Teplo (ttyUSB3): adapter lost (a read of the port failed)"}};
    }
};
// The device docs/adding-a-device.md builds.
template <>
struct Cable<foo_test::FooRig> {
    using Rig = foo_test::FooRig;
    static constexpr int32_t klineAddress = 0x33, klineProtocol = Device::Protocol::Obd2, canAddress = 0x01;
    static std::vector<Loss<Rig>> losses() {
        return {{"silent", silence<Rig>, "Foo (ttyUSB0): Disconnected (no answer to the keep-alive)"},
                {"unplugged", unplug<Rig>, "Disconnected EXCEPTION ITERATE (CanMode)"}};
    }
};
// The interfaces log in to the ECU themselves (5 baud) and tunnel the line.
template <>
struct Cable<fennry_test::FennryRig> {
    using Rig = fennry_test::FennryRig;
    static constexpr int32_t klineAddress = 0x01, klineProtocol = Device::Protocol::Kwp2000, canAddress = 0x33;
    static std::vector<Loss<Rig>> losses() {
        return {{"silent", silence<Rig>, "Fennry (ttyACM0): Disconnected (sm.execHwCmd(hwCmd::getVersionFirmware)"},
                {"unplugged", unplug<Rig>, "Fennry (ttyACM0): adapter lost (a read of the port failed)"}};
    }
};
template <>
struct Cable<qadro_test::QadroRig> {
    using Rig = qadro_test::QadroRig;
    static constexpr int32_t klineAddress = 0x01, klineProtocol = Device::Protocol::Kwp2000, canAddress = 0x01;
    static std::vector<Loss<Rig>> losses() {
        return {{"silent", silence<Rig>, "Qadro (ttyUSB0): adapter lost (no answer to the keep-alive within 2000 ms)"},
                {"unplugged", unplug<Rig>, "Qadro (ttyUSB0): adapter lost (a read of the port failed)"}};
    }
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
                              teplo_test::TeploRig, foo_test::FooRig>;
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
        EXPECT_EQ(rig.timesLoggedOut(other), 1) << "nothing of the session to end: answered at once";
        rig.runFor(1000); // long enough for a session's own logout exchange
        EXPECT_FALSE(rig.loggedOut(connection)) << "logout " << other << "\n" << rig.dump();
        EXPECT_EQ(rig.timesLoggedOut(other), 1);
    }
    rig.request(connection, fromHex("01 00"), 50);
    EXPECT_TRUE(rig.runUntil([&] { return rig.answeredWith(connection, fromHex("41 00 BE 1F A8 13")); }, 5000))
        << rig.dump();
    rig.device->logout(connection);
    EXPECT_TRUE(rig.runUntil([&] { return rig.loggedOut(connection); }, 8000)) << rig.dump();
}

// The device leaves its K-line session from outside (the host closes it, or scans anew): the
// session ends with its loggedOut, once, and the device is found again afterwards.
TYPED_TEST(CableModes, AKlineSessionTheDeviceLeavesEndsWithItsLoggedOut) {
    for (const bool scan : {false, true}) {
        TypeParam rig;
        const int32_t connection = this->klineSession(rig);
        ASSERT_GE(connection, 0) << (scan ? "scan" : "close");
        rig.runFor(100); // the session runs
        ASSERT_TRUE(rig.kline() && rig.kline()->stateCode == SmKkl::CodeDiagnoseSession);
        if (scan)
            EXPECT_TRUE(rig.device->scan()) << rig.dump();
        else
            rig.device->close();
        EXPECT_EQ(rig.timesLoggedOut(connection), 1) << (scan ? "scan" : "close") << "\n" << rig.dump();
        rig.runFor(300);
        EXPECT_EQ(rig.timesLoggedOut(connection), 1) << (scan ? "scan" : "close");
    }
}

// Wherever no connection holds the id, a logout has nothing to end and is answered at once; a
// connection that is up is left alone.
TYPED_TEST(CableModes, ALogoutWithNothingToEndIsAnsweredAtOnce) {
    using C = Cable<TypeParam>;
    TypeParam rig;
    rig.make();
    int32_t id = 500;
    const auto logoutAnswered = [&](const char* where) {
        ++id;
        rig.device->logout(id);
        EXPECT_EQ(rig.timesLoggedOut(id), 1) << where;
    };
    logoutAnswered("Disconnected");
    ASSERT_TRUE(rig.device->scan());
    logoutAnswered("Detected");
    ASSERT_TRUE(rig.device->open());
    logoutAnswered("the mode Connected starts in");
    rig.login(C::canAddress, 1, BusId(BusId::Can, 1), Device::Protocol::Uds, Device::TransportProtocol::IsoTp);
    ASSERT_TRUE(rig.runUntil([&] { return rig.answered(1); }, 5000)) << rig.dump();
    const auto r = rig.results(1);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].state, Device::LoginState::LoggedIn) << rig.dump();
    const int32_t connection = r[0].connectionId;
    logoutAnswered("CAN mode, another id than the connection's");
    rig.runFor(300);
    EXPECT_EQ(rig.timesLoggedOut(id), 1);
    EXPECT_FALSE(rig.loggedOut(connection));
    rig.request(connection, fromHex("22 F1 90"), 7);
    EXPECT_TRUE(
        rig.runUntil([&] { return rig.answeredWith(connection, fromHex("62 F1 90") + "WVWZZZ1JZXW000001"); }, 5000))
        << rig.dump();
    // Its own logout ends it, once.
    rig.device->logout(connection);
    EXPECT_TRUE(rig.runUntil([&] { return rig.loggedOut(connection); }, 5000)) << rig.dump();
    rig.runFor(300);
    EXPECT_EQ(rig.timesLoggedOut(connection), 1);
}

TYPED_TEST(CableModes, TheAdapterStopsAnsweringMidSession) {
    using C = Cable<TypeParam>;
    for (const Loss<TypeParam>& loss : C::losses()) {
        TypeParam rig;
        rig.make();
        ASSERT_TRUE(rig.connect()) << loss.name << "\n" << rig.dump();
        rig.login(C::canAddress, 1, BusId(BusId::Can, 1), Device::Protocol::Uds, Device::TransportProtocol::IsoTp);
        ASSERT_TRUE(rig.runUntil([&] { return rig.answered(1); }, 5000)) << loss.name << "\n" << rig.dump();
        const auto r = rig.results(1);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].state, Device::LoginState::LoggedIn) << loss.name << "\n" << rig.dump();
        const int32_t connection = r[0].connectionId;

        // Lost with a request on its way: the device sees it at its keep-alive or its next write.
        loss.apply(rig, true);
        rig.request(connection, fromHex("22 F1 90"), 7);
        ASSERT_TRUE(rig.runUntil([&] { return rig.device->status.load() == Device::HardwareStatus::Disconnected; },
                                 10000))
            << loss.name << "\n" << rig.dump();
        EXPECT_EQ(rig.logLines(loss.line), 1) << loss.name << "\n" << rig.dump();
        // The connection is given up with its loggedOut (its transport may settle the request first).
        EXPECT_EQ(rig.timesLoggedOut(connection), 1) << loss.name << "\n" << rig.dump();

        // A logout afterwards has nothing left to end, and its end was reported: no second loggedOut.
        rig.device->logout(connection);
        EXPECT_EQ(rig.timesLoggedOut(connection), 1) << loss.name;
        rig.runFor(300);
        EXPECT_EQ(rig.logLines(loss.line), 1) << loss.name;
        EXPECT_EQ(rig.timesLoggedOut(connection), 1) << loss.name;
        EXPECT_EQ(rig.results(1).size(), 1u) << loss.name;

        // Plugged in again: a rescan finds it and a new session works on the same device object.
        loss.apply(rig, false);
        ASSERT_TRUE(rig.connect()) << loss.name << "\n" << rig.dump();
        rig.login(C::canAddress, 2, BusId(BusId::Can, 1), Device::Protocol::Uds, Device::TransportProtocol::IsoTp);
        ASSERT_TRUE(rig.runUntil([&] { return rig.answered(2); }, 5000)) << loss.name << "\n" << rig.dump();
        const auto again = rig.results(2);
        ASSERT_EQ(again.size(), 1u) << loss.name;
        EXPECT_EQ(again[0].state, Device::LoginState::LoggedIn) << loss.name << "\n" << rig.dump();
        rig.request(again[0].connectionId, fromHex("22 F1 90"), 8);
        EXPECT_TRUE(rig.runUntil(
            [&] { return rig.answeredWith(again[0].connectionId, fromHex("62 F1 90") + "WVWZZZ1JZXW000001"); }, 5000))
            << loss.name << "\n" << rig.dump();
    }
}

} // namespace
