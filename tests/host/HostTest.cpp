// The plug-in boundary end to end: a real shared object, loaded with dlopen, driven through its
// exports and virtual operations, answering through the host's response queue.
#include "host/Host.h"
#include "host/plughost/Commands.h"
#include "shared/framework/Ftdi.h"
#include "shared/framework/Payloads.h"
#include "tests/fixtures/HostCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

using namespace Device::Parameter::Data;
namespace PT = Device::PacketType;

namespace {

// Path of the serial test plug-in under the build's TEST_PLUGIN_DIR. The USB plug-in next to it
// differs, as the tests below check, in its factory export and in the names its device reports.
const std::string kSerialPlugin = TEST_PLUGIN_DIR "/libTestSerial.so";
const std::string kUsbPlugin = TEST_PLUGIN_DIR "/libTestUsb.so";

// Only what the base classes read of a port: its name and type.
class NamedPort : public zelq::ComPortFtdi {
public:
    // Sets only the port name, through setPortName, and the type field. Every I/O override below
    // does nothing, so the plug-in gets a port it can identify but that never carries a byte.
    NamedPort(const std::string& portName, int32_t portType) {
        setPortName(portName);
        type = portType;
    }
    void open() override {}
    void close() override {}
    int32_t portType() override { return type; }
    bool write(const uint8_t*, int32_t) override { return true; }
    int32_t read(uint8_t*, int32_t) override { return 0; }
    void applyBaudrate(int32_t) override {}
};

// Wraps the bytes in a ConnectionPacket for the given connection, with 0.0 as its second field.
// The id is copied onto the answers, which lets the test match answer 22 and answer 21 to their
// requests.
Device::Packet request(int32_t connectionId, const std::string& bytes, int32_t id) {
    Device::Packet p(PT::writeConnection, ConnectionPacket(connectionId, 0.0, bytes));
    p.id = id;
    return p;
}

} // namespace

// Two calls must return the very same pointer, not just equal text. The text has the layout of the
// compiler's date and time macros: a month abbreviation, the day padded with a space, a four-digit
// year, then hh:mm:ss.
TEST(PluginBoundary, BuildTimeIsOneStaticText) {
    host::PluginLibrary lib(kSerialPlugin);
    const char* first = lib.buildTime();
    EXPECT_EQ(lib.buildTime(), first);
    EXPECT_TRUE(std::regex_match(first, std::regex("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << first;
    EXPECT_EQ(lib.factoryKind(), host::FactoryKind::HardwareSerial);
    EXPECT_STREQ(lib.factoryName(), "createInstanceHardwareSerial");
    EXPECT_STREQ(host::PluginLibrary(kUsbPlugin).factoryName(), "createInstanceHardwareUsb");
}

// The error text must name the path that failed to load. A library that loads but lacks the
// plug-in exports must also throw runtime_error.
TEST(PluginBoundary, BadFilesGiveClearErrors) {
    try {
        host::PluginLibrary lib("/nonexistent/libNothing.so");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot load /nonexistent/libNothing.so"), std::string::npos) << e.what();
    }
    // A shared object without the exports (the C library is one).
    EXPECT_THROW(host::PluginLibrary("libm.so.6"), std::runtime_error);
}

// With no port, the serial device reports the connection name "__DUMMY__" and a null port. With a
// port, the port's name becomes both connection and port name, and the pointer passed in is stored
// unchanged.
TEST(PluginBoundary, FactoryWithAndWithoutPort) {
    {
        host::Host h(kSerialPlugin);
        EXPECT_EQ(h.device().hardwareInfo.connectionName, "__DUMMY__");
        EXPECT_EQ(h.device().hardwareInfo.deviceName, "Test device");
        EXPECT_EQ(h.device().status, 0);
        auto* serial = dynamic_cast<Plugin::HardwareSerial*>(&h.device());
        ASSERT_NE(serial, nullptr);
        EXPECT_EQ(serial->port, nullptr);
    }
    {
        NamedPort port("/dev/ttyUSB3", 2);
        host::Host h(kSerialPlugin, &port);
        EXPECT_EQ(h.device().hardwareInfo.connectionName, "/dev/ttyUSB3");
        EXPECT_EQ(h.device().hardwareInfo.portName, "/dev/ttyUSB3");
        EXPECT_EQ(static_cast<Plugin::HardwareSerial&>(h.device()).port, &port);
    }
    {
        // The plug-in recognises the host's FTDI port class across the boundary.
        NamedPort port("FT-A", 1);
        // When the port's FTDI details are filled in, the plug-in names the connection "FTDI" and
        // copies the manufacturer and USB id from them.
        port.ftdi().manufacturer = "Maker";
        port.ftdi().usbId = 0x04036001;
        host::Host h(kSerialPlugin, &port);
        EXPECT_EQ(h.device().hardwareInfo.connectionName, "FTDI");
        EXPECT_EQ(h.device().hardwareInfo.manufacturer, "Maker");
        EXPECT_EQ(h.device().hardwareInfo.usbId, 0x04036001);
    }
    {
        // The USB plug-in is built without a port and names its connection "USB".
        host::Host h(kUsbPlugin);
        EXPECT_EQ(h.device().hardwareInfo.connectionName, "USB");
        EXPECT_EQ(h.device().hardwareInfo.deviceName, "Test USB device");
    }
}

TEST(PluginBoundary, LoginRequestAnswerLogout) {
    host::Host h(kSerialPlugin);
    h.context().logger.setEnabled(true);
    // scan and open must both succeed before a login. The test device's status goes from 0 to 5 on
    // open.
    ASSERT_TRUE(h.scan());
    ASSERT_TRUE(h.open());
    EXPECT_EQ(h.device().status, 5);

    // Address 0x01 is accepted: state 3 and a positive connection id. Address 0x55 fails: state 4
    // and connection id -1. Each answer carries the id given to login.
    LoginParams good;
    good.address = 0x01;
    LoginParams bad;
    bad.address = 0x55;
    h.login(good, 11);
    h.login(bad, 12);
    // takePackets empties the collected packets, so each later call sees only what arrived after
    // the one before.
    auto packets = h.takePackets();
    ASSERT_EQ(packets.size(), 2u);
    const auto ok = boost::any_cast<LoginCommandResult>(packets[0].data);
    const auto failed = boost::any_cast<LoginCommandResult>(packets[1].data);
    EXPECT_EQ(packets[0].id, 11);
    EXPECT_EQ(ok.state, 3);
    EXPECT_GT(ok.connectionId, 0);
    EXPECT_EQ(packets[1].id, 12);
    EXPECT_EQ(failed.state, 4);
    EXPECT_EQ(failed.connectionId, -1);

    // Host requests go in through the framework's queue operation; answers come back on iterate.
    h.writeConnectionQueue(request(ok.connectionId, "\x1A\x9B", 21));
    // The request passed with true is answered first: id 22 comes back before 21. The test plug-in
    // answers with the bytes reversed, so "urgent" becomes "tnegru" and "\x1A\x9B" becomes
    // "\x9B\x1A".
    h.writeConnectionQueue(request(ok.connectionId, "urgent", 22), true);
    // A writeConnection packet that holds an int instead of a ConnectionPacket throws bad_any_cast
    // from the queue operation itself, before anything is queued.
    EXPECT_THROW(h.writeConnectionQueue(Device::Packet(PT::writeConnection, 5)), boost::bad_any_cast);
    // Nothing is answered until iterate. It yields four packets: the urgent data, a
    // responseComplete, then request 21's data at index 2.
    h.iterate();
    packets = h.takePackets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].type, PT::dataFromConnection);
    EXPECT_EQ(packets[0].id, 22);
    EXPECT_EQ(boost::any_cast<const ConnectionPacket&>(packets[0].data).data, "tnegru");
    EXPECT_EQ(packets[1].type, PT::responseComplete);
    EXPECT_EQ(packets[2].id, 21);
    EXPECT_EQ(boost::any_cast<const ConnectionPacket&>(packets[2].data).data, "\x9B\x1A");

    // Logout answers at once with a single loggedOut packet whose data is the connection id.
    h.logout(ok.connectionId);
    packets = h.takePackets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, PT::loggedOut);
    EXPECT_EQ(boost::any_cast<int32_t>(packets[0].data), ok.connectionId);

    bool sawOpen = false;
    for (const auto& e : h.takeLogEntries())
        sawOpen |= fixtures::HostCapture::unwrap(e.text) == "Test device (__DUMMY__): open";
    EXPECT_TRUE(sawOpen);
}

// Each case passes argv to dispatch without a program name and checks the exit code: 0 for
// success, 1 for a plug-in that cannot load, 2 for a usage error. It also checks that each outHas
// part is on stdout and errHas is on stderr.
TEST(Plughost, InfoAndErrors) {
    struct Case {
        std::vector<std::string> argv;
        int code;
        std::vector<std::string> outHas;
        std::string errHas;
    };
    const Case cases[] = {
        {{"info", kSerialPlugin},
         0,
         {"build time:  ", "factory:     createInstanceHardwareSerial", "device name: Test device", "device type: 4",
          "status:      0"},
         ""},
        {{"info", kUsbPlugin}, 0, {"factory:     createInstanceHardwareUsb", "device name: Test USB device"}, ""},
        {{"info", "/nonexistent.so"}, 1, {}, "cannot load /nonexistent.so"},
        {{"info"}, 2, {}, "usage: plughost info PLUGIN.so"},
        {{"frobnicate"}, 2, {}, "unknown command \"frobnicate\""},
        {{}, 2, {}, "usage: plughost COMMAND"},
        {{"help"}, 0, {"plughost info PLUGIN.so"}, ""},
        {{"--help"}, 0, {"plughost run PLUGIN.so", "plughost ports", "plughost COMMAND --help"}, ""},
        // Help of one command, never taken for its arguments.
        {{"info", "--help"}, 0, {"usage: plughost info PLUGIN.so"}, ""},
        {{"ports", "--help"}, 0, {"usage: plughost ports"}, ""},
        {{"run", "--help"}, 0, {"--usb-id VVVV:PPPP", "--ftdi SERIAL", "--can-id", "frame ID HEX...", "exit status"}, ""},
        {{"run", kSerialPlugin, "--help"}, 0, {"usage: plughost run PLUGIN.so"}, ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(plughost::dispatch(c.argv, out, err), c.code) << err.str();
        for (const auto& part : c.outHas)
            EXPECT_NE(out.str().find(part), std::string::npos) << out.str();
        // An empty errHas always passes, because find of an empty string returns 0.
        EXPECT_NE(err.str().find(c.errHas), std::string::npos) << err.str();
    }
}
