// The command-protocol OBD interface device in this process on the virtual clock, against the
// simulated interface behind a fake FTDI port: identification, the protocol search, logins with one
// answer each, a request per bus kind, idle and logout, decoders and faults.
#include "plugins/wexley/Wexley.h"
#include "plugins/wexley/WexleyFrames.h"
#include "plugins/wexley/WexleySm.h"
#include "tests/plugins/wexley/WexleyRig.h"
#include "shared/framework/Hex.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/FakeFtdiDriver.h"
#include "tests/fixtures/Garbage.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/obd/WexleyInterface.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

using namespace wexley_test;

// frameComplete decides from the bytes alone whether a frame is whole. A lone first byte, a short
// tail and the empty string all count as incomplete.
TEST(WexleyFrames, Completeness) {
    const struct {
        const char* frame;
        bool complete;
    } cases[] = {
        {"02 00", true}, {"02 02 41 00", true}, {"02 02 41", false}, {"02", false},
        {"07 00 04", true}, {"0B 00 08", true}, {"07 00", false}, {"08 00", true},
        {"09 01 02 03", true}, {"06 0A 28 00", false}, {"15", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(WexleyFrames::frameComplete(hex(c.frame)), c.complete) << c.frame;
}

// The data delivered is the bytes after the length byte, as many as it gives: 06 yields 41 00 BE
// 3F B8 11, and the last 00 stays out. In the multi-frame case, the length 0A is met by six bytes
// of the first frame and four of the next. A length of 14 is not met, so nothing is delivered.
TEST(WexleyDecoders, Can11) {
    const struct {
        const char* userdata;
        const char* answer; // empty: nothing delivered
        int id;
    } cases[] = {
        {"07 E8 06 41 00 BE 3F B8 11", "", 0},                     // under ten bytes
        {"07 E8 06 41 00 BE 3F B8 11 00", "41 00 BE 3F B8 11", 0x7E8},
        {"07 E8 85 41 00 BE 3F B8 11 00", "", 0},                   // PCI 0x85
        {"07 E8 00 41 00 BE 3F B8 11 00", "", 0},                   // PCI 0
        {"07 E8 08 41 00 BE 3F B8 11 00", "", 0},                   // over seven
        {"07 E8 10 0A 49 02 01 57 56 57 07 E8 21 5A 5A 5A 31 00 00 00", "49 02 01 57 56 57 5A 5A 5A 31", 0x7E8},
        {"07 E8 10 0A 49 02 01 57 56 57 07 E9 21 5A 5A 5A 31 00 00 00", "", 0}, // foreign id
        {"07 E8 10 0A 49 02 01 57 56 57 07 E8 22 5A 5A 5A 31 00 00 00", "", 0}, // wrong sequence
        {"07 E8 10 14 49 02 01 57 56 57 07 E8 21 5A 5A 5A 31 00 00 00", "", 0}, // short: lost frame
    };
    for (const auto& c : cases) {
        const auto d = WexleyFrames::decodeCan11(hex(c.userdata));
        // Every refused case must leave no answer and must say why in error.
        if (std::string(c.answer).empty()) {
            EXPECT_TRUE(d.answers.empty()) << c.userdata;
            EXPECT_FALSE(d.error.empty()) << c.userdata;
        } else {
            ASSERT_EQ(d.answers.size(), 1u) << c.userdata << " " << d.error;
            EXPECT_EQ(toHex(d.answers[0].data), toHex(hex(c.answer))) << c.userdata;
            EXPECT_EQ(d.answers[0].address, c.id);
        }
    }
}

TEST(WexleyDecoders, Can29Iso9141AndKwp) {
    // The address comes from the fourth byte, 10, and the data again follows the length byte 06.
    auto d = WexleyFrames::decodeCan29(hex("18 DA F1 10 06 41 00 BE 3F B8 11 00"));
    ASSERT_EQ(d.answers.size(), 1u);
    EXPECT_EQ(d.answers[0].address, 0x10);
    EXPECT_EQ(toHex(d.answers[0].data), "41 00 be 3f b8 11");
    // Refused: the length 06 asks for six bytes and only two follow.
    EXPECT_TRUE(WexleyFrames::decodeCan29(hex("18 DA F1 10 06 41 00")).answers.empty());
    // Refused: the length 0A asks for ten bytes and only seven follow.
    EXPECT_TRUE(WexleyFrames::decodeCan29(hex("18 DA F1 10 0A 41 00 BE 3F B8 11 00")).answers.empty());

    // Two ECUs in one data frame: two messages with their addresses.
    const std::string two = WexleyInterface::iso9141Message(0x10, hex("41 00 BE 3F B8 11")) +
                            WexleyInterface::iso9141Message(0x18, hex("41 00 80 00 00 01"));
    d = WexleyFrames::decodeIso9141(two);
    ASSERT_EQ(d.answers.size(), 2u);
    EXPECT_EQ(d.answers[0].address, 0x10);
    EXPECT_EQ(d.answers[1].address, 0x18);
    EXPECT_EQ(toHex(d.answers[1].data), "41 00 80 00 00 01");
    // A wrong checksum drops that message only.
    d = WexleyFrames::decodeIso9141(WexleyInterface::iso9141Message(0x10, hex("41 00 BE 3F B8 11"), false) +
                                    WexleyInterface::iso9141Message(0x18, hex("41 00 80 00 00 01")));
    ASSERT_EQ(d.answers.size(), 1u);
    EXPECT_EQ(d.answers[0].address, 0x18);
    EXPECT_FALSE(d.error.empty());

    d = WexleyFrames::decodeKwp(WexleyInterface::kwpFrame(0x10, hex("41 00 BE 3F")) +
                                WexleyInterface::kwpFrame(0x18, hex("41 00 80 00")));
    ASSERT_EQ(d.answers.size(), 2u);
    EXPECT_EQ(d.answers[1].address, 0x18);
    // Here one bad checksum leaves no answer at all, even for the sound second frame.
    d = WexleyFrames::decodeKwp(WexleyInterface::kwpFrame(0x10, hex("41 00"), false) +
                                WexleyInterface::kwpFrame(0x18, hex("41 00")));
    EXPECT_TRUE(d.answers.empty());
    EXPECT_FALSE(d.error.empty());
}

// The fixed seed 11 makes any failure repeat. The 20000 inputs, 0 to 59 bytes long with about a
// third of their bytes 0x48, go through all four decoders. No decoded answer may be longer than
// its input.
TEST(WexleyDecoders, RandomUserdataNeverOverReads) {
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) {
        std::string u(size_t(rng() % 60), '\0');
        for (auto& b : u) b = char(rng() % 3 == 0 ? 0x48 : rng());
        for (const auto& d : {WexleyFrames::decodeCan11(u), WexleyFrames::decodeCan29(u),
                              WexleyFrames::decodeIso9141(u), WexleyFrames::decodeKwp(u)})
            for (const auto& a : d.answers) EXPECT_LE(a.data.size(), u.size());
    }
}

// The default interface answers the identification. After scan() alone the status is already 3,
// and the machine holds firmware 2600.
TEST(WexleyIdentification, FirmwareAndVersion) {
    Rig rig;
    ASSERT_TRUE(rig.device->scan());
    EXPECT_EQ(rig.device->hardwareInfo.deviceName, "Wexley (QX71B2600)");
    EXPECT_EQ(rig.device->hardwareInfo.firmwareVersion, "v1.23");
    EXPECT_TRUE(rig.sent(hex("13 00 00")));
    EXPECT_EQ(rig.device->machine()->firmware, 2600);
    EXPECT_EQ(rig.device->status.load(), 3);
}

TEST(WexleyIdentification, Refusals) {
    {
        // Without a port the device finds nothing, and a login is still answered.
        fixtures::HostCapture host;
        // With a null port, scan() fails, yet a login is still answered. Its reason is 5, the same
        // reason a login before connect() gets further down.
        Wexley device(host.startTime(), host.exitFlag(), nullptr, host.basePath(), host.queue(), host.logger(), 0);
        EXPECT_FALSE(device.scan());
        LoginParams p;
        p.address = 0x33;
        device.login(p, 3);
        const auto results = host.loginResults();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].second.reason, 5);
    }
    {
        Rig rig(0x04036001); // the driver lists another device behind the port
        EXPECT_FALSE(rig.device->scan());
    }
    {
        // Here the device's own expected id is changed instead, and scan() gives up before writing
        // a single byte.
        Rig rig;
        rig.device->hardwareInfo.usbId = 0x04036001;
        EXPECT_FALSE(rig.device->scan());
        EXPECT_TRUE(rig.line.writtenBytes().empty());
    }
    {
        Rig rig;
        // An interface silent for 1000 ms fails the scan and leaves status 1.
        rig.iface.setFault(WexleyInterface::Fault::Silence, 1000);
        EXPECT_FALSE(rig.device->scan());
        EXPECT_EQ(rig.device->status.load(), 1);
    }
    {
        Rig rig;
        // An interface set to 19200 baud is not found either.
        rig.iface.baud = 19200;
        EXPECT_FALSE(rig.device->scan());
    }
}

TEST(WexleyLogin, HeldProtocolAndSearch) {
    struct Case {
        int firmware, held, found;
        BusId bus;
        int transport, session, baud;
        const char* searchCommand;
    };
    // A held 128 needs no search, so no search command is expected for it. With nothing held, the
    // search runs, sent as 07, or as 0B under firmware 2800. The code the search finds decides
    // bus, transport, session number and baud; held 128 and found 512 both end on bus {6, 1} at
    // 500000. Protocol 4 and address 0x33 come back in every case.
    const Case cases[] = {
        {2600, 128, 0, {6, 1}, 5, 4, 500000, nullptr},
        {2600, 0, 4, {4, 1}, 6, 2, 10400, "07"},
        {2800, 0, 8, {4, 1}, 6, 3, 10400, "0B"},
        {2600, 0, 1, {4, 1}, 8, 2, 10400, "07"},
        {2600, 0, 512, {6, 1}, 5, 5, 500000, "07"},
    };
    for (const auto& c : cases) {
        // A fresh rig for each case, so nothing carries over from one search to the next.
        Rig rig;
        rig.iface.firmware = c.firmware;
        rig.iface.heldProtocol = c.held;
        rig.iface.searchResult = c.found;
        ASSERT_TRUE(rig.connect());
        rig.login(7);
        ASSERT_TRUE(rig.runUntil([&] { return !rig.results(7).empty(); }));
        const auto r = rig.results(7);
        ASSERT_EQ(r.size(), 1u) << c.held << "/" << c.found;
        EXPECT_EQ(r[0].state, 3);
        EXPECT_EQ(r[0].params.bus, c.bus);
        EXPECT_EQ(r[0].params.transport, c.transport);
        EXPECT_EQ(r[0].params.protocol, 4);
        EXPECT_EQ(r[0].sessionNumber, c.session);
        EXPECT_EQ(r[0].baudrate, c.baud);
        EXPECT_EQ(r[0].params.address, 0x33);
        EXPECT_EQ(r[0].connectionParameter, 0x33);
        if (c.searchCommand) { EXPECT_TRUE(rig.sent(hex(c.searchCommand))) << c.searchCommand; }
    }
}

TEST(WexleyLogin, FailuresAnswerOnce) {
    {
        // Each block uses a fresh rig, and each failed login ends in state 4.
        Rig rig; // search finds nothing
        rig.iface.searchResult = 0;
        ASSERT_TRUE(rig.connect());
        rig.login(8);
        ASSERT_TRUE(rig.runUntil([&] { return !rig.results(8).empty(); }));
        EXPECT_EQ(rig.results(8)[0].state, 4);
        EXPECT_EQ(rig.results(8)[0].reason, 0);
    }
    {
        Rig rig; // a code the table does not know: no request could pass
        // 0x300 is 768, the number the log line names.
        rig.iface.heldProtocol = 0x300;
        ASSERT_TRUE(rig.connect());
        rig.login(9);
        ASSERT_TRUE(rig.runUntil([&] { return !rig.results(9).empty(); }));
        EXPECT_EQ(rig.results(9)[0].state, 4);
        EXPECT_TRUE(rig.host.logContains("unknown protocol code 768"));
    }
    {
        Rig rig; // 40 s without a search result
        // The search answer would come only after 60 s, and the device gives up on its own. The
        // clock check treats 1000000 ms as the virtual clock's start, so at least 40 s have
        // passed.
        rig.iface.searchDelayMs = 60000;
        ASSERT_TRUE(rig.connect());
        rig.login(10);
        ASSERT_TRUE(rig.runUntil([&] { return !rig.results(10).empty(); }, 60000));
        EXPECT_EQ(rig.results(10)[0].state, 4);
        EXPECT_GE(rig.clock.nowMs() - 1000000, 40000);
    }
    {
        // Logins 11, 12, 13 and 15 are answered within their calls, before any step of the rig.
        // Login 14 is accepted once the device is connected and is answered only as the device
        // iterates.
        Rig rig; // refusals: wrong bus, wrong address, before Connected, while one runs
        rig.login(11, BusId(BusId::Can, 1));
        rig.login(12, BusId(BusId::Any, -1), 0x01);
        rig.login(13);
        ASSERT_TRUE(rig.connect());
        rig.login(14);
        rig.login(15);
        for (int id : {11, 12, 13, 15}) {
            ASSERT_EQ(rig.results(id).size(), 1u) << id;
            EXPECT_EQ(rig.results(id)[0].state, 4) << id;
        }
        // Reason 5 is for a login before connect(); reason 1 is for a login while another one
        // runs.
        EXPECT_EQ(rig.results(13)[0].reason, 5);
        EXPECT_EQ(rig.results(15)[0].reason, 1);
        rig.runUntil([&] { return !rig.results(14).empty(); });
        EXPECT_EQ(rig.results(14).size(), 1u);
        // A refused login leaves the session's connection alone.
        const int32_t conn = rig.results(14)[0].connectionId;
        // After two steps the session of 14 has started, as in loginAndWait. A login then is
        // refused and must not replace the session's connection id.
        rig.step(2);
        rig.login(16);
        EXPECT_EQ(rig.results(16)[0].state, 4);
        EXPECT_EQ(rig.device->machine()->connectionId, conn);
    }
}

TEST(WexleySession, ARequestPerBusKind) {
    struct Case {
        int code;
        int ecus;
        const char* request;
        std::vector<int> addresses;
        int txAddress;
    };
    // Each code lists how many ECUs answer, the answer addresses in order, and the address the
    // transmit confirmation carries.
    const Case cases[] = {
        {1, 2, "01 00", {0x10, 0x18}, 0xF1},  // ISO 9141, two ECUs in one frame
        {4, 2, "01 00", {0x10, 0x18}, 0xF1},  // KWP2000, two frames
        {128, 1, "01 00", {0x7E8}, 0x7DF},    // CAN 11-bit single frame
        {128, 1, "09 02", {0x7E8}, 0x7DF},    // CAN 11-bit multi-frame
        {512, 1, "01 00", {0x10}, 0xF1},      // CAN 29-bit
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.iface.heldProtocol = c.code;
        if (c.ecus == 2) {
            WexleyInterface::Ecu second;
            second.address = 0x18;
            // The second ECU echoes the request with 0x40 added to its first byte and four bytes
            // appended, so 01 00 gives 41 00 80 00 00 01.
            second.answer = [](const std::string& r) { return std::string(1, char(uint8_t(r[0]) + 0x40)) + r.substr(1) + hex("80 00 00 01"); };
            rig.iface.ecus.push_back(second);
        }
        if (std::string(c.request) == "09 02")
            rig.iface.ecus[0].answer = [](const std::string&) { return hex("49 02 01") + "WVWZZZ1JZ3W386752"; };
        ASSERT_TRUE(rig.connect());
        const int32_t conn = rig.loginAndWait(20);
        ASSERT_GE(conn, 0) << c.code;
        rig.request(conn, hex(c.request), 21);
        // Allows up to 5000 virtual ms for as many answers as there are addresses. Exactly that
        // many must then be there, in the listed order.
        ASSERT_TRUE(rig.runUntil([&] { return rig.of(PT::dataFromConnection, 21).size() >= c.addresses.size(); }, 5000))
            << c.code;
        const auto answers = rig.of(PT::dataFromConnection, 21);
        ASSERT_EQ(answers.size(), c.addresses.size()) << c.code;
        for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].address, c.addresses[i]) << c.code;
        if (std::string(c.request) == "09 02") { EXPECT_EQ(answers[0].data, hex("49 02 01") + "WVWZZZ1JZ3W386752"); }
        const auto confirmations = rig.of(PT::transmitConfirmationConnection, 21);
        ASSERT_EQ(confirmations.size(), 1u);
        EXPECT_EQ(confirmations[0].address, c.txAddress);
        // The next request closes this one.
        rig.request(conn, hex(c.request), 22);
        ASSERT_TRUE(rig.runUntil([&] { return rig.complete(21); }, 5000));
    }
}

// An answer that repeats another identifier than the request's (a late one, or another ECU's stale
// one) is not this request's answer: it is logged as refused and never reaches the host.
TEST(WexleySession, AnAnswerOfAnotherIdentifierIsNotDelivered) {
    // For ISO 9141 and KWP2000 alike, the first ECU repeats the requested 40 07, while the second
    // answers for 40 06.
    for (const int code : {1, 4}) {
        Rig rig;
        rig.iface.heldProtocol = code;
        rig.iface.ecus[0].answer = [](const std::string&) { return hex("62 40 07 11"); };
        WexleyInterface::Ecu second;
        second.address = 0x18;
        second.answer = [](const std::string&) { return hex("62 40 06 22"); };
        rig.iface.ecus.push_back(second);
        ASSERT_TRUE(rig.connect());
        const int32_t conn = rig.loginAndWait(20);
        ASSERT_GE(conn, 0) << code;
        rig.request(conn, hex("22 40 07"), 21);
        // The refusal's log text differs by protocol, with the arrow escaped as &lt;. Waiting for
        // that text makes sure the second answer was read before the deliveries are counted.
        const std::string refusal = code == 4 ? "KWP2000: [PC &lt;- ECU] (Not an answer to 22 40 07, dropped) 62 40 06 22"
                                              : "ISO9141: ERROR [PC &lt;- ECU] 62 40 06 22";
        ASSERT_TRUE(rig.runUntil([&] { return rig.host.logContains(refusal); }, 5000)) << code;
        const auto answers = rig.of(PT::dataFromConnection, 21);
        ASSERT_EQ(answers.size(), 1u) << code;
        EXPECT_EQ(answers[0].data, hex("62 40 07 11")) << code;
        EXPECT_EQ(answers[0].address, 0x10) << code;
    }
}

TEST(WexleySession, IdleLogoutAndLogouts) {
    {
        // Nothing is requested after the login, so the line stays quiet past five seconds within
        // the 8000 steps, and both of these commands must have gone out.
        Rig rig; // five seconds without bytes: idle, logout
        rig.iface.heldProtocol = 4;
        ASSERT_TRUE(rig.connect());
        ASSERT_GE(rig.loginAndWait(30), 0);
        ASSERT_TRUE(rig.runUntil([&] { return !rig.host.packetsOfType(PT::loggedOut).empty(); }, 8000));
        EXPECT_TRUE(rig.sent(hex("0D 04 C1 33 F1 82")));
        EXPECT_TRUE(rig.sent(hex("08")));
    }
    {
        Rig rig; // firmware 2800 ends a KWP2000 connection with 08 only; another id's logout leaves
                 // the session be and is answered at once (nothing of it to end)
        rig.iface.firmware = 2800;
        rig.iface.heldProtocol = 4;
        ASSERT_TRUE(rig.connect());
        const int32_t conn = rig.loginAndWait(31);
        ASSERT_GE(conn, 0);
        const auto loggedOutIds = [&] {
            std::vector<int32_t> ids;
            for (const auto& p : rig.host.packetsOfType(PT::loggedOut)) ids.push_back(boost::any_cast<int32_t>(p.data));
            return ids;
        };
        // A logout for an id other than the session's is answered within the call, with a
        // loggedOut carrying that id and no step needed, and the session goes on.
        rig.device->logout(conn + 100);
        EXPECT_EQ(loggedOutIds(), std::vector<int32_t>{conn + 100});
        // The session's own logout is also answered within the call. Under firmware 2800 the
        // longer command is never sent.
        rig.device->logout(conn);
        EXPECT_EQ(loggedOutIds(), (std::vector<int32_t>{conn + 100, conn}));
        EXPECT_FALSE(rig.sent(hex("0D 04 C1 33 F1 82")));
    }
    {
        Rig rig; // close during the session logs out first
        rig.iface.heldProtocol = 1;
        ASSERT_TRUE(rig.connect());
        ASSERT_GE(rig.loginAndWait(32), 0);
        // close() during a session gives its loggedOut within the call and leaves status 1.
        rig.device->close();
        EXPECT_EQ(rig.host.packetsOfType(PT::loggedOut).size(), 1u);
        EXPECT_EQ(rig.device->status.load(), 1);
    }
}

TEST(WexleySession, ARequestTheSessionEndsUnderGetsOneResponseCompleteBeforeLoggedOut) {
    // The interface acknowledges the first request and never answers it. Then it either goes silent
    // (the next request gets no byte back: the interface is named lost and the session ends) or
    // refuses the next one, which is retried while the host logs out or closes.
    enum class End { Lost, HostLogout, Close };
    struct Case {
        const char* name;
        bool second; // a second request waits behind the first
        End end;
        double endAtMs; // after the first request went out; the loss needs none
    };
    // Only the loss case waits for the device to act by itself. The other cases end the session
    // from the host once endAtMs has passed since the first request was queued.
    const Case cases[] = {
        {"sent when the interface falls silent", true, End::Lost, 0},
        {"retried when the host logs out", true, End::HostLogout, 2100},
        {"retried when the host closes", true, End::Close, 2100},
        {"sent, awaiting its answer when the host logs out", false, End::HostLogout, 500},
        {"sent, awaiting its answer when the host closes", false, End::Close, 500},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.iface.heldProtocol = 1;
        ASSERT_TRUE(rig.connect()) << c.name;
        const int32_t conn = rig.loginAndWait(50);
        ASSERT_GE(conn, 0) << c.name;
        rig.iface.setFault(WexleyInterface::Fault::AckThenSilence);
        rig.request(conn, hex("01 00"), 51);
        if (c.second) rig.request(conn, hex("01 0C"), 52);
        const double start = rig.clock.nowMs();
        const auto loggedOut = [&] { return !rig.host.packetsOfType(PT::loggedOut).empty(); };
        if (c.end == End::Lost) {
            // With the interface silent, the device names it lost, logs that exactly once, and
            // ends the session by itself within 20000 virtual ms.
            ASSERT_TRUE(rig.runUntil(loggedOut, 20000)) << c.name;
            EXPECT_EQ(rig.host.logCount("adapter lost (no answer to the identification within 1000 ms)"), 1)
                << c.name;
        } else {
            ASSERT_TRUE(rig.runUntil([&] { return rig.iface.requests() == 1; }, 100)) << c.name;
            // The next 100 sends are refused, so request 52 is still being retried when the host
            // ends the session.
            if (c.second) rig.iface.setFault(WexleyInterface::Fault::Nak, 100);
            rig.runUntil([&] { return rig.clock.nowMs() - start >= c.endAtMs; });
            ASSERT_FALSE(loggedOut()) << c.name;
            if (c.second) {
                ASSERT_FALSE(rig.complete(52)) << c.name << ": still retried";
            }
            if (c.end == End::HostLogout)
                rig.device->logout(conn);
            else
                rig.device->close();
            // Logout and close must give loggedOut within the call, not on a later iteration.
            ASSERT_TRUE(loggedOut()) << c.name;
        }
        rig.step(10);
        std::vector<int32_t> ids = {51};
        if (c.second) ids.push_back(52);
        // Exactly one notice for each request, and each before the loggedOut.
        const auto& packets = rig.host.packets();
        // Holds the index of the first loggedOut, or the packet count when there is none. In that
        // case every index passes the ordering check below.
        size_t loggedOutAt = packets.size();
        for (size_t i = 0; i < packets.size(); ++i)
            if (packets[i].type == PT::loggedOut && loggedOutAt == packets.size()) loggedOutAt = i;
        for (int32_t id : ids) {
            EXPECT_EQ(rig.of(PT::responseComplete, id).size(), 1u) << c.name << ": request " << id;
            for (size_t i = 0; i < packets.size(); ++i) {
                if (packets[i].type == PT::responseComplete && packets[i].id == id) {
                    EXPECT_LT(i, loggedOutAt) << c.name << ": request " << id;
                }
            }
        }
        EXPECT_EQ(rig.host.packetsOfType(PT::loggedOut).size(), 1u) << c.name;
        // The first request was never answered, so no data may appear for it.
        EXPECT_TRUE(rig.of(PT::dataFromConnection, 51).empty()) << c.name;
    }
}

TEST(WexleyFaults, ARequestRetriedAfterACutAnswerAndGivenUpGetsOneNotice) {
    // Acknowledged, its answer cut after 02 0F: sent again, refused three times, given up.
    Rig rig;
    rig.iface.heldProtocol = 1;
    ASSERT_TRUE(rig.connect());
    const int32_t conn = rig.loginAndWait(60);
    ASSERT_GE(conn, 0);
    rig.iface.setFault(WexleyInterface::Fault::HeadOnly);
    rig.request(conn, hex("01 00"), 61);
    ASSERT_TRUE(rig.runUntil([&] { return rig.iface.requests() == 1; }, 100));
    // Three hundred virtual ms pass with the cut answer before the next three sends are refused.
    rig.step(300);
    rig.iface.setFault(WexleyInterface::Fault::Nak, 3);
    ASSERT_TRUE(rig.runUntil([&] { return rig.complete(61); }, 8000));
    EXPECT_TRUE(rig.host.logContains("request refused 3 times, given up"));
    // The connection still works after the give-up: 62 gets its data, and 63 closes it.
    rig.request(conn, hex("01 0C"), 62);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.of(PT::dataFromConnection, 62).empty(); }, 5000));
    rig.request(conn, hex("01 00"), 63);
    ASSERT_TRUE(rig.runUntil([&] { return rig.complete(62); }, 5000));
    EXPECT_EQ(rig.of(PT::responseComplete, 61).size(), 1u);
    EXPECT_EQ(rig.of(PT::responseComplete, 62).size(), 1u);
}

TEST(WexleyFaults, RequestsEndEvenWhenTheInterfaceMisbehaves) {
    struct Case {
        const char* name;
        int code;
        WexleyInterface::Fault fault;
        bool delivered;
    };
    const Case cases[] = {
        {"refused three times", 1, WexleyInterface::Fault::Nak, false},
        {"split answer", 1, WexleyInterface::Fault::SplitAnswer, true},
        {"answer merged with the ack", 1, WexleyInterface::Fault::Merged, true},
        {"noise before the answer", 1, WexleyInterface::Fault::Noise, true},
        {"bad checksum", 1, WexleyInterface::Fault::BadChecksum, false},
        {"foreign consecutive frame", 128, WexleyInterface::Fault::ForeignConsecutive, false},
        {"lost consecutive frame", 128, WexleyInterface::Fault::LostConsecutive, false},
        {"PCI 0x85", 128, WexleyInterface::Fault::BadPci, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.iface.heldProtocol = c.code;
        if (c.fault == WexleyInterface::Fault::SplitAnswer) // 11 data bytes: the frame starts 02 0F
            rig.iface.ecus[0].answer = [](const std::string&) { return hex("49 02 01 31 32 33 34 35 36 37 38"); };
        // For CAN 11-bit, the long answer gives consecutive frames for the foreign and lost frame
        // faults to spoil. The PCI case keeps the short answer.
        if (c.code == 128 && c.fault != WexleyInterface::Fault::BadPci)
            rig.iface.ecus[0].answer = [](const std::string&) { return hex("49 02 01") + "WVWZZZ1JZ3W386752"; };
        ASSERT_TRUE(rig.connect());
        const int32_t conn = rig.loginAndWait(40);
        ASSERT_GE(conn, 0) << c.name;
        // Nak is set for three refusals; every other fault is set for one.
        rig.iface.setFault(c.fault, c.fault == WexleyInterface::Fault::Nak ? 3 : 1);
        rig.request(conn, hex("09 02"), 41);
        rig.runUntil([&] { return !rig.of(PT::dataFromConnection, 41).empty() || rig.complete(41); }, 4000);
        // Faults the device can work around still deliver the answer; the others must deliver
        // nothing.
        EXPECT_EQ(!rig.of(PT::dataFromConnection, 41).empty(), c.delivered) << c.name;
        // Either way the request ends: at the latest the next request closes it.
        rig.request(conn, hex("01 00"), 42);
        // Exactly one responseComplete, whether the fault ended 41 itself or request 42 did.
        EXPECT_TRUE(rig.runUntil([&] { return rig.complete(41); }, 5000)) << c.name;
        EXPECT_EQ(rig.of(PT::responseComplete, 41).size(), 1u) << c.name;
    }
}

// The interface babbles while a request is in flight: the noise and every frame it makes are still
// logged, a few a second of each kind and then a count, and the request ends once (here: when the
// next request closes it, or with its connection).
TEST(WexleyFaults, GarbageKeepsTheLogBoundedAndTheRequestEndsOnce) {
    Rig rig;
    rig.iface.heldProtocol = 1;
    ASSERT_TRUE(rig.connect());
    const int32_t conn = rig.loginAndWait(40);
    ASSERT_GE(conn, 0);
    // Log entries before this mark belong to connect and login, and they are left out of the rate
    // check.
    const size_t mark = rig.host.logEntries().size();
    rig.request(conn, hex("01 00"), 41);
    std::mt19937 rng(37);
    constexpr double kBytesPerMs = 100; // far past the line's rate: a pseudo-terminal at full speed
    const double end = rig.clock.nowMs() + 5000;
    // Starting 1 ms back makes the first feed 100 bytes. Each step then moves 1 ms, so each feed
    // is 100 bytes, and the 5000 steps feed 500000 bytes in all.
    double fed = rig.clock.nowMs() - 1;
    while (rig.clock.nowMs() < end) {
        const double now = rig.clock.nowMs();
        rig.line.feedNow(fixtures::randomBytes(size_t((now - fed) * kBytesPerMs), rng));
        fed = now;
        rig.step();
    }
    rig.line.purge(); // the babble stops: what the device has not read yet goes too
    rig.request(conn, hex("01 00"), 42);
    // The babble may have cost the connection: either 41 ends when the next request is queued, or
    // loggedOut comes.
    rig.runUntil([&] { return rig.complete(41) || !rig.host.packetsOfType(PT::loggedOut).empty(); }, 10000);
    rig.step(1100); // a second past the last babble: every count has been said
    const size_t ends = rig.of(PT::responseComplete, 41).size();
    EXPECT_TRUE(ends == 1 || (ends == 0 && !rig.host.packetsOfType(PT::loggedOut).empty())) << ends;
    // Allows at most 40 entries in any second after the mark. More than ten lines must be counted
    // in summaries instead of logged, and nothing may still be held back once a quiet second has
    // passed.
    EXPECT_LE(fixtures::busiestLogSecond(rig.host.logEntries(), mark), 40u);
    EXPECT_GT(fixtures::heldBackInSummaries(rig.host.logTexts()).lines, 10u);
    EXPECT_EQ(rig.device->machine()->repeats.heldBack(), 0u);
}

} // namespace
