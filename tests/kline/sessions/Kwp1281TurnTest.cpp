// KWP1281 blocks filed by their counter, on both routes a KWP1281 session takes: the K-line against
// the simulated K-line ECU, and TP 1.6 against the simulated CAN ECU. One table of faults for both:
// late blocks, a block broken off and sent again whole, one past the session's limit, the ECU's
// previous block again, old copies of its blocks before and after the tester's next block, an ACK
// block of its own, a counter jump, and multi-block reads with a NAK among them. The host polls, each
// request queued once the one before is answered; each block the ECU owes reaches the host once, in
// order, under the request it answers, and no block under another request.
#include "shared/framework/Hardware.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/can/CanHarness.h"
#include "tests/fixtures/can/Tp16Ecu.h"
#include "tests/kline/sessions/KlineRun.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace PT = Device::PacketType;
using Device::Parameter::Data::ConnectionPacket;
using fixtures::bytes;
using fixtures::hexOf;

enum class Route { Kline, Tp16 };

enum class Fault {
    None,
    Late,           // the answer to the faulty request comes `ms` after it
    Broken,         // the answer breaks off after its first bytes and comes whole `ms` later
    PreviousAgain,  // the ECU does not take the faulty request's block: its previous block again
    OldCopy,        // with the answer, a copy of its block `age` blocks back: before it, or `after`
    UnaskedAck,     // an ACK block of its own right after the answer
    Jump,           // the answer's counter is `age` ahead of the one due
    Chatter,        // copies of its block `age` blocks back, every 250 ms for `ms`, and only then the
                    // answer: a channel kept alive that never brings the block due in time
};

struct Exchange {
    const char* request;
    const char* answer;   // nullptr: none reaches the host under this request
};

void PrintTo(const Exchange& e, std::ostream* os) { fixtures::printRow(os, "request", e.request, "answer", e.answer); }

struct TurnCase {
    const char* name;
    std::vector<Exchange> exchanges;
    Fault fault = Fault::None;
    const char* faulty = "29 02";
    int ms = 0;
    int age = 0;
    bool after = false;
    bool sessionEnds = false;   // the ECU's block comes past the session's limit
};

// A group reading names its group; a fault code read of several blocks goes on with the tester's
// acknowledges (09), and ends with the ECU's own 09.
const std::map<std::string, std::vector<std::string>> kTable = {
    {"29 01", {"E7 01 C1 07"}},
    {"29 02", {"E7 02 C2 0E"}},
    {"29 03", {"E7 03 C3 15"}},
    {"29 04", {"E7 04 C4 1C"}},
    {"07", {"FC 01 23 A1 02 34 B2 03 45 C3"}},   // three codes: a block of 13 bytes, two CAN frames
};

std::vector<std::string> faultCodeBlocks(int blocks, bool nak) {
    std::vector<std::string> b;
    for (int i = 0; i < blocks; ++i) {
        if (nak && i == (blocks + 1) / 2)
            b.push_back("0A");   // the ECU did not take the tester's acknowledge
        b.push_back(hexOf(bytes({0xFC, 0x01, uint8_t(0x10 + i), 0xA1, 0x02, uint8_t(0x20 + i), 0xB2, 0x03,
                                 uint8_t(0x30 + i), 0xC3})));
    }
    return b;
}

// The host's side of a fault code read: 07, then 09 after each block until the ECU's 09.
std::vector<Exchange> faultCodeRead(const std::vector<std::string>& blocks) {
    static std::deque<std::string> keep;   // the rows point into it
    std::vector<Exchange> e;
    const char* first = "07";
    for (const std::string& b : blocks) {
        keep.push_back(b);
        e.push_back({first, keep.back().c_str()});
        first = "09";
    }
    e.push_back({"09", "09"});
    return e;
}

// One route with its ECU: log in, apply a fault, poll, and what the host got.
class Rig {
public:
    virtual ~Rig() = default;
    virtual bool logIn() = 0;
    virtual void table(const std::map<std::string, std::vector<std::string>>& table) = 0;
    virtual void arm(const TurnCase& c) = 0;            // before the faulty request is queued
    virtual void request(const std::string& hex, int32_t id) = 0;
    virtual bool runUntil(const std::function<bool()>& done, double ms) = 0;
    virtual std::map<int32_t, std::vector<std::string>> answers() = 0;   // by request id, hex
    virtual int loggedOut() = 0;
    virtual bool logged(const std::string& part) = 0;
    virtual int logCount(const std::string& part) = 0;
    virtual std::vector<std::string> ecuComplaints() = 0;
};

class KlineRig : public Rig {
public:
    bool logIn() override {
        run.ecu.useKwp1281();
        run.open();
        connection = run.login();
        return connection > 0 && run.runUntilCount(PT::dataFromConnection, 1);   // the greeting
    }
    void table(const std::map<std::string, std::vector<std::string>>& table) override {
        for (const auto& [request, answers] : table)
            run.ecu.on(request, answers);
    }
    void arm(const TurnCase& c) override {
        auto& f = run.ecu.faults;
        switch (c.fault) {
        case Fault::None: break;
        case Fault::Late: f.kwp1281LateRequest = c.faulty; f.kwp1281LateMs = c.ms; break;
        case Fault::Broken: f.brokenRequest = c.faulty; f.brokenResendMs = c.ms; break;
        case Fault::PreviousAgain: f.previousBlockAgain = 1; break;
        case Fault::OldCopy: f.oldCopyRequest = c.faulty; f.oldCopyAge = c.age; f.oldCopyAfter = c.after; break;
        case Fault::UnaskedAck: f.unaskedAckRequest = c.faulty; break;
        case Fault::Jump: f.counterSkip = c.age; break;
        case Fault::Chatter: break;   // a row of TP 1.6 only
        }
    }
    void request(const std::string& hex, int32_t id) override { run.request(connection, hex, id); }
    bool runUntil(const std::function<bool()>& done, double ms) override { return run.runUntil(done, ms); }
    std::map<int32_t, std::vector<std::string>> answers() override {
        std::map<int32_t, std::vector<std::string>> got;
        for (const Device::Packet& p : run.packetsOf(PT::dataFromConnection))
            if (p.id > 0)
                got[p.id].push_back(hexOf(boost::any_cast<ConnectionPacket>(p.data).data));
        return got;
    }
    int loggedOut() override { return int(run.count(PT::loggedOut)); }
    bool logged(const std::string& part) override { return run.host.logContains(part); }
    int logCount(const std::string& part) override { return run.host.logCount(part); }
    std::vector<std::string> ecuComplaints() override {
        const auto seen = run.ecu.seen();
        std::vector<std::string> c = seen.errors;
        if (seen.counterErrors)
            c.push_back(std::to_string(seen.counterErrors) + " counter errors");
        if (seen.badComplements || seen.missingComplements)
            c.push_back("complements bad or missing");
        return c;
    }

    sessions_test::KlineRun run;
    int connection = -1;
};

class Tp16Rig : public Rig {
public:
    Tp16Rig() {
        fixtures::Tp16Ecu::Config c;
        c.answerDelayMs = 20;
        c.identification = {bytes("F6 53 49 4D")};
        c.blocks = [this](const std::string& r) {
            const auto it = table_.find(r);
            std::vector<std::string> b;
            if (it != table_.end())
                for (const std::string& hex : it->second)
                    b.push_back(bytes(hex));
            return b;
        };
        c.delayOf = [this](const std::string& r) { return r == faulty && fault == Fault::Late ? ms : -1; };
        c.ackBlockAfterOf = [this](const std::string& r) { return r == faulty && fault == Fault::UnaskedAck ? 20 : -1; };
        ecu = std::make_unique<fixtures::Tp16Ecu>(bus, c);
        h.addEcu(*ecu);
    }
    bool logIn() override {
        const auto r = h.loginAndWait(0x17, 100, 8000);
        connection = r.state == 3 ? r.connectionId : -1;
        return connection != -1 && h.runUntil([&] { return !h.answers(0).empty(); }, 2000);
    }
    void table(const std::map<std::string, std::vector<std::string>>& t) override {
        for (const auto& [request, answers] : t)
            table_[bytes(request)] = answers;
    }
    void arm(const TurnCase& c) override {
        fault = c.fault;
        faulty = bytes(c.faulty);
        ms = c.ms;
        auto& config = ecu->config();
        switch (c.fault) {
        case Fault::Broken: config.brokenAnswerTo = faulty; config.resendWholeAfterMs = c.ms; break;
        case Fault::PreviousAgain: ecu->setFault(fixtures::Tp16Ecu::Fault::RepeatPreviousBlock, 1); break;
        case Fault::OldCopy:
            config.oldCopyFor = faulty;
            config.oldCopyAge = c.age;
            config.oldCopyAfter = c.after;
            break;
        case Fault::Jump: ecu->jumpNextAnswerCounter(c.age); break;
        case Fault::Chatter:
            config.oldCopyFor = faulty;
            config.oldCopyAge = c.age;
            config.oldCopyChatterMs = c.ms;
            break;
        default: break;
        }
    }
    void request(const std::string& hex, int32_t id) override { h.request(connection, bytes(hex), id); }
    bool runUntil(const std::function<bool()>& done, double maxMs) override { return h.runUntil(done, maxMs); }
    std::map<int32_t, std::vector<std::string>> answers() override {
        std::map<int32_t, std::vector<std::string>> got;
        for (const auto& p : h.host.packets())
            if (p.type == PT::dataFromConnection && p.id > 0)
                got[p.id].push_back(hexOf(boost::any_cast<ConnectionPacket>(p.data).data));
        return got;
    }
    int loggedOut() override { return h.loggedOutCount(connection); }
    bool logged(const std::string& part) override { return h.host.logContains(part); }
    int logCount(const std::string& part) override { return h.host.logCount(part); }
    std::vector<std::string> ecuComplaints() override { return ecu->violations(); }

private:
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    const std::map<int32_t, std::pair<int32_t, int32_t>> noIds;
    fixtures::CanHarness h{clock, bus, noIds};
    std::unique_ptr<fixtures::Tp16Ecu> ecu;
    std::map<std::string, std::vector<std::string>> table_;
    int32_t connection = -1;
    Fault fault = Fault::None;
    std::string faulty;
    int ms = 0;
};

std::vector<Exchange> groupReads() {
    return {{"29 01", "E7 01 C1 07"}, {"29 02", "E7 02 C2 0E"}, {"29 03", "E7 03 C3 15"}, {"29 04", "E7 04 C4 1C"}};
}

struct Row {
    Route route;
    TurnCase c;
};

void PrintTo(const Row& r, std::ostream* os) {
    fixtures::printRow(os, "route", r.route == Route::Kline ? "K-line" : "TP 1.6", "name", r.c.name, "exchanges",
                       r.c.exchanges, "fault", r.c.fault, "faulty", r.c.faulty, "ms", r.c.ms, "age", r.c.age, "after",
                       r.c.after, "sessionEnds", r.c.sessionEnds);
}

class Kwp1281Turns : public ::testing::TestWithParam<Row> {};

TEST_P(Kwp1281Turns, EachBlockOnceUnderTheRequestItAnswers) {
    const Route route = GetParam().route;
    const TurnCase& c = GetParam().c;
    std::unique_ptr<Rig> rig;
    if (route == Route::Kline)
        rig = std::make_unique<KlineRig>();
    else
        rig = std::make_unique<Tp16Rig>();
    rig->table(kTable);
    for (const Exchange& e : c.exchanges) {
        if (std::string(e.request) == "07" && e.answer && std::string(e.answer).rfind("FC 01 10", 0) == 0) {
            // A fault code read of the row's own blocks.
            std::vector<std::string> blocks;
            for (const Exchange& x : c.exchanges)
                if (x.answer && std::string(x.answer) != "09")
                    blocks.push_back(x.answer);
            rig->table({{"07", blocks}});
            break;
        }
    }
    ASSERT_TRUE(rig->logIn());

    int32_t id = 1;
    for (const Exchange& e : c.exchanges) {
        if (std::string(e.request) == c.faulty || (c.fault == Fault::None && id == 1))
            rig->arm(c);
        rig->request(e.request, id);
        const int32_t mine = id;
        // A request given up on goes on once its block came all the same, filed under none: a TP 1.6
        // channel with nothing on it would close before the wait below ran out.
        const bool givenUp = c.fault == Fault::Chatter && !e.answer;
        rig->runUntil([&] {
            return !rig->answers()[mine].empty() || rig->loggedOut() > 0 ||
                   (givenUp && rig->logged("it came after its wait"));
        }, 4000);
        if (rig->loggedOut() > 0)
            break;
        ++id;
    }
    // An idle session ends by design (no traffic for the K-line's 1400 ms, the channel's silence of
    // 1500 ms): only an end while the host still polled counts.
    const int endedWhilePolling = rig->loggedOut();
    rig->runUntil([] { return false; }, 2000);   // anything still owed comes now

    const auto got = rig->answers();
    std::map<int32_t, std::vector<std::string>> expected;
    id = 1;
    for (const Exchange& e : c.exchanges) {
        if (e.answer)
            expected[id] = {e.answer};
        ++id;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(endedWhilePolling, c.sessionEnds ? 1 : 0);
    EXPECT_LE(rig->loggedOut(), 1);
    // Its block past the end finds no tester to answer it.
    if (!c.sessionEnds) {
        EXPECT_EQ(rig->ecuComplaints(), std::vector<std::string>());
    }
    const bool kline = route == Route::Kline;
    switch (c.fault) {
    case Fault::Late:
    case Fault::Broken:
        if (!c.sessionEnds) {
            EXPECT_FALSE(rig->logged("no block from the ECU within"));
            EXPECT_FALSE(rig->logged("filed under no request"));
        }
        break;
    case Fault::PreviousAgain:
        EXPECT_EQ(rig->logCount(kline ? "(The ECU's previous block again, not the answer to 29 02: sending it again)"
                                      : "KWP1281: the ECU sent its previous block again"),
                  1);
        break;
    case Fault::OldCopy:
        EXPECT_EQ(rig->logCount(kline ? "an old block, dropped)" : "is older than the block due: dropped"), 1);
        EXPECT_FALSE(rig->logged(kline ? "Blockcounter Error" : "KWP1281: block counter"));
        break;
    case Fault::UnaskedAck:
        EXPECT_EQ(rig->logCount(kline ? "(ACK block while no request is in flight" : "KWP1281: ACK block (counter "), 1);
        break;
    case Fault::Jump:
        EXPECT_EQ(rig->logCount(kline ? "(Read: Blockcounter Error -> soll:" : "KWP1281: block counter "), 1);
        break;
    case Fault::None:
        EXPECT_FALSE(rig->logged(kline ? "Blockcounter Error" : "KWP1281: block counter"));
        break;
    case Fault::Chatter:
        // The request's wait ends once, with its cause; the channel lives on for the next ones.
        EXPECT_EQ(rig->logCount("request 2: no block in turn from the ECU within 3000 ms"), 1);
        break;
    }
}

std::vector<TurnCase> cases() {
    std::vector<TurnCase> t;
    t.push_back({"group readings", groupReads()});
    for (int ms : {600, 1000, 1250}) {
        static std::deque<std::string> names;
        names.push_back("a block " + std::to_string(ms) + " ms late");
        t.push_back({names.back().c_str(), groupReads(), Fault::Late, "29 02", ms});
    }
    t.push_back({"a block broken off and sent whole 700 ms later",
                 {{"29 01", "E7 01 C1 07"}, {"07", "FC 01 23 A1 02 34 B2 03 45 C3"}, {"09", "09"}},
                 Fault::Broken, "07", 700});
    t.push_back({"a block past the session's limit ends it once",
                 {{"29 01", "E7 01 C1 07"}, {"29 02", nullptr}, {"29 03", nullptr}}, Fault::Late, "29 02", 1700,
                 0, false, true});
    t.push_back({"the previous block again: the tester's block goes out again", groupReads(), Fault::PreviousAgain});
    t.push_back({"a copy four counters old before the answer", groupReads(), Fault::OldCopy, "29 03", 0, 2});
    t.push_back({"a copy six counters old before the answer", groupReads(), Fault::OldCopy, "29 03", 0, 3});
    t.push_back({"a copy four counters old before the tester's next block", groupReads(), Fault::OldCopy, "29 03", 0,
                 2, true});
    t.push_back({"a copy six counters old before the tester's next block", groupReads(), Fault::OldCopy, "29 03", 0,
                 3, true});
    t.push_back({"an unasked ACK block", groupReads(), Fault::UnaskedAck});
    t.push_back({"old copies without end keep no request waiting for ever",
                 {{"29 01", "E7 01 C1 07"}, {"29 02", nullptr}, {"29 03", "E7 03 C3 15"}, {"29 04", "E7 04 C4 1C"}},
                 Fault::Chatter, "29 02", 3500, 2});
    t.push_back({"a counter jump forward", groupReads(), Fault::Jump, "29 02", 0, 3});
    for (const auto& [blocks, nak] : std::vector<std::pair<int, bool>>{{1, false}, {2, true}, {3, true}, {5, true}}) {
        static std::deque<std::string> names;
        names.push_back("a fault code read of " + std::to_string(blocks) + " blocks" + (nak ? " with a NAK" : ""));
        t.push_back({names.back().c_str(), faultCodeRead(faultCodeBlocks(blocks, nak))});
    }
    return t;
}

std::vector<Row> rows() {
    std::vector<Row> r;
    for (const TurnCase& c : cases()) {
        // On the K-line the answer timeout already bounds the wait, whatever else the ECU sends.
        if (c.fault != Fault::Chatter)
            r.push_back({Route::Kline, c});
        r.push_back({Route::Tp16, c});
    }
    return r;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return fixtures::testName(std::string(info.param.route == Route::Kline ? "Kline " : "Tp16 ") + info.param.c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, Kwp1281Turns, ::testing::ValuesIn(rows()), rowName);

} // namespace
