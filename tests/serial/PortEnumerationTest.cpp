// Port enumeration on fake registry trees and on a fake sysfs tree. The caches live for the whole
// process, so every test uses port names of its own.
#include "shared/framework/ComPort.h"
#include "shared/serial/PortEnumeration.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/FakeRegistry.h"
#include "tests/fixtures/SysfsTree.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using fixtures::FakeRegistry;
using Names = std::set<std::string>;

// Values here map a device name to a port name; serialPortNames(false) returns exactly these port
// names.
const std::string kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// The FTDI driver's list: each value is named by an index and holds one device instance id.
const std::string kFtdiEnum = "SYSTEM\\CurrentControlSet\\services\\FTDIBUS\\Enum";
const std::string kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
// One Bluetooth service key under the BTHENUM enumerator; addLink appends an instance name to it,
// so every link in these tests sits under this one service.
const std::string kBth = kEnum + "BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0000\\";

// An FTDI device on the bus with its instance id in the driver's list and its COM port.
void addFtdi(FakeRegistry& r, const std::string& index, const std::string& device, const std::string& port) {
    // Writes the three places the enumeration joins: the driver list entry, the PortName under
    // that instance's Device Parameters, and a VCP entry in the COM list. The instance id is
    // always FTDIBUS\<device>\0000, the form ftdiBusPortNames reads.
    r.setText(kFtdiEnum, index, "FTDIBUS\\" + device + "\\0000");
    r.setText(kEnum + "FTDIBUS\\" + device + "\\0000\\Device Parameters", "PortName", port);
    r.setText(kSerialComm, "\\Device\\VCP" + index, port);
}

// A Bluetooth link that the port scan accepts only with Class Ports, a Control key (present false
// leaves it out) and a PortName that is also in the COM list.
void addLink(FakeRegistry& r, const std::string& instance, const std::string& port, bool present = true,
             const std::string& deviceClass = "Ports") {
    r.setText(kBth + instance, "Class", deviceClass);
    if (present)
        r.createKey(kBth + instance + "\\Control");
    r.setText(kBth + instance + "\\Device Parameters", "PortName", port);
}

// The cases show how lessPortName orders. Names compare ignoring case, character by character, so
// digits sort as text ("COM10" before "COM2") and a prefix sorts first ("com1" before "COM10").
// Names equal apart from case are ordered by their exact bytes, upper case first ("COM1" before
// "com1").
TEST(LessPortName, ExamplesHold) {
    struct Case {
        const char *a, *b;
    } cases[] = {{"COM1", "com1"}, {"COM1", "COM10"}, {"COM10", "COM2"}, {"com3", "COM4"}, {"com1", "COM10"},
                 {"", "A"},        {"ttyS0", "ttyUSB0"}};
    for (const auto& c : cases) {
        EXPECT_TRUE(lessPortName(c.a, c.b)) << c.a << " < " << c.b;
        EXPECT_FALSE(lessPortName(c.b, c.a)) << c.b << " !< " << c.a;
    }
    EXPECT_FALSE(lessPortName("COM1", "COM1"));
}

// Checks irreflexivity, asymmetry and transitivity over all 9261 ordered triples of these 21
// names. The underscore and bracket sit between the upper- and lower-case letters in ASCII, and
// the high bytes and the empty name cover the ends.
TEST(LessPortName, IsAStrictWeakOrder) {
    // Letters against the characters between the two letter blocks broke the earlier form.
    const std::vector<std::string> names = {"B", "b", "_", "[", "a", "A", "COM1", "com1", "Com1", "cOM1", "COM10",
                                            "COM2", "com_", "COM_", "comA", "\xe9", "\x7f", "1", "", "COMB", "com["};
    for (const auto& a : names) {
        EXPECT_FALSE(lessPortName(a, a)) << a;
        for (const auto& b : names) {
            if (lessPortName(a, b)) {
                EXPECT_FALSE(lessPortName(b, a)) << a << " / " << b;
            }
            for (const auto& c : names) {
                if (lessPortName(a, b) && lessPortName(b, c)) {
                    EXPECT_TRUE(lessPortName(a, c)) << a << " < " << b << " < " << c;
                }
            }
        }
    }
    // std::sort needs a strict weak order; is_sorted confirms the comparator agrees with the
    // result it produced.
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end(), lessPortName);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), lessPortName));
}

// With no COM list at all, the plain listing is empty and serialCommPorts throws. With true, the
// FTDI driver list alone still yields one FTDI [id] entry per device.
TEST(SerialPortNames, WithoutSerialCommKey) {
    FakeRegistry registry;
    EXPECT_TRUE(serialPortNames(false).empty());
    EXPECT_THROW(serialCommPorts(), std::runtime_error);
    registry.setText(kFtdiEnum, "0", "FTDIBUS\\VID_0403+PID_6001+A6008isPA\\0000");
    registry.setText(kFtdiEnum, "1", "FTDIBUS\\VID_0403+PID_6001+A1000000A\\0000");
    EXPECT_EQ(serialPortNames(true), (Names{"FTDI [FTDIBUS\\VID_0403+PID_6001+A1000000A\\0000]",
                                            "FTDI [FTDIBUS\\VID_0403+PID_6001+A6008isPA\\0000]"}));
}

// With true, an FTDI device's own COM port (SPN5) drops out and its FTDI [instance id] entry takes
// its place; the ordinary port SPN1 stays.
TEST(SerialPortNames, FtdiDevicesReplaceTheirComPorts) {
    FakeRegistry registry;
    registry.setText(kSerialComm, "\\Device\\Serial0", "SPN1");
    addFtdi(registry, "0", "VID_0403+PID_6001+SPNA", "SPN5");
    EXPECT_EQ(serialPortNames(false), (Names{"SPN1", "SPN5"}));
    EXPECT_EQ(serialPortNames(true), (Names{"FTDI [FTDIBUS\\VID_0403+PID_6001+SPNA\\0000]", "SPN1"}));
}

// Ids come back in lessPortName order ("a", "B10", "b2"), and the non-index Count value is not
// among them.
TEST(FtdiNames, DeviceIdsSortedAndBusPortNames) {
    FakeRegistry registry;
    registry.setText(kFtdiEnum, "0", "b2");
    registry.setText(kFtdiEnum, "1", "B10");
    registry.setText(kFtdiEnum, "2", "a");
    registry.setValue(platform::RegistryRoot::LocalMachine, kFtdiEnum, "Count", platform::RegistryValue::dword(3));
    EXPECT_EQ(ftdiDeviceIds(), (std::vector<std::string>{"a", "B10", "b2"}));

    registry.setText(kEnum + "FTDIBUS\\DEV1\\0000\\Device Parameters", "PortName", "FBN1");
    registry.createKey(kEnum + "FTDIBUS\\DEV2\\0000\\Device Parameters"); // no PortName: the empty name
    registry.createKey(kEnum + "FTDIBUS\\DEV3");                          // no instance key: skipped
    EXPECT_EQ(ftdiBusPortNames(), (Names{"", "FBN1"}));
    // Only VCP devices whose port is on the bus count; an empty name never matches a port.
    registry.setText(kSerialComm, "\\Device\\VCP0", "FBN1");
    registry.setText(kSerialComm, "\\Device\\Serial0", "FBN2");
    registry.setText(kSerialComm, "\\Device\\VCP1", "FBN3");
    EXPECT_EQ(ftdiComPortNames(), (Names{"FBN1"}));
}

// Kind 1 goes to an FTDI [..] name with a non-empty id and no "]" inside it, and to a COM port
// that belongs to an FTDI device. "__DUMMY__" gets 4. A plain COM port, the empty name and near
// misses on the FTDI form get 0.
TEST(ClassifyPortName, Table) {
    FakeRegistry registry;
    addFtdi(registry, "0", "VID_0403+PID_6001+CLSA", "CLS7");
    registry.setText(kSerialComm, "\\Device\\Serial0", "CLS3");
    struct Case {
        const char* name;
        int kind;
    } cases[] = {{"FTDI [A6008isP]", 1}, {"FTDI []", 0},  {"FTDI [a]b]", 0}, {"xFTDI [a]", 0},
                 {"__DUMMY__", 4},       {"CLS3", 0},     {"CLS7", 1},       {"", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(classifyPortName(c.name), c.kind) << c.name;
}

// isFtdiComPort keeps a no for each name it has judged. STK4 was judged before the FTDI device
// took it, so it stays false even though ftdiComPortNames now lists it.
TEST(IsFtdiComPort, NotFtdiOnceStaysSo) {
    FakeRegistry registry;
    registry.setText(kSerialComm, "\\Device\\Serial0", "STK4");
    EXPECT_FALSE(isFtdiComPort("STK4"));
    addFtdi(registry, "0", "VID_0403+PID_6001+STKA", "STK4"); // an FTDI device takes the name later
    EXPECT_TRUE(ftdiComPortNames().count("STK4"));
    EXPECT_FALSE(isFtdiComPort("STK4"));
    // A name not seen before refreshes the FTDI set.
    addFtdi(registry, "1", "VID_0403+PID_6001+STKB", "STK8");
    EXPECT_TRUE(isFtdiComPort("STK8"));
    // Zeroes the fake's counters so machineOpens below counts only the second STK8 query.
    registry.resetCounts();
    EXPECT_TRUE(isFtdiComPort("STK8")); // cached: no registry walk
    EXPECT_EQ(registry.machineOpens(), 0);
}

// A link counts under any enumerator (BT4 sits under Bluetooth, not BTHENUM) when its class is
// Ports, its Control key exists and its port is in the COM list; BT2, BT3 and BT9 each fail one of
// these.
TEST(BluetoothPorts, PresentPortClassLinksOnTheComListOnly) {
    FakeRegistry registry;
    for (const char* p : {"BT1", "BT2", "BT3", "BT4"})
        registry.setText(kSerialComm, std::string("\\Device\\BthModem") + p, p);
    addLink(registry, "i1", "BT1");
    addLink(registry, "i2", "BT2", false);           // no Control key: not present
    addLink(registry, "i3", "BT3", true, "Modem");   // not of port class
    addLink(registry, "i9", "BT9");                  // not a COM port now
    registry.setText(kEnum + "Bluetooth\\dev\\inst", "Class", "Ports");
    registry.createKey(kEnum + "Bluetooth\\dev\\inst\\Control");
    registry.setText(kEnum + "Bluetooth\\dev\\inst\\Device Parameters", "PortName", "BT4");
    EXPECT_EQ(bluetoothPorts(), (Names{"BT1", "BT4"}));

    // Same COM list: answered from the cache, no enumerator walked.
    registry.resetCounts();
    EXPECT_EQ(bluetoothPorts(), (Names{"BT1", "BT4"}));
    EXPECT_EQ(registry.machineOpens(), 1); // SERIALCOMM only
    // A changed COM list recomputes.
    registry.setText(kSerialComm, "\\Device\\BthModem9", "BT9");
    // BT9's link was there all along; only its new COM list entry lets it in.
    EXPECT_EQ(bluetoothPorts(), (Names{"BT1", "BT4", "BT9"}));
}

// Instance a has no Device Parameters key, and the scan of BTHENUM stops there. So b, a complete
// link whose port is on the COM list, is never reached. An enumerator with no key gives an empty
// set as well.
TEST(BluetoothPorts, MissingDeviceParametersEndsThatEnumeratorsScan) {
    FakeRegistry registry;
    registry.setText(kSerialComm, "\\Device\\BthModem0", "BTX1");
    registry.setText(kSerialComm, "\\Device\\BthModem1", "BTX2");
    registry.setText(kBth + "a", "Class", "Ports");
    registry.createKey(kBth + "a\\Control");
    addLink(registry, "b", "BTX2");
    EXPECT_EQ(portNamesOfEnumerator("BTHENUM"), Names{});
    EXPECT_EQ(portNamesOfEnumerator("NOSUCH"), Names{});
}

// setPortName recomputes the type from the name: a plain COM port gives 2 and a Bluetooth port 3.
// Once the type is 3, a later plain name leaves it at 3.
TEST(SetPortName, BluetoothNameGivesTypeThreeAndNeverBack) {
    FakeRegistry registry;
    registry.setText(kSerialComm, "\\Device\\BthModem0", "SPB1");
    registry.setText(kSerialComm, "\\Device\\Serial0", "SPC1");
    addLink(registry, "x", "SPB1");
    fixtures::FakeComPort port("start");
    port.setPortName("SPC1");
    EXPECT_EQ(port.portType(), 2);
    port.setPortName("SPB1");
    EXPECT_EQ(port.portType(), 3);
    EXPECT_EQ(port.portName(), "SPB1");
    port.setPortName("SPC1");
    EXPECT_EQ(port.portType(), 3);
}

// The sysfs machine view is installed as the LocalMachine hive. The placeholder ttyS1 is not
// listed, the FTDI adapter's instance id carries its USB serial with A appended, and only the
// rfcomm link counts as Bluetooth.
TEST(EnumerationOnSysfs, EveryKindOfPortFromTheDeviceTree) {
    fixtures::SysfsTree tree;
    tree.addUart("ttyS0");
    tree.addUart("ttyS1", "0");
    tree.addFtdi("ttyUSB0", "A1B2C3");
    tree.addAcm("ttyACM0", "2341", "0043", "85");
    tree.addRfcomm("rfcomm0", "00:11:22:33:44:55");
    auto previous = platform::installRegistryHive(platform::RegistryRoot::LocalMachine, platform::makeSysfsMachineHive());
    EXPECT_EQ(serialPortNames(false), (Names{"rfcomm0", "ttyACM0", "ttyS0", "ttyUSB0"}));
    EXPECT_EQ(serialPortNames(true),
              (Names{"FTDI [FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000]", "rfcomm0", "ttyACM0", "ttyS0"}));
    EXPECT_EQ(bluetoothPorts(), Names{"rfcomm0"});
    EXPECT_EQ(classifyPortName("ttyUSB0"), 1);
    EXPECT_EQ(classifyPortName("ttyACM0"), 0);
    // The checks above are EXPECT, not ASSERT, so this restore always runs and later tests see the
    // previous hive again.
    platform::installRegistryHive(platform::RegistryRoot::LocalMachine, previous);
}

} // namespace
