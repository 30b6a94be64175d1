// The USB CAN adapter device in this process on the virtual clock, against the simulated adapter
// and an ISO 15765-2 ECU on the simulated bus: wire vectors, reply cutting and CAN records, the
// probe order, set-up, logins (one answer each), requests, the poll, and faults.
#include "plugins/sorvik/Sorvik.h"
#include "tests/plugins/sorvik/SorvikRig.h"
#include "shared/can/SmIsoTp.h"
#include "shared/framework/Hex.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/Garbage.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/can/CanBus.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/usbcan/SorvikAdapter.h"

#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <random>

namespace {

using namespace sorvik_test;

TEST(SorvikWire, CommandCrcs) {
    const struct {
        const char* command;
        uint8_t crc;
    } cases[] = {
        {"7E", 0x1B}, {"81 02 00 07", 0x24}, {"83 01 01", 0xA1}, {"A4 01 00", 0xA3},
        {"40 02 04 00", 0xF8}, {"A4 06 00 73 E0 02 10 03", 0xC8}, {"40 07 40 74 E8 03 7F 10 78", 0x7A},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sorvik::Sm::crc8(hex(c.command)), c.crc) << c.command;
        EXPECT_EQ(SorvikAdapter::crc8(hex(c.command)), c.crc) << c.command;
    }
}

TEST(SorvikWire, ReplyCutting) {
    using K = Sorvik::Reply::Kind;
    const struct {
        const char* bytes;
        K kind;
        const char* cut;
        const char* surplus;
    } cases[] = {
        {"", K::None, "", ""},
        {"00", K::Short, "00", ""},
        {"95", K::Short, "95", ""},
        {"95 01", K::Short, "95 01", ""}, // not the identification answer
        {"53 01", K::Short, "53 01", ""},
        {"40", K::None, "", ""},
        {"40 02 04", K::None, "", ""},
        {"40 02 04 00 F8", K::Framed, "40 02 04 00 F8", ""},
        {"40 02 04 00 F9", K::BadCrc, "40 02 04 00 F9", ""},
        {"40 02 04 00 F8 13 37", K::Framed, "40 02 04 00 F8", "13 37"},
        {"40 07 40 74 E8 03 7F 10 78 7A", K::Framed, "40 07 40 74 E8 03 7F 10 78 7A", ""},
    };
    for (const auto& c : cases) {
        const Sorvik::Reply r = Sorvik::cutReply(hex(c.bytes));
        EXPECT_EQ(int(r.kind), int(c.kind)) << c.bytes;
        EXPECT_EQ(toHex(r.bytes), toHex(hex(c.cut))) << c.bytes;
        EXPECT_EQ(toHex(r.surplus), toHex(hex(c.surplus))) << c.bytes;
    }
    EXPECT_TRUE(Sorvik::Sm::echoDetected(hex("95")));
    EXPECT_FALSE(Sorvik::Sm::echoDetected(hex("95 01")));
}

TEST(SorvikWire, CanRecords) {
    const struct {
        const char* reply;
        std::vector<std::pair<int, const char*>> frames;
        bool error;
    } cases[] = {
        {"40 02 04 00 F8", {}, false},
        {"40 07 40 74 E8 03 7F 10 78 7A", {{0x7E8, "03 7F 10 78"}}, false},
        {"40 05 44 00 70 E8 00", {{0x7E8, ""}}, false},
        {"40 08 40 72 E8 01 02 71 E9 03 00", {{0x7E8, "01 02"}, {0x7E9, "03"}}, false},
        {"40 0C 40 79 E8 01 02 03 04 05 06 07 08 09 00", {}, true},       // length nibble 9
        {"40 04 40 A0 12 34 00", {}, true},                               // A0 record
        {"40 05 40 74 E8 03 7F 00", {}, true},                            // says 4 bytes, 2 there
        {"40 09 40 72 E8 01 02 F9 E9 03 00 00", {{0x7E8, "01 02"}}, true}, // runs past the reply: stops
        // A bad record is skipped by its own length; the good one after it is kept.
        {"40 12 40 79 E8 01 02 03 04 05 06 07 08 09 74 E8 03 7F 10 78 00", {{0x7E8, "03 7F 10 78"}}, true},
        {"40 0B 40 F2 E8 01 02 74 E9 03 7F 10 78 00", {{0x7E9, "03 7F 10 78"}}, true}, // id nibble over 7
        {"40 07 40 A0 12 72 E8 01 02 00", {{0x7E8, "01 02"}}, true},                   // A0 record
    };
    for (const auto& c : cases) {
        const Sorvik::Records r = Sorvik::parseRecords(hex(c.reply));
        ASSERT_EQ(r.frames.size(), c.frames.size()) << c.reply;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(r.frames[i].canId, c.frames[i].first) << c.reply;
            EXPECT_EQ(toHex(r.frames[i].data), toHex(hex(c.frames[i].second))) << c.reply;
            EXPECT_LE(r.frames[i].data.size(), 8u);
        }
        EXPECT_EQ(!r.error.empty(), c.error) << c.reply << ": " << r.error;
    }
}

TEST(SorvikWire, RandomRepliesNeverOverRead) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes(size_t(rng() % 40), '\0');
        for (auto& b : bytes) b = char(rng() % 4 == 0 ? 0x40 : rng());
        const Sorvik::Reply r = Sorvik::cutReply(bytes);
        const Sorvik::Records rec = Sorvik::parseRecords(r.kind == Sorvik::Reply::Kind::Framed ? r.bytes : bytes);
        for (const auto& f : rec.frames) {
            EXPECT_LE(f.data.size(), 8u);
            EXPECT_LE(f.canId, 0x7FF);
        }
    }
}

TEST(SorvikScan, BaudOrderByUsbId) {
    const struct {
        int32_t usbId;
        int adapterBaud;
        bool found;
        std::vector<int> bauds;
    } cases[] = {
        {0x04036015, 921600, true, {3000000, 921600}},
        {0x04036015, 3000000, true, {3000000}},
        {0x0403BCF0, 921600, true, {921600}},
        {-1, 3000000, false, {921600}},
    };
    for (const auto& c : cases) {
        Rig rig(c.usbId, c.adapterBaud);
        EXPECT_EQ(rig.device->scan(), c.found) << std::hex << c.usbId;
        EXPECT_EQ(rig.baudsSet(), c.bauds) << std::hex << c.usbId;
        EXPECT_EQ(rig.device->status.load(), c.found ? 3 : 1);
        EXPECT_TRUE(rig.adapter.violations().empty());
    }
}

TEST(SorvikScan, RefusalsAndFaults) {
    {
        Rig rig;
        rig.line.setPortType(zelq::ComPort::BluetoothPort);
        EXPECT_FALSE(rig.device->scan());
        EXPECT_TRUE(rig.line.writtenBytes().empty());
    }
    {
        Rig rig;
        rig.adapter.setFault(SorvikAdapter::Fault::Silence);
        EXPECT_FALSE(rig.device->scan());
        EXPECT_FALSE(rig.device->open());
        EXPECT_EQ(rig.device->status.load(), 1);
    }
    {
        Rig rig;
        rig.adapter.setFault(SorvikAdapter::Fault::IdentifyPlus);
        EXPECT_FALSE(rig.device->scan());
    }
    {
        Rig rig;
        rig.line.failNextSetBaud();
        EXPECT_FALSE(rig.device->scan());
        EXPECT_FALSE(rig.host.logContains("findHardware->exception"));
    }
    {
        // Without a port the device answers nothing and offers nothing.
        fixtures::HostCapture host;
        Sorvik device(host.startTime(), host.exitFlag(), nullptr, host.basePath(), host.queue(), host.logger(), 0);
        EXPECT_FALSE(device.scan());
        EXPECT_FALSE(device.open());
        device.iterate();
        LoginParams p;
        p.bus = BusId(BusId::Can, 1);
        device.login(p, 5);
        const auto results = host.loginResults();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].second.reason, 5);
        EXPECT_EQ(device.deviceType, 7);
        EXPECT_EQ(device.hardwareInfo.features, (std::vector<int32_t>{7, 1}));
    }
}

TEST(SorvikConnected, OpenSendsTheSetUpCommands) {
    Rig rig;
    ASSERT_TRUE(rig.connect());
    EXPECT_EQ(rig.device->status.load(), 5);
    const auto& commands = rig.adapter.commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(toHex(commands[0]), "00");
    EXPECT_EQ(toHex(commands[1]), "7e 1b");
    EXPECT_EQ(toHex(commands[2]), "81 02 00 07 24");
    EXPECT_EQ(toHex(commands[3]), "83 01 01 a1");
    rig.step();
    EXPECT_EQ(toHex(rig.adapter.commands().back()), "a4 01 00 a3");
}

TEST(SorvikConnected, IsoTpLoginRequestsAndLogout) {
    Rig rig;
    ASSERT_TRUE(rig.connect());
    const int32_t conn = rig.loginAndWait(11);
    ASSERT_GE(conn, 0) << rig.host.logTexts().back();
    EXPECT_EQ(rig.results(11).size(), 1u);

    rig.request(conn, hex("01 00"), 21);
    ASSERT_TRUE(rig.runUntil([&] { return rig.count(PT::responseComplete, 21) > 0; }));
    ASSERT_EQ(rig.answers(21).size(), 1u);
    EXPECT_EQ(toHex(rig.answers(21)[0]).substr(0, 5), "41 00");

    // A multi-frame answer: the flow control goes out through a transmit command.
    rig.request(conn, hex("09 02"), 22);
    ASSERT_TRUE(rig.runUntil([&] { return rig.count(PT::responseComplete, 22) > 0; }));
    ASSERT_EQ(rig.answers(22).size(), 1u);
    EXPECT_EQ(rig.answers(22)[0], hex("49 02 01") + "WVWZZZ1JZ3W386752");
    EXPECT_TRUE(rig.ecu.violations().empty());
    EXPECT_TRUE(rig.adapter.violations().empty());

    rig.device->logout(conn);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.host.packetsOfType(PT::loggedOut).empty(); }));
    // Nothing more for that login, not even when the device goes.
    rig.device.reset();
    EXPECT_EQ(rig.results(11).size(), 1u);
}

TEST(SorvikConnected, RawFramesAreSentAndConfirmedOnce) {
    Rig rig;
    ASSERT_TRUE(rig.connect());
    rig.queueRawFrame(Plugin::CanPacket(0x7E0, hex("02 10 03")), 31);
    Plugin::CanPacket extended(0x18DA10F1, hex("02 10 03"), 1);
    rig.queueRawFrame(extended, 32);
    rig.queueRawFrame(Plugin::CanPacket(0x7E0, std::string(9, 'x')), 33);
    rig.step();
    bool seen = false;
    for (const auto& c : rig.adapter.commands()) seen |= toHex(c) == "a4 06 00 73 e0 02 10 03 c8";
    EXPECT_TRUE(seen);
    EXPECT_EQ(rig.count(PT::transmitConfirmationBusPacket, 31), 1);
    EXPECT_EQ(rig.count(PT::transmitConfirmationBusPacket, 32), 0);
    EXPECT_EQ(rig.count(PT::transmitConfirmationBusPacket, 33), 0);
    EXPECT_EQ(rig.adapter.transmitted().size(), 1u);
    EXPECT_TRUE(rig.adapter.violations().empty());
}

TEST(SorvikConnected, ReceivedFramesReachTheHost) {
    Rig rig;
    ASSERT_TRUE(rig.connect());
    rig.adapter.onCanFrame(Plugin::CanPacket(0x7E8, hex("03 7F 10 78")));
    rig.step();
    const auto frames = rig.host.packetsOfType(PT::dataFromBus);
    ASSERT_EQ(frames.size(), 1u);
    const auto frame = boost::any_cast<Plugin::CanPacket>(boost::any_cast<BusPacket>(frames[0].data).data);
    EXPECT_EQ(frame.canId, 0x7E8);
    EXPECT_EQ(toHex(frame.data), "03 7f 10 78");
}

TEST(SorvikConnected, EveryLoginIsAnsweredOnce) {
    struct Case {
        const char* name;
        bool connect;
        BusId bus;
        int32_t reason;
    };
    const Case cases[] = {
        {"before Connected", false, BusId(BusId::Can, 1), 5},
        {"K-line bus", true, BusId(BusId::KLine, 1), 5},
        {"unknown bus", true, BusId(BusId::Can, 2), 6},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.connect) { ASSERT_TRUE(rig.connect()); }
        rig.login(41, c.bus);
        rig.runUntil([] { return false; }, 20);
        const auto r = rig.results(41);
        ASSERT_EQ(r.size(), 1u) << c.name;
        EXPECT_EQ(r[0].state, 4) << c.name;
        EXPECT_EQ(r[0].reason, c.reason) << c.name;
    }
    {
        // A second login while the first runs, then one to an address already connected.
        Rig rig;
        ASSERT_TRUE(rig.connect());
        rig.login(51);
        rig.login(52);
        ASSERT_EQ(rig.results(52).size(), 1u);
        EXPECT_EQ(rig.results(52)[0].reason, 1);
        rig.runUntil([&] { return !rig.results(51).empty(); });
        ASSERT_EQ(rig.results(51).size(), 1u);
        EXPECT_EQ(rig.results(51)[0].state, 3);
        rig.login(53);
        ASSERT_EQ(rig.results(53).size(), 1u);
        EXPECT_EQ(rig.results(53)[0].reason, 7);
    }
}

TEST(SorvikFaults, PollLossAnswersThePendingLogin) {
    Rig rig;
    ASSERT_TRUE(rig.connect());
    rig.ecu.setFault(fixtures::IsoTpEcu::Fault::Silence);
    rig.login(61);
    rig.adapter.setFault(SorvikAdapter::Fault::Silence);
    rig.step();
    EXPECT_EQ(rig.device->status.load(), 1);
    const auto r = rig.results(61);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].state, 4);
    EXPECT_EQ(r[0].reason, 0);
    rig.runUntil([] { return false; }, 50);
    EXPECT_EQ(rig.results(61).size(), 1u);
}

TEST(SorvikFaults, BadRepliesAreDroppedAndSaid) {
    {
        Rig rig;
        ASSERT_TRUE(rig.connect());
        rig.adapter.onCanFrame(Plugin::CanPacket(0x7E8, hex("03 7F 10 78")));
        rig.adapter.setFault(SorvikAdapter::Fault::BadCrc);
        rig.step();
        EXPECT_TRUE(rig.host.packetsOfType(PT::dataFromBus).empty());
        EXPECT_TRUE(rig.host.logContains("wrong CRC"));
        EXPECT_EQ(rig.device->status.load(), 5); // the adapter answered
    }
    {
        Rig rig;
        ASSERT_TRUE(rig.connect());
        rig.adapter.setFault(SorvikAdapter::Fault::LengthOverEight);
        rig.step();
        EXPECT_TRUE(rig.host.packetsOfType(PT::dataFromBus).empty());
        EXPECT_TRUE(rig.host.logContains("bad record skipped"));
    }
    {
        Rig rig;
        ASSERT_TRUE(rig.connect());
        rig.adapter.setFault(SorvikAdapter::Fault::Surplus);
        rig.step();
        EXPECT_TRUE(rig.host.logContains("bytes after the reply dropped"));
        EXPECT_EQ(rig.device->status.load(), 5);
    }
    {
        // Split reads still make whole replies.
        Rig rig;
        rig.adapter.setSplitReplies(true);
        ASSERT_TRUE(rig.connect());
        EXPECT_GE(rig.loginAndWait(71), 0);
    }
}

TEST(SorvikFaults, ABadRecordLosesOnlyItself) {
    Rig rig;
    ASSERT_TRUE(rig.connect());
    rig.adapter.onCanFrame(Plugin::CanPacket(0x7E8, hex("03 7F 10 78")));
    rig.adapter.setFault(SorvikAdapter::Fault::BadRecordFirst);
    rig.step();
    const auto frames = rig.host.packetsOfType(PT::dataFromBus);
    ASSERT_EQ(frames.size(), 1u);
    const auto frame = boost::any_cast<Plugin::CanPacket>(boost::any_cast<BusPacket>(frames[0].data).data);
    EXPECT_EQ(frame.canId, 0x7E8);
    EXPECT_EQ(toHex(frame.data), "03 7f 10 78");
    EXPECT_EQ(rig.logLines("bad record skipped, the others kept (record at byte 3: length 9"), 1);

    // The ECU's answer behind a bad record: the login needs no second request.
    rig.adapter.setFault(SorvikAdapter::Fault::BadRecordFirst);
    EXPECT_GE(rig.loginAndWait(12), 0);
    EXPECT_EQ(rig.logLines("bad record skipped"), 2);
    int probes = 0; // the functional probe of address 0x33
    for (const auto& f : rig.adapter.transmitted()) probes += f.canId == 0x7DF;
    EXPECT_EQ(probes, 1);
}

// The adapter is unplugged mid-session: the loss is said once, each connection ends with its
// loggedOut, and a logout afterwards is answered at once.
TEST(SorvikFaults, ALostAdapterEndsEveryConnection) {
    Rig rig;
    fixtures::IsoTpEcu::Config second = ecuConfig();
    second.requestId = 0x7E1;
    second.responseId = 0x7E9;
    second.listensFunctional = false;
    fixtures::IsoTpEcu other(rig.bus, second);
    rig.moreEcus.push_back(&other);
    rig.device->canIdTable[0x01].ids.push_back({0x7E1, 0x7E9});
    ASSERT_TRUE(rig.connect());
    const int32_t first = rig.loginAndWait(11);
    rig.runUntil([] { return false; }, 5); // the device takes note of the success
    const int32_t next = rig.loginAndWait(12, 0x01);
    ASSERT_GE(first, 0);
    ASSERT_GE(next, 0);
    ASSERT_NE(first, next);

    rig.adapter.setFault(SorvikAdapter::Fault::Silence);
    rig.step();
    EXPECT_EQ(rig.device->status.load(), 1);
    EXPECT_EQ(rig.logLines("adapter lost (no answer to the poll within 2000 ms)"), 1);
    EXPECT_EQ(rig.loggedOut(first), 1);
    EXPECT_EQ(rig.loggedOut(next), 1);

    rig.device->logout(first); // reported already: not again
    EXPECT_EQ(rig.loggedOut(first), 1);
    rig.runUntil([] { return false; }, 100);
    EXPECT_EQ(rig.logLines("adapter lost"), 1);
    EXPECT_EQ(rig.loggedOut(next), 1);
    EXPECT_EQ(rig.results(11).size(), 1u);
    EXPECT_EQ(rig.results(12).size(), 1u);

    // Plugged in again: a new session on the same device object.
    rig.adapter.setFault(SorvikAdapter::Fault::None);
    ASSERT_TRUE(rig.connect());
    EXPECT_GE(rig.loginAndWait(13), 0);
}

// A poll is unanswered only when nothing came for its whole wait, and a port that fails is named
// as that: a reply just before the deadline keeps the adapter, and a failure right after an
// answered poll is no "no answer" (it came within a few ms of the last reply).
TEST(SorvikFaults, APollIsUnansweredOnlyAfterItsWholeWaitAndAFailingPortIsNamedSo) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> fault;
        const char* lost; // the line naming the loss, or null: no loss
    };
    const Case cases[] = {
        {"the reply 1990 ms late", [](Rig& r) { r.adapter.setLateBy(1990); r.adapter.setFault(SorvikAdapter::Fault::LateReply); },
         nullptr},
        {"the reply 2500 ms late", [](Rig& r) { r.adapter.setFault(SorvikAdapter::Fault::LateReply); },
         "Sorvik (ttyUSB3): adapter lost (no answer to the poll within 2000 ms)"},
        {"the port refuses the next write", [](Rig& r) { r.line.failWrites(true); },
         "Sorvik (ttyUSB3): adapter lost (a write to the port failed)"},
        {"a read of the port fails", [](Rig& r) { r.line.failReads(true); },
         "Sorvik (ttyUSB3): adapter lost (a read of the port failed)"},
        {"the line hangs up", [](Rig& r) { r.line.hangUp(true); },
         "Sorvik (ttyUSB3): adapter lost (a write to the port failed)"},
    };
    for (const auto& c : cases) {
        Rig rig;
        ASSERT_TRUE(rig.connect()) << c.name;
        rig.step(); // a poll answered
        ASSERT_EQ(rig.device->status.load(), 5) << c.name;
        const double before = rig.clock.nowMs();
        c.fault(rig);
        rig.step();
        if (!c.lost) {
            EXPECT_EQ(rig.device->status.load(), 5) << c.name;
            EXPECT_EQ(rig.logLines("adapter lost"), 0) << c.name;
            rig.runUntil([] { return false; }, 20);
            EXPECT_EQ(rig.device->status.load(), 5) << c.name << ": the polls after it are answered";
            continue;
        }
        EXPECT_EQ(rig.device->status.load(), 1) << c.name;
        EXPECT_EQ(rig.logLines(c.lost), 1) << c.name;
        EXPECT_EQ(rig.logLines("adapter lost"), 1) << c.name;
        // A port that fails is lost at once: nobody waits out the poll's time for it.
        if (std::string(c.lost).find("no answer") == std::string::npos) {
            EXPECT_LT(rig.clock.nowMs() - before, 100.0) << c.name;
        }
    }
}

// In Connected, a logout for an id no connection holds has nothing to end: one loggedOut at once,
// and the connection that is up is left alone.
TEST(SorvikFaults, ALogoutForAnIdNoConnectionHoldsIsAnsweredAtOnce) {
    Rig rig;
    ASSERT_TRUE(rig.connect());
    const int32_t old = rig.loginAndWait(11);
    ASSERT_GE(old, 0);
    rig.adapter.setFault(SorvikAdapter::Fault::Silence);
    rig.step(); // lost: the connection is given up
    rig.adapter.setFault(SorvikAdapter::Fault::None);
    ASSERT_TRUE(rig.connect());
    const int32_t live = rig.loginAndWait(12);
    ASSERT_GE(live, 0);
    rig.runUntil([] { return false; }, 5);

    // An id whose end was reported already is not reported again.
    const struct {
        const char* what;
        int32_t id;
        int after;
    } rows[] = {
        {"an old id from before the reconnect", old, 1},
        {"an id never given", live + 1000, 1},
        {"no id", -1, 1},
    };
    EXPECT_EQ(rig.loggedOut(old), 1);
    for (const auto& row : rows) {
        rig.device->logout(row.id);
        EXPECT_EQ(rig.loggedOut(row.id), row.after) << row.what;
    }
    rig.runUntil([] { return false; }, 100);
    for (const auto& row : rows) EXPECT_EQ(rig.loggedOut(row.id), row.after) << row.what;
    EXPECT_EQ(rig.loggedOut(live), 0);
    rig.request(live, hex("09 02"), 21);
    EXPECT_TRUE(rig.runUntil([&] { return !rig.answers(21).empty(); }));
}

TEST(SorvikFaults, UnansweredTransmitIsNotConfirmed) {
    Rig rig;
    ASSERT_TRUE(rig.connect());
    rig.adapter.setFault(SorvikAdapter::Fault::SilentTransmit);
    rig.queueRawFrame(Plugin::CanPacket(0x7E0, hex("02 10 03")), 81);
    rig.queueRawFrame(Plugin::CanPacket(0x7E0, hex("02 10 01")), 82);
    rig.step();
    EXPECT_EQ(rig.count(PT::transmitConfirmationBusPacket, 81), 0);
    EXPECT_TRUE(rig.host.logContains("no reply to transmit, frame not confirmed"));
    EXPECT_EQ(rig.device->status.load(), 5);
    // The frame behind it waited in the queue and goes out once the adapter answers again.
    rig.adapter.setFault(SorvikAdapter::Fault::None);
    rig.step();
    EXPECT_EQ(rig.count(PT::transmitConfirmationBusPacket, 82), 1);
    EXPECT_EQ(rig.count(PT::transmitConfirmationBusPacket, 81), 0);
}

} // namespace

// The adapter babbles while a request is in flight: every refused reply is still logged, a few a
// second of each kind and then a count, and the request ends once (by its answer, its time-out, or
// with its connection when the poll finds no adapter).
TEST(SorvikFaults, GarbageKeepsTheLogBoundedAndTheRequestEndsOnce) {
    Rig rig;
    ASSERT_TRUE(rig.connect());
    const int32_t conn = rig.loginAndWait(11);
    ASSERT_GE(conn, 0);
    const size_t mark = rig.host.logEntries().size();
    rig.request(conn, hex("01 00"), 21);
    std::mt19937 rng(37);
    for (int ms = 0; ms < 5000; ++ms) {
        rig.line.feedNow(fixtures::randomBytes(1024, rng));
        rig.step();
    }
    const std::vector<LogEntry> babbled(rig.host.logEntries().begin() + long(mark), rig.host.logEntries().end());
    for (int ms = 0; ms < 4000; ++ms)
        rig.step();
    const int ends = rig.count(PT::responseComplete, 21);
    EXPECT_TRUE(ends == 1 || (ends == 0 && rig.loggedOut(conn) == 1)) << ends;
    // Without the limit: a refusal or two and the exchange's two trace lines for every poll, a
    // thousand and more a second. (A quiet adapter polled every millisecond also gives two thousand
    // trace lines a second: only the babble's seconds are measured.)
    EXPECT_LE(fixtures::busiestLogSecond(babbled), 60u);
    EXPECT_GT(fixtures::heldBackInSummaries(rig.host.logTexts()).lines, 100u);
    EXPECT_GT(rig.logLines(" dropped -"), 0);
}
