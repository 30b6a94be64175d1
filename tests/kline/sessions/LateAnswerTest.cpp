// Answers that come after their request ended, on whole K-line sessions against the simulated ECU:
// a slow ECU past the tester's wait (with or without a response-pending answer first), a late
// answer of the same service to another local identifier or PID, and a second OBD ECU answering a
// functional request after the first, on KWP2000, OBD over KWP2000 and ISO 9141 framing. Each
// answer reaches the host once, whole, under the id of the request it answers; a late one under
// no id at all, with one log line; every request gets exactly one response-complete, and one that
// got no answer one log line saying so.
//
// Then a busy ECU's chain of response-pending answers, on both K-line ECU fixtures: followed to
// the answer while each comes within the wait, ended once with its cause logged when one does not.
#include "shared/framework/Hardware.h"
#include "shared/framework/PacketType.h"
#include "shared/framework/Protocol.h"
#include "shared/kline/SmKkl.h"
#include "shared/kline/SmKwp2000.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/FakeComPort.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/kline/FrameKwpEcu.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"
#include "tests/kline/sessions/KlineRun.h"
#include "tests/kline/sessions/SessionRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace PT = Device::PacketType;
using Device::Parameter::Data::ConnectionPacket;
using fixtures::bytes;
using fixtures::hexOf;

enum class Framing { Kwp2000, ObdKwp2000, Iso9141 };

// As the session's log lines show bytes: lower-case hex.
std::string logHex(const char* hex) {
    std::string h = hexOf(bytes(hex));
    for (char& c : h)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return h;
}

// The simulated ECU for a framing, with the answers every case shares; the login address.
int32_t setUp(fixtures::SimulatedKlineEcu& ecu, Framing framing) {
    int32_t address = 0x01;
    switch (framing) {
    case Framing::Kwp2000:
        ecu.useKwp2000().setBaud(9600).on("10 89", {"50 89"});
        break;
    case Framing::ObdKwp2000:
        ecu.useKwp2000().setBaud(9600).setAddress(0x33).setParity(fixtures::SimulatedKlineEcu::Parity::Even);
        address = 0x33;
        break;
    case Framing::Iso9141:
        ecu.useIso9141();
        address = 0x33;
        break;
    }
    ecu.on("21 01", {"61 01 AA"}).on("01 00", {"41 00 BE 1F A8 13"}).on("01 0C", {"41 0C 1A F8"});
    ecu.on("1A 9B", {"5A 9B 30 31"});
    return address;
}

// Data of every answer the host got, by request id (the framework's own start request left out).
std::map<int32_t, std::vector<std::string>> answersById(fixtures::HostCapture& host) {
    std::map<int32_t, std::vector<std::string>> got;
    for (const Device::Packet& packet : host.packetsOfType(PT::dataFromConnection))
        if (packet.id > 0)
            got[packet.id].push_back(hexOf(boost::any_cast<ConnectionPacket>(packet.data).data));
    return got;
}

struct Step {
    const char* request;
    int32_t id;
    double waitBeforeMs;               // after the request before it completed
    std::vector<const char*> answers;  // what the host must get under this id, in order
};

struct Case {
    const char* name;
    Framing framing;
    std::function<void(fixtures::SimulatedKlineEcu&)> behaviour;
    std::vector<Step> steps;
    std::vector<const char*> dropped; // the log line of each late answer (or of bytes read off together)
};

// An OBD ECU's answers to 01 00, and the second ECU's.
const char* const kFirst0100 = "41 00 BE 1F A8 13";
const char* const kSecond0100 = "41 00 98 18 80 10";

void lateAnswer(fixtures::SimulatedKlineEcu& ecu, const char* request, double ms, bool pending) {
    ecu.faults.lateRequest = request;
    ecu.faults.lateAnswerMs = ms;
    ecu.faults.latePending = pending;
}

// 21 01's answer comes late while 21 02, of the same service, waits for its own.
void lateOtherLocalId(fixtures::SimulatedKlineEcu& ecu) {
    ecu.on("21 01", {"61 01 A0 A1"}).on("21 02", {"61 02 B0 B1"});
    lateAnswer(ecu, "21 01", 1570, false);
}

TEST(LateAnswers, EachAnswerComesOnceUnderItsOwnRequestAndALateOneUnderNone) {
    const Case cases[] = {
        {"KWP2000: 21 01 answered after 1.6 s, 01 00 next",
         Framing::Kwp2000,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "21 01", 1600, false); },
         {{"21 01", 2, 0, {}}, {"01 00", 3, 0, {kFirst0100}}},
         {"(Not an answer to 01 00, dropped) 83 f1 10 61 01 aa 90"}},
        {"KWP2000: 21 01 answered after 1.6 s, the next request only after it came",
         Framing::Kwp2000,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "21 01", 1600, false); },
         {{"21 01", 2, 0, {}}, {"01 00", 3, 500, {kFirst0100}}},
         {"(After the last request ended, dropped) 83 f1 10 61 01 aa 90"}},
        {"KWP2000: 21 01 answered after 1.57 s, while 21 02 waits",
         Framing::Kwp2000,
         lateOtherLocalId,
         {{"21 01", 2, 0, {}}, {"21 02", 3, 0, {"61 02 B0 B1"}}},
         {"(Not an answer to 21 02, dropped) 84 f1 10 61 01 a0 a1 28"}},
        {"OBD over KWP2000: 21 01 answered after 1.57 s, while 21 02 waits",
         Framing::ObdKwp2000,
         lateOtherLocalId,
         {{"21 01", 2, 0, {}}, {"21 02", 3, 0, {"61 02 B0 B1"}}},
         {"(Not an answer to 21 02, dropped) 84 f1 10 61 01 a0 a1 28"}},
        {"KWP2000: 22 00 02 answered after 1.57 s, while 22 00 03 waits",
         Framing::Kwp2000,
         [](fixtures::SimulatedKlineEcu& e) {
             e.on("22 00 02", {"62 00 02 20"}).on("22 00 03", {"62 00 03 30"});
             lateAnswer(e, "22 00 02", 1570, false);
         },
         {{"22 00 02", 2, 0, {}}, {"22 00 03", 3, 0, {"62 00 03 30"}}},
         {"(Not an answer to 22 00 03, dropped) 84 f1 10 62 00 02 20 09"}},
        {"OBD over KWP2000: 22 00 02 answered after 1.57 s, while 22 00 03 waits",
         Framing::ObdKwp2000,
         [](fixtures::SimulatedKlineEcu& e) {
             e.on("22 00 02", {"62 00 02 20"}).on("22 00 03", {"62 00 03 30"});
             lateAnswer(e, "22 00 02", 1570, false);
         },
         {{"22 00 02", 2, 0, {}}, {"22 00 03", 3, 0, {"62 00 03 30"}}},
         {"(Not an answer to 22 00 03, dropped) 84 f1 10 62 00 02 20 09"}},
        {"OBD over KWP2000: 22 00 02 answered a second time 250 ms later, while 22 00 03 waits",
         Framing::ObdKwp2000,
         [](fixtures::SimulatedKlineEcu& e) {
             e.on("22 00 02", {"62 00 02 20"}).on("22 00 03", {"62 00 03 30"}).on("22 00 04", {"62 00 04 40"});
             e.faults.twiceMs = 250;
             e.timing.p2 = 240; // the copy comes while 22 00 03 waits for its own
         },
         {{"22 00 02", 2, 0, {"62 00 02 20"}}, {"22 00 03", 3, 0, {"62 00 03 30"}}, {"22 00 04", 4, 0, {"62 00 04 40"}}},
         {"(Not an answer to 22 00 03, dropped) 84 f1 10 62 00 02 20 09"}},
        {"KWP2000: an unasked answer of an earlier identifier while 22 00 03 waits",
         Framing::Kwp2000,
         [](fixtures::SimulatedKlineEcu& e) {
             e.on("22 00 01", {"62 00 01 10"}).on("22 00 02", {"62 00 02 20"}).on("22 00 03", {"62 00 03 30"});
             e.faults.twiceMs = 500; // 22 00 01's copy, two requests on
             e.timing.p2 = 150;
         },
         {{"22 00 01", 2, 0, {"62 00 01 10"}}, {"22 00 02", 3, 0, {"62 00 02 20"}}, {"22 00 03", 4, 0, {"62 00 03 30"}}},
         {"(Not an answer to 22 00 03, dropped) 84 f1 10 62 00 01 10 f8"}},
        {"KWP2000: 01 00 answered after 1.57 s, while 01 0D waits",
         Framing::Kwp2000,
         [](fixtures::SimulatedKlineEcu& e) {
             e.on("01 0D", {"41 0D 32"});
             lateAnswer(e, "01 00", 1570, false);
         },
         {{"01 00", 2, 0, {}}, {"01 0D", 3, 0, {"41 0D 32"}}},
         {"(Not an answer to 01 0d, dropped) 86 f1 10 41 00 be 1f a8 13 60"}},
        {"ISO 9141: 01 00 answered after 400 ms, while 01 0D waits",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) {
             e.on("01 0D", {"41 0D 32"});
             lateAnswer(e, "01 00", 400, false);
         },
         {{"01 00", 2, 0, {}}, {"01 0D", 3, 0, {"41 0D 32"}}},
         {"(Not an answer to 01 0d, dropped) 48 6b 10 41 00 be 1f a8 13 9c"}},
        {"KWP2000: the first 7F 21 78 after 1.6 s, the final answer 2 s later",
         Framing::Kwp2000,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "21 01", 1600, true); },
         {{"21 01", 2, 0, {}}, {"01 00", 3, 0, {kFirst0100}}, {"1A 9B", 4, 2500, {"5A 9B 30 31"}}},
         {"(Not an answer to 01 00, dropped) 83 f1 10 7f 21 78 9c",
          "(After the last request ended, dropped) 83 f1 10 61 01 aa 90"}},
        {"OBD over KWP2000: a second ECU 40 ms after the first: both answer 01 00",
         Framing::ObdKwp2000,
         [](fixtures::SimulatedKlineEcu& e) { e.secondEcuOn(0x18, 40, "01 00", {kSecond0100}); },
         {{"01 00", 2, 0, {kFirst0100, kSecond0100}}, {"21 01", 3, 0, {"61 01 AA"}}},
         {}},
        {"OBD over KWP2000: a second ECU 150 ms after the first, 21 01 next",
         Framing::ObdKwp2000,
         [](fixtures::SimulatedKlineEcu& e) { e.secondEcuOn(0x18, 150, "01 00", {kSecond0100}); },
         {{"01 00", 2, 0, {kFirst0100}}, {"21 01", 3, 0, {"61 01 AA"}}},
         {"(Not an answer to 21 01, dropped) 86 f1 18 41 00 98 18 80 10 10"}},
        {"OBD over KWP2000: a second ECU 150 ms after the first, while 01 0D waits",
         Framing::ObdKwp2000,
         [](fixtures::SimulatedKlineEcu& e) {
             e.on("01 0D", {"41 0D 32"});
             e.secondEcuOn(0x18, 150, "01 00", {kSecond0100});
         },
         {{"01 00", 2, 0, {kFirst0100}}, {"01 0D", 3, 0, {"41 0D 32"}}},
         {"(Not an answer to 01 0d, dropped) 86 f1 18 41 00 98 18 80 10 10"}},
        {"OBD over KWP2000: a second ECU 400 ms after the first, 21 01 next",
         Framing::ObdKwp2000,
         [](fixtures::SimulatedKlineEcu& e) { e.secondEcuOn(0x18, 400, "01 00", {kSecond0100}); },
         {{"01 00", 2, 0, {kFirst0100}}, {"21 01", 3, 0, {"61 01 AA"}}, {"1A 9B", 4, 300, {"5A 9B 30 31"}}},
         {"(After the last request ended, dropped) 86 f1 18 41 00 98 18 80 10 10"}},
        {"ISO 9141: a second ECU 40 ms after the first: both answer 01 00",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { e.secondEcuOn(0x18, 40, "01 00", {kSecond0100}); },
         {{"01 00", 2, 0, {kFirst0100, kSecond0100}}, {"01 0C", 3, 0, {"41 0C 1A F8"}}},
         {}},
        {"ISO 9141: a second ECU 150 ms after the first, 09 00 next (no ECU answers it)",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { e.secondEcuOn(0x18, 150, "01 00", {kSecond0100}); },
         {{"01 00", 2, 0, {kFirst0100}}, {"09 00", 3, 0, {}}},
         {"(After the last request ended, dropped) 48 6b 18 41 00 98 18 80 10 4c"}},
        {"ISO 9141: a second ECU 400 ms after the first, 09 00 next (no ECU answers it)",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { e.secondEcuOn(0x18, 400, "01 00", {kSecond0100}); },
         {{"01 00", 2, 0, {kFirst0100}}, {"09 00", 3, 0, {}}},
         {"(Not an answer to 09 00, dropped) 48 6b 18 41 00 98 18 80 10 4c"}},
        {"ISO 9141: a second ECU 400 ms after the first, while 01 0D waits (the first has no such PID)",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { e.secondEcuOn(0x18, 400, "01 00", {kSecond0100}); },
         {{"01 00", 2, 0, {kFirst0100}}, {"01 0D", 3, 0, {}}},
         {"(Not an answer to 01 0d, dropped) 48 6b 18 41 00 98 18 80 10 4c"}},
        {"ISO 9141: 01 00 answered after 400 ms, 09 00 next",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "01 00", 400, false); },
         {{"01 00", 2, 0, {}}, {"09 00", 3, 0, {}}, {"01 0C", 4, 0, {"41 0C 1A F8"}}},
         {"(Not an answer to 09 00, dropped) 48 6b 10 41 00 be 1f a8 13 9c"}},
        {"ISO 9141: 01 00 answered after 1.6 s, the next request only after it came",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "01 00", 1600, false); },
         {{"01 00", 2, 0, {}}, {"01 0C", 3, 1500, {"41 0C 1A F8"}}},
         {"(After the last request ended, dropped) 48 6b 10 41 00 be 1f a8 13 9c"}},
        {"ISO 9141: a 7F 01 78 after 400 ms, the final answer 2 s later",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "01 00", 400, true); },
         {{"01 00", 2, 0, {}}, {"09 00", 3, 0, {}}, {"01 0C", 4, 2000, {"41 0C 1A F8"}}},
         {"(Not an answer to 09 00, dropped) 48 6b 10 7f 01 78 bb",
          "(After the last request ended, dropped) 48 6b 10 41 00 be 1f a8 13 9c"}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sessions_test::KlineRun run;
        const int32_t address = setUp(run.ecu, c.framing);
        c.behaviour(run.ecu);

        run.open();
        const auto completes = [&] { return run.count(PT::responseComplete); };

        const int32_t connection = run.login(7, address);
        ASSERT_GT(connection, 0);
        // A KWP2000 session starts with the framework's own start request.
        run.runFor(300);
        size_t done = completes();

        for (const Step& s : c.steps) {
            run.runFor(s.waitBeforeMs);
            run.request(connection, s.request, s.id);
            ASSERT_TRUE(run.runUntil([&] { return completes() > done; }, 4000)) << s.request;
            done = completes();
        }
        // Time for anything still on its way.
        run.runFor(3000);

        run.host.collect();
        std::map<int32_t, std::vector<std::string>> expected;
        std::map<int32_t, int> completed;
        for (const Device::Packet& packet : run.host.packetsOfType(PT::responseComplete))
            ++completed[packet.id];
        for (const Step& s : c.steps) {
            for (const char* a : s.answers)
                expected[s.id].push_back(hexOf(bytes(a)));
            EXPECT_EQ(completed[s.id], 1) << s.request;
            // A request that got no answer ends with one line naming the wait that ran out.
            EXPECT_EQ(run.host.logCount(std::string("(Idle: no answer to ") + logHex(s.request) + " within"),
                      s.answers.empty() ? 1 : 0)
                << s.request;
        }
        EXPECT_EQ(answersById(run.host), expected);
        for (const char* d : c.dropped)
            EXPECT_EQ(run.host.logCount(d), 1) << d;
        EXPECT_EQ(run.host.logCount(", dropped)"), int(c.dropped.size()));
        // Each request went out once: no write was spoilt by the late bytes.
        const auto heard = run.ecu.seen().requests;
        for (const Step& s : c.steps)
            EXPECT_EQ(std::count(heard.begin(), heard.end(), hexOf(bytes(s.request))), 1) << s.request;
        EXPECT_FALSE(run.host.logContains("Write Error"));
    }
}

// A polling loop of 50 reads by common identifier, each of another identifier, against an ECU that
// answers one request in four a second time 250 ms later and another one in four 1.6 s late, past the
// wait: every value the host gets is under the request of its own identifier.
TEST(LateAnswers, APollingLoopOfDistinctIdentifiersGetsEveryValueUnderItsOwn) {
    for (Framing framing : {Framing::Kwp2000, Framing::ObdKwp2000}) {
        SCOPED_TRACE(framing == Framing::Kwp2000 ? "KWP2000" : "OBD over KWP2000");
        sessions_test::KlineRun run;
        const int32_t address = setUp(run.ecu, framing);
        run.ecu.faults.commonIdentifiers = true;
        run.ecu.faults.twiceMs = 250;
        run.ecu.faults.lateMs = 1600;
        run.open();
        const int32_t connection = run.login(7, address);
        ASSERT_GT(connection, 0);
        run.runFor(300);
        size_t done = run.count(PT::responseComplete);
        constexpr int kRequests = 50;
        for (int i = 1; i <= kRequests; ++i) {
            const std::string request = hexOf(std::string{'\x22', '\x01', char(i)});
            run.request(connection, request, 100 + i);
            ASSERT_TRUE(run.runUntil([&] { return run.count(PT::responseComplete) > done; }, 4000)) << request;
            done = run.count(PT::responseComplete);
        }
        run.runFor(3000);
        run.host.collect();
        const auto got = answersById(run.host);
        int answered = 0;
        for (const auto& entry : got) {
            ASSERT_GE(entry.first, 101);
            ASSERT_LE(entry.first, 100 + kRequests);
            const uint8_t id = uint8_t(entry.first - 100);
            // One answer, of its own identifier; the copies and the late ones are dropped.
            EXPECT_EQ(entry.second, std::vector<std::string>{hexOf(std::string{'\x62', '\x01', char(id), '\xFE',
                                                                               char(~id)})})
                << entry.first;
            ++answered;
        }
        // The late ones (the third of every four) get none.
        EXPECT_EQ(answered, kRequests - (kRequests + 1) / 4);
        std::map<int32_t, int> completed;
        for (const Device::Packet& packet : run.host.packetsOfType(PT::responseComplete))
            ++completed[packet.id];
        for (int i = 1; i <= kRequests; ++i)
            EXPECT_EQ(completed[100 + i], 1) << i;
        EXPECT_GT(run.host.logCount("(Not an answer to 22 01 "), 0);
        // Each request went out once.
        const auto heard = run.ecu.seen().requests;
        EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](const std::string& r) { return r.rfind("22 01", 0) == 0; }),
                  kRequests);
    }
}

// --- response-pending chains ---------------------------------------------------------------------

enum class ChainEcu { Simulated, Frame };

struct ChainCase {
    const char* name;
    ChainEcu ecu;
    Framing framing;
    int count;     // response-pending answers
    double gapMs;  // between them, and from the last to the answer
    bool followed; // every one within the 8000 ms wait: the answer comes under the request
};

// What the host saw of one chain: 21 01 (id 2), and 1A 9B (id 3) after it when the session lasted.
struct ChainOutcome {
    std::map<int32_t, std::vector<std::string>> answers;
    std::map<int32_t, int> completes;
    double completedAfterMs = 0; // 21 01's response-complete, after the request was queued
    std::vector<std::string> log;
};

const char* const kChainRequest = "21 01";
const char* const kChainAnswer = "61 01 0A";

double chainLimitMs(const ChainCase& c) { return c.count * c.gapMs + 10000; }

ChainOutcome chainOnSimulatedEcu(const ChainCase& c) {
    sessions_test::KlineRun run;
    const int32_t address = setUp(run.ecu, c.framing);
    run.ecu.on(kChainRequest, {kChainAnswer});
    run.ecu.faults.pendingChain = {kChainRequest, c.count, c.gapMs};
    run.open();
    const int32_t connection = run.login(7, address);
    EXPECT_GT(connection, 0);
    ChainOutcome out;
    if (connection <= 0)
        return out;
    run.runFor(300);
    const size_t before = run.count(PT::responseComplete);
    const double queued = run.clock.nowMs();
    run.request(connection, kChainRequest, 2);
    EXPECT_TRUE(run.runUntilCount(PT::responseComplete, before + 1, chainLimitMs(c)));
    out.completedAfterMs = run.clock.nowMs() - queued;
    if (c.followed) {
        run.request(connection, "1A 9B", 3);
        EXPECT_TRUE(run.runUntilCount(PT::responseComplete, before + 2, 4000));
    }
    // Whatever of the chain is still on its way.
    run.runFor(c.count * c.gapMs + 1000);
    run.host.collect();
    out.answers = answersById(run.host);
    for (const Device::Packet& packet : run.host.packetsOfType(PT::responseComplete))
        if (packet.id > 0) // not the framework's own start request
            ++out.completes[packet.id];
    out.log = run.host.logTexts();
    return out;
}

// The frame ECU on the fake cable, which echoes by itself: the ECU's answers go on the line when
// they are due, one after the other at the line's pace.
class FrameEcuLine : public fixtures::FakeComPort::Peer {
public:
    explicit FrameEcuLine(fixtures::FrameKwpEcu& ecu) : ecu_(ecu) { ecu_.echoes = false; }
    void onEvent(fixtures::FakeComPort&, const fixtures::FakeComPort::LineEvent& ev) override {
        if (ev.kind == fixtures::FakeComPort::LineEvent::Write)
            ecu_.onBytesAt(ev.bytes, ev.atNs);
    }
    void catchUp(fixtures::FakeComPort& port) {
        const int64_t now = fixtures::FakeComPort::nowNs();
        const std::string due = ecu_.due(now);
        if (due.empty())
            return;
        const int64_t start = std::max(now, wireFreeNs_);
        port.feedPaced(due, start);
        wireFreeNs_ = start + int64_t(due.size()) * port.byteTimeNs();
    }

private:
    fixtures::FrameKwpEcu& ecu_;
    int64_t wireFreeNs_ = 0;
};

ChainOutcome chainOnFrameEcu(const ChainCase& c) {
    using namespace sessions_test;
    SessionRig rig;
    fixtures::FrameKwpEcu ecu(0x33);
    ecu.answer(kChainRequest, kChainAnswer);
    ecu.answer("1A 9B", "5A 9B 30 31");
    ecu.faults.pendingChain = {kChainRequest, c.count, c.gapMs};
    FrameEcuLine line(ecu);
    rig.login(c.framing == Framing::ObdKwp2000 ? Device::Protocol::Obd2 : Device::Protocol::Kwp2000,
              Device::TransportProtocol::Kwp2000, 0x33, 10400);
    rig.port.setPeer(&line);
    Driver<SmKwp2000::Sm, SmKwp2000::EvIterate> driver(rig);
    driver.beforeTick = [&] { line.catchUp(rig.port); };
    driver.create();
    const auto completes = [&] { return driver.count(PT::responseComplete); };

    ChainOutcome out;
    const double queued = rig.nowMs();
    rig.request(bytes(kChainRequest), 2);
    EXPECT_TRUE(driver.runUntil([&] { return completes() >= 1; }, chainLimitMs(c)));
    out.completedAfterMs = rig.nowMs() - queued;
    if (c.followed) {
        rig.request(bytes("1A 9B"), 3);
        EXPECT_TRUE(driver.runUntil([&] { return completes() >= 2; }, 4000));
    }
    driver.runFor(c.count * c.gapMs + 1000);
    for (const HostPacket& p : driver.got) {
        if (p.type == PT::dataFromConnection)
            out.answers[p.id].push_back(hexOf(p.data));
        else if (p.type == PT::responseComplete)
            ++out.completes[p.id];
    }
    out.log = rig.logLines();
    return out;
}

int linesWith(const std::vector<std::string>& log, const std::string& part) {
    return int(std::count_if(log.begin(), log.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

TEST(PendingChains, FollowedToTheAnswerWhileEachComesInTimeEndedOnceWhenOneComesLate) {
    const ChainCase cases[] = {
        {"simulated ECU, KWP2000: 4 x 7F 21 78, 3 s apart, the answer 12 s after the request",
         ChainEcu::Simulated, Framing::Kwp2000, 4, 3000, true},
        {"simulated ECU, OBD over KWP2000: the same chain", ChainEcu::Simulated, Framing::ObdKwp2000, 4, 3000, true},
        {"simulated ECU, KWP2000: each 7F 21 78 7.9 s after the one before", ChainEcu::Simulated, Framing::Kwp2000,
         2, 7900, true},
        {"simulated ECU, KWP2000: the second 7F 21 78 9 s after the first", ChainEcu::Simulated, Framing::Kwp2000,
         2, 9000, false},
        {"frame ECU, KWP2000: 4 x 7F 21 78, 3 s apart", ChainEcu::Frame, Framing::Kwp2000, 4, 3000, true},
        {"frame ECU, OBD over KWP2000: 4 x 7F 21 78, 3 s apart", ChainEcu::Frame, Framing::ObdKwp2000, 4, 3000, true},
        {"frame ECU, KWP2000: the answer 9 s after the only 7F 21 78", ChainEcu::Frame, Framing::Kwp2000, 1, 9000,
         false},
    };
    const std::string pending = hexOf(bytes("7F 21 78"));
    const std::string timedOut = "KWP2000: (Idle: no answer to 21 01 within 8000 ms after response pending 7f 21 78";
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChainOutcome out = c.ecu == ChainEcu::Simulated ? chainOnSimulatedEcu(c) : chainOnFrameEcu(c);
        std::map<int32_t, std::vector<std::string>> expected;
        if (c.followed) {
            expected[2].assign(size_t(c.count), pending);
            expected[2].push_back(hexOf(bytes(kChainAnswer)));
            expected[3] = {hexOf(bytes("5A 9B 30 31"))};
            EXPECT_EQ(out.completes, (std::map<int32_t, int>{{2, 1}, {3, 1}}));
            // Virtual time: the request stayed open for the whole chain.
            EXPECT_GE(out.completedAfterMs, c.count * c.gapMs);
            EXPECT_EQ(linesWith(out.log, "(Idle: no answer to"), 0);
        } else {
            // Only the pending answer that came within the wait; what came after it under no id.
            expected[2] = {pending};
            EXPECT_EQ(out.completes, (std::map<int32_t, int>{{2, 1}}));
            EXPECT_EQ(linesWith(out.log, timedOut), 1);
            EXPECT_EQ(linesWith(out.log, "(Idle: no answer to"), 1);
        }
        EXPECT_EQ(out.answers, expected);
    }
}

} // namespace
