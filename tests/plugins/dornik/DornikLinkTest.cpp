// The Dornik JSON command link: cutting objects out of the byte stream, commands and their
// answers, events held during a command, CAN frames from events, the filter, and "ai".
#include "plugins/dornik/DornikLink.h"

#include "shared/framework/Hex.h"
#include "shared/framework/Logger.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/cables/CableFronts.h"
#include "tests/fixtures/dornik/SimulatedDornik.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using dornik::Json;
using fixtures::FakeComPort;

namespace {

// The link over a cable line to a simulated adapter, with a logger kept at Packet priority and a
// receiver that gathers each CAN frame the link hands on.
struct Rig {
    fixtures::VirtualClock clock;
    fixtures::SimulatedDornik adapter{nullptr, nullptr};
    fixtures::CableLine port{adapter, "ttyDORNIK"};
    Logger logger;
    dornik::Link link{&logger, "ttyDORNIK"};
    std::vector<Plugin::CanPacket> received;

    Rig() {
        logger.setEnabled(true);
        logger.setMinimumPriority(LogPriority::Packet);
        // By default the adapter answers nothing; tests that need a reply replace rawAnswer.
        adapter.config.rawAnswer = [](const std::string&) { return std::string(); };
        port.open();
        port.setParameters(12345678, 8, 'N', 1, 0);
        link.setPort(&port);
        // Frames handed on by the link are kept in arrival order.
        link.setCanReceiver([this](const Plugin::CanPacket& f) { received.push_back(f); });
    }
    // Commands as the simulated adapter saw them, one string per command.
    std::vector<std::string> commands() const { return adapter.seen().commands; }

    std::vector<std::string> logs() {
        std::vector<std::string> out;
        for (const auto& e : logger.drain())
            out.push_back(e.text);
        return out;
    }
    // Counts the lines that contain the text among those logs() returns for this call.
    int logsContaining(const std::string& text) {
        int n = 0;
        for (const auto& line : logs())
            n += line.find(text) != std::string::npos;
        return n;
    }
};

} // namespace

// findObjectEnd tells whether the buffer holds a complete object and sets end one past its last
// byte, or to 0 when none is complete.
TEST(DornikFindObjectEnd, EndForms) {
    struct Case {
        const char* name;
        std::string buffer;
        bool complete;
        int end;
    };
    const std::string pretty = "{\r\"cmd\": \"ai\"\r}\r{\r\"cmd\"";
    // The first object is 26 bytes, so end is 26 and "tail" stays. A NUL ends the object one past
    // itself, 11 for ten bytes, even with braces open. In the pretty form the CR after the closing
    // brace belongs to the object. Echo before the first brace is part of the cut, and a quote in
    // it opens no string. A stray closing brace is passed over, so "}{}" gives 3.
    const Case cases[] = {
        {"closing brace", R"({"cmd":"x","success":true}tail)", true, 26},
        {"nested", R"({"a":{"b":{}}})", true, 14},
        {"nul", std::string("{\"cmd\":\"x\"\0rest", 15), true, 11},
        {"nul wins over an open object", std::string("{\"a\":{\0", 7), true, 7},
        {"pretty back to back", pretty, true, int(pretty.find("\r}\r{\r")) + 3},
        {"brace in string", R"({"s":"}"})", true, 9},
        {"escaped quote then brace", R"({"s":"\"}"})", true, 11},
        {"escaped backslash ends string", R"({"s":"\\"})", true, 10},
        {"echo before", "ai\r{}", true, 5},
        {"open", R"({"cmd":"ai")", false, 0},
        {"brace in unfinished string", R"({"s":"}")", false, 0},
        {"no brace", "ai\r", false, 0},
        {"empty", "", false, 0},
        {"stray closing first", "}{}", true, 3},
        {"quote in echo", "c1t \"x\r{}", true, 9},
    };
    for (const auto& c : cases) {
        int end = -1;
        // end starts at -1 so the test sees it written in every case, 0 included.
        EXPECT_EQ(dornik::findObjectEnd(c.buffer, &end), c.complete) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
    }
}

// The fixed seed makes the 3000 rounds repeatable. About a quarter of the bytes are arbitrary, and
// the rest come from the characters the scanner reacts to.
TEST(DornikFindObjectEnd, RandomBytesStayInRange) {
    std::mt19937 rng(18);
    // sizeof counts the literal's terminating NUL, so sizeof - 1 keeps the explicit \0 in the
    // middle and leaves out the terminator.
    const char alphabet[] = "{}\"\\\r\0ab: ";
    for (int round = 0; round < 3000; ++round) {
        std::string buffer;
        const int length = int(rng() % 64);
        for (int i = 0; i < length; ++i)
            buffer += (rng() % 4 == 0) ? char(rng() % 256) : alphabet[rng() % (sizeof alphabet - 1)];
        int end = -1;
        const bool complete = dornik::findObjectEnd(buffer, &end);
        // A found end lies within 1..size, and no find leaves end at 0.
        if (complete) {
            EXPECT_GT(end, 0);
            EXPECT_LE(end, int(buffer.size()));
        } else {
            EXPECT_EQ(end, 0);
        }
    }
}

// The link's reader resumes its look where the last one stopped while an object arrives: at every
// piece, and after every object cut off the front, it finds what a fresh look at the whole finds.
TEST(DornikFindObjectEnd, ResumedLookAgreesWithAFreshOne) {
    // The tokens include a whole pretty separator and a string opening, so pieces often split
    // inside them.
    std::mt19937 rng(29);
    const std::string tokens[] = {"{", "}", "\"", "\\", "\r", std::string(1, '\0'), "a", ":", "\r}\r{\r",
                                  "{\"s\":\"", "\"}"};
    for (int round = 0; round < 2000; ++round) {
        std::string input;
        const int count = int(rng() % 40);
        for (int i = 0; i < count; ++i)
            input += tokens[rng() % (sizeof tokens / sizeof tokens[0])];
        dornik::ObjectEndScanner scanner;
        std::string buffer;
        // The input goes in pieces of 1 to 8 bytes. After each piece every complete object is cut
        // off the front, so the scanner must keep its state across both growth and cuts.
        for (size_t at = 0; at < input.size();) {
            const size_t piece = 1 + rng() % 8;
            buffer += input.substr(at, piece);
            at += piece;
            for (;;) {
                int resumed = -1;
                int fresh = -1;
                const bool found = scanner.find(buffer, &resumed);
                // On a mismatch the buffer is shown in hex, since it can hold CR and NUL.
                ASSERT_EQ(found, dornik::findObjectEnd(buffer, &fresh)) << round << ": " << toHex(buffer);
                ASSERT_EQ(resumed, fresh) << round << ": " << toHex(buffer);
                if (!found)
                    break;
                // The scanner's next find runs on this shortened buffer and must still agree with
                // a fresh look.
                buffer.erase(0, size_t(resumed));
            }
        }
    }
}

// Feeds each chunk 1 ms after the last, then reads with 20 ms each until a read yields nothing.
TEST(DornikLink, ReadsObjectsInEveryArrangement) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks; // one feed each, 1 ms apart
        std::vector<std::string> cmds;   // the "cmd" of each object read, in order
    };
    // A malformed object is dropped and the next one read. A "{" inside a string and bytes after
    // the last object yield no object of their own.
    const Case cases[] = {
        {"two in one read", {R"({"cmd":"a"}{"cmd":"b"})"}, {"a", "b"}},
        {"split over reads", {R"({"cmd":)", R"("a","s":"{")", R"(}extra)"}, {"a"}},
        {"nul ended", {std::string("{\"cmd\":\"a\"}\0{\"cmd\":\"b\"}\0", 24)}, {"a", "b"}},
        {"pretty back to back", {"{\r\"cmd\": \"a\"\r}\r{\r\"cmd\": \"b\"\r}\r"}, {"a", "b"}},
        {"echo before the brace", {"ai\r" R"({"cmd":"a"})"}, {"a"}},
        {"escaped quotes and braces", {R"({"cmd":"a","t":"\"}{\""})"}, {"a"}},
        {"malformed then good", {R"({"cmd":"a",,}{"cmd":"b"})"}, {"b"}},
        {"malformed with nul then good", {std::string("{oops\0{\"cmd\":\"b\"}", 17)}, {"b"}},
    };
    for (const auto& c : cases) {
        Rig rig;
        int64_t at = FakeComPort::nowNs();
        for (const auto& chunk : c.chunks)
            rig.port.feed(chunk, at += 1000000);
        std::vector<std::string> got;
        // value("cmd", "") gives "" for an object without cmd.
        while (auto object = rig.link.readJsonObject(20))
            got.push_back(object->value("cmd", ""));
        EXPECT_EQ(got, c.cmds) << c.name;
    }
}

TEST(DornikLink, BadObjectLoggedOnceEscapedAndBounded) {
    Rig rig;
    // An invalid object with markup and 5000 filler bytes, followed by a good answer that must
    // still be read.
    rig.port.feedNow("{\"cmd\":<script>" + std::string(5000, 'z') + "}{\"cmd\":\"ai\",\"success\":true}");
    const auto object = rig.link.readJsonObject(10);
    ASSERT_TRUE(object);
    EXPECT_EQ((*object)["cmd"], "ai");
    // Exactly one line for the bad object. It is escaped, so the raw markup is absent, and it
    // stays under 1000 characters although the object is over 5000 bytes.
    const auto lines = rig.logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("JSON-RX not valid"), std::string::npos);
    EXPECT_EQ(lines[0].find("<script>"), std::string::npos);
    EXPECT_LT(lines[0].size(), 1000u);
}

// 70000 bytes of an unterminated string never complete an object.
TEST(DornikLink, EndlessObjectDoesNotGrowTheBuffer) {
    Rig rig;
    rig.port.feedNow("{\"s\":\"" + std::string(70000, 'a'));
    // Up to 100 reads with no wait; after each the buffer must not exceed kMaxReceiveBuffer.
    for (int i = 0; i < 100 && !rig.link.readJsonObject(0); ++i)
        EXPECT_LE(rig.link.receiveBuffer().size(), dornik::Link::kMaxReceiveBuffer);
    // The overflow is reported once, not at every read.
    EXPECT_EQ(rig.logsContaining("receive buffer full"), 1);
    rig.port.feedNow(R"({"cmd":"x"})");
    const auto object = rig.link.readJsonObject(10);
    // After the overflow the next object is still cut, so the endless one does not block later
    // objects.
    ASSERT_TRUE(object);
    EXPECT_EQ((*object)["cmd"], "x");
}

// "{}" is logged as not valid, yet returned as an empty object instead of being skipped.
TEST(DornikLink, EmptyObjectLoggedAndReturned) {
    Rig rig;
    rig.port.feedNow("{}");
    const auto object = rig.link.readJsonObject(5);
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->empty());
    EXPECT_EQ(rig.logsContaining("JSON-RX not valid"), 1);
}

TEST(DornikExecHwCmd, AnswersAndMismatches) {
    struct Case {
        const char* name;
        std::string reply;
        bool answered;
        int mismatchLogs;
    };
    // An answer matches when the first word of its cmd equals the command: "ai 2.0.1" matches,
    // "aix" does not. Another command's answer is logged as a mismatch and passed over. A
    // malformed object is skipped without a mismatch line. Each unanswered command gives one "no
    // response" line.
    const Case cases[] = {
        {"plain", R"({"cmd":"ai","success":true})", true, 0},
        {"word and more", R"({"cmd":"ai 2.0.1","success":true})", true, 0},
        {"nul ended after echo", std::string("ai\r{\"cmd\":\"ai\"}\0", 16), true, 0},
        {"late answer of another command first", R"({"cmd":"x"}{"cmd":"ai"})", true, 1},
        {"only another command", R"({"cmd":"x","success":true})", false, 1},
        {"prefix is not the word", R"({"cmd":"aix"})", false, 1},
        {"malformed then good", R"({"cmd":ai}{"cmd":"ai","success":true})", true, 0},
        {"silent", "", false, 0},
    };
    for (const auto& c : cases) {
        Rig rig;
        // Only "ai" gets the case's reply; any other command stays silent.
        rig.adapter.config.rawAnswer = [&](const std::string& cmd) { return cmd == "ai" ? c.reply : std::string(); };
        const auto answer = rig.link.execHwCmd("ai", 200, 0);
        EXPECT_EQ(bool(answer), c.answered) << c.name;
        EXPECT_EQ(rig.commands(), std::vector<std::string>{"ai"}) << c.name;
        const auto lines = rig.logs();
        int mismatches = 0;
        int noResponse = 0;
        for (const auto& l : lines) {
            mismatches += l.find("expected response: ai, actual response") != std::string::npos;
            noResponse += l.find("no response: ai") != std::string::npos;
        }
        EXPECT_EQ(mismatches, c.mismatchLogs) << c.name;
        EXPECT_EQ(noResponse, c.answered ? 0 : 1) << c.name;
        // The write itself succeeds in every case, answered or not.
        EXPECT_TRUE(rig.link.lastWriteResult());
    }
}

TEST(DornikExecHwCmd, TimingResendsAndFailedWrite) {
    {
        Rig rig; // silent: the whole timeout, one write without resends
        const double start = rig.clock.nowMs();
        EXPECT_FALSE(rig.link.execHwCmd("ai", 200, 0));
        // With resend 0 a silent command waits the whole 200 ms, within 3 ms on the virtual clock.
        EXPECT_NEAR(rig.clock.nowMs() - start, 200.0, 3.0);
        EXPECT_EQ(rig.commands().size(), 1u);
    }
    {
        Rig rig; // resent about every 10 ms within 500 ms
        EXPECT_FALSE(rig.link.execHwCmd("c1f 0x7e8", 500, 10));
        // 500 ms at one write per 10 ms gives about 50 writes; the bounds allow 40 to 50.
        EXPECT_GE(rig.commands().size(), 40u);
        EXPECT_LE(rig.commands().size(), 50u);
        for (const auto& c : rig.commands())
            EXPECT_EQ(c, "c1f 0x7e8");
    }
    {
        Rig rig; // answered after the third write
        // The adapter answers only once three writes have been seen, so the link must stop
        // resending as soon as it is answered.
        rig.adapter.config.rawAnswer = [&](const std::string&) {
            return rig.commands().size() == 3 ? R"({"cmd":"c1f","success":true})" : std::string();
        };
        EXPECT_TRUE(rig.link.execHwCmd("c1f 0x7e8", 500, 10));
        EXPECT_EQ(rig.commands().size(), 3u);
    }
    {
        Rig rig;
        // A failed write ends the command at once, under 1 ms instead of the timeout, and
        // lastWriteResult reports it.
        rig.port.failNextWrite();
        const double start = rig.clock.nowMs();
        EXPECT_FALSE(rig.link.execHwCmd("ai", 200, 0));
        EXPECT_FALSE(rig.link.lastWriteResult());
        EXPECT_LT(rig.clock.nowMs() - start, 1.0);
    }
    {
        Rig rig;
        // An empty command is refused without writing anything.
        EXPECT_FALSE(rig.link.execHwCmd("", 200, 0));
        EXPECT_TRUE(rig.commands().empty());
    }
}

// Three events come before the answer and are handled after the command returns. Two are CAN
// frames and reach the receiver; the block request is not a frame.
TEST(DornikExecHwCmd, EventsDuringCommandHandledAfterIt) {
    Rig rig;
    rig.adapter.config.rawAnswer = [&](const std::string&) {
        return std::string(R"({"event":"can1_rx","id":"0x7e8","data":"0x0241"})"
                           R"({"event":"request_firmware_block","block":"b1"})"
                           R"({"event":"can1_rx","id":"0x7e9","data":"0x"})") +
               R"({"cmd":"c1t","success":true})";
    };
    const auto answer = rig.link.execHwCmd("c1t 0x7e0 0x0201", 100, 0);
    ASSERT_TRUE(answer);
    ASSERT_EQ(rig.received.size(), 2u);
    EXPECT_EQ(rig.received[0].canId, 0x7e8);
    EXPECT_EQ(rig.received[0].data, std::string("\x02\x41", 2));
    EXPECT_EQ(rig.received[1].canId, 0x7e9);
    // Data "0x" gives a frame with no data bytes.
    EXPECT_TRUE(rig.received[1].data.empty());
    // The Packet-priority line gives the id and data bytes in hex without 0x.
    EXPECT_EQ(rig.logsContaining("CAN RX: 7e8 02 41"), 1);
}

TEST(DornikExecHwCmd, HeldEventsAreBounded) {
    Rig rig;
    std::string flood;
    // kMaxHeldEvents plus 50 frame events arrive before the answer.
    for (size_t i = 0; i < dornik::Link::kMaxHeldEvents + 50; ++i)
        flood += R"({"event":"can1_rx","id":"0x100","data":"0x01"})";
    rig.adapter.config.rawAnswer = [&](const std::string&) { return flood + R"({"cmd":"x"})"; };
    ASSERT_TRUE(rig.link.execHwCmd("x", 500, 0));
    // Only kMaxHeldEvents frames are handed on, and the ones dropped are reported in a single
    // line.
    EXPECT_EQ(rig.received.size(), dornik::Link::kMaxHeldEvents);
    EXPECT_EQ(rig.logsContaining("later ones dropped"), 1);
}

TEST(DornikCanRx, DecodeTable) {
    struct Case {
        const char* name;
        std::string event;
        bool taken;
        int id;
        int extended;
        std::string data;
        const char* why = ""; // a dropped event's reason
    };
    // Extended or not follows the digit count, not the value. Up to three hex digits is 11 bit and
    // four to eight is 29 bit, so "0x0123" is extended although 0x123 fits 11 bits. 11-bit ids
    // above 0x7ff and 29-bit ids above 0x1fffffff are out of range, and nine digits is a bad id.
    // Data needs 0x, an even count of hex digits and at most 8 bytes.
    const Case cases[] = {
        {"11 bit", R"({"event":"can1_rx","id":"0x7e8","data":"0x0341000000000000"})", true, 0x7e8, 0,
         std::string("\x03\x41\0\0\0\0\0\0", 8)},
        {"short 11 bit id", R"({"event":"can1_rx","id":"0x8","data":"0x01"})", true, 0x8, 0, "\x01"},
        {"29 bit", R"({"event":"can1_rx","id":"0x18daf110","data":"0x01"})", true, 0x18daf110, 1, "\x01"},
        {"29 bit four digits", R"({"event":"can1_rx","id":"0x0123","data":"0x01"})", true, 0x123, 1, "\x01"},
        {"upper case hex", R"({"event":"can1_rx","id":"0x7E8","data":"0xAB"})", true, 0x7e8, 0, "\xab"},
        {"nine bytes", R"({"event":"can1_rx","id":"0x7e8","data":"0x010203040506070809"})", false, 0, 0, "",
         "more than 8 data bytes"},
        {"11 bit over 0x7ff", R"({"event":"can1_rx","id":"0x800","data":"0x01"})", false, 0, 0, "",
         "id out of range 0x800"},
        {"29 bit over range", R"({"event":"can1_rx","id":"0x20000000","data":"0x01"})", false, 0, 0, "",
         "id out of range 0x20000000"},
        {"too many id digits", R"({"event":"can1_rx","id":"0x123456789","data":"0x01"})", false, 0, 0, "",
         "bad id 0x123456789"},
        {"short id", R"({"event":"can1_rx","id":"0x","data":"0x01"})", false, 0, 0, "", "bad id 0x"},
        {"non-hex id", R"({"event":"can1_rx","id":"0x7g8","data":"0x01"})", false, 0, 0, "", "bad id 0x7g8"},
        {"id without 0x", R"({"event":"can1_rx","id":"7e8","data":"0x01"})", false, 0, 0, "", "bad id 7e8"},
        {"no id", R"({"event":"can1_rx","data":"0x01"})", false, 0, 0, "", "no id"},
        {"non-hex data", R"({"event":"can1_rx","id":"0x7e8","data":"0x0z"})", false, 0, 0, "", "bad data 0x0z"},
        {"odd data", R"({"event":"can1_rx","id":"0x7e8","data":"0x012"})", false, 0, 0, "", "bad data 0x012"},
        {"short data", R"({"event":"can1_rx","id":"0x7e8","data":"0"})", false, 0, 0, "", "bad data 0"},
        {"data not text", R"({"event":"can1_rx","id":"0x7e8","data":12})", false, 0, 0, "", "data not text"},
    };
    for (const auto& c : cases) {
        Rig rig;
        const auto decoded = dornik::decodeCanRx(Json::parse(c.event));
        EXPECT_EQ(decoded.ok(), c.taken) << c.name;
        // error() is "" for a taken frame and the drop reason otherwise.
        EXPECT_EQ(decoded.error(), c.why) << c.name;
        // A taken frame reaches the receiver; a dropped one writes exactly one line that gives the
        // reason followed by " [".
        rig.link.handleEvent(Json::parse(c.event));
        const auto lines = rig.logs();
        if (c.taken) {
            ASSERT_EQ(rig.received.size(), 1u) << c.name;
            EXPECT_EQ(rig.received[0].canId, c.id) << c.name;
            EXPECT_EQ(rig.received[0].extended, c.extended) << c.name;
            EXPECT_EQ(rig.received[0].data, c.data) << c.name;
        } else {
            EXPECT_TRUE(rig.received.empty()) << c.name;
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_NE(lines[0].find("CAN RX dropped"), std::string::npos) << c.name;
            EXPECT_NE(lines[0].find(std::string("CAN RX dropped: ") + c.why + " ["), std::string::npos)
                << c.name << ": " << lines[0];
        }
    }
}

TEST(DornikCanFilter, SentUnchangedAndResent) {
    Rig rig;
    bool accept = false;
    rig.adapter.config.rawAnswer = [&](const std::string& cmd) {
        if (cmd.rfind("c1f", 0) != 0)
            return std::string();
        return accept ? std::string(R"({"cmd":"c1f","success":true})") : std::string(R"({"cmd":"c1f","success":false})");
    };
    // The ids are sent in ascending order whatever order they are given in.
    rig.link.setCanFilter({0x7e8, 0x7df});
    EXPECT_EQ(rig.commands(), std::vector<std::string>{"c1f 0x7df 0x7e8"});
    // A refused filter is not recorded, so the same set goes out again on the next call.
    EXPECT_FALSE(rig.link.canFilter());
    accept = true;
    rig.link.setCanFilter({0x7e8, 0x7df}); // refused before: sent again
    EXPECT_EQ(rig.commands().size(), 2u);
    // The accepted set, given in another order, counts as unchanged: nothing is sent.
    rig.link.setCanFilter({0x7df, 0x7e8}); // accepted: nothing
    EXPECT_EQ(rig.commands().size(), 2u);
    rig.link.setCanFilter({});
    // An empty set goes out as "c1f 0x7ff".
    EXPECT_EQ(rig.commands().back(), "c1f 0x7ff");

    // Acceptance is strict: an extra member, arguments in cmd, or success as text each count as a
    // refusal.
    EXPECT_FALSE(dornik::canFilterAccepted(Json::parse(R"({"cmd":"c1f","success":true,"x":1})")));
    EXPECT_FALSE(dornik::canFilterAccepted(Json::parse(R"({"cmd":"c1f 0x7e8","success":true})")));
    EXPECT_FALSE(dornik::canFilterAccepted(Json::parse(R"({"cmd":"c1f","success":"true"})")));
}

TEST(DornikAdapterInfo, Decoding) {
    const int32_t other = 0x12345678;
    struct Case {
        const char* name;
        int32_t usbId;
        std::string answer;
        int kind;
        const char* displayName;
        int chipIndex;
        bool bootloader;
    };
    // Kind follows the USB id, refined by chip_type, which may be hex with or without 0x or a chip
    // name. An unknown chip_type leaves chipIndex 0 and the kind unchanged. Another USB id with a
    // dornik_serial counts as a Dornik; without one it is kind 5, "Zelq compatible". mode
    // "bootloader" sets bootloaderMode, and "app" leaves it false.
    const Case cases[] = {
        {"Dornik by USB id", dornik::kUsbIdDornik, R"({"cmd":"ai","success":true,"chip_type":"0x26113F37"})", 1,
         "Dornik", 1, false},
        {"Dornik Rev. B by chip name", dornik::kUsbIdDornik,
         R"({"cmd":"ai","success":true,"chip_type":"STMicro STM32F072CB"})", 2, "Dornik Rev. B", 13, false},
        {"Fennry", dornik::kUsbIdFennry, R"({"cmd":"ai","success":true,"chip_type":"26013F37"})", 3, "Fennry", 2,
         false},
        {"Fennry Rev. B", dornik::kUsbIdFennry, R"({"cmd":"ai","success":true,"chip_type":"0x25011722"})", 4,
         "Fennry Rev. B", 10, false},
        {"other id with serial", other, R"({"cmd":"ai","success":true,"dornik_serial":"D42"})", 1, "Dornik", 0, false},
        {"other id without serial", other, R"({"cmd":"ai","success":true})", 5, "Zelq compatible", 0, false},
        {"unknown chip keeps index", dornik::kUsbIdDornik, R"({"cmd":"ai","success":true,"chip_type":"0xdeadbeef"})",
         1, "Dornik", 0, false},
        {"bootloader mode", dornik::kUsbIdDornik, R"({"cmd":"ai","success":true,"mode":"bootloader"})", 1, "Dornik",
         0, true},
        {"application mode", dornik::kUsbIdDornik, R"({"cmd":"ai","success":true,"mode":"app"})", 1, "Dornik", 0,
         false},
    };
    for (const auto& c : cases) {
        dornik::AdapterInfo info;
        dornik::parseAdapterInfo(Json::parse(c.answer), c.usbId, info);
        EXPECT_EQ(info.kind.kind, c.kind) << c.name;
        EXPECT_EQ(info.kind.displayName, c.displayName) << c.name;
        EXPECT_EQ(info.chipIndex, c.chipIndex) << c.name;
        EXPECT_EQ(info.bootloaderMode, c.bootloader) << c.name;
    }

    dornik::AdapterInfo info;
    // Members of the wrong type are skipped one by one. The shm given as text leaves firmwareShm
    // empty and the integer chip_type leaves chipIndex 0, while the other members are still read.
    dornik::parseAdapterInfo(
        Json::parse(R"({"cmd":"ai","success":true,"chip_serial":"CS1","dornik_serial":"D7",
                        "bootloader_info":{"version":"1.2.3","shm":5},
                        "firmware_info":{"version":"2.0.1","shm":"7"},"chip_type":7})"),
        dornik::kUsbIdDornik, info);
    EXPECT_EQ(info.bootloaderVersion, "1.2.3");
    EXPECT_EQ(info.bootloaderShm, 5);
    EXPECT_EQ(info.firmwareVersion, "2.0.1");
    EXPECT_FALSE(info.firmwareShm); // not an integer
    EXPECT_FALSE(info.firmwareVersionMissing);
    EXPECT_EQ(info.chipSerial, "CS1");
    // adapterIdentity comes from dornik_serial, chipSerial from chip_serial.
    EXPECT_EQ(info.adapterIdentity, "D7");
    EXPECT_EQ(info.chipIndex, 0); // chip_type of another type is skipped

    dornik::AdapterInfo noVersion;
    // A firmware_info without a version sets firmwareVersionMissing, but its shm is still read.
    dornik::parseAdapterInfo(Json::parse(R"({"success":true,"firmware_info":{"shm":3}})"), dornik::kUsbIdDornik,
                             noVersion);
    EXPECT_TRUE(noVersion.firmwareVersionMissing);
    EXPECT_EQ(noVersion.firmwareShm, 3);

    // With a duplicated member the last value counts. success must be the boolean true: the text
    // "true" or no success member is a failure.
    EXPECT_TRUE(dornik::answerSuccess(Json::parse(R"({"success":false,"success":true})")));
    EXPECT_FALSE(dornik::answerSuccess(Json::parse(R"({"success":"true"})")));
    EXPECT_FALSE(dornik::answerSuccess(Json::parse(R"({})")));
}

TEST(DornikAdapterInfo, UpdateOverTheLink) {
    struct Case {
        const char* name;
        std::string reply;
        bool taken;
    };
    // Only a reply with success true updates the info. A failed reply, or one without success,
    // leaves firmwareVersion empty even though it carries a version.
    const Case cases[] = {
        {"success", R"({"cmd":"ai 2.0.1","success":true,"firmware_info":{"version":"2.0.1"}})", true},
        {"failure", R"({"cmd":"ai","success":false,"firmware_info":{"version":"2.0.1"}})", false},
        {"no success member", R"({"cmd":"ai","firmware_info":{"version":"2.0.1"}})", false},
        {"silent", "", false},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.adapter.config.rawAnswer = [&](const std::string&) { return c.reply; };
        dornik::AdapterInfo info;
        EXPECT_EQ(rig.link.updateAdapterInfo(dornik::kUsbIdDornik, info), c.taken) << c.name;
        // Whether firmwareVersion is set shows whether the answer was taken.
        EXPECT_EQ(bool(info.firmwareVersion), c.taken) << c.name;
    }
}
