// plughost ports over a fake device tree.
#include "host/plughost/Commands.h"
#include "platform/Registry.h"
#include "tests/fixtures/SysfsTree.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Ports are listed by name in padded columns: Bluetooth for rfcomm, FTDI for the FTDI tty, and COM
// otherwise. The USB id is shown only for the ACM and FTDI ports, not for the ch341 tty, and the
// serial number only for FTDI.
TEST(PlughostPorts, ListsEveryPortWithClassUsbIdAndSerial) {
    fixtures::SysfsTree tree;
    tree.addUart("ttyS0");
    tree.addFtdi("ttyUSB0", "A1B2C3");
    tree.addAcm("ttyACM0", "2341", "0043", "85");
    tree.addRfcomm("rfcomm0", "00:11:22:33:44:55");
    tree.addUsbSerial("ttyUSB1", "ch341", "1a86", "7523", "");
    auto previous = platform::installRegistryHive(platform::RegistryRoot::LocalMachine, platform::makeSysfsMachineHive());
    std::ostringstream out, err;
    // --sysfs points the command at the fake tree; on failure, the error output is shown.
    EXPECT_EQ(plughost::dispatch({"ports", "--sysfs", tree.root()}, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), "rfcomm0      Bluetooth\n"
                         "ttyACM0      COM       usb 2341:0043\n"
                         "ttyS0        COM\n"
                         "ttyUSB0      FTDI      usb 0403:6001 serial A1B2C3\n"
                         "ttyUSB1      COM\n");
    platform::installRegistryHive(platform::RegistryRoot::LocalMachine, previous);
}

// An empty tree prints a message and returns 0. An unknown option returns 2 and writes the usage
// line to the error stream.
TEST(PlughostPorts, NoPortsAndBadArguments) {
    fixtures::SysfsTree tree;
    auto previous = platform::installRegistryHive(platform::RegistryRoot::LocalMachine, platform::makeSysfsMachineHive());
    std::ostringstream out, err;
    EXPECT_EQ(plughost::dispatch({"ports", "--sysfs", tree.root()}, out, err), 0);
    EXPECT_EQ(out.str(), "no serial ports found\n");
    EXPECT_EQ(plughost::dispatch({"ports", "--bogus"}, out, err), 2);
    EXPECT_EQ(err.str(), "usage: plughost ports [--sysfs DIR]\n");
    platform::installRegistryHive(platform::RegistryRoot::LocalMachine, previous);
}

} // namespace
