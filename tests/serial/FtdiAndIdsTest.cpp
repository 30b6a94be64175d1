// FTDI record, the USB ids of USB serial ports, the registry key wrapper and the interface id.
#include "shared/framework/Ftdi.h"
#include "shared/framework/HardwareId.h"
#include "shared/framework/HardwareInfo.h"
#include "shared/framework/OsVersion.h"
#include "shared/framework/RegistryKey.h"
#include "tests/fixtures/FakeFtdiDriver.h"
#include "tests/fixtures/FakeRegistry.h"
#include "tests/fixtures/SysfsTree.h"

#include <gtest/gtest.h>

namespace {

using fixtures::FakeRegistry;
using platform::RegistryType;
using platform::RegistryValue;

// Under this driver key, each value name is an index and its data is a device instance path.
const std::string kUsbser = "SYSTEM\\CurrentControlSet\\services\\usbser\\Enum";
// Joined with an instance path to reach that device's Device Parameters key.
const std::string kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";

// Writes each byte as two lower-case digits, high nibble first, so byte 0x1f becomes "1f". Used to
// compare digests as text.
std::string hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// A missing key throws with its path and the reason. Passing true as the fourth argument creates
// the key, after which an open with the third argument set succeeds. Under the sysfs hive, named
// readOnly, that kind of open and creating a new key both throw, while a plain open succeeds.
TEST(RegistryKey, OpenCreateAndRefusal) {
    FakeRegistry registry;
    try {
        RegistryKey missing(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing");
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Registry Access Error: SOFTWARE\\Nothing (no such key in the registry)");
    }
    { RegistryKey created(HKEY_CURRENT_USER, "Software\\Zelq\\KKL", true, true); }
    EXPECT_NO_THROW(RegistryKey(HKEY_CURRENT_USER, "Software\\Zelq\\KKL", true));

    auto readOnly = platform::makeSysfsMachineHive();
    // installRegistryHive returns the hive it replaced, and the test puts it back at the end. Only
    // EXPECT checks come before that line, so the restore always runs.
    auto previous = platform::installRegistryHive(platform::RegistryRoot::LocalMachine, readOnly);
    fixtures::SysfsTree tree;
    EXPECT_THROW(RegistryKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", true), std::runtime_error);
    EXPECT_THROW(RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", false, true), std::runtime_error);
    EXPECT_NO_THROW(RegistryKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM"));
    platform::installRegistryHive(platform::RegistryRoot::LocalMachine, previous);
}

TEST(RegistryKey, ValueTable) {
    FakeRegistry registry;
    const std::string key = "SOFTWARE\\Values";
    registry.setText(key, "text", "abc");
    // Character data is stored as two bytes per character, so "a\0b\0" is two characters with no
    // terminating NUL.
    registry.setValue(platform::RegistryRoot::LocalMachine, key, "noTerminator", RegistryValue{RegistryType::String, std::string("a\0b\0", 4)});
    registry.setValue(platform::RegistryRoot::LocalMachine, key, "binary", RegistryValue::binary(std::string("a\0b\0\0\0", 6)));
    registry.setValue(platform::RegistryRoot::LocalMachine, key, "dword", RegistryValue::dword(0x41));
    registry.setValue(platform::RegistryRoot::LocalMachine, key, "huge", RegistryValue::text(std::string(5000, 'x')));
    registry.setValue(platform::RegistryRoot::LocalMachine, key, "odd", RegistryValue{RegistryType::String, std::string("a\0b", 3)});
    RegistryKey k(HKEY_LOCAL_MACHINE, key);
    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"text", "abc"},                          // stored with its NUL, read without
        {"noTerminator", "ab"},
        {"binary", std::string("ab\0", 3)},       // binary keeps every character
        {"dword", "A"},                           // 0x41 0x00, then a NUL character removed
        {"huge", ""},                             // larger than the query buffer
        {"odd", "a"},                             // half a character is not read
        {"missing", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(k.value(c.name), c.expected) << c.name;
}

// values() keeps String and ExpandString entries, with %HOME% left unexpanded, and cuts "multi" at
// its first NUL. It skips the dword. The 2000-character value ends the listing, so "after", added
// later, is missing as well.
TEST(RegistryKey, ValuesKeepsTextOnlyAndStopsAtAnOversizedOne) {
    FakeRegistry registry;
    const std::string key = "SOFTWARE\\List";
    registry.setText(key, "one", "1");
    registry.setValue(platform::RegistryRoot::LocalMachine, key, "count", RegistryValue::dword(2));
    registry.setValue(platform::RegistryRoot::LocalMachine, key, "path", RegistryValue::text("%HOME%", RegistryType::ExpandString));
    registry.setValue(platform::RegistryRoot::LocalMachine, key, "multi", RegistryValue::text(std::string("x\0y", 3)));
    registry.setText(key, "big", std::string(2000, 'b'));
    registry.setText(key, "after", "lost");
    RegistryKey k(HKEY_LOCAL_MACHINE, key);
    EXPECT_EQ(k.values(), (std::map<std::string, std::string>{{"one", "1"}, {"path", "%HOME%"}, {"multi", "x"}}));

    // The 1500-character name ends the listing, so "zz", created after it, is also missing. The
    // two names created before it come back as A, b.
    registry.createKey(key + "\\b");
    registry.createKey(key + "\\A");
    registry.createKey(key + "\\y" + std::string(1500, 'z'));
    registry.createKey(key + "\\zz");
    EXPECT_EQ(k.subKeyNames(), (std::vector<std::string>{"A", "b"}));
}

class UsbSerialPortIds : public ::testing::Test {
protected:
    // Writes the index entry in the driver key. When port is not empty, it also writes PortName
    // under the instance's Device Parameters; an empty port leaves that key absent.
    void device(const std::string& index, const std::string& data, const std::string& port) {
        registry.setText(kUsbser, index, data);
        if (!port.empty())
            registry.setText(kEnum + data + "\\Device Parameters", "PortName", port);
    }
    FakeRegistry registry;
};

// The vendor id goes in the high 16 bits and the product id in the low 16 bits, so VID_0403 with
// PID_6001 gives 0x04036001. A path not starting with USB is skipped, USB without ids maps to -1,
// and a missing Device Parameters key leaves the entry out.
TEST_F(UsbSerialPortIds, EntriesTable) {
    device("0", "USB\\VID_0403&PID_6001\\A1B2C3", "COM4");
    device("1", "USB\\vid_2341&pid_0043\\85036", "COM7");      // lower case matches too
    device("2", "FTDIBUS\\VID_0403+PID_6001+X\\0000", "COM9");  // not of this driver: skipped
    device("3", "USB\\ROOT_HUB\\4&1", "COM11");                 // no ids: -1
    device("4", "USB\\VID_1111&PID_2222\\gone", "");            // device key missing: left out
    registry.setValue(platform::RegistryRoot::LocalMachine, kUsbser, "Count", RegistryValue::dword(5));
    const auto ids = usbSerialPortIds();
    EXPECT_EQ(ids, (std::map<std::string, int32_t>{{"COM4", 0x04036001}, {"COM7", 0x23410043}, {"COM11", -1}}));
}

// While the driver key is unchanged, a second call opens only that key instead of walking every
// device again. A new entry is picked up on the next call.
TEST_F(UsbSerialPortIds, UnchangedEntriesAreNotWalkedAgain) {
    device("0", "USB\\VID_0403&PID_6001\\A1B2C3", "COM4");
    const auto first = usbSerialPortIds();
    registry.resetCounts();
    EXPECT_EQ(usbSerialPortIds(), first);
    EXPECT_EQ(registry.machineOpens(), 1); // the driver's key only
    device("1", "USB\\VID_0403&PID_6015\\Z", "COM5");
    EXPECT_EQ(usbSerialPortIds().size(), 2u);
}

TEST(UsbSerialPortIdsWithoutDriver, EmptyAndNoThrow) {
    FakeRegistry registry;
    EXPECT_TRUE(usbSerialPortIds().empty());
}

// On sysfs, only the ACM ports appear, each with its vendor and product pair. The FTDI tty is left
// out of the map even though it is a USB device.
TEST(UsbSerialPortIdsOnSysfs, CdcAcmPortsCarryTheirIds) {
    fixtures::SysfsTree tree;
    tree.addAcm("ttyACM0", "2341", "0043", "8503631");
    tree.addAcm("ttyACM1", "1d50", "6018", "", 2);
    tree.addFtdi("ttyUSB0", "A1");
    auto previous = platform::installRegistryHive(platform::RegistryRoot::LocalMachine, platform::makeSysfsMachineHive());
    EXPECT_EQ(usbSerialPortIds(), (std::map<std::string, int32_t>{{"ttyACM0", 0x23410043}, {"ttyACM1", 0x1d506018}}));
    platform::installRegistryHive(platform::RegistryRoot::LocalMachine, previous);
}

// SetUp registers one fake device and reads its info. CheckStatusTable calls SetUp again for each
// case to get a fresh handle.
class FtdiRecord : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::FakeFtdiDriver::Device d;
        d.comPort = 5;
        d.manufacturer = "Maker";
        d.manufacturerId = "MK";
        d.description = "KKL";
        d.serialNumber = "A6008isP";
        d.type = 5;
        d.usbId = 0x04036001;
        ftdi.handle = driver.addDevice(d);
        ftdi.readDeviceInfo();
    }
    fixtures::FakeFtdiDriver driver;
    zelq::Ftdi ftdi;
};

TEST_F(FtdiRecord, ReadDeviceInfoFillsAndClears) {
    EXPECT_EQ(ftdi.manufacturer, "Maker");
    EXPECT_EQ(ftdi.manufacturerId, "MK");
    EXPECT_EQ(ftdi.description, "KKL");
    EXPECT_EQ(ftdi.serialNumber, "A6008isP");
    EXPECT_EQ(ftdi.deviceType, 5u);
    EXPECT_EQ(ftdi.usbId, 0x04036001);
    EXPECT_EQ(ftdi.programData.bytes[0], 0xA5);
    EXPECT_EQ(ftdi.comPortNumber(), 5);

    // After a failed device-info query, the type becomes 0 and the USB id -1, but the description
    // survives. A failed EEPROM read then clears the description and the program data.
    driver.device(ftdi.handle).infoStatus = platform::FtdiStatusCode::IoError;
    ftdi.readDeviceInfo();
    EXPECT_EQ(ftdi.description, "KKL");
    EXPECT_EQ(ftdi.deviceType, 0u);
    EXPECT_EQ(ftdi.usbId, -1);

    driver.device(ftdi.handle).eepromStatus = platform::FtdiStatusCode::EepromReadFailed;
    ftdi.readDeviceInfo();
    EXPECT_EQ(ftdi.description, "");
    EXPECT_EQ(ftdi.programData.bytes[0], 0);
}

// Codes 4 and 1 close the record: the handle is cleared, the driver handle is closed, the USB id
// becomes -1 and the serial number is emptied. The other codes only set lastError, and unknown
// codes such as 20 and -1 give "FTDI: ERROR". Codes 2 and 3 throw typed exceptions and also set
// lastError.
TEST_F(FtdiRecord, CheckStatusTable) {
    struct Case {
        int32_t status;
        const char* text;
        bool closes;
    } cases[] = {
        {5, "FTDI: INSUFFICIENT RESOURCES", false}, {7, "FTDI: INVALID BAUD RATE", false},
        {19, "FTDI: DEVICE LIST NOT READY", false}, {20, "FTDI: ERROR", false},
        {-1, "FTDI: ERROR", false},                {4, "FTDI: IO ERROR", true},
        {1, "FTDI: INVALID HANDLE", true},
    };
    for (const auto& c : cases) {
        SetUp();
        const auto handle = ftdi.handle;
        EXPECT_FALSE(ftdi.checkStatus(c.status)) << c.status;
        EXPECT_EQ(ftdi.lastError, c.text);
        EXPECT_EQ(ftdi.handle == nullptr, c.closes) << c.status;
        EXPECT_EQ(driver.isOpen(handle), !c.closes) << c.status;
        EXPECT_EQ(ftdi.usbId, c.closes ? -1 : 0x04036001);
        EXPECT_EQ(ftdi.serialNumber.empty(), c.closes);
    }
    EXPECT_TRUE(ftdi.checkStatus(0));
    EXPECT_THROW(ftdi.checkStatus(2), zelq::Ftdi::ExceptionDeviceNotFound);
    EXPECT_EQ(ftdi.lastError, "FTDI: DEVICE NOT FOUND");
    EXPECT_THROW(ftdi.checkStatus(3), zelq::Ftdi::ExceptionDeviceNotOpened);
    EXPECT_EQ(ftdi.lastError, "FTDI: DEVICE NOT OPENED");
}

// A device with no COM port gives "No VCP", and a DeviceNotFound status from the query throws the
// typed exception.
TEST_F(FtdiRecord, ComPortNumberFailures) {
    driver.device(ftdi.handle).comPort = 0;
    try {
        ftdi.comPortNumber();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No VCP");
    }
    driver.device(ftdi.handle).comPortStatus = platform::FtdiStatusCode::DeviceNotFound;
    EXPECT_THROW(ftdi.comPortNumber(), zelq::Ftdi::ExceptionDeviceNotFound);
    ftdi.close();
    EXPECT_EQ(ftdi.handle, nullptr);
    EXPECT_EQ(ftdi.description, "");
    EXPECT_THROW(ftdi.comPortNumber(), std::runtime_error); // invalid handle: cleared, then "No VCP"
    EXPECT_EQ(ftdi.lastError, "FTDI: INVALID HANDLE");
}

// 56 bytes plus the 0x80 padding byte plus the 8-byte length comes to 65, more than one 64-byte
// block. In Base64, one input byte gives two characters and "==", and two bytes give three
// characters and "=". For 0xfb 0xff, the bits split into 62, 63 and 60, which encode as '+', '/'
// and '8'.
TEST(InterfaceId, DigestAndEncodingVectors) {
    EXPECT_EQ(hex(md5Digest("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(md5Digest("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(md5Digest("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(hex(md5Digest(std::string(56, 'a'))), "3b0c8ac703f828b04c6c197006d17218"); // padding spills a block
    struct Case {
        const char *in, *out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases)
        EXPECT_EQ(base64Encode(c.in), c.out);
    EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
}

// The id is empty when identity, serial and info text 6 are all empty, and it overwrites a stale
// value. Otherwise it is the first 10 characters of the Base64 of the MD5 of manufacturer,
// description, identity, serial and info text 6, in that order. The 16-byte digest gives 24
// characters, so the first 10 never include padding.
TEST(InterfaceId, TenCharactersOrEmpty) {
    Device::HardwareInfo info;
    info.manufacturer = "Maker";
    info.description = "KKL";
    info.interfaceId = "stale";
    info.computeHardwareId();
    EXPECT_EQ(info.interfaceId, ""); // identity, serial and info text 6 empty

    struct Case {
        std::string identity, serial, info6;
    } cases[] = {{"ID", "", ""}, {"", "A6008isP", ""}, {"", "", "x"}, {"a", "b", "c"}};
    for (const auto& c : cases) {
        info.adapterIdentity = c.identity;
        info.serialNumber = c.serial;
        info.infoText6 = c.info6;
        info.computeHardwareId();
        const std::string expected =
            base64Encode(md5Digest("MakerKKL" + c.identity + c.serial + c.info6)).substr(0, 10);
        EXPECT_EQ(info.interfaceId, expected);
        EXPECT_EQ(info.interfaceId.size(), 10u);
        EXPECT_EQ(info.interfaceId.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                  std::string::npos);
    }
}

TEST(OsVersionOnLinux, NeverTheOlderGeneration) {
    OsVersion v;
    EXPECT_GE(v.majorVersion(), 6u);
    EXPECT_EQ(v.source, 3);
    EXPECT_FALSE(v.release.empty());
}

} // namespace
