// The ASCII-CAN driver against the simulated adapter on a fake port: probing, identification, the
// Connected entry, filters, frames both ways, the serial-rate switch, the keep-alive, and one answer
// for every login.
#include "tests/adapters/pindor/PindorRig.h"

#include "shared/framework/Payloads.h"
#include "tests/fixtures/Garbage.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <algorithm>

namespace pindor_test {
namespace {

namespace PT = Device::PacketType;
using Device::Parameter::Data::BusPacket;
using fixtures::FakeComPort;
using fixtures::IsoTpEcu;

// A node that puts frames on the bus, as other ECUs would.
struct BusSender : fixtures::CanNode {
    // Attaching in the constructor and detaching in the destructor ties the node's time on the
    // shared bus to its scope, so a sender declared inside one loop pass is gone before the next
    // rig is built.
    explicit BusSender(fixtures::CanBus& b) : bus(b) { bus.attach(this); }
    ~BusSender() override { bus.detach(this); }
    // Frames from other nodes are ignored: this node only injects traffic for the adapter to see.
    void onCanFrame(const Plugin::CanPacket&) override {}
    // Every frame is sent as coming from this node, so the bus can hand it to every other attached
    // node, such as the simulated adapter, and not back to this one.
    void send(int32_t id, const std::string& data) { bus.send(this, Plugin::CanPacket(id, data)); }
    fixtures::CanBus& bus;
};

// Unwraps each dataFromBus packet the host captured, first as a BusPacket and then its data as a
// CanPacket, in capture order; a packet holding anything else makes any_cast throw and fails the
// test.
std::vector<Plugin::CanPacket> framesFromBus(fixtures::HostCapture& host) {
    std::vector<Plugin::CanPacket> out;
    for (const auto& p : host.packetsOfType(PT::dataFromBus))
        out.push_back(boost::any_cast<Plugin::CanPacket>(boost::any_cast<BusPacket>(p.data).data));
    return out;
}

// ---- probing and identification ------------------------------------------------------------

struct ProbeCase {
    // Each row sets the simulated adapter's serial rate, whether it answers at all, and an
    // optional failure for the first baud change, then states the expected probe outcome.
    const char* name;
    int adapterRate;
    bool silent;
    // A null pointer means no baud change fails.
    const char* baudFailure; // the first baud change throws with this text
    bool found;
    // The baud rate the driver is left with, whether or not it found the adapter.
    int baud;
    // Only a failure whose text is not "cannot set baudrate" is expected to show up as a
    // findHardware exception in the log.
    bool exceptionLogged;
};

TEST(PindorProbe, FindsTheAdapterAtEitherRate) {
    // A silent adapter and one reachable only at a refused 57600 both leave the driver not found,
    // at 250000, with no exception logged. When the adapter runs at 250000, a failed switch to
    // 57600 still ends with it found at 250000.
    const std::vector<ProbeCase> cases = {
        {"answers at 57600", 57600, false, nullptr, true, 57600, false},
        {"answers at 250000", 250000, false, nullptr, true, 250000, false},
        {"silent", 57600, true, nullptr, false, 250000, false},
        {"57600 refused by the port", 250000, false, "cannot set baudrate", true, 250000, false},
        {"57600 fails otherwise", 250000, false, "device unplugged", true, 250000, true},
        {"only 57600, and it is refused", 57600, false, "cannot set baudrate", false, 250000, false},
    };
    // Each case builds its own rig, so faults, logs and recorded commands never carry over from
    // one row to the next.
    for (const auto& c : cases) {
        AsciiCanAdapter::Config config;
        config.serialRate = c.adapterRate;
        Rig rig(config);
        rig.adapter.faults().silence = c.silent;
        if (c.baudFailure)
            rig.port.failNextSetBaud(c.baudFailure);
        Pindor::Sm& driver = rig.make();
        // Before the scan the device status is 1; it becomes 3 only when the probe finds the
        // adapter.
        EXPECT_EQ(rig.device.status.load(), 1) << c.name;
        driver.scan();
        EXPECT_EQ(driver.foundFlag != 0, c.found) << c.name;
        EXPECT_EQ(rig.device.status.load(), c.found ? 3 : 1) << c.name;
        EXPECT_EQ(driver.baudRate, c.baud) << c.name;
        EXPECT_EQ(rig.logCount("findHardware->exception"), c.exceptionLogged ? 1 : 0) << c.name;
        if (c.found) {
            EXPECT_EQ(rig.device.hardwareInfo.firmwareVersion, "V1011") << c.name;
            EXPECT_EQ(driver.adapterInfo, "N0042") << c.name;
            // A found adapter answered "V" and then "I" with usable text, so "i" is never sent for
            // these rows.
            EXPECT_EQ(rig.commands(), (std::vector<std::string>{"V", "I"})) << c.name;
        }
        // The simulated adapter records any command it considers out of protocol; none may appear
        // on any probe path.
        EXPECT_TRUE(rig.adapter.violations().empty()) << c.name;
    }
}

// The host asks to exit before the scan starts, so the probe gives up without finding anything and
// without writing a single byte to the port.
TEST(PindorProbe, ExitFlagAndBackOffStopTheProbe) {
    Rig rig;
    Pindor::Sm& driver = rig.make();
    rig.host.requestExit();
    driver.scan();
    EXPECT_EQ(driver.foundFlag, 0);
    EXPECT_TRUE(rig.port.writtenBytes().empty());
}

// One row per combination of the adapter's answers to "I" and to "i", with the information text
// the driver should keep and the commands it should have sent.
struct InfoCase {
    // Copied into config.infoI, with iText as its text.
    AsciiCanAdapter::InfoAnswer I;
    std::string iText;
    AsciiCanAdapter::InfoAnswer i;
    std::string info;
    std::vector<std::string> commands;
};

TEST(PindorProbe, AdapterInformationFromIThenI) {
    using A = AsciiCanAdapter::InfoAnswer;
    // Only a text answer to "I" longer than one character is kept, with commands V and I. A BEL,
    // no answer, or the single character "N" makes the driver also send "i" and keep its text.
    // With neither answered, the information stays empty after all three commands.
    const std::vector<InfoCase> cases = {
        {A::Text, "N0042", A::Text, "N0042", {"V", "I"}},
        {A::Bel, "N0042", A::Text, "ASCII-CAN simulator", {"V", "I", "i"}},
        {A::Nothing, "N0042", A::Text, "ASCII-CAN simulator", {"V", "I", "i"}},
        {A::Text, "N", A::Text, "ASCII-CAN simulator", {"V", "I", "i"}},  // one character is no information
        {A::Nothing, "", A::Nothing, "", {"V", "I", "i"}},
    };
    // A fresh rig per row, so each row's command list starts empty.
    for (const auto& c : cases) {
        AsciiCanAdapter::Config config;
        config.infoI = c.I;
        config.infoIText = c.iText;
        config.infoi = c.i;
        Rig rig(config);
        Pindor::Sm& driver = rig.make();
        driver.scan();
        EXPECT_EQ(driver.adapterInfo, c.info);
        EXPECT_EQ(rig.commands(), c.commands);
    }
}

// Rows feed parseVersion the lines of one answer and state whether it is taken, plus the firmware
// text, variant and device name it should leave behind.
struct VersionCase {
    std::vector<std::string> lines;
    // -1 is the value used when the row should not depend on a USB id.
    int32_t usbId;
    bool taken;
    const char* version;
    int32_t variant;
    const char* name;
};

TEST(PindorVersion, VersionTable) {
    // A leading line holding only CR is skipped and the next line is used. Known versions carry a
    // variant and replace the device name with a mode name, while an unknown V9999 is still taken,
    // with variant 0 and the name untouched. With the usbId set to 0x0403FFA8, V2521 gives variant
    // 1 and keeps "Dev" where it gives 2 otherwise. Answers not taken store no version.
    const std::vector<VersionCase> cases = {
        {{"V1011"}, -1, true, "V1011", 1, "Dev"},
        {{"\r", "V1061"}, -1, true, "V1061", 3, "QORVD CAN Mode"},
        {{"V2521"}, -1, true, "V2521", 2, "QORVE XCAN Mode"},
        {{"V1420"}, -1, true, "V1420", 2, "DXM1 CAN Mode"},
        {{"V9999"}, -1, true, "V9999", 0, "Dev"},
        {{"V2521"}, 0x0403FFA8, true, "V2521", 1, "Dev"},
        {{"V1011x", "V101"}, -1, false, "", 0, "Dev"},
        {{"\a"}, -1, false, "", 0, "Dev"},
    };
    for (const auto& c : cases) {
        Rig rig;
        // Set before make so that an unchanged "Dev" after parsing shows the name was not
        // replaced.
        rig.device.hardwareInfo.deviceName = "Dev";
        rig.device.hardwareInfo.usbId = c.usbId;
        Pindor::Sm& driver = rig.make();
        // parseVersion is called directly, without a scan, so only these lines decide the result.
        EXPECT_EQ(driver.parseVersion(c.lines), c.taken) << c.version;
        EXPECT_EQ(rig.device.hardwareInfo.firmwareVersion, c.version);
        EXPECT_EQ(driver.adapterVariant, c.variant) << c.version;
        EXPECT_EQ(rig.device.hardwareInfo.deviceName, c.name);
    }
}

// ---- the Connected entry -------------------------------------------------------------------

TEST(PindorConnected, EntrySendsTheCommandsInOrder) {
    // The loop variable is a std::string copied from each literal, so comparing it with "V1061"
    // compares text, not pointers.
    for (const std::string version : {"V1011", "V1061"}) {
        AsciiCanAdapter::Config config;
        config.version = version;
        Rig rig(config);
        Pindor::Sm& driver = rig.make();
        ASSERT_TRUE(rig.connect());
        // Status 5 is the value every Connected test checks after connect.
        EXPECT_EQ(rig.device.status.load(), 5);
        std::vector<std::string> expected = {"V", "I", "C", "S6", "O"};
        // V1061 is variant 3 in the version table, and with that variant the entry sends the
        // 11-bit filter pair; V1011 (variant 1) gets no filter commands.
        if (version == "V1061") // the 11-bit filter with nothing to receive yet
            expected = {"V", "I", "C", "S6", "M000", "m000", "O"};
        EXPECT_EQ(rig.commands(), expected) << version;
        EXPECT_TRUE(rig.adapter.isOpen());
        EXPECT_EQ(rig.adapter.bitrate(), "S6");
        // The port name ttyFAKE0 comes from the fake port the rig opens; the alive line is logged
        // once per entry into Connected.
        EXPECT_EQ(rig.logCount("Pindor (ttyFAKE0): alive"), 1);
        // Scan and open in Connected change nothing.
        driver.scan();
        driver.open();
        // Repeating scan and open must neither reset foundFlag nor send any command again.
        EXPECT_EQ(driver.foundFlag, 1);
        EXPECT_EQ(rig.commands(), expected);
    }
}

// The adapter answers "S6" with BEL: the driver logs it as a command error and the same answer
// again as an unknown message, one line each.
TEST(PindorConnected, BelToS6IsLoggedTwice) {
    Rig rig;
    rig.adapter.faults().belTo = "S6";
    rig.make();
    ASSERT_TRUE(rig.connect());
    EXPECT_EQ(rig.logCount("Command Error S6"), 1);
    EXPECT_EQ(rig.logCount("unknown msg-> ."), 1);
    EXPECT_EQ(rig.device.status.load(), 5); // the answers decide nothing
}

TEST(PindorConnected, ReconnectFlagGoesStraightToConnected) {
    Rig rig;
    // The setup function runs on the driver inside make; with reconnectFlag set it enters
    // Connected without probing, so no "V" or "I" appears.
    Pindor::Sm& driver = rig.make([](Pindor::Sm& d) {
        d.reconnectFlag = 1;
        // The Filter11 variant is why the filter pair M000 and m000 is in the command list.
        d.adapterVariant = Pindor::Variant::Filter11;
    });
    EXPECT_TRUE(driver.isConnected());
    // The flag is cleared once used, so a later make or entry goes back to probing.
    EXPECT_EQ(driver.reconnectFlag, 0);
    EXPECT_EQ(driver.foundFlag, 1);
    EXPECT_EQ(rig.device.status.load(), 5);
    EXPECT_EQ(rig.commands(), (std::vector<std::string>{"C", "S6", "M000", "m000", "O"}));
}

// ---- acceptance filter ---------------------------------------------------------------------

struct FilterCase {
    // Each row gives a set of identifiers and the exact filter commands expected for variant 2 and
    // for variant 3.
    std::set<int32_t> ids;
    std::vector<std::string> variant2;
    std::vector<std::string> variant3;
};

TEST(PindorFilter, FilterTexts) {
    // The code is the lowest identifier and the mask comes from the bits in which the identifiers
    // differ. For {0x100, 0x7E8}, 0x100 XOR 0x7E8 = 0x6E8, so variant 3 sends m6e8 and variant 2
    // sends its complement in 32 bits, mfffff917. For {0x7E8, 0x7E9, 0x7EF} the differing bits OR
    // to 0x007. An empty set gives M000 m000 or M00000000 mffffffff.
    const std::vector<FilterCase> cases = {
        {{}, {"M00000000", "mffffffff"}, {"M000", "m000"}},
        {{0x7E8}, {"M000007e8", "mffffffff"}, {"M7e8", "m000"}},
        {{0x7E8, 0x7E9}, {"M000007e8", "mfffffffe"}, {"M7e8", "m001"}},
        {{0x7E8, 0x7E9, 0x7EF}, {"M000007e8", "mfffffff8"}, {"M7e8", "m007"}},
        {{0x100, 0x7E8}, {"M00000100", "mfffff917"}, {"M100", "m6e8"}},
    };
    for (const auto& c : cases) {
        // Variants 0 and 1 must send no filter command at all.
        for (int32_t variant : {0, 1, 2, 3}) {
            Rig rig;
            Pindor::Sm& driver = rig.make();
            // Set after make, so the filter texts depend only on this variant and not on what the
            // probe detected.
            driver.adapterVariant = variant;
            driver.setAcceptanceFilter(c.ids);
            const std::vector<std::string> expected =
                variant == 2 ? c.variant2 : variant == 3 ? c.variant3 : std::vector<std::string>{};
            EXPECT_EQ(rig.commands(), expected) << "variant " << variant;
        }
    }
}

// A V1061 adapter runs variant 3, so the filter really reaches it and the simulated adapter
// applies it to bus traffic.
TEST(PindorFilter, TheAdapterForwardsWhatTheFilterLetsThrough) {
    AsciiCanAdapter::Config config;
    config.version = "V1061";
    Rig rig(config);
    BusSender other(rig.bus);
    Pindor::Sm& driver = rig.make();
    ASSERT_TRUE(rig.connect());
    // Code 0x7E8 with mask 0x001 passes only 0x7E8 and 0x7E9; 0x7EA differs in bit 1 and 0x123 in
    // many bits, so both are dropped by the adapter and never reach the host.
    driver.setAcceptanceFilter({0x7E8, 0x7E9});
    for (int32_t id : {0x7E8, 0x7E9, 0x7EA, 0x123})
        other.send(id, "\x01");
    // 50 ms of the rig's loop give the adapter time to forward the lines and the driver time to
    // parse them.
    rig.run(50);
    std::vector<int32_t> ids;
    for (const auto& f : framesFromBus(rig.host))
        ids.push_back(f.canId);
    EXPECT_EQ(ids, (std::vector<int32_t>{0x7E8, 0x7E9}));
}

// ---- received frames -----------------------------------------------------------------------

struct ReadCase {
    // Each row changes how the adapter's output lines reach the driver's reads, to check the line
    // splitting.
    const char* name;
    int split;    // bytes per read at most; 0: whatever is there
    bool pacing;  // off: a whole burst of lines becomes readable at once
};

// The three frames cover a 4-byte frame, an empty one and a full 8-byte one; every row must
// deliver all three in order with unchanged data, however the bytes are cut or merged.
TEST(PindorReceive, FramesSplitOrMergedReachTheHost) {
    const std::vector<ReadCase> cases = {
        {"paced", 0, true}, {"one byte per read", 1, true}, {"three bytes per read", 3, true},
        {"merged", 0, false}, {"merged, split by 7", 7, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        BusSender other(rig.bus);
        rig.make();
        ASSERT_TRUE(rig.connect());
        // Set after connect, so the probe and entry commands still read normally.
        rig.port.setReadSplit(c.split);
        rig.front.setPacing(c.pacing);
        // The explicit length keeps the data exact; 0x7E8 here is the identifier the receive log
        // also reports.
        other.send(0x7E8, std::string("\x03\x7f\x10\x11", 4));
        other.send(0x123, "");
        other.send(0x7FF, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
        rig.run(60);
        const auto frames = framesFromBus(rig.host);
        ASSERT_EQ(frames.size(), 3u) << c.name;
        EXPECT_EQ(frames[0].canId, 0x7E8);
        EXPECT_EQ(frames[0].data, std::string("\x03\x7f\x10\x11", 4));
        EXPECT_EQ(frames[1].canId, 0x123);
        EXPECT_EQ(frames[1].data, "");
        EXPECT_EQ(frames[2].data.size(), 8u);
        // A received frame carries a time stamp above zero.
        EXPECT_GT(frames[0].time, 0.0);
        // The diagnostic response identifier is also logged.
        EXPECT_EQ(rig.logCount("rxConfirmation &lt;- (7e8) 03 7f 10 11"), 1) << c.name;
    }
}

// Each row turns on one adapter fault for the first of three frames and gives the log line that
// fault must cause.
struct BadLineCase {
    const char* name;
    // Applied to the adapter's fault set before the first frame only.
    std::function<void(AsciiCanAdapter::Faults&)> fault;
    const char* log;
    size_t framesLost; // of three, the first sent with the fault on
    // Only the rows for refused frame lines give a reason; the 29-bit row has none.
    const char* why = nullptr; // the reason a frame line was refused, logged with it
};

TEST(PindorReceive, ABadLineIsDroppedAloneAndLogged) {
    // With the fault on, the first frame's line is malformed: a non-hex pair, length digit 9, too
    // few data bytes, a 29-bit T line, or no CR. The 29-bit line lands in the unknown-message log
    // instead of the 11-bit parser. Without a CR, the first and second lines merge into one
    // odd-length line, so two frames are lost.
    const std::vector<BadLineCase> cases = {
        {"bad hex", [](auto& f) { f.badHex = true; }, "RegExp(no Match): 11Bit-Msg-> t7E8", 1,
         "t7E84G37F1011: data pair 1 is not hexadecimal"},
        {"length 9", [](auto& f) { f.lengthNine = true; }, "RegExp(no Match): 11Bit-Msg-> t7E89", 1,
         "t7E89037F1011: length digit is not 0 to 8"},
        {"short data", [](auto& f) { f.shortData = true; }, "RegExp(no Match): 11Bit-Msg-> t7E84", 1,
         "t7E84037F10: length 4, 3 data bytes there"},
        {"29-bit line", [](auto& f) { f.extendedLines = true; }, "unknown msg-> T000007E8", 1},
        // Without its CR the first line runs into the second: one bad line, two frames lost.
        {"line without CR", [](auto& f) { f.lineWithoutCr = true; }, "RegExp(no Match): 11Bit-Msg-> t7E84", 2,
         "t7E84037F1011t7E9101: odd number of data digits"},
    };
    // Any frame lost beyond the row's count, or any reorder, shows in the size and last-identifier
    // checks.
    for (const auto& c : cases) {
        Rig rig;
        BusSender other(rig.bus);
        rig.make();
        ASSERT_TRUE(rig.connect());
        rig.front.setPacing(false); // all three lines in one read: the good ones must survive the bad one
        c.fault(rig.adapter.faults());
        other.send(0x7E8, std::string("\x03\x7f\x10\x11", 4));
        // Delivering now makes the first frame's line leave the adapter while the fault is still
        // on.
        rig.bus.deliver();
        // Every fault is cleared before the other two frames, so only the first line is malformed.
        rig.adapter.faults() = AsciiCanAdapter::Faults();
        other.send(0x7E9, "\x01");
        other.send(0x7EA, "\x02");
        rig.run(20);
        EXPECT_EQ(framesFromBus(rig.host).size(), 3 - c.framesLost) << c.name;
        // The last frame, 0x7EA, must always arrive, so a bad line never takes later good lines
        // with it.
        EXPECT_EQ(framesFromBus(rig.host).back().canId, 0x7EA) << c.name;
        EXPECT_EQ(rig.logCount(c.log), 1) << c.name;
        if (c.why) {
            EXPECT_EQ(rig.logCount(std::string("11Bit-Msg-> ") + c.why), 1) << c.name;
        }
    }
}

// The adapter sends bytes that never contain a CR; the driver must keep its pending buffer within
// kMaxPending and say so in one log line.
TEST(PindorReceive, EndlessBytesAreDroppedWithOneLogLineAndNoAnswer) {
    Rig rig;
    Pindor::Sm& driver = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.adapter.faults().endlessBytes = true;
    rig.run(200);
    // receiveBuffer is the driver's line cutter, and this bound is its own constant.
    EXPECT_LE(driver.receiveBuffer.pending(), Pindor::LineCutter::kMaxPending);
    EXPECT_EQ(rig.logCount("without line end"), 1);
    // Bytes without CR are no answer: a command waits out its time and gets nothing.
    const double before = rig.clock.nowMs();
    // The 2000 ms timeout must run out in full and return no lines, and finish within 100 ms of
    // it.
    EXPECT_TRUE(driver.execCommand("V", 2000).empty());
    EXPECT_GE(rig.clock.nowMs() - before, 2000.0);
    EXPECT_LT(rig.clock.nowMs() - before, 2100.0);
}

// A babbling adapter: every refusal is still logged, a few a second of each kind and then a count,
// and the request in flight ends once.
TEST(PindorReceive, GarbageKeepsTheLogBoundedAndTheRequestEndsOnce) {
    // A fixed random seed below makes the babble the same on every run.
    Rig rig;
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x01, 1);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.results(1).empty(); }, 2000));
    // State 3 is the value the login tests expect for a login that succeeded.
    ASSERT_EQ(rig.results(1)[0].state, 3);
    // Log lines from before the babble are not counted in the per-second limit.
    const size_t mark = rig.host.logEntries().size();

    Device::Packet request(PT::writeConnection,
                           Device::Parameter::Data::ConnectionPacket(rig.results(1)[0].connectionId, 0.0,
                                                                     std::string("\x22\xF1\x90", 3), -1));
    request.id = 77;
    rig.device.writeConnectionQueue(request, false);
    // Each of the 5000 steps feeds another 1024 random bytes, over five million bytes in all.
    std::mt19937 rng(37);
    for (int ms = 0; ms < 5000; ++ms) {
        rig.port.feedNow(fixtures::randomBytes(1024, rng));
        rig.step();
    }
    // Three more seconds without babble let the request's end and the last summaries come out.
    rig.run(3000);

    int ends = 0;
    for (const auto& p : rig.host.packetsOfType(PT::responseComplete))
        ends += p.id == 77 ? 1 : 0;
    // Whatever the babble does to the request, it gets exactly one responseComplete.
    EXPECT_EQ(ends, 1);
    // Without the limit this is thousands of lines a second ("unknown msg->", "Command Error").
    EXPECT_LE(fixtures::busiestLogSecond(rig.host.logEntries(), mark), 40u);
    EXPECT_GT(rig.logCount("unknown msg-> "), 0);
    const auto held = fixtures::heldBackInSummaries(rig.host.logTexts());
    // Summary lines report more than 10000 held-back lines, so the refusals were counted, not
    // simply lost.
    EXPECT_GT(held.lines, 10000u);
    // Nothing is held back at the end, so every count was reported.
    EXPECT_EQ(rig.driver->repeats.heldBack(), 0u); // every count was said once its second was over
}

// ---- a command while frames come in --------------------------------------------------------

TEST(PindorCommand, AFrameDuringMReachesHostAndManager) {
    // V1061 makes the driver send M and m when the filter changes, so a command is in flight.
    AsciiCanAdapter::Config config;
    config.version = "V1061";
    Rig rig(config);
    Pindor::Sm& driver = rig.make();
    ASSERT_TRUE(rig.connect());
    // With the ECU silent, the login's probe frame goes out but no answer comes from the bus; the
    // test injects the answer itself.
    rig.ecu.setFault(IsoTpEcu::Fault::Silence);
    rig.login(0x01, 7);
    // Waiting for the first transmitted frame ensures the login probe was sent before the answer
    // is injected.
    ASSERT_TRUE(rig.runUntil([&] { return !rig.adapter.transmitted().empty(); }, 1000));
    // The ECU's answer to the login probe arrives while the driver waits for its "M" answer.
    rig.port.feed("t7E8806500300320" "1F455\r", FakeComPort::nowNs() + 100000);
    // Clearing first leaves only the filter commands in the list.
    rig.adapter.clearCommands();
    driver.setAcceptanceFilter({0x7E8});
    EXPECT_EQ(rig.commands(), (std::vector<std::string>{"M7e8", "m000"}));
    // A frame read during a command is kept and handed to the host only on the next step.
    EXPECT_TRUE(framesFromBus(rig.host).empty()); // kept, not handed on from inside the command
    rig.step();
    ASSERT_EQ(framesFromBus(rig.host).size(), 1u);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.results(7).empty(); }, 500));
    // State 3 shows the connection manager got the injected answer too.
    EXPECT_EQ(rig.results(7).front().state, 3); // the manager had the frame
    // Answers did not shift: the next command gets its own.
    EXPECT_EQ(driver.execCommand("V", 2000), std::vector<std::string>{"V1061"});
}

// ---- transmit ------------------------------------------------------------------------------

TEST(PindorTransmit, QueuedFramesGoOutAndAreConfirmed) {
    Rig rig;
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.adapter.clearCommands();
    // sent marks the frames the driver may write; the other four must be refused with a log line.
    struct Queued {
        Plugin::CanPacket frame;
        int32_t id;
        bool sent;
    };
    // 0x800 and 0x1000 exceed 11 bits without the third argument, which marks a frame as extended
    // (transmitted()[2].extended checks it); nine data bytes are too many; 0x20000000 exceeds 29
    // bits even as extended.
    const std::vector<Queued> queued = {
        {Plugin::CanPacket(0x7E0, std::string("\x02\x10\x03\x55\x55\x55\x55\x55", 8)), 11, true},
        {Plugin::CanPacket(0x7FF, ""), 12, true},
        {Plugin::CanPacket(0x18DAF110, "\x01", 1), 13, true},
        {Plugin::CanPacket(0x800, "\x01"), 14, false},
        {Plugin::CanPacket(0x1000, "\x01"), 15, false},
        {Plugin::CanPacket(0x123, std::string(9, 'x')), 16, false},
        {Plugin::CanPacket(0x20000000, "", 1), 17, false},
    };
    for (const auto& q : queued) {
        BusPacket payload;
        // Channel 1 of CAN, the only bus these frames may go to.
        payload.bus = BusId(BusId::Can, 1);
        payload.data = q.frame;
        Device::Packet packet(PT::writeBus, payload);
        packet.id = q.id;
        rig.device.writeBusQueue(packet);
    }
    rig.run(20);
    std::vector<int32_t> confirmed;
    for (const auto& p : rig.host.packetsOfType(PT::transmitConfirmationBusPacket))
        confirmed.push_back(p.id);
    EXPECT_EQ(confirmed, (std::vector<int32_t>{11, 12, 13}));
    // An 11-bit frame is written as t, three hex digits, the length digit and the data; 0x7FF with
    // no data becomes "t7FF0", and the extended frame uses T with eight digits.
    EXPECT_EQ(rig.commands(), (std::vector<std::string>{"t7E080210035555555555", "t7FF0", "T18DAF110101"}));
    // One "not sent" line for each of the four refused frames.
    EXPECT_EQ(rig.logCount("not sent"), 4);
    EXPECT_EQ(rig.logCount("txConfirmation -> (7e0) 02 10 03 55 55 55 55 55"), 1);
    EXPECT_TRUE(rig.adapter.violations().empty());
    // The simulated adapter put exactly the three written frames on the bus.
    ASSERT_EQ(rig.adapter.transmitted().size(), 3u);
    EXPECT_EQ(rig.adapter.transmitted()[2].extended, 1);

    // A write that fails is not confirmed: the adapter is gone, said once, and the channel ends.
    rig.port.failNextWrite();
    rig.device.writeCanPacket(1, Plugin::CanPacket(0x7E0, "\x01"));
    rig.device.writeCanPacket(1, Plugin::CanPacket(0x7E0, "\x02"));
    rig.run(5);
    // Still three: neither of the two new frames is confirmed.
    EXPECT_EQ(rig.host.packetsOfType(PT::transmitConfirmationBusPacket).size(), 3u);
    EXPECT_EQ(rig.logCount("adapter lost (a write to the port failed)"), 1);
    EXPECT_FALSE(rig.driver->isConnected());
    EXPECT_EQ(rig.adapter.transmitted().size(), 3u) << "nothing written after the loss";
}

// ---- serial rate ---------------------------------------------------------------------------

struct RateCase {
    // Each row gives the adapter's "I" text, a fault setup and whether "u5" should be sent and at
    // what rate both ends end up.
    const char* name;
    const char* info;
    std::function<void(AsciiCanAdapter&)> setUp;
    bool sent;
    int baud;
};

TEST(PindorSerialRate, U5AcceptedRefusedOrSilent) {
    // Only the "QORVE XCAN 2.1" text gets "u5". Accepted, it moves to 250000; refused with BEL or
    // left unanswered, the driver stays at 57600; with the "N0042" adapter, "u5" is never sent.
    const std::vector<RateCase> cases = {
        {"accepted", "QORVE XCAN 2.1", [](AsciiCanAdapter&) {}, true, 250000},
        {"refused", "QORVE XCAN 2.1", [](AsciiCanAdapter& a) { a.faults().belTo = "u5"; }, true, 57600},
        {"silent", "QORVE XCAN 2.1", [](AsciiCanAdapter& a) { a.faults().rateSwitchSilent = true; }, true, 57600},
        {"no such adapter", "N0042", [](AsciiCanAdapter&) {}, false, 57600},
    };
    for (const auto& c : cases) {
        AsciiCanAdapter::Config config;
        config.infoIText = c.info;
        Rig rig(config);
        // The fault setup is applied to the adapter before the driver is made, so it is in place
        // for the entry.
        c.setUp(rig.adapter);
        Pindor::Sm& driver = rig.make();
        const double before = rig.clock.nowMs();
        ASSERT_TRUE(rig.connect()) << c.name;
        const auto commands = rig.commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "u5"), c.sent ? 1 : 0) << c.name;
        EXPECT_EQ(driver.baudRate, c.baud) << c.name;
        EXPECT_EQ(rig.port.currentBaud(), c.baud) << c.name;
        // Even the silent case must finish within 500 ms of simulated time.
        EXPECT_LT(rig.clock.nowMs() - before, 500.0) << c.name;
        // The line still works at the rate both ends now run at.
        EXPECT_EQ(driver.execCommand("V", 2000), std::vector<std::string>{"V1011"}) << c.name;
    }
}

// ---- keep-alive ----------------------------------------------------------------------------

// Iterates (each msPerIterate apart) at which the driver sent "V" while Connected.
std::vector<int> keepAliveIterates(Rig& rig, int iterates, int msPerIterate, BusSender* traffic = nullptr) {
    // Each pass advances the clock, lets the front end deliver pending bytes, runs one iterate and
    // notes whether that iterate added a "V" to the adapter's command list.
    std::vector<int> at;
    for (int i = 1; i <= iterates; ++i) {
        rig.clock.advanceMs(msPerIterate);
        // Every 20th pass a bus frame comes in, 100 ms apart at 5 ms a pass.
        if (traffic && i % 20 == 0)
            traffic->send(0x321, "\x01");
        rig.front.pump();
        const size_t before = rig.adapter.commands().size();
        rig.driver->iterate();
        const auto& commands = rig.adapter.commands();
        for (size_t k = before; k < commands.size(); ++k)
            if (commands[k] == "V")
                at.push_back(i);
    }
    return at;
}

// At 5 ms a pass, iterate 256 is at 1280 ms and 512 at 2560 ms, both after a second of silence;
// 768 is past the 700 passes.
TEST(PindorKeepAlive, OnlyEvery256thIterateAfterASecondOfSilence) {
    {
        Rig rig;
        rig.make();
        ASSERT_TRUE(rig.connect());
        EXPECT_EQ(keepAliveIterates(rig, 700, 5), (std::vector<int>{256, 512}));
        EXPECT_TRUE(rig.driver->isConnected());
    }
    {
        // 256 iterates of 1 ms are not a second: the first keep-alive comes at 1024.
        Rig rig;
        rig.make();
        ASSERT_TRUE(rig.connect());
        EXPECT_EQ(keepAliveIterates(rig, 1100, 1), (std::vector<int>{1024}));
    }
    {
        Rig rig;
        BusSender other(rig.bus);
        rig.make();
        ASSERT_TRUE(rig.connect());
        // A frame every 100 ms keeps the silence below a second, so no keep-alive is ever sent.
        EXPECT_TRUE(keepAliveIterates(rig, 1100, 5, &other).empty());
    }
}

// The first keep-alive, at iterate 256, gets no answer: the driver leaves Connected, status
// returns to 1 and foundFlag is cleared, so the next connect probes again from "V".
TEST(PindorKeepAlive, UnansweredMeansLostThenScanAndOpenReconnect) {
    Rig rig;
    Pindor::Sm& driver = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.adapter.faults().keepAliveUnanswered = true;
    EXPECT_EQ(keepAliveIterates(rig, 300, 5), (std::vector<int>{256}));
    EXPECT_FALSE(driver.isConnected());
    EXPECT_EQ(rig.device.status.load(), 1);
    EXPECT_EQ(driver.foundFlag, 0);
    EXPECT_EQ(rig.logCount("no answer to the keep-alive"), 1);

    rig.adapter.faults().keepAliveUnanswered = false;
    // Cleared so the list shows the full probe and entry of the reconnect.
    rig.adapter.clearCommands();
    ASSERT_TRUE(rig.connect());
    EXPECT_EQ(rig.device.status.load(), 5);
    EXPECT_EQ(rig.commands(), (std::vector<std::string>{"V", "I", "C", "S6", "O"}));
}

TEST(PindorKeepAlive, AnyLineDuringTheWaitIsLife) {
    Rig rig;
    Pindor::Sm& driver = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.adapter.faults().keepAliveUnanswered = true;
    // 255 iterates bring the clock to 1275 ms; the next one sends the "V" the adapter will not
    // answer.
    for (int i = 1; i < 256; ++i) {
        rig.clock.advanceMs(5);
        driver.iterate();
    }
    // A frame comes in while the unanswered "V" waits.
    rig.port.feed("t3211AA\r", FakeComPort::nowNs() + 500 * 1000000LL);
    rig.clock.advanceMs(5);
    driver.iterate();
    // A frame line counts as an answer to the keep-alive, so the driver stays Connected.
    EXPECT_TRUE(driver.isConnected());
    // The frame read during the wait reaches the host only on the next step.
    rig.step();
    EXPECT_EQ(framesFromBus(rig.host).size(), 1u);
}

// ---- logins --------------------------------------------------------------------------------

struct LoginCase {
    const char* name;
    // Compared as text in the test body to decide how far the driver gets before the login.
    const char* stage;  // "disconnected", "detected", "connected"
    BusId bus;
    int32_t address;
    int32_t state;
    int32_t reason;
};

TEST(PindorLogin, EveryPathAnsweredOnce) {
    // BusId(6, 1) is the CAN channel-1 bus; (1, -1) is used as the any-bus row.
    const BusId can(6, 1), any(1, -1), kline(4, 1), second(5, 1), otherCan(6, 2);
    // Before the driver is open, every login is answered at once with reason 6. Buses other than
    // CAN channel 1 or any bus get reason 11. CAN channel 1 and any bus succeed with reason 0. A
    // missing ECU fails with a reason the row does not check.
    const std::vector<LoginCase> cases = {
        {"before scan", "disconnected", can, 1, 4, 6},
        {"detected, not open", "detected", can, 1, 4, 6},
        {"K-line", "connected", kline, 1, 4, 11},
        {"a bus it does not have", "connected", second, 1, 4, 11},
        {"a second CAN channel", "connected", otherCan, 1, 4, 11},
        {"CAN channel 1", "connected", can, 1, 3, 0},
        {"any bus", "connected", any, 1, 3, 0},
        {"no ECU at that address", "connected", can, 2, 4, -1},
    };
    for (const auto& c : cases) {
        Rig rig;
        Pindor::Sm& driver = rig.make();
        // "detected" runs scan only and "connected" runs scan and then open.
        if (std::string(c.stage) != "disconnected") {
            driver.scan();
            if (std::string(c.stage) == "connected")
                driver.open();
        }
        rig.login(c.address, 5, c.bus);
        if (std::string(c.stage) != "connected") {
            // Not connected: the answer must come inside the login call, before any run.
            EXPECT_EQ(rig.results(5).size(), 1u) << c.name << ": answered at once";
        }
        rig.run(3000);
        const auto results = rig.results(5);
        // Exactly one result per login, on every path, even after 3000 ms of running.
        ASSERT_EQ(results.size(), 1u) << c.name;
        EXPECT_EQ(results[0].state, c.state) << c.name;
        if (c.reason >= 0) {
            EXPECT_EQ(results[0].reason, c.reason) << c.name;
        }
        // The answer carries the address the login asked for.
        EXPECT_EQ(results[0].params.address, c.address) << c.name;
        EXPECT_TRUE(rig.adapter.violations().empty()) << c.name;
        EXPECT_TRUE(rig.ecu.violations().empty()) << c.name;
    }
}

TEST(PindorLogin, SecondLoginWhilePendingAndLoginToAConnectedAddress) {
    Rig rig;
    rig.make();
    ASSERT_TRUE(rig.connect());
    // The second login comes while the first is pending and is refused at once with reason 1.
    rig.login(0x01, 1);
    rig.login(0x02, 2);
    EXPECT_EQ(rig.results(2).size(), 1u);
    EXPECT_EQ(rig.results(2)[0].reason, 1);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.results(1).empty(); }, 2000));
    EXPECT_EQ(rig.results(1)[0].state, 3);
    // The same address again after its success gets reason 7 at once.
    rig.login(0x01, 3);
    EXPECT_EQ(rig.results(3).size(), 1u);
    EXPECT_EQ(rig.results(3)[0].reason, 7);
    // Right after a success another address may log in: nothing runs any more, whatever the manager
    // has saved yet.
    rig.login(0x02, 5);
    EXPECT_TRUE(rig.results(5).empty());
    ASSERT_TRUE(rig.runUntil([&] { return !rig.results(5).empty(); }, 3000));
    EXPECT_NE(rig.results(5)[0].reason, 1);
    // The same address on the K-line is no open connection: refused for its bus.
    rig.login(0x01, 4, BusId(4, 1));
    ASSERT_EQ(rig.results(4).size(), 1u);
    EXPECT_EQ(rig.results(4)[0].reason, 11);
    rig.run(2000);
    // After two more seconds no login has a second answer.
    for (int32_t id : {1, 2, 3, 4, 5})
        EXPECT_EQ(rig.results(id).size(), 1u) << id;
}

TEST(PindorLogin, PendingLoginIsAnsweredWhenTheAdapterIsLostAndNeverAgain) {
    Rig rig;
    Pindor::Sm& driver = rig.make();
    ASSERT_TRUE(rig.connect());
    // A silent ECU keeps the login pending, and an unanswered keep-alive makes the driver lose the
    // adapter.
    rig.ecu.setFault(IsoTpEcu::Fault::Silence);
    rig.adapter.faults().keepAliveUnanswered = true;
    rig.login(0x01, 9);
    // The loop stops as soon as the driver leaves Connected; flushResults makes each result
    // visible on the pass it is given.
    for (int i = 0; i < 300 && driver.isConnected(); ++i) {
        rig.clock.advanceMs(5);
        rig.front.pump();
        driver.iterate();
        rig.flushResults();
    }
    ASSERT_FALSE(driver.isConnected());
    ASSERT_EQ(rig.results(9).size(), 1u);
    // State 4 and reason 6, the same pair the login table expects before the driver is open.
    EXPECT_EQ(rig.results(9)[0].state, 4);
    EXPECT_EQ(rig.results(9)[0].reason, 6);

    // Back again, with an ECU that now answers: the abandoned login stays answered once.
    rig.adapter.faults() = AsciiCanAdapter::Faults();
    rig.ecu.setFault(IsoTpEcu::Fault::None);
    ASSERT_TRUE(rig.connect());
    rig.run(3000);
    // The abandoned login is not tried or answered again after the reconnect.
    EXPECT_EQ(rig.results(9).size(), 1u);
    // And a new login works.
    rig.login(0x01, 10);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.results(10).empty(); }, 2000));
    EXPECT_EQ(rig.results(10)[0].state, 3);
}

// The adapter is lost mid-session: its connections end with their loggedOut (nothing would
// iterate them again), a logout afterwards is answered at once, and so is one in Connected for an
// id no connection holds.
TEST(PindorKeepAlive, ALostAdapterEndsEveryConnection) {
    Rig rig;
    Pindor::Sm& driver = rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x01, 1);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.results(1).empty(); }, 2000));
    ASSERT_EQ(rig.results(1)[0].state, 3);
    const int32_t connection = rig.results(1)[0].connectionId;
    // Counts loggedOut packets whose data is the given connection id.
    const auto loggedOut = [&](int32_t id) {
        int n = 0;
        for (const auto& p : rig.host.packetsOfType(PT::loggedOut)) n += boost::any_cast<int32_t>(p.data) == id;
        return n;
    };
    // An id no connection holds is still answered with one loggedOut, and the real connection is
    // left alone.
    driver.logout(connection + 100); // no connection holds it
    EXPECT_EQ(loggedOut(connection + 100), 1);
    EXPECT_EQ(loggedOut(connection), 0);

    rig.adapter.faults().keepAliveUnanswered = true;
    // From here the next keep-alive gets no answer and the driver leaves Connected.
    ASSERT_TRUE(rig.runUntil([&] { return !driver.isConnected(); }, 3000));
    // The log line names the 2000 ms the driver waited for the keep-alive answer.
    EXPECT_EQ(rig.logCount("adapter lost (no answer to the keep-alive within 2000 ms)"), 1);
    EXPECT_EQ(loggedOut(connection), 1);
    // The loss already sent loggedOut for this connection; a logout now must not send another.
    driver.logout(connection); // reported already: not again
    EXPECT_EQ(loggedOut(connection), 1);
    rig.run(100);
    EXPECT_EQ(loggedOut(connection), 1);

    rig.adapter.faults() = AsciiCanAdapter::Faults();
    ASSERT_TRUE(rig.connect());
    rig.login(0x01, 2);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.results(2).empty(); }, 2000));
    EXPECT_EQ(rig.results(2)[0].state, 3);
    // The old login keeps its single result after reconnecting and logging in again.
    EXPECT_EQ(rig.results(1).size(), 1u);
}

TEST(PindorLogin, RequestsAndAnswersThroughTheAdapter) {
    AsciiCanAdapter::Config config;
    // V1061 gives variant 3, so the filter can follow the connection.
    config.version = "V1061";
    Rig rig(config);
    rig.make();
    ASSERT_TRUE(rig.connect());
    rig.login(0x01, 1);
    ASSERT_TRUE(rig.runUntil([&] { return !rig.results(1).empty(); }, 2000));
    ASSERT_EQ(rig.results(1)[0].state, 3);
    const int32_t connection = rig.results(1)[0].connectionId;
    // The filter followed the connection: only its response identifier passes.
    EXPECT_EQ(rig.adapter.acceptanceCode(), 0x7E8u);
    EXPECT_EQ(rig.adapter.dontCare(), 0u);

    // Ten bytes, more than one CAN frame carries, so this request must be split across frames; the
    // literal has no zero byte, so its length is ten.
    const std::string longRequest = "\x22\xF1\x90\x01\x02\x03\x04\x05\x06\x07";
    for (const std::string& request : {std::string("\x22\xF1\x90", 3), longRequest}) {
        Device::Packet packet(PT::writeConnection,
                              Device::Parameter::Data::ConnectionPacket(connection, 0.0, request, -1));
        // The ids are 103 and 110, so each wait can tell its own responseComplete from the last
        // one.
        packet.id = 100 + int32_t(request.size());
        rig.device.writeConnectionQueue(packet, false);
        ASSERT_TRUE(rig.runUntil(
            [&] { return !rig.host.packetsOfType(PT::responseComplete).empty() &&
                         rig.host.packetsOfType(PT::responseComplete).back().id == packet.id; },
            3000));
        const auto answers = rig.host.connectionPackets(PT::dataFromConnection);
        ASSERT_FALSE(answers.empty());
        std::string expected = request;
        // The ECU's answer is the request with its first byte changed from 0x22 to 0x62.
        expected[0] = char(0x62);
        EXPECT_EQ(answers.back().data, expected);
    }
    EXPECT_TRUE(rig.ecu.violations().empty());
    EXPECT_TRUE(rig.adapter.violations().empty());
    // Three requests reached the ECU: the login probe and the two requests.
    EXPECT_EQ(rig.ecu.requests().size(), 3u); // the login probe and two requests
}

} // namespace
} // namespace pindor_test
