// The FTDI driver's device list and the USB id of the device a port holds open.
#include "shared/framework/FtdiDeviceList.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/FakeFtdiDriver.h"

#include <gtest/gtest.h>

namespace {

fixtures::FakeFtdiDriver::Device device(uint32_t usbId, const std::string& serial) {
    fixtures::FakeFtdiDriver::Device d;
    d.usbId = usbId;
    d.serialNumber = serial;
    d.description = "cable " + serial;
    return d;
}

TEST(FtdiDeviceList, CopiesEveryRecordOfTheDriver) {
    fixtures::FakeFtdiDriver driver;
    const auto a = driver.addDevice(device(0x04036001, "A1"));
    const auto b = driver.addDevice(device(0x0403BEA7, "B2"));
    const auto list = readFtdiDeviceList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].handle, a);
    EXPECT_EQ(list[0].id, 0x04036001u);
    EXPECT_STREQ(list[0].serialNumber, "A1");
    EXPECT_EQ(list[1].handle, b);
    EXPECT_EQ(list[1].id, 0x0403BEA7u);
    EXPECT_STREQ(list[1].description, "cable B2");
}

TEST(FtdiDeviceList, EmptyWhenTheDriverFailsOrHasNone) {
    fixtures::FakeFtdiDriver driver;
    EXPECT_TRUE(readFtdiDeviceList().empty());
    driver.addDevice(device(0x04036001, "A1"));
    driver.listStatus = platform::FtdiStatusCode::DeviceListNotReady;
    EXPECT_TRUE(readFtdiDeviceList().empty());
}

TEST(FtdiDeviceListUsbId, TheRecordOfThePortsOpenHandle) {
    fixtures::FakeFtdiDriver driver;
    driver.addDevice(device(0x04036001, "A1"));
    const auto mine = driver.addDevice(device(0x0403BEA7, "B2"));
    fixtures::FakeComPort line("ttyUSB1", zelq::ComPort::FtdiDevice);
    fixtures::FakeFtdiComPort port(line);
    port.ftdi().handle = mine;
    EXPECT_EQ(ftdiDeviceListUsbId(&port), 0x0403BEA7u);

    // A handle the driver does not list, and a device gone from the list, match nothing.
    port.ftdi().handle = reinterpret_cast<platform::FtdiHandle>(0x7777);
    EXPECT_EQ(ftdiDeviceListUsbId(&port), 0u);
    port.ftdi().handle = mine;
    driver.close(mine);
    EXPECT_EQ(ftdiDeviceListUsbId(&port), 0u);
}

// A port without an open device must not pick up an unopened device's record, whose handle is null.
class ListsUnopenedDevices : public fixtures::FakeFtdiDriver {
public:
    platform::FtdiStatus getDeviceInfoList(platform::FtdiDeviceListNode* list, uint32_t* count) override {
        const platform::FtdiStatus s = FakeFtdiDriver::getDeviceInfoList(list, count);
        for (uint32_t i = 0; i < *count; ++i)
            list[i].handle = nullptr;
        return s;
    }
};

TEST(FtdiDeviceListUsbId, NoOpenHandleMatchesNothing) {
    ListsUnopenedDevices driver;
    driver.addDevice(device(0x04036001, "A1"));
    fixtures::FakeComPort line("ttyUSB1", zelq::ComPort::FtdiDevice);
    fixtures::FakeFtdiComPort port(line);
    ASSERT_EQ(port.ftdi().handle, nullptr);
    EXPECT_EQ(ftdiDeviceListUsbId(&port), 0u);
    // Not an FTDI port at all.
    EXPECT_EQ(ftdiDeviceListUsbId(&line), 0u);
    EXPECT_EQ(ftdiDeviceListUsbId(nullptr), 0u);
}

} // namespace
