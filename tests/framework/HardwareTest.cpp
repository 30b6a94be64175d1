/*
 * Tests Plugin::HardwareSerial and HardwareUsb against fakes: a VirtualClock for time, a
 * HostCapture that records every packet, log line and login result a device sends the host, and a
 * FakeFtdiDriver for FTDI ports. Most tests use the fixture's device on a null port. They register
 * connections through loginCommandResult, then drive the connection, bus and log writers, and
 * check host.packets() by type, id, time and payload. Connections are found by id and raw CAN
 * channels by channel number. The tests check the order of queueing, popping and reporting, and
 * that unknown ids mostly produce nothing.
 */
#include "shared/framework/Ftdi.h"
#include "shared/framework/Hardware.h"
#include "tests/fixtures/FakeFtdiDriver.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <functional>

using namespace Device::Parameter::Data;
using Device::Packet;
namespace PT = Device::PacketType;

namespace {

// Only what the base classes read of a port: its name and type.
template <class Base>
class StubPortOf : public Base {
public:
    // The numeric type is stored and returned unchanged by portType, so each test picks the type
    // by number. Types 2 and 3 act as a plain and a Bluetooth port in PortIdentity.
    StubPortOf(const std::string& portName, int32_t portType) {
        this->setPortName(portName);
        this->type = portType;
    }
    void open() override {}
    void close() override {}
    int32_t portType() override { return this->type; }
    // Writes always report success and reads return zero bytes, so no data ever arrives from the
    // port.
    bool write(const uint8_t*, int32_t) override { return true; }
    int32_t read(uint8_t*, int32_t) override { return 0; }
    // Only records the rate, so nothing is sent anywhere.
    void applyBaudrate(int32_t b) override { this->baud = b; }
};
using StubPort = StubPortOf<zelq::ComPort>;
using StubFtdiPort = StubPortOf<zelq::ComPortFtdi>;

// clock and host are declared before device because members are initialised in declaration order,
// and device's initialiser calls makeSerial, which reads host.
class HardwareTest : public ::testing::Test {
protected:
    fixtures::VirtualClock clock;
    fixtures::HostCapture host;

    // Every device gets option byte 7, which ConstructionValues reads back as optionByte.
    std::unique_ptr<Plugin::HardwareSerial> makeSerial(zelq::ComPort* port) {
        return std::make_unique<Plugin::HardwareSerial>(host.startTime(), host.exitFlag(), port, host.basePath(),
                                                        host.queue(), host.logger(), 7);
    }
    std::unique_ptr<Plugin::HardwareSerial> device = makeSerial(nullptr);

    // Builds a login result for address 0x01 with connection parameter 0x10. Of the states tried
    // in LoginResultsByState, only 3 registers a connection.
    LoginCommandResult result(int32_t state, int32_t protocol, int32_t transport, uint8_t loginFlag = 0) {
        LoginParams params;
        params.address = 0x01;
        params.protocol = protocol;
        params.transport = transport;
        LoginCommandResult r(params);
        r.state = state;
        r.loginFlag = loginFlag;
        r.connectionParameter = 0x10;
        return r;
    }
    // Logs in with state 3 and host id 99, and returns the new connection id. With the defaults,
    // protocol 3, transport 6 and flag 1, the session table gives sessionFlag 1 but queues no
    // session start.
    int32_t loggedIn(int32_t protocol = 3, int32_t transport = 6, uint8_t loginFlag = 1) {
        return device->loginCommandResult(result(3, protocol, transport, loginFlag), 99);
    }
};

} // namespace

// The clock moves 40 ms before construction, yet now() reads 40. Device time is therefore measured
// from the host's start, not from the device's own construction.
TEST_F(HardwareTest, ConstructionValues) {
    clock.advanceMs(40);
    auto d = makeSerial(nullptr);
    EXPECT_EQ(d->hardwareInfo.connectionName, "__DUMMY__");
    EXPECT_EQ(d->hardwareInfo.portName, "");
    EXPECT_EQ(d->hardwareInfo.usbId, -1);
    EXPECT_EQ(d->status, 1);
    EXPECT_EQ(d->initialStatus, 1);
    EXPECT_EQ(d->deviceType, 4);
    EXPECT_EQ(d->optionByte, 7);
    EXPECT_EQ(d->reservedInt1, 2);
    EXPECT_EQ(d->reservedInt2, 2);
    EXPECT_EQ(d->moduleAddresses.size(), 127u);
    EXPECT_EQ(host.logger()->defaultType, 2);
    EXPECT_DOUBLE_EQ(d->now(), 40.0) << "the device clock counts from the host's start";
    // With no port, scanning, opening and the emulator all refuse.
    EXPECT_FALSE(d->scan());
    EXPECT_FALSE(d->open());
    EXPECT_FALSE(d->openEmulator());
    EXPECT_FALSE(d->reservedQuery1(1, 2));

    // HardwareUsb takes its base path directly and has no port argument.
    Plugin::HardwareUsb usb(host.startTime(), host.exitFlag(), "/base", host.queue(), host.logger(), 0);
    EXPECT_EQ(usb.hardwareInfo.connectionName, "USB");
    EXPECT_EQ(usb.basePath, "/base");
}

// FTDI ports take the name "COMn" only when the driver lists their handle with a COM number; no
// number, a driver error or a null handle gives "FTDI". usbId and manufacturer come from the
// port's ftdi record. A plain port uses its name for both names; a Bluetooth port keeps it only as
// the connection name.
TEST_F(HardwareTest, PortIdentity) {
    fixtures::FakeFtdiDriver driver;
    fixtures::FakeFtdiDriver::Device withCom;
    withCom.comPort = 7;
    fixtures::FakeFtdiDriver::Device noCom;
    fixtures::FakeFtdiDriver::Device failing;
    // The driver answers this device's COM-number query with IoError.
    failing.comPortStatus = platform::FtdiStatusCode::IoError;

    struct Case {
        const char* name;
        std::function<std::unique_ptr<zelq::ComPort>()> port;
        const char* connectionName;
        const char* portName;
        int32_t usbId;
        const char* manufacturer;
    };
    // Each case holds a factory, so its port is made fresh inside the loop. The driver handles are
    // taken when cases is built, and driver outlives the loop.
    auto ftdiPort = [](platform::FtdiHandle h) {
        return [h]() -> std::unique_ptr<zelq::ComPort> {
            auto p = std::make_unique<StubFtdiPort>("FT-A", 1);
            p->ftdi().handle = h;
            p->ftdi().manufacturer = "Maker";
            p->ftdi().description = "Cable";
            p->ftdi().serialNumber = "A1B2";
            p->ftdi().usbId = 0x04036001;
            return p;
        };
    };
    const Case cases[] = {
        {"FTDI with COM number", ftdiPort(driver.addDevice(withCom)), "COM7", "FT-A", 0x04036001, "Maker"},
        {"FTDI without COM number", ftdiPort(driver.addDevice(noCom)), "FTDI", "FT-A", 0x04036001, "Maker"},
        {"FTDI with driver error", ftdiPort(driver.addDevice(failing)), "FTDI", "FT-A", 0x04036001, "Maker"},
        {"FTDI without handle", ftdiPort(nullptr), "FTDI", "FT-A", 0x04036001, "Maker"},
        {"plain COM port", [] { return std::make_unique<StubPort>("/dev/ttyS0", 2); }, "/dev/ttyS0", "/dev/ttyS0", -1,
         ""},
        {"Bluetooth port", [] { return std::make_unique<StubPort>("rfcomm0", 3); }, "rfcomm0", "", -1, ""},
    };
    for (const auto& c : cases) {
        auto port = c.port();
        // d is declared after port, so it is destroyed first and never holds a pointer to a freed
        // port.
        auto d = makeSerial(port.get());
        EXPECT_EQ(d->port, port.get());
        EXPECT_EQ(d->hardwareInfo.connectionName, c.connectionName) << c.name;
        EXPECT_EQ(d->hardwareInfo.portName, c.portName) << c.name;
        EXPECT_EQ(d->hardwareInfo.usbId, c.usbId) << c.name;
        EXPECT_EQ(d->hardwareInfo.manufacturer, c.manufacturer) << c.name;
    }
}

// currentValue falls back to defaultValue when optionValues has no entry for the key. The stored
// "false" replaces "true" for fastInit, while interface keeps "*".
TEST_F(HardwareTest, PreselectionOptionsReportDefaultsOrStoredValues) {
    HardwarePreselectionOption a;
    a.key = "interface";
    a.defaultValue = "*";
    HardwarePreselectionOption b;
    b.key = "fastInit";
    b.defaultValue = "true";
    device->options = {a, b};
    device->optionSetName = "set";

    // The argument becomes the reported packet's id (5, then 6).
    device->getHardwarePreselectionOptionsInfo(5);
    device->optionValues["fastInit"] = "false";
    device->getHardwarePreselectionOptionsInfo(6);

    const auto packets = host.packetsOfType(PT::hardwarePreselectionOptionsInfo);
    ASSERT_EQ(packets.size(), 2u);
    const auto& first = boost::any_cast<const HardwarePreselectionOptionsInfo&>(packets[0].data);
    const auto& second = boost::any_cast<const HardwarePreselectionOptionsInfo&>(packets[1].data);
    EXPECT_EQ(packets[0].id, 5);
    EXPECT_EQ(first.name, "set");
    EXPECT_EQ(first.options.front().currentValue, "*");
    EXPECT_EQ(first.options.back().currentValue, "true");
    EXPECT_EQ(second.options.front().currentValue, "*");
    EXPECT_EQ(second.options.back().currentValue, "false");
    // The report also writes each current value back into device->options.
    EXPECT_EQ(device->options.back().currentValue, "false") << "current values stay in the device's list";
}

// addProtocol and addBaudrate append without removing duplicates, so adding twice yields {3, 3}.
// Protocol 6 on a bus makes a raw channel instead, and busQueueSize is -1 until one exists.
TEST_F(HardwareTest, CapabilitiesAndRawChannels) {
    const BusId can(6, 1), kline(4, 1);
    device->addProtocol(kline, 3);
    device->addProtocol(kline, 3);
    device->addBaudrate(kline, 10400);
    device->addBaudrate(kline, 10400);
    EXPECT_EQ(device->hardwareInfo.busCapabilities[kline].protocols, (std::list<int32_t>{3, 3}));
    EXPECT_EQ(device->hardwareInfo.busCapabilities[kline].baudrates, (std::list<int32_t>{10400, 10400}));

    EXPECT_EQ(device->busQueueSize(can), -1);
    device->addProtocol(can, 6);
    EXPECT_EQ(device->hardwareInfo.busCapabilities.count(can), 0u) << "raw makes a channel, not a capability";
    // Channel 1 addresses the raw queue of BusId(6, 1), so the frame raises that bus's queue size
    // to 1.
    device->writeCanPacket(1, Plugin::CanPacket(0x7E0, "\x02\x10\x03"));
    EXPECT_EQ(device->busQueueSize(can), 1);
    device->addProtocol(can, 6);
    // Adding the raw protocol again replaces the queue, dropping the queued frame.
    EXPECT_EQ(device->busQueueSize(can), 0) << "a second raw channel starts empty";
}

// Any pair not in the table returns -1; here only {1, 3} resolves, to 0x10.
TEST_F(HardwareTest, ModuleAddressLookup) {
    EXPECT_EQ(device->lookupModuleAddress({1, 3}), 0x10);
    EXPECT_EQ(device->lookupModuleAddress({10, 3}), -1);
    EXPECT_EQ(device->lookupModuleAddress({1, 2}), -1);
    EXPECT_EQ(device->lookupModuleAddress({0, 3}), -1);
}

// Each state is reported to the host once, with the host's id 40 + state and packet time 0. Only
// state 3 registers a connection and returns a positive id; 4 and 5 return -1 and leave the count
// unchanged.
TEST_F(HardwareTest, LoginResultsByState) {
    for (int32_t state : {3, 4, 5}) {
        host.clear();
        const size_t before = device->connectionsSnapshot().size();
        const int32_t id = device->loginCommandResult(result(state, 3, 6, 1), 40 + state);
        const auto results = host.loginResults();
        ASSERT_EQ(results.size(), 1u) << state;
        EXPECT_EQ(results[0].first, 40 + state);
        EXPECT_EQ(results[0].second.state, state);
        const auto packet = host.packetsOfType(PT::loginCommandResult).at(0);
        EXPECT_EQ(packet.time, 0.0);
        if (state == 3) {
            EXPECT_GT(id, 0);
            EXPECT_EQ(results[0].second.connectionId, id);
            // Reads the raw bytes of the result the host received, pinning connectionId at byte
            // offset 60.
            unsigned char bytes[72];
            std::memcpy(bytes, &results[0].second, 72);
            int32_t atOffset60;
            std::memcpy(&atOffset60, bytes + 60, 4);
            EXPECT_EQ(atOffset60, id);
            EXPECT_EQ(device->connectionsSnapshot().size(), before + 1);
        } else {
            EXPECT_EQ(id, -1);
            EXPECT_EQ(results[0].second.connectionId, -1);
            EXPECT_EQ(device->connectionsSnapshot().size(), before);
        }
    }
}

// All three connection times equal the clock's 12 ms at login.
TEST_F(HardwareTest, RegisteredConnectionFields) {
    clock.advanceMs(12);
    const int32_t id = loggedIn(3, 6, 1);
    const auto c = device->findConnection(id);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->registered, 1);
    EXPECT_EQ(c->address, 0x01);
    EXPECT_EQ(c->parameter, 0x10);
    EXPECT_EQ(c->protocol, 3);
    EXPECT_EQ(c->transport, 6);
    EXPECT_EQ(c->loginFlag, 1);
    EXPECT_DOUBLE_EQ(c->creationTime, 12.0);
    EXPECT_DOUBLE_EQ(c->lastRequestTime, 12.0);
    EXPECT_DOUBLE_EQ(c->lastResponseTime, 12.0);
    const int32_t next = loggedIn();
    EXPECT_EQ(next, id + 1) << "connection ids count up";
}

// Whether sessionFlag is set and a session start is queued depends on protocol, transport and
// login flag. Protocol 3 on transport 6 queues the start only with flag 0; with flag 1,
// sessionFlag is still 1 but nothing is queued. Protocol 4 sets the flag only on transport 8 and
// never queues.
TEST_F(HardwareTest, SessionFlagAndAutomaticSessionStart) {
    struct Case {
        int32_t protocol, transport;
        uint8_t loginFlag;
        uint8_t sessionFlag;
        bool queuesStart;
    };
    const Case cases[] = {
        {2, 7, 0, 0, false}, {3, 6, 0, 1, true},  {3, 6, 1, 1, false}, {3, 2, 0, 1, true}, {4, 8, 0, 1, false},
        {4, 6, 0, 0, false}, {4, 5, 0, 0, false}, {5, 5, 0, 1, false}, {1, 1, 0, 1, false},
    };
    for (const auto& c : cases) {
        const int32_t id = loggedIn(c.protocol, c.transport, c.loginFlag);
        const auto conn = device->findConnection(id);
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->sessionFlag, c.sessionFlag) << c.protocol << "/" << c.transport;
        // ASSERT stops the case before popRequest runs on a queue of the wrong size.
        ASSERT_EQ(conn->requestQueueSize(), c.queuesStart ? 1 : 0) << c.protocol << "/" << c.transport;
        if (c.queuesStart) {
            Packet p;
            ASSERT_TRUE(conn->popRequest(p));
            EXPECT_EQ(p.type, PT::writeConnection);
            EXPECT_EQ(p.id, -4);
            EXPECT_EQ(p.priority, 8);
            const auto& cp = boost::any_cast<const ConnectionPacket&>(p.data);
            // The start request is the two bytes 0x10 0x89, with id -4 and priority 8, addressed
            // to the new connection.
            EXPECT_EQ(cp.data, std::string("\x10\x89", 2));
            EXPECT_EQ(cp.connectionId, id);
        }
    }
}

// The session start queued at login is still popped first with two priority-4 host requests queued
// after it.
TEST_F(HardwareTest, SessionStartPopsBeforeEarlierHostRequests) {
    const int32_t id = loggedIn(3, 6, 0);
    for (int i = 0; i < 2; ++i) {
        Packet req(PT::writeConnection, ConnectionPacket(id, 0.0, "host"), 4);
        device->writeConnectionQueue(req, false);
    }
    Packet p;
    ASSERT_TRUE(device->findConnection(id)->popRequest(p));
    EXPECT_EQ(p.id, -4);
}

// Each writer sends exactly one packet, in call order. dataFromConnection takes its id from
// currentRequestId (77), while dataFromConnectionWithId uses the id given (5). responseComplete
// clears confirmed and sends empty data with address -1. loggedOut sends the bare connection id
// with time 0.
TEST_F(HardwareTest, ConnectionWritersStampAndAddress) {
    const int32_t id = loggedIn();
    auto conn = device->findConnection(id);
    conn->currentRequestId = 77;
    // Set so the test can see the writers clear it and update lastResponseTime.
    conn->awaitingResponse = 1;
    clock.advanceMs(30);
    host.clear();

    device->dataFromConnection(id, "\x50\x89", 0x01);
    device->dataFromConnectionWithId(5, id, "x", -1);
    device->transmitConfirmationConnection(id, "req", 0x01);
    EXPECT_EQ(conn->confirmed, 1);
    device->responseComplete(8, id);
    EXPECT_EQ(conn->confirmed, 0);
    device->writeConnectionResponse(9, PT::dataFromConnection, id, "y", 2);
    device->loggedOut(id);

    const auto& packets = host.packets();
    ASSERT_EQ(packets.size(), 6u);
    // The numbers are the packet types the host received, matched against the calls above in
    // order. writeConnectionResponse with PT::dataFromConnection also comes out as 48.
    const std::pair<int32_t, int32_t> typeAndId[] = {{48, 77}, {48, 5}, {49, 77}, {51, 8}, {48, 9}, {38, 0}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(packets[i].type, typeAndId[i].first) << i;
        EXPECT_EQ(packets[i].id, typeAndId[i].second) << i;
    }
    const auto& first = boost::any_cast<const ConnectionPacket&>(packets[0].data);
    EXPECT_EQ(first.connectionId, id);
    // The connection was made at 0 and the clock now reads 30 ms, so both times equal 30 here.
    EXPECT_DOUBLE_EQ(first.time, 30.0) << "connection time";
    EXPECT_DOUBLE_EQ(packets[0].time, device->now());
    EXPECT_EQ(first.address, 0x01);
    EXPECT_EQ(boost::any_cast<const ConnectionPacket&>(packets[3].data).data, "");
    EXPECT_EQ(boost::any_cast<const ConnectionPacket&>(packets[3].data).address, -1);
    EXPECT_EQ(boost::any_cast<int32_t>(packets[5].data), id);
    EXPECT_EQ(packets[5].time, 0.0);
    EXPECT_DOUBLE_EQ(conn->lastResponseTime, device->now());
    EXPECT_EQ(conn->awaitingResponse, 0);
}

// No writer below sends anything or changes the connection set for an id never registered.
TEST_F(HardwareTest, WritersIgnoreUnknownConnectionIds) {
    loggedIn();
    host.clear();
    const auto before = device->connectionsSnapshot();
    const int32_t unknown = 424242;
    const std::pair<const char*, std::function<void()>> writers[] = {
        {"dataFromConnection", [&] { device->dataFromConnection(unknown, "x", 1); }},
        {"dataFromConnectionWithId", [&] { device->dataFromConnectionWithId(1, unknown, "x", 1); }},
        {"transmitConfirmationConnection", [&] { device->transmitConfirmationConnection(unknown, "x", 1); }},
        {"responseComplete", [&] { device->responseComplete(1, unknown); }},
        {"writeConnectionResponse", [&] { device->writeConnectionResponse(1, 48, unknown, "x", 1); }},
        {"logAdapterMsgEcuSession", [&] { device->logAdapterMsgEcuSession(unknown, 0, "a", "b"); }},
        {"writeConnection", [&] { device->writeConnection(unknown, "x"); }},
        {"writeConnectionQueue",
         [&] { device->writeConnectionQueue(Packet(5, ConnectionPacket(unknown, 0, "x")), true); }},
    };
    for (const auto& w : writers) {
        w.second();
        EXPECT_TRUE(host.packets().empty()) << w.first;
        EXPECT_EQ(device->connectionsSnapshot(), before) << w.first;
    }
    // Sent before the lookup, so these still go out.
    device->writeResponse(unknown, Packet(48, ConnectionPacket(unknown, 0, "x")));
    device->loggedOut(unknown);
    EXPECT_EQ(host.packets().size(), 2u);
}

// A connection the device ended has been reported; the host's logout of it (or a second ending
// path) must not report it again, whether the record is still held or already removed.
TEST_F(HardwareTest, ConnectionIsReportedLoggedOutOnce) {
    // Only the first loggedOut for each id reaches the host. Unlike the never-known id above, an
    // id reported and then removed by removeConnection is not reported again.
    const int32_t kept = loggedIn();
    const int32_t removed = loggedIn();
    host.clear();
    device->loggedOut(kept);
    // Logged out no longer counts as open: a device's one-connection rule must not count it.
    ASSERT_TRUE(device->findConnection(kept));
    EXPECT_FALSE(device->findConnection(kept)->isOpen());
    device->loggedOut(removed);
    device->removeConnection(removed);
    device->loggedOut(kept);
    device->loggedOut(removed);
    const auto& packets = host.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(boost::any_cast<int32_t>(packets[0].data), kept);
    EXPECT_EQ(boost::any_cast<int32_t>(packets[1].data), removed);
}

// Only writeConnection packets are taken, and their payload must be a ConnectionPacket. Login flag
// 1 queues no session start, so the queue holds only what this test adds.
TEST_F(HardwareTest, RequestPathRejectsBadInput) {
    const int32_t id = loggedIn();
    auto conn = device->findConnection(id);
    // Wrong packet type: dropped.
    device->writeConnectionQueue(Packet(PT::writeBus, ConnectionPacket(id, 0, "x")), false);
    EXPECT_FALSE(conn->hasRequest());
    // Wrong payload type: a clear error, nothing queued.
    EXPECT_THROW(device->writeConnectionQueue(Packet(PT::writeConnection, std::string("raw")), false),
                 boost::bad_any_cast);
    EXPECT_FALSE(conn->hasRequest());
    // Urgent and normal go to their own queues; plug-in-made requests have priority 9.
    device->writeConnectionQueue(Packet(PT::writeConnection, ConnectionPacket(id, 0, "u")), true);
    device->writeConnection(id, "n");
    EXPECT_EQ(conn->requestQueueSize(), 1);
    Packet p;
    ASSERT_TRUE(conn->popUrgentRequest(p));
    ASSERT_TRUE(conn->popRequest(p));
    EXPECT_EQ(p.priority, 9);
    EXPECT_EQ(p.id, 0);
    // writeConnection makes requests with priority 9, id 0 and address -1.
    EXPECT_EQ(boost::any_cast<const ConnectionPacket&>(p.data).address, -1);
}

TEST_F(HardwareTest, BusQueue) {
    device->addProtocol(BusId(6, 1), 6);
    BusPacket bp;
    bp.bus = BusId(6, 1);
    bp.data = Plugin::CanPacket(0x7E0, "\x01");
    Packet good(PT::writeBus, bp);
    good.id = 31;

    // Unknown bus: logged and dropped.
    BusPacket other = bp;
    other.bus = BusId(6, 2);
    // BusId(6, 2) has no channel, so this only leaves a log line.
    device->writeBusQueue(Packet(PT::writeBus, other));
    EXPECT_TRUE(host.logContains("Plugin::Hardware::writeBusQueue: unknown Bus"));
    // Wrong types: other packet types dropped silently, wrong payloads are clear errors.
    device->writeBusQueue(Packet(PT::writeConnection, bp));
    EXPECT_THROW(device->writeBusQueue(Packet(PT::writeBus, int32_t(3))), boost::bad_any_cast);
    BusPacket notAFrame = bp;
    notAFrame.data = std::string("frame?");
    EXPECT_THROW(device->writeBusQueue(Packet(PT::writeBus, notAFrame)), boost::bad_any_cast);
    // None of the rejected packets reached the queue.
    EXPECT_EQ(device->busQueueSize(BusId(6, 1)), 0);

    device->writeBusQueue(good);
    EXPECT_EQ(device->busQueueSize(BusId(6, 1)), 1);

    // out and id are preset so a failed read can be shown to leave them untouched.
    Plugin::CanPacket out(0x111, "keep");
    int32_t id = 555;
    EXPECT_FALSE(device->readCanPacket(2, out, id)) << "no channel";
    ASSERT_TRUE(device->readCanPacket(1, out, id));
    EXPECT_EQ(out.canId, 0x7E0);
    // The id read back is the one set on the packet, 31.
    EXPECT_EQ(id, 31);
    out = Plugin::CanPacket(0x111, "keep");
    id = 555;
    EXPECT_FALSE(device->readCanPacket(1, out, id)) << "empty queue";
    EXPECT_EQ(out.canId, 0x111);
    EXPECT_EQ(out.data, "keep");
    EXPECT_EQ(id, 555);

    // dataFromBus with id -1 answers with the last packet taken from that channel.
    host.clear();
    clock.advanceMs(3);
    // With id -1, the reply takes the id of the last frame read from that channel: 31 for channel
    // 1. Channel 2 has none and stays -1, and an explicit 12 is kept.
    device->dataFromBus(Plugin::CanPacket(0x7E8, "\x03\x7f\x10\x11"), 1, -1);
    device->dataFromBus(Plugin::CanPacket(0x7E8, "x"), 2, -1);
    device->dataFromBus(Plugin::CanPacket(0x7E8, "x"), 1, 12);
    const auto packets = host.packetsOfType(PT::dataFromBus);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].id, 31);
    EXPECT_EQ(packets[1].id, -1);
    EXPECT_EQ(packets[2].id, 12);
    const auto& payload = boost::any_cast<const BusPacket&>(packets[0].data);
    EXPECT_EQ(payload.bus, BusId(6, 1));
    // The bus payload carries the device time (3 ms), while the outer packet time is 0.
    EXPECT_DOUBLE_EQ(payload.time, device->now());
    EXPECT_EQ(packets[0].time, 0.0);
    // toString gives the CAN id in lowercase hex in parentheses, then the data bytes.
    EXPECT_EQ(boost::any_cast<const Plugin::CanPacket&>(payload.data).toString(), "(7e8) 03 7f 10 11");
}

// What the device says of each frame it took reaches the watch of that frame, once; a frame it took
// and never spoke for, one no queue took, and one in a queue that was replaced count as not written.
TEST_F(HardwareTest, FrameWriteOutcomesReachTheirWatches) {
    device->addProtocol(BusId(6, 1), Device::Protocol::Raw);
    std::vector<std::string> heard;
    // Each watch records its frame's name and outcome into heard, which the watches capture by
    // reference.
    const auto watch = [&](const std::string& name) {
        return [&heard, name](bool written) { heard.push_back(name + (written ? " written" : " failed")); };
    };
    Plugin::CanPacket out;
    int32_t id = 0;

    device->writeCanPacket(1, Plugin::CanPacket(0x7E0, "a"), watch("a"));
    device->writeCanPacket(1, Plugin::CanPacket(0x7E0, "b"), watch("b"));
    device->writeCanPacket(1, Plugin::CanPacket(0x7E0, "c"));   // no watch
    device->writeCanPacket(1, Plugin::CanPacket(0x7E0, "d"), watch("d"));
    // No queue takes a frame for channel 3, so its watch hears "failed" at once and the same
    // unknown Bus line is logged.
    device->writeCanPacket(3, Plugin::CanPacket(0x7E0, "e"), watch("e"));   // no such bus
    EXPECT_EQ(heard, std::vector<std::string>{"e failed"});
    EXPECT_TRUE(host.logContains("Plugin::Hardware::writeBusQueue: unknown Bus"));

    ASSERT_TRUE(device->readCanPacket(1, out, id));
    // The outcome applies to the frame most recently read, here "a"; the second report for it is
    // ignored.
    device->canPacketWritten(1, true);
    device->canPacketWritten(1, false);   // said twice: the first word holds
    ASSERT_TRUE(device->readCanPacket(1, out, id));
    device->canPacketWritten(1, false);
    ASSERT_TRUE(device->readCanPacket(1, out, id));
    // Frame "c" has no watch, so this report adds nothing.
    device->canPacketWritten(1, true);    // a frame without a watch
    ASSERT_TRUE(device->readCanPacket(1, out, id));
    EXPECT_EQ(out.data, "d");
    // "d" is taken and not spoken for; taking the next frame settles it as not written.
    device->writeCanPacket(1, Plugin::CanPacket(0x7E0, "f"), watch("f"));
    // Reading "f" settles the earlier "d", never reported, as failed.
    ASSERT_TRUE(device->readCanPacket(1, out, id));
    EXPECT_EQ(heard, (std::vector<std::string>{"e failed", "a written", "b failed", "d failed"}));

    // A replaced queue's frames are never written; the frame taken before is settled with them.
    device->writeCanPacket(1, Plugin::CanPacket(0x7E0, "g"), watch("g"));
    // Replacing the queue fails "f", read but unreported, and then the unread "g", in that order.
    device->addProtocol(BusId(6, 1), Device::Protocol::Raw);
    EXPECT_EQ(heard,
              (std::vector<std::string>{"e failed", "a written", "b failed", "d failed", "f failed", "g failed"}));
    device->canPacketWritten(1, true);   // nothing taken from the new queue: no one to tell
    EXPECT_EQ(heard.size(), 6u);
}

// Each log writer sends one packet to the host, in call order.
TEST_F(HardwareTest, LogPacketWriters) {
    const int32_t id = loggedIn();
    clock.advanceMs(4);
    host.clear();
    device->logAdapterMsgEcuSession(id, 1, "second", "text");
    device->logMsgDiagnoseSession("diag");
    LogMsgCan can;
    can.canId = 0x7E8;
    device->logMsgCan(can);
    const auto& p = host.packets();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].type, PT::logAdapterMsgEcuSession);
    const auto& a = boost::any_cast<const LogAdapterMsg&>(p[0].data);
    EXPECT_EQ(a.text, "text");
    EXPECT_EQ(a.secondText, "second");
    EXPECT_EQ(a.direction, 1);
    // 4 ms: the clock advanced after login and before the call.
    EXPECT_DOUBLE_EQ(a.time, 4.0);
    EXPECT_EQ(p[1].type, PT::logMsgDiagnoseSession);
    // The outer packet time is 0, while the LogMsg inside carries now().
    EXPECT_EQ(p[1].time, 0.0);
    EXPECT_EQ(boost::any_cast<const LogMsg&>(p[1].data).id, -1);
    EXPECT_DOUBLE_EQ(boost::any_cast<const LogMsg&>(p[1].data).time, device->now());
    EXPECT_EQ(p[2].type, PT::logMsgCan);
    EXPECT_EQ(p[2].id, -1);
    // Each packet to the host is logged too.
    EXPECT_TRUE(host.logContains("writePluginResponse id:-1 type:logMsgCan"));
}

// exitRequested follows the host's flag, so a request made after construction is seen.
TEST_F(HardwareTest, ExitFlagIsSeen) {
    EXPECT_FALSE(device->exitRequested());
    host.requestExit();
    EXPECT_TRUE(device->exitRequested());
}
