// The ISO 15765-2 transport end to end: a device with its CAN manager on a simulated bus, against an
// ECU written from the standard.
#include "shared/can/SmIsoTp.h"
#include "shared/framework/Hex.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/can/CanHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using fixtures::IsoTpEcu;

using fixtures::bytes;

std::string message(size_t n, int seed = 1) {
    std::string m;
    for (size_t i = 0; i < n; ++i)
        m += char((i * 13 + size_t(seed)) & 0xFF);
    return m;
}

// A request that starts with a service id (for address 0x01 a first byte up to 0x0F would go to 0x700).
std::string request(size_t n, int seed = 1) {
    std::string m = message(n, seed);
    if (!m.empty())
        m[0] = 0x2E;
    return m;
}

// A positive answer of n bytes to the request: its service id + 0x40, the data identifier it
// repeats, then filler.
std::string answerTo(const std::string& req, size_t n, int seed) {
    std::string m = message(n, seed);
    if (!m.empty())
        m[0] = char(uint8_t(req[0]) + 0x40);
    for (size_t i = 1; i < 3 && i < m.size() && i < req.size(); ++i)
        m[i] = req[i];
    return m;
}

const std::string kVinRequest = bytes({0x22, 0xF1, 0x90});

const std::map<int32_t, std::pair<int32_t, int32_t>> kIds = {
    {0x01, {0x7E0, 0x7E8}}, {0x02, {0x7E1, 0x7E9}}, {0x11, {0x7E2, 0x7EA}},
    {0x03, {0x7E3, 0x7EB}}, {0x04, {0x7E4, 0x7EC}}, {0x05, {0x7E5, 0x7ED}}};

IsoTpEcu::Config ecuAt(int32_t tx, int32_t rx) {
    IsoTpEcu::Config c;
    c.requestId = tx;
    c.responseId = rx;
    return c;
}

// One UDS ECU at address 0x01 (0x7E0 / 0x7E8), logged in.
struct UdsFixture : ::testing::Test {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, kIds};
    IsoTpEcu ecu{bus, ecuAt(0x7E0, 0x7E8)};
    int32_t connection = -1;
    double loginAt = 0;

    void SetUp() override {
        h.addEcu(ecu);
        loginAt = clock.nowMs();
        h.login(0x01, 100);
        ASSERT_TRUE(h.runUntil([&] { return h.connectionOf(100) != -1; }, 2000));
        connection = h.connectionOf(100);
        ecu.setFault(IsoTpEcu::Fault::None);
        ecu.clearRequests();
    }

    // Sends a request and runs until its response-complete notice (or the time is up).
    void roundTrip(const std::string& data, int32_t id, double maxMs = 20000, bool urgent = false) {
        h.request(connection, data, id, urgent);
        h.runUntil([&] { return h.completions(id) > 0; }, maxMs);
    }
};

TEST_F(UdsFixture, LoginProbeAndResult) {
    // The channel transports race beside ISO 15765-2 and send their set-up requests on 0x2xx.
    std::vector<Plugin::CanPacket> sent;
    for (const auto& f : h.sent())
        if (f.canId >= 0x700)
            sent.push_back(f);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].canId, 0x7E0);
    EXPECT_EQ(sent[0].data, bytes({0x02, 0x10, 0x03, 0x55, 0x55, 0x55, 0x55, 0x55}));
    const auto results = h.loginResults(100);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].state, 3);
    EXPECT_EQ(results[0].params.protocol, 5);
    EXPECT_EQ(results[0].params.transport, 5);
    EXPECT_EQ(results[0].baudrate, 500000);
    EXPECT_EQ(results[0].sessionNumber, 4);
    EXPECT_TRUE(h.manager.isConnected(0x01));
    EXPECT_EQ(SmIsoTp::Registry::instance().connectedCount(), 1);
    EXPECT_TRUE(h.device.findConnection(connection)->transportFlag == 1);
    // The probe left 150 ms after the login.
    EXPECT_NEAR(sent[0].time - loginAt, 151, 1.5);
}

struct LengthCase { size_t request; size_t answer; };

void PrintTo(const LengthCase& c, std::ostream* os) {
    fixtures::printRow(os, "request", c.request, "answer", c.answer);
}

class Lengths : public UdsFixture, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(Lengths, RequestAndAnswerArriveWhole) {
    const auto c = GetParam();
    const std::string req = request(c.request, 3);
    const std::string ans = answerTo(req, c.answer, 7);
    ecu.config().answer = [&](const std::string& r) { return r == req ? ans : std::string(); };
    roundTrip(req, 1);
    ASSERT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(ecu.requests()[0], req);
    EXPECT_EQ(h.answers(1), std::vector<std::string>{ans});
    EXPECT_EQ(h.confirmations(1), 1);
    EXPECT_EQ(h.completions(1), 1);
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations()[0];
    // The channel transports' set-up frames on 0x2xx are shorter.
    for (const auto& f : h.sent()) {
        if (f.canId >= 0x700) {
            EXPECT_EQ(f.data.size(), 8u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Both, Lengths, ::testing::Values(
    LengthCase{1, 1}, LengthCase{6, 6}, LengthCase{7, 7}, LengthCase{8, 8}, LengthCase{13, 13},
    LengthCase{14, 14}, LengthCase{200, 300}, LengthCase{4095, 4095}),
    [](const auto& info) { return "req" + std::to_string(info.param.request) + "ans" + std::to_string(info.param.answer); });

TEST_F(UdsFixture, UnsendableRequestsAreAnsweredNotLeftHanging) {
    roundTrip("", 1, 100);
    roundTrip(request(4096), 2, 100);
    for (int id : {1, 2}) {
        EXPECT_EQ(h.completions(id), 1) << id;
        EXPECT_EQ(h.confirmations(id), 0) << id;
    }
    EXPECT_TRUE(ecu.requests().empty());
    EXPECT_EQ(h.host.logCount("CAN-Lib: ISO-TP: txSize>4095 (txSize=4096)"), 1);
    EXPECT_EQ(h.host.logCount("CAN-Lib: ISO-TP: empty request: not sent"), 1);
    // The connection still serves the next request.
    roundTrip(bytes({0x22, 0xF1, 0x90}), 3);
    EXPECT_EQ(h.answers(3), std::vector<std::string>{bytes({0x62, 0xF1, 0x90})});
}

TEST_F(UdsFixture, LoneUrgentRequestIsSent) {
    roundTrip(bytes({0x22, 0x01, 0x02}), 5, 2000, true);
    EXPECT_EQ(h.answers(5), std::vector<std::string>{bytes({0x62, 0x01, 0x02})});
    EXPECT_EQ(h.completions(5), 1);
}

TEST_F(UdsFixture, TesterPresentWithoutAnswerEndsWithoutWaiting) {
    roundTrip(bytes({0x3E, 0x80}), 6, 300);
    EXPECT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(h.confirmations(6), 1);
    EXPECT_EQ(h.completions(6), 0);
    roundTrip(bytes({0x22, 0x01, 0x02}), 7, 2000);
    EXPECT_EQ(h.completions(7), 1);
}

struct FlowCase { int blockSize; int stmin; };

void PrintTo(const FlowCase& c, std::ostream* os) {
    fixtures::printRow(os, "blockSize", c.blockSize, "stmin", c.stmin);
}

class FlowControlGranted : public UdsFixture, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowControlGranted, SenderKeepsBlockSizeAndStmin) {
    ecu.config().blockSize = uint8_t(GetParam().blockSize);
    ecu.config().stmin = uint8_t(GetParam().stmin);
    const std::string req = request(100, 9);
    roundTrip(req, 1);
    ASSERT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(ecu.requests()[0], req);
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations()[0];
    EXPECT_EQ(h.completions(1), 1);
}

INSTANTIATE_TEST_SUITE_P(Grid, FlowControlGranted, ::testing::Values(
    FlowCase{0, 0}, FlowCase{0, 5}, FlowCase{0, 20}, FlowCase{1, 0}, FlowCase{1, 5},
    FlowCase{2, 0}, FlowCase{2, 20}, FlowCase{8, 5}, FlowCase{15, 0}),
    [](const auto& info) { return "bs" + std::to_string(info.param.blockSize) + "st" + std::to_string(info.param.stmin); });

TEST_F(UdsFixture, NothingFollowsTheFirstFrameBeforeFlowControl) {
    ecu.config().waitFrames = 1;
    ecu.config().waitGapMs = 400;
    h.request(connection, request(8), 1);
    h.run(300);
    const auto sent = h.sent();
    // The last frame out is the first frame: 10 08 and six bytes.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(uint8_t(sent.back().data[0]), 0x10);
    EXPECT_EQ(uint8_t(sent.back().data[1]), 0x08);
    h.runUntil([&] { return h.completions(1) > 0; }, 3000);
    const auto all = h.sent();
    EXPECT_EQ(uint8_t(all[sent.size()].data[0]), 0x21);
    EXPECT_GE(all[sent.size()].time - sent.back().time, 400.0);
}

TEST_F(UdsFixture, FlowControlWaitWaitsBeyondOneSecond) {
    ecu.config().waitFrames = 4;
    ecu.config().waitGapMs = 600;       // 2.4 s of "wait" frames, each within the 1 s limit
    const std::string req = request(40);
    roundTrip(req, 1);
    ASSERT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(ecu.requests()[0], req);
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations()[0];
    EXPECT_EQ(h.answers(1).size(), 1u);
}

// Every way a request can end. It ends once, in bounded time, and when the host gets no answer one
// line names the cause; the connection then serves the next request, and nothing the ECU still sends
// for the old one is filed under it or the next.
struct EndingCase {
    const char* name;
    std::string request;
    std::function<void(IsoTpEcu&)> behaviour;
    size_t transmissions;   // first or single frames of the request on the wire
    int pendings;           // 7F xx 78 delivered
    bool answered;          // the ECU's answer delivered, once
    double withinMs;        // the notice comes this soon after the request (virtual time)
    std::string ending;     // the one line naming why no answer came; empty: there is none
    int giveUpAtMs = 0;     // the device ends the connection this long after the request
};

// The ECU's behaviour is code: the row's name tells it.
void PrintTo(const EndingCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "request", fixtures::Hex{c.request}, "transmissions", c.transmissions,
                       "pendings", c.pendings, "answered", c.answered, "withinMs", c.withinMs, "ending", c.ending,
                       "giveUpAtMs", c.giveUpAtMs);
}

const std::string kLongWrite = bytes({0x2E, 0xF1, 0x90}) + "WVWZZZ1KZAW000001";   // 20 bytes
const std::string kVin = bytes({0x62, 0xF1, 0x90}) + "WVWZZZ1KZAW000001";

void waits(IsoTpEcu& e, int count, int gapMs) {
    e.config().waitFrames = count;
    e.config().waitGapMs = gapMs;
}
void pendingChain(IsoTpEcu& e, int count, int gapMs) {
    e.config().pending = count;
    e.config().pendingGapMs = gapMs;
    e.config().pendingRequest = kVinRequest;
}

class RequestEnds : public UdsFixture, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RequestEnds, OnceWithItsCauseLogged) {
    const auto& c = GetParam();
    ecu.config().answer = [](const std::string& r) { return r == kVinRequest ? kVin : IsoTpEcu::defaultAnswer(r); };
    c.behaviour(ecu);
    const size_t before = h.sent().size();
    const double start = clock.nowMs();
    h.request(connection, c.request, 2);
    if (c.giveUpAtMs > 0) {
        h.run(c.giveUpAtMs);
        h.giveUp();
    }
    ASSERT_TRUE(h.runUntil([&] { return h.completions(2) > 0; }, 30000));
    EXPECT_LE(clock.nowMs() - start, c.withinMs);

    const std::vector<Plugin::CanPacket> all = h.sent();
    size_t starts = 0;
    for (size_t i = before; i < all.size(); ++i)
        starts += all[i].canId == 0x7E0 && (uint8_t(all[i].data[0]) >> 4) <= 1;
    EXPECT_EQ(starts, c.transmissions);
    for (size_t k = 2; k <= c.transmissions; ++k)
        EXPECT_EQ(h.host.logCount("CAN-Lib: ISO-TP: txTry: " + std::to_string(k)), 1) << k;
    EXPECT_FALSE(h.host.logContains("CAN-Lib: ISO-TP: txTry: " + std::to_string(c.transmissions + 1)));

    if (c.giveUpAtMs == 0) {
        if (ecu.fault() == IsoTpEcu::Fault::Silence)
            ecu.setFault(IsoTpEcu::Fault::None);
        roundTrip(bytes({0x22, 0xF1, 0x8C}), 3);
        EXPECT_EQ(h.answers(3), std::vector<std::string>{bytes({0x62, 0xF1, 0x8C})});
        EXPECT_EQ(h.completions(3), 1);
    }
    h.run(30000);   // what the ECU still owes arrives

    int pendings = 0, finals = 0;
    for (const auto& a : h.answers(2)) {
        if (a == bytes({0x7F, uint8_t(c.request[0]), 0x78})) {
            ++pendings;
            continue;
        }
        EXPECT_EQ(a, ecu.config().answer(c.request));
        ++finals;
    }
    EXPECT_EQ(pendings, c.pendings);
    EXPECT_EQ(finals, c.answered ? 1 : 0);
    EXPECT_EQ(h.completions(2), 1);
    // A request not sent whole is not confirmed; how often a sent one is, is not this table's business.
    if (c.ending.find("not sent") != std::string::npos)
        EXPECT_EQ(h.confirmations(2), 0);
    else
        EXPECT_GE(h.confirmations(2), 1);
    int endings = 0;
    for (const char* cause : {"not sent", "no answer within", "response pending, then nothing", "answer stopped at",
                              "connection closed by the device"})
        endings += h.host.logCount(cause);
    EXPECT_EQ(endings, c.ending.empty() ? 0 : 1);
    if (!c.ending.empty()) {
        EXPECT_EQ(h.host.logCount("CAN-Lib: ISO-TP: " + c.ending), 1) << c.ending;
    }
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations()[0];
}

INSTANTIATE_TEST_SUITE_P(Table, RequestEnds, ::testing::Values(
    EndingCase{"WaitWithoutEnd", kLongWrite, [](IsoTpEcu& e) { waits(e, IsoTpEcu::kWaitForever, 250); },
               1, 0, false, 1500, "(7e8) flow control wait more than 5 times: request of 20 bytes not sent"},
    EndingCase{"FortyWaits", kLongWrite, [](IsoTpEcu& e) { waits(e, 40, 250); },
               1, 0, false, 1500, "(7e8) flow control wait more than 5 times: request of 20 bytes not sent"},
    EndingCase{"FiveWaitsAreTaken", kLongWrite, [](IsoTpEcu& e) { waits(e, 5, 900); },
               1, 0, true, 5000, ""},
    EndingCase{"WaitsTooSlow", kLongWrite, [](IsoTpEcu& e) { waits(e, IsoTpEcu::kWaitForever, 1500); },
               3, 0, false, 3500, "no flow control within 1000 ms: request of 20 bytes not sent (transmission 3 of 3)"},
    EndingCase{"FlowControlOverflow", kLongWrite, [](IsoTpEcu& e) { e.config().overflow = true; },
               1, 0, false, 100, "(7e8) flow control overflow: request of 20 bytes not sent"},
    EndingCase{"SilentEcu", bytes({0x22, 0x01, 0x02}), [](IsoTpEcu& e) { e.setFault(IsoTpEcu::Fault::Silence); },
               3, 0, false, 3500, "no answer within 1000 ms (transmission 3 of 3)"},
    EndingCase{"AnswerStopsMidway", kVinRequest, [](IsoTpEcu& e) { e.setFault(IsoTpEcu::Fault::StopConsecutive, 2); },
               3, 0, false, 3500,
               "(7e8) answer stopped at 13 of 20 bytes: no consecutive frame within 1000 ms (transmission 3 of 3)"},
    EndingCase{"PendingChainOfTwelveSeconds", kVinRequest, [](IsoTpEcu& e) { pendingChain(e, 4, 3000); },
               1, 4, true, 12500, ""},
    EndingCase{"PendingChainAtItsLimit", kVinRequest, [](IsoTpEcu& e) { pendingChain(e, 2, 5990); },
               1, 2, true, 12500, ""},
    EndingCase{"PendingRunsOut", kVinRequest, [](IsoTpEcu& e) { pendingChain(e, 1, 30000); },
               3, 3, false, 19000, "(7e8) response pending, then nothing within 6000 ms (transmission 3 of 3)"},
    EndingCase{"DeviceGivesUp", kVinRequest, [](IsoTpEcu& e) { e.setFault(IsoTpEcu::Fault::Silence); },
               1, 0, false, 600, "connection closed by the device while request 2 was under way", 500}),
    fixtures::RowName());

TEST_F(UdsFixture, ResponsePendingExtendsTheWait) {
    ecu.config().pending = 3;
    ecu.config().pendingGapMs = 2000;
    roundTrip(bytes({0x31, 0x01, 0xFF, 0x00}), 1, 20000);
    const auto got = h.answers(1);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], bytes({0x7F, 0x31, 0x78}));
    EXPECT_EQ(got[3], bytes({0x71, 0x01, 0xFF, 0x00}));
    EXPECT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(h.completions(1), 1);
}

// Faults in the ECU's answer: none of them may reach the host as data; the request is sent again and
// the clean second answer arrives.
struct AnswerFaultCase {
    const char* name;
    IsoTpEcu::Fault fault;
};

void PrintTo(const AnswerFaultCase& c, std::ostream* os) { fixtures::printRow(os, "name", c.name, "fault", c.fault); }

class AnswerFault : public UdsFixture, public ::testing::WithParamInterface<AnswerFaultCase> {};

TEST_P(AnswerFault, BrokenAnswerIsDroppedAndTheRetryDelivers) {
    const bool single = GetParam().fault == IsoTpEcu::Fault::ShortSingleFrame;
    const std::string ans = answerTo(bytes({0x22, 0x12, 0x34}), single ? 5 : 60, 11);
    ecu.config().answer = [&](const std::string&) { return ans; };
    ecu.setFault(GetParam().fault, 3);
    roundTrip(bytes({0x22, 0x12, 0x34}), 1, 10000);
    EXPECT_EQ(ecu.requests().size(), 2u);
    EXPECT_EQ(h.answers(1), std::vector<std::string>{ans});
    EXPECT_EQ(h.completions(1), 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, AnswerFault, ::testing::Values(
    AnswerFaultCase{"LoseConsecutive", IsoTpEcu::Fault::LoseConsecutive},
    AnswerFaultCase{"DuplicateConsecutive", IsoTpEcu::Fault::DuplicateConsecutive},
    AnswerFaultCase{"SwapConsecutive", IsoTpEcu::Fault::SwapConsecutive},
    AnswerFaultCase{"ShortSingleFrame", IsoTpEcu::Fault::ShortSingleFrame},
    AnswerFaultCase{"ShortFirstFrame", IsoTpEcu::Fault::ShortFirstFrame},
    AnswerFaultCase{"FirstFrameUnderEight", IsoTpEcu::Fault::FirstFrameUnderEight}),
    fixtures::RowName());

// A slow ECU answers later than the tester waits, so the tester sends the request again and the ECU
// answers every transmission. Whatever the timing, each request gets its own answer once and whole,
// exactly one notice, and nothing of a late message comes under another request.
struct LateCase {
    const char* name;
    std::string request;
    bool segmentedAnswer;   // for 22 F1 90: a VIN of 20 bytes, else 4 bytes in one frame
    int lateMs;             // on top of the ECU's 5 ms
    bool pendingFirst;      // a 7F xx 78 at 5 ms, the answer lateMs later
    bool everyRequestLate;  // the next request's answer is late too
    bool inOrder;           // the ECU answers requests in turn: the next answer waits for the late one
    int waitFrames;         // flow-control "wait" frames of 400 ms for a segmented request
    size_t transmissions;   // of the late request
    bool answered;          // false: it ran out of transmissions before any answer came
    std::string next = bytes({0x3E, 0x00});   // the request after it
    int unanswered = 0;     // transmissions of the late request the ECU leaves unanswered
};

void PrintTo(const LateCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "request", fixtures::Hex{c.request}, "segmentedAnswer", c.segmentedAnswer,
                       "lateMs", c.lateMs, "pendingFirst", c.pendingFirst, "everyRequestLate", c.everyRequestLate,
                       "inOrder", c.inOrder, "waitFrames", c.waitFrames, "transmissions", c.transmissions,
                       "answered", c.answered, "next", fixtures::Hex{c.next}, "unanswered", c.unanswered);
}

class LateAnswer : public UdsFixture, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswer, EachRequestGetsItsOwnAnswerOnce) {
    const auto c = GetParam();
    const std::string vin = bytes({0x62, 0xF1, 0x90}) + "WVWZZZ1KZAW000001";
    const std::string answer = c.request != kVinRequest ? IsoTpEcu::defaultAnswer(c.request)
                               : c.segmentedAnswer ? vin : bytes({0x62, 0xF1, 0x90, 0x01});
    ecu.config().answer = [&](const std::string& r) { return r == c.request ? answer : IsoTpEcu::defaultAnswer(r); };
    ecu.config().lateAnswerMs = c.lateMs;
    ecu.config().latePending = c.pendingFirst;
    ecu.config().lateRequest = c.everyRequestLate ? std::string() : c.request;
    ecu.config().answersInOrder = c.inOrder;
    ecu.config().waitFrames = c.waitFrames;
    ecu.config().waitGapMs = 400;
    ecu.config().unansweredTransmissions = c.unanswered;
    const std::string& next = c.next;

    roundTrip(c.request, 2, 30000);
    roundTrip(next, 3, 30000);
    h.run(20000);   // everything still owed by the ECU arrives

    size_t transmissions = 0;
    for (const auto& r : ecu.requests())
        transmissions += r == c.request;
    EXPECT_EQ(transmissions, c.transmissions);
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations()[0];
    // Under each id: the own answer once (whole), beside response-pending notices for it only.
    const std::pair<int32_t, std::string> own[] = {{2, c.answered ? answer : std::string()},
                                                   {3, IsoTpEcu::defaultAnswer(next)}};
    for (const auto& [id, expected] : own) {
        const std::string req = id == 2 ? c.request : next;
        int finals = 0;
        for (const auto& a : h.answers(id)) {
            if (a == bytes({0x7F, uint8_t(req[0]), 0x78}))
                continue;
            EXPECT_EQ(a, expected) << "request " << id;
            ++finals;
        }
        EXPECT_EQ(finals, expected.empty() ? 0 : 1) << "request " << id;
        EXPECT_EQ(h.completions(id), 1) << "request " << id;
    }
    // The connection's id before the first request never gets anything.
    EXPECT_TRUE(h.answers(0).empty());
    EXPECT_EQ(h.completions(0), 0);
    const std::string dropped = "CAN-Lib: ISO-TP: (7e8) answer " +
                                toHex(answer.substr(0, 16)) + (answer.size() > 16 ? " ..." : "") +
                                " dropped: it ";
    EXPECT_EQ(h.host.logCount(dropped), int(c.transmissions) - c.unanswered - (c.answered ? 1 : 0));
    // A request that got no answer ends with the line that says so; the next one was answered.
    EXPECT_EQ(h.host.logCount("CAN-Lib: ISO-TP: no answer within 1000 ms (transmission 3 of 3)"), c.answered ? 0 : 1);
    EXPECT_EQ(h.host.logCount("CAN-Lib: ISO-TP: no answer within"), c.answered ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Ecus, LateAnswer, ::testing::Values(
    LateCase{"OnTime", kVinRequest, true, 0, false, false, true, 0, 1, true},
    LateCase{"WithinTheWait", kVinRequest, true, 900, false, false, true, 0, 1, true},
    LateCase{"LateSingleFrame", kVinRequest, false, 1195, false, false, true, 0, 2, true},
    LateCase{"LateSegmented", kVinRequest, true, 1195, false, false, true, 0, 2, true},
    LateCase{"LateOvertaken", kVinRequest, true, 1195, false, false, false, 0, 2, true},
    LateCase{"EveryAnswerLate", kVinRequest, true, 1195, false, true, true, 0, 2, true},
    LateCase{"AfterTwoWaits", kVinRequest, true, 2095, false, false, true, 0, 3, true},
    LateCase{"AfterThreeWaits", kVinRequest, true, 3500, false, false, true, 0, 3, false},
    LateCase{"PendingThenLate", kVinRequest, true, 7000, true, false, false, 0, 2, true},
    LateCase{"PendingThenLateEvery", kVinRequest, false, 7000, true, true, false, 0, 2, true},
    LateCase{"DuringFlowControlWait", request(20), false, 1195, false, false, true, 1, 2, true},
    // The same service to another data identifier: 22 F1 90's late answer repeats F1 90, so it is not
    // 22 F1 8C's, whose own answer comes right after it.
    LateCase{"SameServiceOtherDid", kVinRequest, true, 1495, false, false, true, 0, 3, false,
             bytes({0x22, 0xF1, 0x8C}), 2},
    LateCase{"SameServiceOtherDidSingleFrame", kVinRequest, false, 1495, false, false, true, 0, 3, false,
             bytes({0x22, 0xF1, 0x8C}), 2},
    LateCase{"SameServiceOtherDidOvertaken", kVinRequest, true, 1495, false, false, false, 0, 3, false,
             bytes({0x22, 0xF1, 0x8C}), 2},
    LateCase{"SameServiceEveryTransmission", kVinRequest, true, 1195, false, false, true, 0, 2, true,
             bytes({0x22, 0xF1, 0x8C})}),
    [](const auto& info) { return std::string(info.param.name); });

// A talkative ECU, for three seconds: unasked answers and consecutive frames out of sequence every
// few milliseconds. Each kind of refusal is said a few times a second, word for word, and the rest
// is summed up; nothing is filed, and the connection serves its next request as before.
TEST_F(UdsFixture, ATalkativeEcuDoesNotFloodTheLog) {
    roundTrip(bytes({0x22, 0x01, 0x02}), 1);
    ASSERT_EQ(h.completions(1), 1);
    const size_t dataBefore = h.host.packetsOfType(Device::PacketType::dataFromConnection).size();
    struct Talker : fixtures::CanNode { void onCanFrame(const Plugin::CanPacket&) override {} } talker;
    bus.attach(&talker);
    constexpr int kRounds = 750;
    for (int i = 0; i < kRounds; ++i) {
        bus.send(&talker, Plugin::CanPacket(0x7E8, bytes({0x03, 0x62, 0x01, 0x02, 0x55, 0x55, 0x55, 0x55})));
        h.run(2);
        bus.send(&talker, Plugin::CanPacket(0x7E8, bytes({0x10, 0x0A, 0x62, 0x01, 0x02, 0x03, 0x04, 0x05})));
        bus.send(&talker, Plugin::CanPacket(0x7E8, bytes({0x23, 0x06, 0x07, 0x08, 0x09, 0x55, 0x55, 0x55})));
        h.run(2);
    }
    bus.detach(&talker);
    h.run(1100);   // the last second's summaries are due
    const int said = h.host.logCount("CAN-Lib: ISO-TP: (7e8) answer 62 01 02 dropped: it answers no pending request");
    const int outOfSequence = h.host.logCount("CAN-Lib: ISO-TP: (7e8) consecutive frame 3 where 1 was due");
    const int summaries = h.host.logCount("more like this in the last second");
    // Three seconds, five a second of each kind (a window can straddle the start).
    EXPECT_GE(said, 5);
    EXPECT_LE(said, 20);
    EXPECT_GE(outOfSequence, 5);
    EXPECT_LE(outOfSequence, 20);
    EXPECT_GE(summaries, 4);
    EXPECT_LE(summaries, 10);
    EXPECT_EQ(h.host.logCount("CAN-Lib: ISO-TP: answer dropped: it answers no pending request ... "), summaries / 2)
        << "each kind summed up under its own name";
    EXPECT_EQ(h.host.packetsOfType(Device::PacketType::dataFromConnection).size(), dataBefore);
    roundTrip(bytes({0x22, 0x01, 0x03}), 2);
    EXPECT_EQ(h.answers(2), std::vector<std::string>{bytes({0x62, 0x01, 0x03})});
    EXPECT_EQ(h.completions(2), 1);
}

// A responder's message with no request in flight is not filed under the last request.
TEST_F(UdsFixture, UnaskedAnswerInIdleIsDropped) {
    roundTrip(bytes({0x22, 0x01, 0x02}), 1);
    ASSERT_EQ(h.completions(1), 1);
    struct Talker : fixtures::CanNode { void onCanFrame(const Plugin::CanPacket&) override {} } talker;
    bus.attach(&talker);
    bus.send(&talker, Plugin::CanPacket(0x7E8, bytes({0x03, 0x62, 0x01, 0x02, 0x55, 0x55, 0x55, 0x55})));
    bus.send(&talker, Plugin::CanPacket(0x7E8, bytes({0x10, 0x0A, 0x62, 0x01, 0x02, 0x03, 0x04, 0x05})));
    h.run(20);
    bus.send(&talker, Plugin::CanPacket(0x7E8, bytes({0x21, 0x06, 0x07, 0x08, 0x09, 0x55, 0x55, 0x55})));
    h.run(2000);
    bus.detach(&talker);
    EXPECT_EQ(h.answers(1), std::vector<std::string>{bytes({0x62, 0x01, 0x02})});
    EXPECT_EQ(h.completions(1), 1);
    EXPECT_TRUE(h.logged("CAN-Lib: ISO-TP: (7e8) answer 62 01 02 dropped: it answers no pending request"));
    EXPECT_TRUE(h.logged("CAN-Lib: ISO-TP: (7e8) answer 62 01 02 03 04 05 06 07 08 09 dropped: it answers no "
                         "pending request"));
    // The segmented one was flow-controlled, and the connection serves the next request at once.
    const double before = clock.nowMs();
    roundTrip(bytes({0x22, 0x01, 0x03}), 2);
    EXPECT_EQ(h.answers(2), std::vector<std::string>{bytes({0x62, 0x01, 0x03})});
    EXPECT_LT(clock.nowMs() - before, 100.0);
}

TEST_F(UdsFixture, SlowPacedLongRequestIsNotSentTwice) {
    // 1000 bytes at 20 ms per consecutive frame take almost three seconds to leave.
    ecu.config().stmin = 20;
    const std::string req = request(1000, 5);
    roundTrip(req, 1, 20000);
    ASSERT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(ecu.requests()[0], req);
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations()[0];
    EXPECT_EQ(h.answers(1).size(), 1u);
}

TEST_F(UdsFixture, LogoutReleasesTheConnection) {
    h.manager.logout(connection);
    h.run(5);
    EXPECT_EQ(h.host.packetsOfType(Device::PacketType::loggedOut).size(), 1u);
    EXPECT_EQ(SmIsoTp::Registry::instance().connectedCount(), 0);
    EXPECT_FALSE(h.manager.isConnected(0x01));
    // The CAN log reached the host with the connection's id.
    const auto logs = h.host.packetsOfType(Device::PacketType::logMsgCan);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(boost::any_cast<Device::Parameter::Data::LogMsgCan>(logs.back().data).connectionId, connection);
}

TEST(IsoTpLogin, SilentEcuGetsTwoProbesAndFails) {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, kIds};
    h.login(0x01, 1);
    ASSERT_TRUE(h.runUntil([&] { return !h.loginResults(1).empty(); }, 3000));
    int probes = 0;
    for (const auto& f : h.sent())
        probes += f.canId == 0x7E0;
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(h.loginResults(1).size(), 1u);
    EXPECT_EQ(h.loginResults(1)[0].state, 4);
}

TEST(IsoTpLogin, BusTrafficBeforeTheProbeDoesNotFailTheLogin) {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, kIds};
    IsoTpEcu ecu{bus, ecuAt(0x7E0, 0x7E8)};
    h.addEcu(ecu);
    h.login(0x01, 1);
    // Another ECU talks on 0x7EF during the 150 ms before the probe.
    struct Talker : fixtures::CanNode { void onCanFrame(const Plugin::CanPacket&) override {} } talker;
    bus.attach(&talker);
    for (int i = 0; i < 100; ++i) {
        bus.send(&talker, Plugin::CanPacket(0x7EF, bytes({0x03, 0x22, 0x00, 0x00})));
        h.step();
    }
    EXPECT_TRUE(h.runUntil([&] { return h.connectionOf(1) != -1; }, 2000));
    bus.detach(&talker);
}

TEST(IsoTpLogin, FifthConnectionFailsWhileFourAreOpen) {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, kIds};
    std::vector<std::unique_ptr<IsoTpEcu>> ecus;
    const int addresses[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    for (int a : addresses) {
        const auto ids = kIds.at(a);
        ecus.push_back(std::make_unique<IsoTpEcu>(bus, ecuAt(ids.first, ids.second)));
        h.addEcu(*ecus.back());
    }
    for (int i = 0; i < 5; ++i) {
        h.login(addresses[i], 10 + i);
        ASSERT_TRUE(h.runUntil([&] { return !h.loginResults(10 + i).empty(); }, 3000)) << i;
        EXPECT_EQ(h.loginResults(10 + i).size(), 1u);
        EXPECT_EQ(h.loginResults(10 + i)[0].state, i < 4 ? 3 : 4) << i;
    }
    EXPECT_EQ(SmIsoTp::Registry::instance().connectedCount(), 4);
    // A place comes free with a logout.
    h.manager.logout(h.connectionOf(10));
    h.run(200);
    h.login(0x05, 20);
    ASSERT_TRUE(h.runUntil([&] { return !h.loginResults(20).empty(); }, 3000));
    EXPECT_EQ(h.loginResults(20)[0].state, 3);
}

TEST(IsoTpFunctional, ObdAnswersFromTwoEcus) {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, kIds};
    IsoTpEcu engine{bus, ecuAt(0x7E0, 0x7E8)};
    IsoTpEcu gearbox{bus, ecuAt(0x7E1, 0x7E9)};
    h.addEcu(engine);
    h.addEcu(gearbox);
    const std::string vin = message(17, 2);
    gearbox.config().answer = [&](const std::string& r) {
        return r == bytes({0x09, 0x02}) ? bytes({0x49, 0x02, 0x01}) + vin : IsoTpEcu::defaultAnswer(r);
    };
    h.login(0x33, 1);
    ASSERT_TRUE(h.runUntil([&] { return h.connectionOf(1) != -1; }, 2000));
    const auto result = h.loginResults(1)[0];
    EXPECT_EQ(result.params.protocol, 4);
    EXPECT_EQ(h.sent()[0].canId, 0x7DF);
    EXPECT_EQ(h.sent()[0].data, bytes({0x02, 0x01, 0x00, 0x55, 0x55, 0x55, 0x55, 0x55}));
    // Responder ids of addresses 0x01, 0x11 and 0x02 form the filter.
    EXPECT_EQ(h.manager.currentFilter(), (std::set<int32_t>{0x7E8, 0x7E9, 0x7EA}));

    const int32_t conn = h.connectionOf(1);
    h.request(conn, bytes({0x09, 0x02}), 2);
    h.runUntil([&] { return h.completions(2) > 0; }, 3000);
    auto got = h.answers(2);
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], bytes({0x49, 0x02}));
    EXPECT_EQ(got[1], bytes({0x49, 0x02, 0x01}) + vin);
    EXPECT_EQ(h.completions(2), 1);
    // Our flow control for the gearbox's long answer went to its own request id, at STmin 10.
    ASSERT_EQ(gearbox.testerFlowControls().size(), 1u);
    EXPECT_EQ(gearbox.testerFlowControls()[0], bytes({0x30, 0x00, 0x0A, 0x55, 0x55, 0x55, 0x55, 0x55}));
    EXPECT_TRUE(gearbox.violations().empty()) << gearbox.violations()[0];
}

// Functional OBD requests end alike: with every answer that came whole, and one line for what is
// missing when the host did not get it all.
struct FunctionalEndCase {
    const char* name;
    IsoTpEcu::Fault engine, gearbox;
    std::vector<std::string> answers;   // sorted
    size_t transmissions;
    std::string ending;
};

void PrintTo(const FunctionalEndCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "engine", c.engine, "gearbox", c.gearbox, "answers",
                       fixtures::HexEach{c.answers}, "transmissions", c.transmissions, "ending", c.ending);
}

class IsoTpFunctionalEnds : public ::testing::TestWithParam<FunctionalEndCase> {};

TEST_P(IsoTpFunctionalEnds, OnceWithWhatIsMissingLogged) {
    const auto& c = GetParam();
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, kIds};
    IsoTpEcu engine{bus, ecuAt(0x7E0, 0x7E8)};
    IsoTpEcu gearbox{bus, ecuAt(0x7E1, 0x7E9)};
    h.addEcu(engine);
    h.addEcu(gearbox);
    gearbox.config().answer = [](const std::string& r) {
        return r == bytes({0x09, 0x02}) ? bytes({0x49, 0x02, 0x01}) + "WVWZZZ1KZAW000001" : IsoTpEcu::defaultAnswer(r);
    };
    h.login(0x33, 1);
    ASSERT_TRUE(h.runUntil([&] { return h.connectionOf(1) != -1; }, 2000));
    engine.setFault(c.engine, 2);
    gearbox.setFault(c.gearbox, 2);
    const size_t before = h.sent().size();
    h.request(h.connectionOf(1), bytes({0x09, 0x02}), 2);
    ASSERT_TRUE(h.runUntil([&] { return h.completions(2) > 0; }, 10000));
    h.run(5000);
    auto got = h.answers(2);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.answers);
    EXPECT_EQ(h.completions(2), 1);
    size_t transmissions = 0;
    const auto all = h.sent();
    for (size_t i = before; i < all.size(); ++i)
        transmissions += all[i].canId == 0x7DF;
    EXPECT_EQ(transmissions, c.transmissions);
    int endings = 0;
    for (const char* cause : {"no answer within", "answer stopped at", "response pending, then nothing"})
        endings += h.host.logCount(cause);
    EXPECT_EQ(endings, c.ending.empty() ? 0 : 1);
    if (!c.ending.empty()) {
        EXPECT_EQ(h.host.logCount("CAN-Lib: ISO-TP: " + c.ending), 1) << c.ending;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, IsoTpFunctionalEnds, ::testing::Values(
    FunctionalEndCase{"OneIsSilent", IsoTpEcu::Fault::None, IsoTpEcu::Fault::Silence, {bytes({0x49, 0x02})}, 1, ""},
    FunctionalEndCase{"OneAnswerStops", IsoTpEcu::Fault::None, IsoTpEcu::Fault::StopConsecutive,
                      {bytes({0x49, 0x02})}, 1,
                      "(7e9) answer stopped at 13 of 20 bytes: no consecutive frame within 1000 ms (transmission 1 of 3)"},
    FunctionalEndCase{"NoneAnswers", IsoTpEcu::Fault::Silence, IsoTpEcu::Fault::Silence, {}, 3,
                      "no answer within 1000 ms (transmission 3 of 3)"}),
    fixtures::RowName());

// Functional OBD: the gearbox answers 01 00 after the wait, while the next request runs, and answers
// that one right after. Its late answer answers nothing pending, also when the next request is of the
// same mode for another PID; the next request gets both of its own.
struct NextCase {
    const char* name;
    std::string next;
};

void PrintTo(const NextCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "next", fixtures::Hex{c.next});
}

class IsoTpFunctionalLate : public ::testing::TestWithParam<NextCase> {};

TEST_P(IsoTpFunctionalLate, LateResponderIsNotFiledUnderTheNextRequest) {
    const std::string next = GetParam().next;
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, kIds};
    IsoTpEcu engine{bus, ecuAt(0x7E0, 0x7E8)};
    IsoTpEcu gearbox{bus, ecuAt(0x7E1, 0x7E9)};
    h.addEcu(engine);
    h.addEcu(gearbox);
    h.login(0x33, 1);
    ASSERT_TRUE(h.runUntil([&] { return h.connectionOf(1) != -1; }, 2000));
    const int32_t conn = h.connectionOf(1);
    gearbox.config().lateAnswerMs = 1195;
    gearbox.config().lateRequest = bytes({0x01, 0x00});
    gearbox.config().answersInOrder = true;
    h.request(conn, bytes({0x01, 0x00}), 2);
    h.runUntil([&] { return h.completions(2) > 0; }, 5000);
    // The gearbox's answer is due while this one waits for its second responder.
    h.request(conn, next, 3);
    h.run(5000);
    EXPECT_EQ(h.answers(2), std::vector<std::string>{IsoTpEcu::defaultAnswer(bytes({0x01, 0x00}))});
    auto got = h.answers(3);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], IsoTpEcu::defaultAnswer(next));
    EXPECT_EQ(got[1], IsoTpEcu::defaultAnswer(next));
    EXPECT_EQ(h.completions(2), 1);
    EXPECT_EQ(h.completions(3), 1);
    EXPECT_EQ(gearbox.requests().size(), 3u);   // the probe, 01 00 and the next: nothing went twice
    EXPECT_TRUE(h.host.logContains("CAN-Lib: ISO-TP: (7e9) answer 41 00 be 1f a8 13 dropped: it "));
}

INSTANTIATE_TEST_SUITE_P(Next, IsoTpFunctionalLate, ::testing::Values(
    NextCase{"OtherMode", bytes({0x09, 0x02})}, NextCase{"SameModeOtherPid", bytes({0x01, 0x0D})}),
    fixtures::RowName());

} // namespace
