// The FTDI driver calls answered from a fake device tree, through the FTDI record.
#include "platform/FtdiSysfs.h"
#include "shared/framework/Ftdi.h"
#include "tests/fixtures/SysfsTree.h"

#include <gtest/gtest.h>

namespace {

// Builds a tree with two FTDI ttys and one pl2303 tty and installs the sysfs FTDI driver. TearDown
// puts the previous driver back.
class FtdiSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        tree.addFtdi("ttyUSB0", "A1B2C3");
        tree.addUsbSerial("ttyUSB1", "pl2303", "067b", "2303", "X");
        // Set before ttyUSB12 is added. The test expects that device's type and list description
        // to follow these values, while ttyUSB0 keeps the FT232R values.
        tree.bcdDevice = "0700";
        tree.productText = "Dual RS232-HS";
        tree.addFtdi("ttyUSB12", "FT2H", "6010", 1);
        previous = platform::installFtdiDriver(&platform::sysfsFtdiDriver());
    }
    void TearDown() override { platform::installFtdiDriver(previous); }
    fixtures::SysfsTree tree;
    platform::FtdiDriver* previous = nullptr;
};

// Only names of FTDI ttys open. Other USB serial ttys, the built-in UART, the empty name and names
// with path steps all give nullptr.
TEST_F(FtdiSysfs, OnlyFtdiTtysOpen) {
    for (const char* name : {"ttyUSB1", "ttyS0", "", "../class/tty/ttyUSB0", "ttyUSB0/.."})
        EXPECT_EQ(platform::openFtdiDevice(name), nullptr) << name;
}

TEST_F(FtdiSysfs, RecordFilledFromTheDeviceTree) {
    zelq::Ftdi ftdi;
    ftdi.handle = platform::openFtdiDevice("ttyUSB0");
    ASSERT_NE(ftdi.handle, nullptr);
    ftdi.readDeviceInfo();
    EXPECT_EQ(ftdi.manufacturer, "FTDI");
    EXPECT_EQ(ftdi.description, "FT232R USB UART");
    EXPECT_EQ(ftdi.serialNumber, "A1B2C3");
    EXPECT_EQ(ftdi.deviceType, 5u);
    EXPECT_EQ(ftdi.usbId, 0x04036001);
    // The number is the tty number plus one: ttyUSB0 gives 1 and ttyUSB12 gives 13.
    EXPECT_EQ(ftdi.comPortNumber(), 1);

    zelq::Ftdi second;
    second.handle = platform::openFtdiDevice("ttyUSB12");
    second.readDeviceInfo();
    EXPECT_EQ(second.deviceType, 6u);
    EXPECT_EQ(second.usbId, 0x04036010);
    EXPECT_EQ(second.comPortNumber(), 13);

    uint32_t count = 0;
    // The device list counts only the two FTDI devices, and each node carries the same handle the
    // record already holds.
    ASSERT_EQ(platform::ftdiDriver().createDeviceInfoList(&count), 0u);
    ASSERT_EQ(count, 2u);
    platform::FtdiDeviceListNode nodes[2];
    ASSERT_EQ(platform::ftdiDriver().getDeviceInfoList(nodes, &count), 0u);
    EXPECT_STREQ(nodes[0].serialNumber, "A1B2C3");
    EXPECT_EQ(nodes[0].handle, ftdi.handle);
    EXPECT_EQ(nodes[1].handle, second.handle);
    EXPECT_STREQ(nodes[1].description, "Dual RS232-HS");

    ftdi.close();
    EXPECT_EQ(ftdi.handle, nullptr);
    EXPECT_EQ(ftdi.usbId, -1);
    second.close();
}

// Once the device is gone from the tree, the info query returns an IO error, and checkStatus
// closes the record and clears its serial number.
TEST_F(FtdiSysfs, UnpluggedDeviceIsAnIoErrorThatClosesTheRecord) {
    zelq::Ftdi ftdi;
    ftdi.handle = platform::openFtdiDevice("ttyUSB0");
    ftdi.readDeviceInfo();
    tree.remove("ttyUSB0");
    uint32_t type = 0, id = 0;
    EXPECT_FALSE(ftdi.checkStatus(int32_t(platform::ftdiDriver().getDeviceInfo(ftdi.handle, &type, &id, nullptr, nullptr, nullptr))));
    EXPECT_EQ(ftdi.lastError, "FTDI: IO ERROR");
    EXPECT_EQ(ftdi.handle, nullptr);
    EXPECT_EQ(ftdi.serialNumber, "");
}

} // namespace
