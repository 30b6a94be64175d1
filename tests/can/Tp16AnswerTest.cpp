// TP 1.6: which request an ECU's message is filed under. A long answer that keeps coming, a late or
// unasked KWP2000 answer, and a KWP1281 ECU that speaks first after the login: each answer reaches
// the host once, whole, under the request it answers, and nothing under another request's id.
#include "platform/Time.h"
#include "shared/can/SmTp16.h"
#include "shared/framework/Hex.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/can/CanHarness.h"
#include "tests/fixtures/can/Tp16Ecu.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using fixtures::Tp16Ecu;
namespace PT = Device::PacketType;

using fixtures::bytes;

const std::map<int32_t, std::pair<int32_t, int32_t>> kNoIsoTpIds;

// 61 02 and 252 bytes: in a KWP2000 frame of 259 bytes, 37 frames (blocks of 15, 15 and 7).
std::string longAnswer() {
    std::string a = bytes({0x61, 0x02});
    for (int i = 0; a.size() < 254; ++i)
        a += char(i & 0xFF);
    return a;
}

struct Tp16Filing : ::testing::Test {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, kNoIsoTpIds};

    // Data packets of the host, by request id.
    std::map<int32_t, int> dataById() {
        std::map<int32_t, int> n;
        for (const auto& p : h.host.packets())
            if (p.type == PT::dataFromConnection)
                n[p.id] += 1;
        return n;
    }
    int32_t login(Tp16Ecu& ecu) {
        h.addEcu(ecu);
        const auto r = h.loginAndWait(0x17, 100, 8000);
        EXPECT_EQ(r.state, 3);
        return r.state == 3 ? r.connectionId : -1;
    }
};

// KWP2000: the session's opening request (10 89 from the framework) passes first.
struct Kwp2000Filing : Tp16Filing {
    Tp16Ecu ecu{bus, [] {
                    Tp16Ecu::Config c;
                    c.keyByte1 = 0xEF;   // key word 2031
                    c.keyByte2 = 0x8F;
                    return c;
                }()};
    int32_t connection = -1;

    void SetUp() override {
        connection = login(ecu);
        ASSERT_NE(connection, -1);
        ASSERT_TRUE(h.runUntil([&] { return h.completions(-4) > 0; }, 1000));
        h.run(20);
    }
};

// A talkative ECU speaks on its own, message after message, for three seconds: the "dropped" line
// is said a few times a second, word for word, the rest summed up, and the session serves its next
// request as before.
TEST_F(Kwp2000Filing, ATalkativeEcuDoesNotFloodTheLog) {
    for (int i = 0; i < 150; ++i) {
        ecu.speak(bytes({0x61, 0x01, 0x44}));
        h.run(20);
    }
    h.run(1100);   // the last second's summary is due
    const int said = h.host.logCount("CAN-Lib: TP16: answer 61 01 44 dropped: it answers no pending request");
    EXPECT_GE(said, 5);
    EXPECT_LE(said, 20);
    EXPECT_GE(h.host.logCount("CAN-Lib: TP16: answer dropped: it answers no pending request ... "), 2);
    h.request(connection, bytes({0x1A, 0x9B}), 2);
    ASSERT_TRUE(h.runUntil([&] { return h.completions(2) > 0; }, 5000));
    EXPECT_EQ(h.answers(2), std::vector<std::string>{Tp16Ecu::defaultAnswer(bytes({0x1A, 0x9B}))});
    EXPECT_EQ(h.completions(2), 1);
}

// A long answer from an ECU that paces its frames: the wait bounds the silence between frames, not
// the whole answer.
struct PacedCase {
    const char* name;
    int frameGapMs;
    int stallAfterFrames;   // 0: the whole answer comes
};

void PrintTo(const PacedCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "frameGapMs", c.frameGapMs, "stallAfterFrames", c.stallAfterFrames);
}

class PacedAnswers : public Kwp2000Filing, public ::testing::WithParamInterface<PacedCase> {};

TEST_P(PacedAnswers, AreDeliveredWholeOrEndAfterTheSilence) {
    const auto& p = GetParam();
    const std::string answer = longAnswer();
    ecu.config().answer = [&](const std::string& r) {
        return r == bytes({0x21, 0x02}) ? answer : Tp16Ecu::defaultAnswer(r);
    };
    ecu.config().frameGapMs = p.frameGapMs;
    ecu.config().stallAfterFrames = p.stallAfterFrames;
    const size_t before = ecu.requests().size();
    // The next request waits in the queue the whole time.
    h.request(connection, bytes({0x21, 0x02}), 2);
    h.request(connection, bytes({0x1A, 0x9B}), 3);
    ASSERT_TRUE(h.runUntil([&] { return h.completions(3) > 0; }, 5000)) << p.name;
    h.run(100);
    if (p.stallAfterFrames == 0) {
        EXPECT_EQ(h.answers(2), std::vector<std::string>{answer}) << p.name;
    } else {
        EXPECT_TRUE(h.answers(2).empty()) << p.name;
    }
    EXPECT_EQ(h.answers(3), std::vector<std::string>{bytes({0x5A, 0x9B})}) << p.name;
    EXPECT_EQ(h.completions(2), 1) << p.name;
    EXPECT_EQ(h.completions(3), 1) << p.name;
    // 1A 9B went out only after the ECU's last frame of 21 02's answer.
    ASSERT_EQ(ecu.requests().size() - before, 2u) << p.name;
    EXPECT_TRUE(ecu.violations().empty()) << p.name << ": " << ecu.violations().front();
    EXPECT_EQ(h.loggedOutCount(connection), 0) << p.name;
}

INSTANTIATE_TEST_SUITE_P(Table, PacedAnswers,
                         ::testing::Values(PacedCase{"frames 15 ms apart take about 590 ms", 15, 0},
                                           PacedCase{"frames 30 ms apart take over a second", 30, 0},
                                           PacedCase{"a stalled answer ends 500 ms after its last frame", 15, 20}),
                         fixtures::RowName());

TEST_F(Kwp2000Filing, TheNextRequestWaitsUntilThePacedAnswerIsIn) {
    ecu.config().answer = [](const std::string& r) {
        return r == bytes({0x21, 0x02}) ? longAnswer() : Tp16Ecu::defaultAnswer(r);
    };
    ecu.config().frameGapMs = 15;
    h.request(connection, bytes({0x21, 0x02}), 2);
    h.request(connection, bytes({0x1A, 0x9B}), 3);
    double answerEnd = -1;
    ASSERT_TRUE(h.runUntil([&] {
        if (answerEnd < 0 && !h.answers(2).empty())
            answerEnd = platform::counterToMs(platform::performanceCounter());
        return h.completions(3) > 0;
    }, 5000));
    ASSERT_GE(answerEnd, 0);
    ASSERT_GE(ecu.requestTimes().size(), 2u);
    EXPECT_GT(ecu.requestTimes().back(), answerEnd);
}

// KWP2000 answers are filed by their service id: late, unasked or foreign ones under no request.
struct FilingCase {
    const char* name;
    int lateMs;              // the answer to 21 01 comes this late (-1: on time)
    bool wrongService;       // 21 01 is answered with 5A 9B
    bool unasked;            // the ECU speaks on its own before the requests
    std::string second;      // the request queued right behind 21 01
};

void PrintTo(const FilingCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "lateMs", c.lateMs, "wrongService", c.wrongService, "unasked", c.unasked,
                       "second", fixtures::Hex{c.second});
}

class ServiceIdFiling : public Kwp2000Filing, public ::testing::WithParamInterface<FilingCase> {};

TEST_P(ServiceIdFiling, AnAnswerIsFiledOnlyUnderTheRequestItAnswers) {
    const auto& p = GetParam();
    ecu.config().delayOf = [&](const std::string& r) { return r == bytes({0x21, 0x01}) ? p.lateMs : -1; };
    if (p.wrongService)
        ecu.config().answer = [](const std::string& r) {
            return r == bytes({0x21, 0x01}) ? bytes({0x5A, 0x9B}) : Tp16Ecu::defaultAnswer(r);
        };
    if (p.unasked) {
        ecu.speak(bytes({0x61, 0x01, 0x44}));
        h.run(100);
    }
    const auto before = dataById();
    h.request(connection, bytes({0x21, 0x01}), 1);
    h.request(connection, p.second, 2);
    ASSERT_TRUE(h.runUntil([&] { return h.completions(2) > 0; }, 5000)) << p.name;
    h.run(1500);   // anything still on its way comes now
    const bool firstAnswered = p.lateMs < 0 && !p.wrongService;
    if (firstAnswered) {
        EXPECT_EQ(h.answers(1), std::vector<std::string>{bytes({0x61, 0x01})}) << p.name;
    } else {
        EXPECT_TRUE(h.answers(1).empty()) << p.name;
    }
    EXPECT_EQ(h.answers(2), std::vector<std::string>{Tp16Ecu::defaultAnswer(p.second)}) << p.name;
    EXPECT_EQ(h.completions(1), 1) << p.name;
    EXPECT_EQ(h.completions(2), 1) << p.name;
    // Nothing else reached the host: no data under any other id.
    auto after = dataById();
    for (const auto& [id, n] : before)
        after[id] -= n;
    for (const auto& [id, n] : after) {
        if (id != 1 && id != 2) {
            EXPECT_EQ(n, 0) << p.name << ": data under id " << id;
        }
    }
    if (!firstAnswered || p.unasked) {
        EXPECT_EQ(h.host.logCount("CAN-Lib: TP16: answer "), 1) << p.name;
    }
    if (p.lateMs >= 0) {
        // Past its wait: the request ended once, said once, and its answer is the one dropped.
        EXPECT_EQ(h.host.logCount("CAN-Lib: TP16: no answer to request 1 within 500 ms"), 1) << p.name;
        EXPECT_EQ(h.host.logCount("CAN-Lib: TP16: answer 61 01 dropped: it does not answer request 2 (" + toHex(p.second.substr(0, 16)) + (p.second.size() > 16 ? " ..." : "") + ")"), 1) << p.name;
    }
    EXPECT_TRUE(ecu.violations().empty()) << p.name << ": " << ecu.violations().front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceIdFiling,
    ::testing::Values(FilingCase{"on time", -1, false, false, bytes({0x1A, 0x9B})},
                      FilingCase{"late, while 1A 9B waits", 700, false, false, bytes({0x1A, 0x9B})},
                      // The same service, another local id: 61 01 is no answer to 21 02.
                      FilingCase{"late, while 21 02 waits", 700, false, false, bytes({0x21, 0x02})},
                      // The late answer has 21 02's service id, but began before 21 02 was on the wire (7 frames).
                      FilingCase{"late, arriving while a long 21 02 goes out", 515, false, false,
                                 bytes({0x21, 0x02}) + std::string(40, '\0')},
                      FilingCase{"answered with another service", -1, true, false, bytes({0x1A, 0x9B})},
                      FilingCase{"unasked before the requests", -1, false, true, bytes({0x1A, 0x9B})}),
    fixtures::RowName());

// KWP1281 over TP 1.6: the ECU sends its identification on its own after the login, then answers each
// block of the tester with one block. Every block reaches the host once; the first, sent before any
// request, under the connection's current request id (0), the others under the request they answer.
struct Kwp1281Case {
    const char* name;
    double firstRequestAfterMs;
    bool queuedAtOnce;   // the host queues every request at once instead of waiting for each answer
};

void PrintTo(const Kwp1281Case& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "firstRequestAfterMs", c.firstRequestAfterMs, "queuedAtOnce",
                       c.queuedAtOnce);
}

class Kwp1281SpeaksFirst : public Tp16Filing, public ::testing::WithParamInterface<Kwp1281Case> {};

TEST_P(Kwp1281SpeaksFirst, EveryBlockReachesTheHostOnceUnderTheRequestItAnswers) {
    const auto& p = GetParam();
    const std::vector<std::string> ident = {
        std::string("\xF6", 1) + "4B0907551A  ", std::string("\xF6", 1) + "2.7l V6 TDI", std::string("\xF6", 1) + "0003"};
    const std::string group = bytes({0xE7, 0x01, 0xC8, 0x1F, 0x05, 0x0A, 0x00, 0x07, 0x64, 0x50, 0x14, 0x3C, 0x21});
    Tp16Ecu::Config c;
    c.identification = ident;
    c.answerDelayMs = 20;
    c.answer = [&](const std::string& r) { return r == bytes({0x29, 0x01}) ? group : Tp16Ecu::defaultAnswer(r); };
    Tp16Ecu ecu{bus, c};
    const int32_t connection = login(ecu);
    ASSERT_NE(connection, -1);
    h.run(p.firstRequestAfterMs);
    const std::vector<std::pair<int32_t, std::string>> requests = {
        {1, bytes({0x09})}, {2, bytes({0x09})}, {3, bytes({0x09})}, {4, bytes({0x29, 0x01})}};
    const std::vector<std::string> expected = {ident[1], ident[2], bytes({0x09}), group};
    if (p.queuedAtOnce) {
        for (const auto& [id, data] : requests)
            h.request(connection, data, id);
        ASSERT_TRUE(h.runUntil([&] { return !h.answers(4).empty(); }, 5000)) << p.name;
    } else {
        for (const auto& request : requests) {
            const int32_t id = request.first; // a named copy: the lambda below captures it
            h.request(connection, request.second, id);
            ASSERT_TRUE(h.runUntil([&] { return !h.answers(id).empty(); }, 3000)) << p.name << ": request " << id;
        }
    }
    h.run(200);
    EXPECT_EQ(h.answers(0), std::vector<std::string>{ident[0]}) << p.name;
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(h.answers(requests[i].first), std::vector<std::string>{expected[i]}) << p.name << ": " << i;
        EXPECT_EQ(h.confirmations(requests[i].first), 1) << p.name << ": " << i;
        EXPECT_EQ(h.completions(requests[i].first), 0) << p.name << ": " << i;   // none in KWP1281
    }
    const auto data = dataById();
    int total = 0;
    for (const auto& [id, n] : data)
        total += n;
    EXPECT_EQ(total, 5) << p.name;
    EXPECT_EQ(ecu.sentMessages().size(), 5u) << p.name;
    EXPECT_EQ(ecu.requests().size(), 4u) << p.name;
    EXPECT_EQ(ecu.outOfTurn(), 0) << p.name;
    EXPECT_TRUE(ecu.violations().empty()) << p.name << ": " << ecu.violations().front();
}

INSTANTIATE_TEST_SUITE_P(Table, Kwp1281SpeaksFirst,
                         ::testing::Values(Kwp1281Case{"first request at once", 0, false},
                                           Kwp1281Case{"first request after 300 ms", 300, false},
                                           Kwp1281Case{"every request queued at once", 0, true}),
                         fixtures::RowName());

// An ECU whose block never comes does not hold the tester for good: it goes on after the wait.
TEST_F(Tp16Filing, Kwp1281TesterGoesOnWhenTheEcusBlockDoesNotCome) {
    Tp16Ecu ecu{bus, Tp16Ecu::Config()};   // no identification after the login
    const int32_t connection = login(ecu);
    ASSERT_NE(connection, -1);
    h.request(connection, bytes({0x21, 0x01}), 1);
    ASSERT_TRUE(h.runUntil([&] { return !h.answers(1).empty(); }, 1200));
    EXPECT_EQ(h.answers(1), std::vector<std::string>{bytes({0x61, 0x01})});
    EXPECT_TRUE(h.host.logContains("CAN-Lib: TP16: KWP1281: no block from the ECU within 500 ms"));
    EXPECT_TRUE(h.answers(0).empty());
}

} // namespace
