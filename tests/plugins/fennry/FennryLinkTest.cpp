// The Fennry text link: every line kind through the one parser, the strict fields, the command
// call with its timeouts and fitting answers, the queue and line bounds, and the tunnel port.
#include "plugins/fennry/FennryLink.h"
#include "shared/framework/Hex.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using namespace FennryLink;

// A peer that answers each CR-ended command with scripted lines after a delay.
class ScriptedInterface : public fixtures::FakeComPort::Peer {
public:
    // Lines to feed back for one command, and how long after its write they arrive.
    struct Reply {
        std::string lines;
        double delayMs = 0.5;
    };
    // Keyed by the command text without its CR.
    std::map<std::string, Reply> replies;
    // Every CR-ended command received in order, including the empty one after a double CR.
    std::vector<std::string> commands;

    // Only writes count; bytes collect in pending_, so a command split over several writes is
    // still found whole.
    void onEvent(fixtures::FakeComPort& port, const fixtures::FakeComPort::LineEvent& ev) override {
        if (ev.kind != fixtures::FakeComPort::LineEvent::Write)
            return;
        pending_ += ev.bytes;
        // Each CR ends one command, so "x\r\r" yields "x" and then an empty command.
        for (size_t cr; (cr = pending_.find('\r')) != std::string::npos;) {
            const std::string command = pending_.substr(0, cr);
            pending_.erase(0, cr + 1);
            commands.push_back(command);
            const auto it = replies.find(command);
            if (it != replies.end())
                port.feed(it->second.lines, ev.atNs + int64_t(it->second.delayMs * 1e6));
        }
    }

private:
    // Bytes written after the last CR, waiting for the rest of their command.
    std::string pending_;
};

struct LinkRig {
    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    fixtures::FakeComPort port{"ttyACM0"};
    ScriptedInterface sim;
    // Declared after host and port, so both exist when the link is built from them.
    CommandLink link{&port, host.logger()};

    LinkRig() {
        // Without echo, written bytes are not read back as answers.
        port.setEcho(false);
        port.setPeer(&sim);
        port.open();
    }
    // The peer is unhooked first, since sim is destroyed before port and the port must not call it
    // afterwards.
    ~LinkRig() { port.setPeer(nullptr); }
    void feedNow(const std::string& text) { port.feedNow(text); }
};

// Each line kind must go to its queue and give one answer with this kind, reply, validity, text
// and value.
TEST(FennryLinkParser, EveryLineKind) {
    struct Case {
        const char* line;
        Queue queue;
        int32_t kind;
        Reply reply;
        uint8_t valid;
        std::string text;
        int32_t value;
    } cases[] = {
        {"error", Queue::Command, KindOther, Reply::Error, 0, "", 0},
        {"System:FwVersion=1.2.3", Queue::Command, KindOther, Reply::FwVersion, 1, "1.2.3", 0},
        {"System:HwVersion=B2", Queue::Command, KindOther, Reply::HwVersion, 1, "B2", 0},
        {"System:FwVersion=", Queue::Command, KindOther, Reply::FwVersion, 1, "", 0},
        {"Iso1:Ack", Queue::Command, KindOther, Reply::Iso1Ack, 1, "", 0},
        {"Iso2:Ack", Queue::Command, KindOther, Reply::Iso2Ack, 1, "", 0},
        {"Can1:Ack", Queue::Command, KindOther, Reply::Can1Ack, 1, "", 0},
        {"ISO1=Login -baud=28A0", Queue::Login, KindLogin, Reply::None, 1, "", 10400},
        {"ISO2=Login -baud=2580", Queue::Login, KindLogin, Reply::None, 1, "", 9600},
        {"ISO1=Rx -data=55", Queue::Kline, KindIso1, Reply::None, 1, "\x55", 0x55},
        {"ISO2=Rx -data=55", Queue::Kline, KindIso2, Reply::None, 1, "\x55", 0x55},
        {"ISO1=Rx -data=8", Queue::Kline, KindIso1, Reply::None, 1, "\x08", 8},
        {"CAN1=Rx -sid=000007E8 -data=0341", Queue::Can, KindCan, Reply::None, 1, "\x03\x41", 0x7E8},
        {"CAN1=Rx -sid=000007FF -data=", Queue::Can, KindCan, Reply::None, 1, "", 0x7FF},
    };
    for (const auto& c : cases) {
        const auto p = parseLineText(c.line);
        // On refusal the parser's error text is printed.
        ASSERT_TRUE(p) << c.line << ": " << p.error();
        EXPECT_EQ(p->queue, c.queue) << c.line;
        ASSERT_EQ(p->answers.size(), 1u) << c.line;
        const Answer& a = p->answers[0];
        EXPECT_EQ(a.kind, c.kind) << c.line;
        EXPECT_EQ(a.reply, c.reply) << c.line;
        EXPECT_EQ(a.valid, c.valid) << c.line;
        EXPECT_EQ(a.text, c.text) << c.line;
        EXPECT_EQ(a.value, c.value) << c.line;
    }
    // The Error answer keeps the raw line in data.
    EXPECT_EQ(parseLineText("error")->answers[0].data, "error");
}

TEST(FennryLinkParser, AnRxRunIsItsBytesInOrder) {
    // A run of six digits gives three answers, one per byte, in order.
    const auto p = parseLineText("ISO1=Rx -data=C1EF8F");
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->answers.size(), 3u);
    EXPECT_EQ(p->answers[0].value, 0xC1);
    EXPECT_EQ(p->answers[1].value, 0xEF);
    EXPECT_EQ(p->answers[2].value, 0x8F);
    for (const auto& a : p->answers)
        EXPECT_EQ(a.kind, KindIso1);
}

TEST(FennryLinkParser, LinesThatAreDropped) {
    struct Case {
        const char* line;
        const char* why; // a line of a known kind with wrong fields is refused and says why; nullptr: dropped silently
    } cases[] = {
        {"CAN1=Rx -sid=000007e8 -data=0341", "CAN1=Rx: not \" -sid=00000\""},   // lower-case hex
        {"CAN1=Rx -sid=000007E8 -data=0341\r", "CAN1=Rx: not \" -sid=00000\""}, // CR LF
        {"ISO1=Rx -data=55\r", "ISO1=Rx: not \" -data=\" and upper-case hex digits"},
        {"ISO1=Login -baud=28A0\r", "ISO1=Login: not \" -baud=\" and upper-case hex digits"},
        {"ISO1=Rx -data=", "ISO1=Rx: data has 0 digits (1, 2 or an even number wanted)"}, // empty group
        {"ISO1=Rx -data=123", "ISO1=Rx: data has 3 digits"},                  // odd run longer than one byte
        {"ISO1=Login -baud=", "ISO1=Login: baud rate has 0 digits (1 to 8 wanted)"},
        {"ISO1=Login -baud=0", "ISO1=Login: baud rate 0 is outside 300..115200"}, // 0 would divide in the byte time
        {"ISO1=Login -baud=12B", "ISO1=Login: baud rate 299 is outside"},    // 300 is the lowest
        {"ISO1=Login -baud=1C201", "ISO1=Login: baud rate 115201 is outside"},
        {"ISO1=Login -baud=000000001", "ISO1=Login: baud rate has 9 digits"},
        {"CAN1=Rx -sid=00000800 -data=00", "CAN1=Rx: sid 800 is above 7FF"},
        {"CAN1=Rx -sid=000007E8 -data=034", "CAN1=Rx: data has 3 digits (an even number up to 16 wanted)"},
        {"CAN1=Rx -sid=000007E8 -data=000102030405060708", "CAN1=Rx: data has 18 digits"}, // nine bytes
        {"CAN1=Rx -sid=0000007E8 -data=00", "CAN1=Rx: not \" -sid=00000\""},
        {"Hello", nullptr},
        {"", nullptr},
        {"errors", nullptr},
        {"iso1=Rx -data=55", nullptr},
    };
    for (const auto& c : cases) {
        const auto p = parseLineText(c.line);
        if (c.why) {
            EXPECT_FALSE(p) << c.line;
            // rfind at 0 tests that the error starts with the expected text.
            EXPECT_EQ(p.error().rfind(c.why, 0), 0u) << c.line << ": " << p.error();
            continue;
        }
        ASSERT_TRUE(p) << c.line << ": " << p.error();
        // Unknown lines parse without error but go to no queue.
        EXPECT_EQ(p->queue, Queue::None) << c.line;
        EXPECT_TRUE(p->answers.empty()) << c.line;
    }
}

TEST(FennryLinkParser, CommandTextsAndTheAnswersTheyTake) {
    // Sids are sorted and each written as eight lower-case hex digits: 10, 7e8, 7e9. These texts
    // have no CR.
    EXPECT_EQ(canFilterCommand({}), "CAN1:filters");
    EXPECT_EQ(canFilterCommand({0x7E8, 0x10, 0x7E9}), "CAN1:filters -sid=00000010 -sid=000007e8 -sid=000007e9");
    EXPECT_EQ(canSendCommand(0x7E0, fromHex("02 10 03 AB")), "CAN1:send -sid=000007e0 -data=021003ab");
    // Login commands end with a CR, and the address byte is written as given: 0x83 stays 83.
    EXPECT_EQ(klineLoginCommand(0x01), "iso1:login -address=01\r");
    EXPECT_EQ(klineLoginCommand(0x83), "iso1:login -address=83\r");
    EXPECT_EQ(tunnelSendCommand("iso2", 0xFE), "iso2:send -data=fe\r");
    // The reply each command waits for: both CAN1 and can1 spellings take Can1Ack, and q takes
    // none.
    const std::pair<const char*, Reply> replies[] = {
        {"system:fwversion", Reply::FwVersion}, {"system:hwversion", Reply::HwVersion},
        {"iso1:send -data=01\r", Reply::Iso1Ack}, {"iso2:send -data=01\r", Reply::Iso2Ack},
        {"CAN1:filters", Reply::Can1Ack},        {"can1:filters -clear", Reply::Can1Ack},
        {"q", Reply::None},
    };
    for (const auto& r : replies)
        EXPECT_EQ(expectedReply(r.first), r.second) << r.first;
}

TEST(FennryLinkParser, AddressParity) {
    struct Case {
        uint8_t in;
        bool odd;
        uint8_t out;
    } cases[] = {{0x01, true, 0x01}, {0x03, true, 0x83}, {0x33, false, 0x33}, {0x17, true, 0x97},
                 {0x15, true, 0x15}, {0x00, true, 0x80}, {0x7F, true, 0x7F}, {0x81, true, 0x01}};
    for (const auto& c : cases) {
        uint8_t a = c.in;
        withAddressParity(a, c.odd);
        EXPECT_EQ(a, c.out) << int(c.in);
    }
}

TEST(FennryLinkCommand, AnswersItsCommand) {
    LinkRig rig;
    rig.sim.replies["system:fwversion"] = {"System:FwVersion=1.2.3\n"};
    const Answer a = rig.link.execHwCmd("system:fwversion", 200);
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(a.text, "1.2.3");
    // A command without a CR is sent with one.
    EXPECT_EQ(rig.port.writtenBytes(), "system:fwversion\r");
}

TEST(FennryLinkCommand, AnswersThatDoNotFitAreDropped) {
    struct Case {
        const char* name;
        std::string command;
        std::string lines;
        bool valid;
        const char* text;
    } cases[] = {
        {"hw version to fw command", "system:fwversion", "System:HwVersion=B\n", false, ""},
        {"fw version to hw command", "system:hwversion", "System:FwVersion=1.0.0\n", false, ""},
        {"late Ack to a version command", "system:fwversion", "Iso1:Ack\nSystem:FwVersion=2.0.0\n", true, "2.0.0"},
        {"CAN Ack to a tunnel send", "iso1:send -data=01\r", "Can1:Ack\n", false, ""},
        {"ISO2 Ack to ISO1", "iso1:send -data=01\r", "Iso2:Ack\n", false, ""},
        {"split line", "system:hwversion", "System:HwVer", false, ""},
    };
    for (const auto& c : cases) {
        LinkRig rig;
        // The key drops any CR, since the peer splits commands at CRs.
        rig.sim.replies[c.command.substr(0, c.command.find('\r'))] = {c.lines};
        const Answer a = rig.link.execHwCmd(c.command, 200);
        EXPECT_EQ(bool(a.valid), c.valid) << c.name;
        EXPECT_EQ(a.text, c.text) << c.name;
    }
}

TEST(FennryLinkCommand, ASplitLineIsJoined) {
    LinkRig rig;
    rig.sim.replies["system:hwversion"] = {"System:HwVer"};
    // The second half comes 5 ms later and joins the first into one line.
    rig.port.feed("sion=B2\n", rig.port.nowNs() + 5000000);
    const Answer a = rig.link.execHwCmd("system:hwversion", 200);
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(a.text, "B2");
}

TEST(FennryLinkCommand, ErrorOnlyGivesNoAnswerAfterTheFullTimeout) {
    LinkRig rig;
    rig.sim.replies["system:fwversion"] = {"error\n"};
    const double t0 = rig.clock.nowMs();
    const Answer a = rig.link.execHwCmd("system:fwversion", 200);
    EXPECT_FALSE(a.valid);
    EXPECT_EQ(a.data, "error");
    // An error alone gives no answer, and the command waits out its whole 200 ms.
    EXPECT_NEAR(rig.clock.nowMs() - t0, 200, 2);
}

TEST(FennryLinkCommand, ErrorNearTheDeadlineLeaves20Ms) {
    LinkRig rig;
    // The error arrives at 195 ms, so the wait runs to at least 20 ms after it, past 210 ms.
    rig.sim.replies["system:fwversion"] = {"error\n", 195};
    // The valid answer comes 15 ms after the error, beyond the first deadline.
    rig.port.feed("System:FwVersion=1.0.0\n", rig.port.nowNs() + int64_t(210e6));
    const double t0 = rig.clock.nowMs();
    const Answer a = rig.link.execHwCmd("system:fwversion", 200);
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(a.text, "1.0.0");
    EXPECT_NEAR(rig.clock.nowMs() - t0, 210, 2);
}

TEST(FennryLinkCommand, SilenceAndEmptyCommands) {
    LinkRig rig;
    const double t0 = rig.clock.nowMs();
    EXPECT_FALSE(rig.link.execHwCmd("system:fwversion", 2000).valid);
    EXPECT_NEAR(rig.clock.nowMs() - t0, 2000, 2);
    // It waited in 1 ms steps: the clock moved only by sleeping.
    rig.port.clearTimeline();
    EXPECT_FALSE(rig.link.execHwCmd("", 2000).valid);
    EXPECT_TRUE(rig.port.writtenBytes().empty());
}

TEST(FennryLinkCommand, AFailedWriteEndsTheCommandAtOnce) {
    LinkRig rig;
    // The write fails, so the command ends in under 1 ms.
    rig.port.failNextWrite();
    const double t0 = rig.clock.nowMs();
    EXPECT_FALSE(rig.link.execHwCmd("system:fwversion", 2000).valid);
    EXPECT_LT(rig.clock.nowMs() - t0, 1);
    EXPECT_TRUE(rig.link.lastWriteFailed());
    // The owner names its lost adapter; the link says nothing of it.
    EXPECT_FALSE(rig.host.logContains("failed"));
    // The next command's write succeeds, so the flag is cleared.
    rig.link.execHwCmd("system:fwversion", 5);
    EXPECT_FALSE(rig.link.lastWriteFailed()); // each command's own write
}

TEST(FennryLinkCommand, AFailedReadEndsTheCommandAtOnce) {
    LinkRig rig;
    // Failing reads end the command at once; only the read flag is set.
    rig.port.failReads(true);
    const double t0 = rig.clock.nowMs();
    EXPECT_FALSE(rig.link.execHwCmd("system:fwversion", 2000).valid);
    EXPECT_LT(rig.clock.nowMs() - t0, 1);
    EXPECT_TRUE(rig.link.lastReadFailed());
    EXPECT_FALSE(rig.link.lastWriteFailed());
}

TEST(FennryLinkCommand, LoginAndTunnelTextsCarryTwoCrs) {
    LinkRig rig;
    // The login text already ends with a CR and the command adds one, so it carries two.
    rig.link.execHwCmd(klineLoginCommand(0x01), 5);
    EXPECT_EQ(rig.port.writtenBytes(), "iso1:login -address=01\r\r");
}

TEST(FennryLinkCommand, ResetSendsQAndForgetsThePartialLine) {
    LinkRig rig;
    // A partial line is taken in by pollLines before the reset.
    rig.feedNow("System:FwVer");
    rig.link.pollLines();
    rig.link.reset();
    EXPECT_EQ(rig.port.writtenBytes(), "q\r");
    EXPECT_EQ(rig.port.eventsOf(fixtures::FakeComPort::LineEvent::Purge).size(), 1u);
    rig.feedNow("sion=9\nSystem:FwVersion=1.0.0\n");
    // The peer sends nothing more, so the answer must come from the fed lines: the leftover
    // "sion=9" is a line of its own and is ignored.
    rig.sim.replies["system:fwversion"] = {""};
    EXPECT_EQ(rig.link.execHwCmd("system:fwversion", 20).text, "1.0.0");
}

TEST(FennryLinkBounds, ALongLineIsDroppedUpToItsLfWithOneLogLine) {
    LinkRig rig;
    // 600 bytes with no LF exceed the line bound; the 3000 bytes after them belong to the same
    // line.
    rig.feedNow(std::string(600, 'A'));
    rig.link.pollLines();
    rig.link.pollLines();
    rig.feedNow(std::string(3000, 'B'));
    for (int i = 0; i < 10; ++i)
        rig.link.pollLines();
    rig.feedNow("tail\nCAN1=Rx -sid=000007E8 -data=01\nISO1=Rx -data=55\n");
    for (int i = 0; i < 4; ++i)
        rig.link.pollLines();
    rig.host.collect();
    int logged = 0;
    for (const auto& t : rig.host.logTexts())
        logged += t.find("dropped up to its LF") != std::string::npos;
    // The one long line gives a single log line, however many polls saw it.
    EXPECT_EQ(logged, 1);
    // What followed the long line is whole.
    EXPECT_TRUE(rig.link.takeKlineByte());
    EXPECT_EQ(rig.link.pendingCanFrames(), 1u);

    // A long line that arrives whole is dropped too.
    rig.feedNow(std::string(513, 'C') + "\nISO1=Rx -data=01\n");
    rig.link.pollLines();
    rig.link.pollLines();
    EXPECT_TRUE(rig.host.logContains("line of 513 bytes dropped"));
    const auto b = rig.link.takeKlineByte();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->value, 1);
}

TEST(FennryLinkBounds, FullQueuesDropTheOldestAndCount) {
    LinkRig rig;
    // 300 frames, each with its index as its one data byte.
    for (int i = 0; i < 300; ++i)
        rig.link.parseLine("CAN1=Rx -sid=000007E8 -data=" + toHex(std::string(1, char(i)), false, true));
    EXPECT_EQ(rig.link.pendingCanFrames(), CommandLink::kMaxCanFrames);
    EXPECT_EQ(rig.link.dropped().can, 300 - CommandLink::kMaxCanFrames);
    const auto first = rig.link.takeCanFrame();
    ASSERT_TRUE(first);
    // The oldest frame kept is the one right after those dropped.
    EXPECT_EQ(uint8_t(first->text[0]), uint8_t(300 - CommandLink::kMaxCanFrames));
    for (int i = 0; i < 40; ++i)
        rig.link.parseLine("ISO1=Login -baud=28A0");
    // Login reports have their own bound and drop count.
    EXPECT_EQ(rig.link.dropped().login, 40 - CommandLink::kMaxLoginReports);
    rig.host.collect();
    EXPECT_TRUE(rig.host.logContains("CAN frame queue full"));
}

TEST(FennryLinkTunnel, WritesEachByteAsASendAndReadsItsChannelOnly) {
    LinkRig rig;
    // Each byte sent gets an Ack and its echo on ISO1.
    rig.sim.replies["iso1:send -data=c1"] = {"Iso1:Ack\nISO1=Rx -data=C1\n"};
    rig.sim.replies["iso1:send -data=33"] = {"Iso1:Ack\nISO1=Rx -data=33\n"};
    // The tunnel works over the link, is open at once and reports the FTDI port type.
    RawComPort tunnel(&rig.link);
    EXPECT_TRUE(tunnel.isOpen());
    EXPECT_EQ(tunnel.portType(), zelq::ComPort::FtdiDevice);
    const uint8_t out[] = {0xC1, 0x33};
    EXPECT_TRUE(tunnel.write(out, 2));
    // Each byte becomes its own send command with two CRs.
    EXPECT_EQ(rig.port.writtenBytes(), "iso1:send -data=c1\r\riso1:send -data=33\r\r");
    rig.feedNow("ISO2=Rx -data=55\nISO1=Rx -data=8F\n");
    uint8_t in[8] = {};
    rig.clock.advanceMs(5);
    const int32_t n = tunnel.read(in, sizeof in);
    ASSERT_EQ(n, 3); // the two echoes and 8F; the ISO2 byte is dropped
    EXPECT_EQ(in[0], 0xC1);
    EXPECT_EQ(in[1], 0x33);
    EXPECT_EQ(in[2], 0x8F);
    // A read of zero bytes returns 0.
    EXPECT_EQ(tunnel.read(in, 0), 0);

    // The channel sets both the send text and the channel that reads take bytes from.
    tunnel.setChannel(2);
    EXPECT_EQ(tunnel.channelText(), "iso2");
    rig.feedNow("ISO2=Rx -data=55\n");
    ASSERT_EQ(tunnel.read(in, sizeof in), 1);
    EXPECT_EQ(in[0], 0x55);
}

TEST(FennryLinkTunnel, AnUnansweredByteEndsTheWrite) {
    LinkRig rig;
    // Only 01 is answered, so 02 ends the write and 03 is never sent.
    rig.sim.replies["iso1:send -data=01"] = {"Iso1:Ack\n"};
    RawComPort tunnel(&rig.link);
    const uint8_t out[] = {0x01, 0x02, 0x03};
    EXPECT_FALSE(tunnel.write(out, 3));
    EXPECT_EQ(rig.sim.commands.size(), 4u); // 01 and 02, each with its empty second command
    // Writing nothing succeeds.
    EXPECT_TRUE(tunnel.write(out, 0));
}

TEST(FennryLinkTunnel, APortThatFailsIsAFailedReadNotAnException) {
    LinkRig rig;
    RawComPort tunnel(&rig.link);
    rig.port.failReads(true);
    uint8_t in[4];
    EXPECT_EQ(tunnel.read(in, 4), -1); // a failed read of the port is one of the tunnel, as the port contract says
    rig.port.close();
    // After the port is closed, a read gives no bytes.
    EXPECT_LE(tunnel.read(in, 4), 0);
}

} // namespace
