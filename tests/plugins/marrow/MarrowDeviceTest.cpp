// The device's own behaviour: construction and cable recognition, scan paths, login refusals,
// cancel, the four options and the emulator switch.
#include "tests/plugins/marrow/MarrowRig.h"

#include "shared/framework/PacketType.h"

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <algorithm>

namespace marrow_test {
namespace {

namespace PT = Device::PacketType;
using Device::Parameter::Data::HardwarePreselectionOptionsInfo;
using Kind = fixtures::FakeComPort::LineEvent::Kind;

// Returns true as soon as the port's timeline holds a write or a break-on event. Other kinds of
// event do not count, so a test can tell a device that only opened the port from one that sent
// bytes or a break on the line.
bool lineTraffic(const fixtures::FakeComPort& port) {
    for (const auto& ev : port.timeline())
        if (ev.kind == Kind::Write || ev.kind == Kind::BreakOn) return true;
    return false;
}

// Copies the list into a vector so that EXPECT_EQ can compare it with a braced vector literal and
// print both sides when they differ.
std::vector<int32_t> listOf(const std::list<int32_t>& l) { return std::vector<int32_t>(l.begin(), l.end()); }

// make(false) builds the device with no port and therefore no machine. Every operation must then
// return false or do nothing, including applying options that hold a bad value. The login must
// still get exactly one Failed answer, with the reason KLineDisconnected.
TEST(MarrowDevice, WithoutPortEveryOperationIsHarmlessAndALoginIsStillAnswered) {
    MarrowRig rig;
    Marrow& d = rig.make(false);
    EXPECT_EQ(d.machine(), nullptr);
    EXPECT_EQ(d.name, "KKL");
    EXPECT_EQ(d.hardwareInfo.deviceName, "Marrow");
    EXPECT_EQ(d.hardwareInfo.connectionName, "__DUMMY__");
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Constructed);
    EXPECT_EQ(d.deviceType, 4);
    EXPECT_FALSE(d.scan());
    EXPECT_FALSE(d.open());
    EXPECT_FALSE(d.openEmulator());
    d.iterate();
    d.close();
    d.logout(1);
    d.cancelLogin(1);
    d.optionValues = {{"interface", "*"}, {"preLoginBusIdleTime", "abc"}};
    d.applyHardwarePreselectionOptions();
    rig.login(0x01, Device::Protocol::Kwp1281, 5);
    const auto results = rig.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 5);
    EXPECT_EQ(results[0].second.state, Device::LoginState::Failed);
    EXPECT_EQ(results[0].second.reason, Device::FailureReason::KLineDisconnected);
    EXPECT_FALSE(KnownPortList::loaded()) << "only a device with a port loads the list";
}

// The plain port reports two buses. Bus 1/1 offers only protocol 1. The K-line bus 4/1 offers
// three protocols and seven baud-rate entries, in the exact order listed, the first of which is
// -1.
TEST(MarrowDevice, BusCapabilitiesFeaturesAndOptionSet) {
    MarrowRig rig;
    Marrow& d = rig.make();
    const auto& caps = d.hardwareInfo.busCapabilities;
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(listOf(caps.at(BusId(1, 1)).protocols), std::vector<int32_t>{1});
    EXPECT_EQ(listOf(caps.at(BusId(4, 1)).protocols), (std::vector<int32_t>{2, 3, 4}));
    EXPECT_EQ(listOf(caps.at(BusId(4, 1)).baudrates), (std::vector<int32_t>{-1, 10400, 9600, 4800, 2400, 1200, 250}));
    EXPECT_TRUE(d.hardwareInfo.secondBusCapabilities.empty()) << "a plain COM port has no second bus";
    EXPECT_EQ(d.hardwareInfo.features, std::vector<int32_t>{0});
    EXPECT_TRUE(d.hardwareInfo.interfaceId.empty());
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Disconnected) << "the machine's first state wrote it";
    EXPECT_TRUE(KnownPortList::loaded());
    EXPECT_EQ(d.optionSetName, "KKL");
}

// Each case builds a fresh rig and device from one manufacturer and description pair. For example,
// "my-obd"/"kkl" becomes "MY-OBD KKL" with the description "KKL". "Someone"/"Kkl" keeps the
// generic name, but its description alone still makes the cable known.
TEST(MarrowDevice, FtdiTextsNameTheCable) {
    struct Case {
        const char* manufacturer;
        const char* description;
        const char* deviceName;
        const char* descriptionAfter;
        bool known;
    } cases[] = {
        {"FTDI", "FT232R USB UART", "Marrow FTDI", "FT232R USB UART", false},
        {"autodia", "k409", "AutoDia k409", "k409", true},
        {"AutoDia", "K410", "AutoDia K410", "K410", false},
        {"my-obd", "kkl", "MY-OBD KKL", "KKL", true},
        {"Someone", "Kkl", "Marrow FTDI", "KKL", true},
        {"", "", "Marrow FTDI", "", false},
    };
    for (const auto& c : cases) {
        MarrowRig rig;
        rig.asFtdi(c.manufacturer, c.description, "A1B2C3");
        Marrow& d = rig.make();
        EXPECT_EQ(d.hardwareInfo.deviceName, c.deviceName) << c.manufacturer << "/" << c.description;
        EXPECT_EQ(d.hardwareInfo.description, c.descriptionAfter) << c.description;
        // Unlike the plain port, where interfaceId stays empty, an FTDI cable gets a ten-character
        // interface id and a second bus 5/1 with the K-line's protocols.
        EXPECT_EQ(d.hardwareInfo.interfaceId.size(), 10u);
        ASSERT_EQ(d.hardwareInfo.secondBusCapabilities.count(BusId(5, 1)), 1u);
        EXPECT_EQ(listOf(d.hardwareInfo.secondBusCapabilities.at(BusId(5, 1)).protocols),
                  (std::vector<int32_t>{2, 3, 4}));
        // A known cable is opened without probing the line.
        EXPECT_TRUE(d.scan() || !c.known);
        // The machine reaches HwOpen from the scan exactly when the cable is known. probeAdapters
        // is 0 in that case and 1 otherwise.
        EXPECT_EQ(rig.m().stateCode == SmKkl::CodeHwOpen, c.known) << c.description;
        EXPECT_EQ(rig.m().probeAdapters, c.known ? 0 : 1) << c.description;
        // A known cable gets its echo settings and ecuDetected set without a single write or break
        // on the line.
        if (c.known) {
            EXPECT_FALSE(lineTraffic(rig.line)) << c.description;
            EXPECT_EQ(rig.m().keepOpenOnEchoLoss, 1);
            EXPECT_EQ(rig.m().echoCheck, 1);
            EXPECT_EQ(rig.m().skipEchoTest, 0);
            EXPECT_TRUE(rig.m().ecuDetected);
        }
    }
}

// The ECU answers none of the addresses the scan tries, so all six scans fail. Each call sends one
// five-baud address, and the ECU records 0x33, 0x01, 0x01, 0x33, 0x17, 0x33 in that order. Nothing
// is added to the known-port list.
TEST(MarrowDevice, UnknownPortIsScannedOneDetectionTargetPerCall) {
    MarrowRig rig;
    rig.ecu.setAddress(0x55).setParity(fixtures::SimulatedKlineEcu::Parity::Any).acceptFastInit(false); // answers no target
    Marrow& d = rig.make();
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(d.scan()) << i;
    EXPECT_EQ(rig.ecu.seen().fiveBaudAddresses, (std::vector<uint8_t>{0x33, 0x01, 0x01, 0x33, 0x17, 0x33}));
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeDisconnected);
    EXPECT_TRUE(KnownPortList::entries().empty());
}

// The timeline is cleared after make(), so only the scan's own traffic is checked. A Bluetooth
// port is not probed at all unless the interface option names it.
TEST(MarrowDevice, BluetoothPortIsProbedOnlyWhenChosen) {
    MarrowRig rig;
    rig.line.setPortType(zelq::ComPort::BluetoothPort);
    Marrow& d = rig.make();
    rig.line.clearTimeline();
    EXPECT_FALSE(d.scan());
    EXPECT_FALSE(lineTraffic(rig.line));
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeDisconnected);

    d.optionValues["interface"] = "someOtherPort";
    EXPECT_FALSE(d.scan());
    // Naming this port's connection opens it straight to HwOpen, again with no traffic on the
    // line.
    d.optionValues["interface"] = d.hardwareInfo.connectionName;
    EXPECT_TRUE(d.scan());
    EXPECT_EQ(rig.m().stateCode, SmKkl::CodeHwOpen);
    EXPECT_FALSE(lineTraffic(rig.line));
}

// Expected reasons, traced: login 1 is on CAN bus 6/1 before any connection exists and fails with
// 0. Logins 2 and 3 come after a connection is registered and both fail with 7. Login 3 is on the
// CAN bus too, so the open-connection check takes precedence over the bus check.
TEST(MarrowDevice, LoginsTheDeviceRefusesItself) {
    MarrowRig rig;
    Marrow& d = rig.make();
    // A CAN bus is not served: answered at once, the machine never sees it.
    rig.login(0x01, Device::Protocol::Kwp2000, 1, BusId(6, 1));
    // A registered connection blocks every further login.
    LoginCommandResult open(LoginParams{});
    open.params.bus = BusId(4, 1);
    open.state = Device::LoginState::LoggedIn;
    // loginCommandResult registers the LoggedIn result directly and returns a positive connection
    // id. Its own result packet, id 99, is removed from the list before the count.
    const int32_t connection = d.loginCommandResult(open, 99);
    ASSERT_GT(connection, 0);
    rig.login(0x02, Device::Protocol::Kwp2000, 2);
    rig.login(0x02, Device::Protocol::Kwp2000, 3, BusId(6, 1));

    auto results = rig.results();
    results.erase(std::remove_if(results.begin(), results.end(), [](const auto& r) { return r.first == 99; }),
                  results.end());
    ASSERT_EQ(results.size(), 3u);
    const int32_t reasons[] = {0, 7, 7};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].first, int32_t(i + 1));
        EXPECT_EQ(results[i].second.state, Device::LoginState::Failed);
        EXPECT_EQ(results[i].second.reason, reasons[i]) << i;
    }
    EXPECT_FALSE(lineTraffic(rig.line));
}

// Bus 1/1 is sent before open, and the machine gives exactly one Failed answer.
TEST(MarrowDevice, LoginBeforeOpenIsAnsweredByTheMachineOnce) {
    MarrowRig rig;
    rig.make();
    rig.login(0x01, Device::Protocol::Kwp1281, 4, BusId(1, -1));
    const auto results = rig.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second.state, Device::LoginState::Failed);
}

// With no login running, cancelLogin must not raise the machine's cancel flag.
TEST(MarrowDevice, CancelOutsideARunningLoginDoesNothing) {
    MarrowRig rig;
    Marrow& d = rig.make();
    d.cancelLogin(1);
    EXPECT_EQ(rig.m().cancelFlag->load(), 0);
}

// openEmulator moves the status to EmulatorReady, and close brings it back to Disconnected.
TEST(MarrowDevice, EmulatorModeIsReportedByItsStatus) {
    MarrowRig rig;
    Marrow& d = rig.make();
    EXPECT_TRUE(d.openEmulator());
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::EmulatorReady);
    d.close();
    EXPECT_EQ(d.status.load(), Device::HardwareStatus::Disconnected);
}

// Every test gets a new rig, and SetUp builds the device with its port, so the machine exists.
class MarrowOptions : public ::testing::Test {
protected:
    MarrowRig rig;
    Marrow* d = nullptr;
    void SetUp() override { d = &rig.make(); }

    // Asks for the options info under requestId, gathers the host's output, and takes the last
    // options packet. It checks that the packet carries the same id before it casts the data.
    HardwarePreselectionOptionsInfo reported(int32_t requestId) {
        d->getHardwarePreselectionOptionsInfo(requestId);
        rig.host.collect();
        const auto packets = rig.host.packetsOfType(PT::hardwarePreselectionOptionsInfo);
        EXPECT_FALSE(packets.empty());
        EXPECT_EQ(packets.back().id, requestId);
        return boost::any_cast<HardwarePreselectionOptionsInfo>(packets.back().data);
    }
    // Returns "(missing)" for an absent key, so a missing option shows up as a clear mismatch
    // rather than an empty string.
    static std::string current(const HardwarePreselectionOptionsInfo& info, const std::string& key) {
        for (const auto& o : info.options)
            if (o.key == key) return o.currentValue;
        return "(missing)";
    }
};

// The four options come back in a fixed order, with each current value equal to its default.
// requiredInterface has no labels and no allowed values. Only the idle time carries a unit, "s",
// in extra.
TEST_F(MarrowOptions, DefaultsAreReportedInOrder) {
    const auto info = reported(7);
    EXPECT_EQ(info.name, "KKL");
    struct Expected {
        const char* key;
        const char* type;
        std::list<std::string> values;
        const char* defaultValue;
        const char* de;
        const char* en;
        const char* unit;
    } expected[] = {
        {"requiredInterface", "serialInterface", {}, "wired", nullptr, nullptr, ""},
        {"interface", "string", {"$comPortList"}, "*", "Serielle Schnittstelle", "Serial Port", ""},
        {"fastInit", "bool", {"true", "false"}, "true", "Fast-Init", "Fast-Init", ""},
        {"preLoginBusIdleTime", "range", {"0.5", "7.0"}, "5.5", "Busruhe-Zeit", "Bus Idle Time", "s"},
    };
    // Checking the size first keeps it++ from walking past the end of the list.
    ASSERT_EQ(info.options.size(), 4u);
    auto it = info.options.begin();
    for (const auto& e : expected) {
        const HardwarePreselectionOption& o = *it++;
        EXPECT_EQ(o.key, e.key);
        EXPECT_EQ(o.type, e.type) << e.key;
        EXPECT_EQ(o.allowedValues, e.values) << e.key;
        EXPECT_EQ(o.defaultValue, e.defaultValue) << e.key;
        EXPECT_EQ(o.currentValue, e.defaultValue) << e.key;
        EXPECT_EQ(o.extra, e.unit) << e.key;
        if (e.de) {
            EXPECT_EQ(o.labels, (std::map<std::string, std::string>{{"DE", e.de}, {"EN", e.en}})) << e.key;
        } else {
            EXPECT_TRUE(o.labels.empty());
        }
    }
}

// Setting fastInit to "false" changes both the report and the machine's fastInit to 0. The idle
// time is untouched and stays at its 5.5 default.
TEST_F(MarrowOptions, ASetValueIsReportedBack) {
    d->optionValues = {{"interface", "*"}, {"fastInit", "false"}};
    d->applyHardwarePreselectionOptions();
    const auto info = reported(8);
    EXPECT_EQ(current(info, "fastInit"), "false");
    EXPECT_EQ(current(info, "interface"), "*");
    EXPECT_EQ(current(info, "preLoginBusIdleTime"), "5.5");
    EXPECT_EQ(rig.m().fastInit, 0);
}

// A refused value leaves the setting as it was, and the options packet says what holds.
TEST_F(MarrowOptions, ARefusedValueIsNotReportedAsSet) {
    // The steps run in sequence on one device, so each step's expectations build on the earlier
    // ones. The second "99" reports 2.5, not 5.5. "FALSE" is refused because the match is
    // case-sensitive. "-1" after "auto" leaves "auto".
    struct Step {
        const char* key;
        const char* value;
        const char* reportedFastInit;
        const char* reportedIdle;
        bool refused;
    } steps[] = {
        {"preLoginBusIdleTime", "99", "true", "5.5", true}, // never set: the default holds
        {"fastInit", "maybe", "true", "5.5", true},
        {"preLoginBusIdleTime", "2.5", "true", "2.5", false},
        {"preLoginBusIdleTime", "99", "true", "2.5", true},
        {"fastInit", "false", "false", "2.5", false},
        {"fastInit", "FALSE", "false", "2.5", true},
        {"preLoginBusIdleTime", "auto", "false", "auto", false},
        {"preLoginBusIdleTime", "-1", "false", "auto", true},
    };
    // The interface is set once to "*", so every step applies to this port.
    d->optionValues["interface"] = "*";
    int32_t id = 20;
    for (const Step& s : steps) {
        // The capture is cleared on every step, so the log check sees only this step's apply.
        rig.host.clear();
        d->optionValues[s.key] = s.value;
        d->applyHardwarePreselectionOptions();
        const auto info = reported(++id);
        EXPECT_EQ(current(info, "fastInit"), s.reportedFastInit) << s.key << "=" << s.value;
        EXPECT_EQ(current(info, "preLoginBusIdleTime"), s.reportedIdle) << s.key << "=" << s.value;
        EXPECT_EQ(rig.host.logContains("refused"), s.refused) << s.key << "=" << s.value;
        // A refused value must produce exactly one "refused" line, not one per option.
        size_t lines = 0;
        for (const auto& text : rig.host.logTexts()) lines += text.find("refused") != std::string::npos;
        EXPECT_EQ(lines, s.refused ? 1u : 0u) << s.key << "=" << s.value;
    }
}

// Without an interface value, or with another port's name, nothing is applied and nothing is
// refused. The test expects "ttyUSB0" to be this rig's port. Bounds 0.5 and 7.0 are accepted,
// while 0.4 and 7.5 are refused. The parse is strict: trailing text, a leading blank, an empty
// string and "nan" are all refused, and "auto" clears the idle time to none.
TEST_F(MarrowOptions, ApplyOnlyForThisPortAndOnlySoundIdleTimes) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> values;
        uint8_t fastInit;
        boost::optional<double> idle; // starting from 3.0 s and fast init on
        bool refused;
    } cases[] = {
        {"NoInterfaceValue", {{"fastInit", "false"}, {"preLoginBusIdleTime", "2.5"}}, 1, 3.0, false},
        {"AnotherPort", {{"interface", "ttyUSB9"}, {"fastInit", "false"}, {"preLoginBusIdleTime", "2.5"}}, 1, 3.0, false},
        {"AnyPort", {{"interface", "*"}, {"fastInit", "false"}}, 0, 3.0, false},
        {"ThisPort", {{"interface", "ttyUSB0"}, {"fastInit", "true"}, {"preLoginBusIdleTime", "2.5"}}, 1, 2.5, false},
        {"FastInitNotABoolean", {{"interface", "*"}, {"fastInit", "maybe"}}, 1, 3.0, true},
        {"FastInitNotABooleanEither", {{"interface", "*"}, {"fastInit", "yes"}}, 1, 3.0, true},
        {"Auto", {{"interface", "*"}, {"preLoginBusIdleTime", "auto"}}, 1, boost::none, false},
        {"LowestAllowed", {{"interface", "*"}, {"preLoginBusIdleTime", "0.5"}}, 1, 0.5, false},
        {"HighestAllowed", {{"interface", "*"}, {"preLoginBusIdleTime", "7.0"}}, 1, 7.0, false},
        {"NotANumber", {{"interface", "*"}, {"preLoginBusIdleTime", "abc"}}, 1, 3.0, true},
        {"TooShort", {{"interface", "*"}, {"preLoginBusIdleTime", "0.4"}}, 1, 3.0, true},
        {"TooLong", {{"interface", "*"}, {"preLoginBusIdleTime", "7.5"}}, 1, 3.0, true},
        {"TrailingText", {{"interface", "*"}, {"preLoginBusIdleTime", "2.5s"}}, 1, 3.0, true},
        {"LeadingBlank", {{"interface", "*"}, {"preLoginBusIdleTime", " 2"}}, 1, 3.0, true},
        {"Empty", {{"interface", "*"}, {"preLoginBusIdleTime", ""}}, 1, 3.0, true},
        {"NotFinite", {{"interface", "*"}, {"preLoginBusIdleTime", "nan"}}, 1, 3.0, true},
        {"Markup", {{"interface", "*"}, {"preLoginBusIdleTime", "<b>1</b>"}}, 1, 3.0, true},
    };
    for (const auto& c : cases) {
        // Both settings are reset directly on the machine, so each case starts from fast init on
        // and 3.0 s, whatever the case before it left.
        rig.m().fastInit = 1;
        rig.m().preLoginBusIdleTime = 3.0;
        // Since the capture is cleared on every case, the escape check after the loop sees only
        // the last case's log. It therefore depends on Markup staying last in the table.
        rig.host.clear();
        d->optionValues = c.values;
        d->applyHardwarePreselectionOptions();
        EXPECT_EQ(rig.m().fastInit, c.fastInit) << c.name;
        // Comparing boost::optional<double> values covers the Auto case against boost::none.
        // optional_io makes both sides printable in a failure message.
        EXPECT_EQ(rig.m().preLoginBusIdleTime, c.idle) << c.name;
        rig.host.collect();
        EXPECT_EQ(rig.host.logContains("refused"), c.refused) << c.name;
    }
    // Outside text reaches the HTML log escaped.
    EXPECT_TRUE(rig.host.logContains("&lt;b&gt;1&lt;/b&gt;"));
}

} // namespace
} // namespace marrow_test
