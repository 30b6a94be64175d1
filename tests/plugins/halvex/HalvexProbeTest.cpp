// The probe: which interface variant and which line faults are found, with what names, features and
// rates, and which rates the probe set on the way.
#include "tests/plugins/halvex/HalvexRig.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvex_test {
namespace {

// Short names for the rates the line records, so each row's expected rate sequence fits on one
// line.
constexpr int K = HalvexLine::Kline;
constexpr int A = HalvexLine::ModeA;
constexpr int C = HalvexLine::ModeC;
constexpr int PA = HalvexLine::ProbeModeA;
constexpr int PC = HalvexLine::ProbeModeC;

Box::Config cOnly() {
    Box::Config c = Box::plain();
    c.modeA = false;
    return c;
}
// Neither mode A nor mode C firmware is present.
Box::Config neither() {
    Box::Config c = cOnly();
    c.modeC = false;
    return c;
}

// One probe case: a config and a fault applied before make(), then the expected scan result,
// hardwareInfo fields, and rates in the order the probe set them.
struct ProbeRow {
    const char* what;
    Box::Config config;
    std::function<void(Box&, fixtures::MultiModeInterfacePort&)> fault;
    bool found;
    std::string name;
    std::vector<int32_t> features;
    std::string identity;
    std::vector<int> rates;
};

TEST(HalvexProbe, VariantsAndFaults) {
    auto none = [](Box&, fixtures::MultiModeInterfacePort&) {};
    // Features shared by the mode A variants. with() appends more, so with(X, {0, 1, 7}) is X
    // followed by 0, 1, 7, and 7 then appears twice.
    const std::vector<int32_t> X = {4, 5, 6, 2, 3, 7, 8, 9, 10, 11};
    auto with = [](std::vector<int32_t> v, std::initializer_list<int32_t> more) {
        v.insert(v.end(), more);
        return v;
    };
    Box::Config aOnly = Box::plain();
    aOnly.modeC = false;
    Box::Config oldFirmware = Box::plain();
    oldFirmware.identity = "Halvex QORVF v1.2";
    Box::Config unknownInterpreter = Box::plain();
    unknownInterpreter.identity = "ACME thing";
    // K is always the first rate set. PC is left out for old firmware, for a silent Grisbo and
    // when its rate is refused, because a refused rate is not recorded. The Tarnel variant sets A
    // and C instead of the probe rates. Rows that find nothing report the name "Halvex" with no
    // features and an empty identity.
    const std::vector<ProbeRow> rows = {
        {"modes A and C", Box::plain(), none, true, "Halvex Expert", with(X, {0, 1, 7}), "QV-0042", {K, PA, PC}},
        {"mode A only", aOnly, none, true, "Halvex", with(X, {0}), "QV-0042", {K, PA, PC}},
        {"Grisbo", Box::grisbo(), none, true, "Grisbo", with(X, {0}), "QV-0042", {K, PA, PC}},
        {"Tarnel: CAN without a mode-C probe, no Expert", Box::tarnelCpc(), none, true, "Tarnel CPC",
         with({4, 5, 6, 7, 8, 9, 10, 11}, {0, 1, 7}), "QV-0042", {K, A}},
        {"old firmware: no mode-C probe", oldFirmware, none, true, "Halvex", with(X, {0}), "QV-0042", {K, PA}},
        {"an interpreter nobody knows: not found, mode C still probed", unknownInterpreter, none, false, "Halvex", {},
         "", {K, PA, PC}},
        {"mode C only", cOnly(), none, true, "Halvex Expert", {0, 1, 7}, "HX2.31", {K, PA, PC}},
        {"neither firmware", neither(), none, false, "Halvex", {}, "", {K, PA, PC}},
        {"Grisbo silent on mode A: no mode-C probe", Box::grisbo(),
         [](Box& b, fixtures::MultiModeInterfacePort&) { b.faults.silent = true; }, false, "Halvex", {}, "", {K, PA}},
        {"Tarnel silent: its own probe rates", Box::tarnelCpc(),
         [](Box& b, fixtures::MultiModeInterfacePort&) { b.faults.silent = true; }, false, "Halvex", {}, "", {K, A, C}},
        {"silent interface", Box::plain(), [](Box& b, fixtures::MultiModeInterfacePort&) { b.faults.silent = true; },
         false, "Halvex", {}, "", {K, PA, PC}},
        {"wrong mode string", cOnly(),
         [](Box& b, fixtures::MultiModeInterfacePort&) { b.faults.modeStringC = "\r$!MODE=A!$\r"; }, false, "Halvex", {},
         "", {K, PA, PC}},
        {"mode string split over 20 ms", cOnly(),
         [](Box& b, fixtures::MultiModeInterfacePort&) { b.faults.splitModeString = true; }, false, "Halvex", {}, "",
         {K, PA, PC}},
        {"mode-C rate refused", cOnly(), [](Box&, fixtures::MultiModeInterfacePort& p) { p.refusedRates = {PC}; },
         false, "Halvex", {}, "", {K, PA}},
        {"version answer without CR", cOnly(),
         [](Box& b, fixtures::MultiModeInterfacePort&) { b.faults.versionAnswer = "nHX2.31"; }, true, "Halvex Expert",
         {0, 1, 7}, "", {K, PA, PC}},
        {"version answer not beginning with n", cOnly(),
         [](Box& b, fixtures::MultiModeInterfacePort&) { b.faults.versionAnswer = "?\r"; }, true, "Halvex Expert",
         {0, 1, 7}, "", {K, PA, PC}},
        {"no version answer", cOnly(),
         [](Box& b, fixtures::MultiModeInterfacePort&) { b.faults.noVersionAnswer = true; }, true, "Halvex Expert",
         {0, 1, 7}, "", {K, PA, PC}},
        {"version cut at its first CR, printable only", cOnly(),
         [](Box& b, fixtures::MultiModeInterfacePort&) { b.faults.versionAnswer = "nHX\x01<2>\r31\r"; }, true,
         "Halvex Expert", {0, 1, 7}, "HX<2>", {K, PA, PC}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HalvexRig rig(row.config);
        // The fault is applied to the box or the port before make(), so it is in place for the
        // whole scan.
        row.fault(rig.box, *rig.line);
        Halvex& device = rig.make();
        EXPECT_EQ(device.scan(), row.found);
        EXPECT_EQ(device.hardwareInfo.deviceName, row.name);
        EXPECT_EQ(device.hardwareInfo.features, row.features);
        EXPECT_EQ(device.hardwareInfo.adapterIdentity, row.identity);
        EXPECT_EQ(rig.line->rates(), row.rates);
        // A found interface leaves the status Detected; any other row leaves it Disconnected.
        EXPECT_EQ(device.status.load(), row.found ? Device::HardwareStatus::Detected : Device::HardwareStatus::Disconnected);
        const auto& caps = device.hardwareInfo.busCapabilities;
        // The BusId(6,1) capability must exist exactly when feature 1 is listed, and it then
        // offers 500000 and 100000, in that order.
        const bool can = caps.count(BusId(6, 1)) != 0;
        const bool canFirmware = std::count(row.features.begin(), row.features.end(), 1) > 0;
        EXPECT_EQ(can, canFirmware);
        if (can) {
            EXPECT_EQ(caps.at(BusId(6, 1)).baudrates, (std::list<int32_t>{500000, 100000}));
        }
        // busQueueSize is -1 for a device without the CAN bus and 0 for an empty queue.
        EXPECT_EQ(device.busQueueSize(BusId(6, 1)), canFirmware ? 0 : -1);
        EXPECT_FALSE(rig.host.logContains("findHardware->exception")) << "a refused rate is not an error";
    }
}

TEST(HalvexProbe, TarnelClearsErrorsAfterEachSwitch) {
    HalvexRig rig(Box::tarnelCpc());
    rig.box.faults.silent = true;
    Halvex& device = rig.make();
    // A silent Tarnel is not found, but the probe still switches and clears errors along the way.
    EXPECT_FALSE(device.scan());
    // After the K-line switch, before each of the two probes.
    EXPECT_EQ(rig.line->clearErrorsCalls(), 2);
    EXPECT_EQ(rig.m().name, "Tarnel CPC");
}

// 0x04036001 is not in acceptedUsbIds, so scan returns false before setting any rate.
TEST(HalvexProbe, AnIdThatIsNotAcceptedSendsNothing) {
    HalvexRig rig(cOnly());
    Halvex& device = rig.make();
    device.hardwareInfo.usbId = 0x04036001;
    EXPECT_FALSE(device.scan());
    EXPECT_TRUE(rig.line->rates().empty());
}

// A failing probe rate ends the scan with a findHardware->exception line, its message
// HTML-escaped. A failing K-line switch only logs EXCEPTION, and the interface is still found.
TEST(HalvexProbe, PortExceptionsAreLoggedAndTheProbeFails) {
    {
        HalvexRig rig(cOnly());
        Halvex& device = rig.make();
        rig.line->failRate(PA, "device <gone>");
        EXPECT_FALSE(device.scan());
        EXPECT_TRUE(rig.host.logContains("Halvex ttyACM0: findHardware->exception device &lt;gone&gt;")) << rig.dump();
    }
    {
        // The K-line switch at the start fails: its exception line, and the probe goes on.
        HalvexRig rig(cOnly());
        Halvex& device = rig.make();
        rig.line->failRate(K, "device gone");
        EXPECT_TRUE(device.scan());
        EXPECT_TRUE(rig.host.logContains("Halvex ttyACM0: EXCEPTION: (device gone)")) << rig.dump();
    }
}

// A second scan reports the same name, features and baudrates without doubling them, and keeps the
// frame queued before it.
TEST(HalvexProbe, ARepeatedScanKeepsOneScansCapabilitiesAndTheQueuedFrames) {
    HalvexRig rig(cOnly());
    Halvex& device = rig.make();
    ASSERT_TRUE(device.scan());
    device.writeCanPacket(1, Plugin::CanPacket());
    ASSERT_EQ(device.busQueueSize(BusId(6, 1)), 1);
    ASSERT_TRUE(device.scan());
    EXPECT_EQ(device.hardwareInfo.deviceName, "Halvex Expert");
    EXPECT_EQ(device.hardwareInfo.features, (std::vector<int32_t>{0, 1, 7}));
    EXPECT_EQ(device.hardwareInfo.busCapabilities.at(BusId(6, 1)).baudrates, (std::list<int32_t>{500000, 100000}));
    EXPECT_EQ(device.busQueueSize(BusId(6, 1)), 1);
}

// make(false) builds the device without a port, so machine() is null. scan and open fail, iterate
// and close have no effect that is checked, and the one login is still answered with
// KLineDisconnected.
TEST(HalvexProbe, WithoutAPortEverySlotDoesNothing) {
    HalvexRig rig(cOnly());
    Halvex& device = rig.make(false);
    EXPECT_EQ(device.machine(), nullptr);
    EXPECT_FALSE(device.scan());
    EXPECT_FALSE(device.open());
    rig.login(0x01, Device::Protocol::Kwp2000, 1);
    device.iterate();
    device.close();
    const auto r = rig.results();
    ASSERT_EQ(r.size(), 1u) << "even without a port a login gets its answer";
    EXPECT_EQ(r[0].second.reason, Device::FailureReason::KLineDisconnected);
    // The static description is filled in even without a port: name, type, accepted USB ids and
    // the K-line bus capabilities.
    EXPECT_EQ(device.hardwareInfo.deviceName, "Halvex");
    EXPECT_EQ(device.deviceType, 2);
    EXPECT_EQ(device.acceptedUsbIds, (std::set<int32_t>{0x16C02AA2, 0x16C02AA7, 0x16C02AAE}));
    EXPECT_EQ(device.hardwareInfo.busCapabilities.at(BusId(4, 1)).baudrates,
              (std::list<int32_t>{-1, 10400, 9600, 4800, 2400, 1200, 250}));
    EXPECT_EQ(device.hardwareInfo.busCapabilities.at(BusId(4, 1)).protocols, (std::list<int32_t>{2, 3, 4}));
}

} // namespace
} // namespace halvex_test
