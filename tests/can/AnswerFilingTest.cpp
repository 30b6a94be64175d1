// Which request an ECU's answer is filed under, on every CAN transport, while a host keeps its next
// request waiting behind the one in flight: ECUs that answer twice, answer past the wait, send an
// unasked answer to an earlier identifier, keep a KWP1281 session with an ACK block of their own, or
// send their previous block again. Each answer reaches the host once, under the request it answers,
// or is dropped with its line; every request after the fault gets its own answer.
#include "shared/framework/Hex.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/can/CanHarness.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/can/Tp16Ecu.h"
#include "tests/fixtures/can/Tp20Ecu.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;
using fixtures::IsoTpEcu;
using fixtures::Tp16Ecu;
using fixtures::Tp20Ecu;
namespace PT = Device::PacketType;

enum class Carrier { Tp20, Tp16Kwp2000, IsoTpKwp2000, Tp16Kwp1281 };

enum class Fault {
    None,
    Twice,           // every other answer goes out a second time, `ms` after the first
    Late,            // the answer to the faulty request comes `ms` late, past its wait
    UnaskedEarlier,  // before its answer to the faulty request the ECU sends, unasked, its answer to
                     // the request two before
    UnaskedAck,      // KWP1281: an ACK block of the ECU's own `ms` after its answer to the faulty request
    PreviousAgain,   // KWP1281: the faulty request's block is not taken `count` times: the ECU sends
                     // its previous block again
    CounterJump,     // KWP1281: the answer to the faulty request counts `count` blocks ahead
};

struct FilingCase {
    const char* name;
    Carrier carrier;
    Fault fault;
    int ms = 0;
    int count = 1;
    bool commonId = false;   // KWP2000 reads 22 HH LL (a two-byte identifier) instead of 21 LL
};

void PrintTo(const FilingCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "carrier", c.carrier, "fault", c.fault, "ms", c.ms, "count", c.count,
                       "commonId", c.commonId);
}

constexpr int kRequests = 12;
constexpr int kFaulty = 3;   // the fourth request
constexpr int32_t kFirstId = 1;

bool kwp1281(Carrier c) { return c == Carrier::Tp16Kwp1281; }

// Request i of the loop: a read of a local (or common) identifier of its own, or a KWP1281 group read.
std::string requestOf(const FilingCase& p, int i) {
    if (kwp1281(p.carrier))
        return bytes({0x29, uint8_t(0x01 + i)});
    return p.commonId ? bytes({0x22, 0x40, uint8_t(i)}) : bytes({0x21, uint8_t(0x10 + i)});
}

// Its answer names the identifier and a value that only it has; a group reading names nothing, its
// values are its own.
std::string answerOf(const std::string& request) {
    const uint8_t id = uint8_t(request.back());
    if (request[0] == 0x29)
        return bytes({0xE7, 0x01, uint8_t(0xC0 + id), uint8_t(id * 7)});
    return std::string(1, char(uint8_t(request[0]) + 0x40)) + request.substr(1) +
           bytes({uint8_t(id ^ 0xA5), uint8_t(id * 3)});
}

// The requests of the loop, and only they, get the answers above.
bool loopRequest(const std::string& r) {
    return (r.size() == 2 && (r[0] == 0x21 || r[0] == 0x29)) || (r.size() == 3 && r[0] == 0x22);
}

// The ECU of one carrier, with the faults the cases switch on.
struct Rig {
    std::unique_ptr<Tp20Ecu> tp20;
    std::unique_ptr<Tp16Ecu> tp16;
    std::unique_ptr<IsoTpEcu> isoTp;

    fixtures::TickingEcu& ecu() {
        if (tp20)
            return *tp20;
        if (tp16)
            return *tp16;
        return *isoTp;
    }
    const std::vector<std::string>& violations() {
        return tp20 ? tp20->violations() : tp16 ? tp16->violations() : isoTp->violations();
    }
};

const std::map<int32_t, std::pair<int32_t, int32_t>> kNoIds;
const std::map<int32_t, std::pair<int32_t, int32_t>> kIsoTpIds = {{0x01, {0x7E0, 0x7E8}}};

struct AnswerFiling : ::testing::TestWithParam<FilingCase> {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    std::unique_ptr<fixtures::CanHarness> harness;
    Rig rig;
    int32_t connection = -1;

    fixtures::CanHarness& h() { return *harness; }

    // The ECU's answer function, with the fault that acts through it.
    std::function<std::string(const std::string&)> answerFunction(const FilingCase& p) {
        const std::string faulty = requestOf(p, kFaulty);
        const std::string earlier = answerOf(requestOf(p, kFaulty - 2));
        return [this, p, faulty, earlier](const std::string& r) {
            if (!loopRequest(r))
                return SimulatedPositive(r);
            if (p.fault == Fault::UnaskedEarlier && r == faulty) {
                if (rig.tp20)
                    rig.tp20->sendMessage(earlier);
                else if (rig.tp16)
                    rig.tp16->speak(earlier);
                else
                    rig.isoTp->speak(earlier);
            }
            return answerOf(r);
        };
    }
    static std::string SimulatedPositive(const std::string& r) { return fixtures::SimulatedCanEcu::positiveAnswer(r); }

    // Every other request of the loop, or the faulty one.
    static bool twiceFor(const std::string& r) { return loopRequest(r) && (uint8_t(r.back()) & 1) == 0; }

    void build(const FilingCase& p) {
        const std::string faulty = requestOf(p, kFaulty);
        const auto repeat = [p](const std::string& r) { return p.fault == Fault::Twice && twiceFor(r) ? p.ms : -1; };
        const auto late = [p, faulty](const std::string& r) { return p.fault == Fault::Late && r == faulty ? p.ms : -1; };
        switch (p.carrier) {
        case Carrier::Tp20: {
            harness = std::make_unique<fixtures::CanHarness>(clock, bus, kNoIds);
            Tp20Ecu::Config c;
            c.answer = answerFunction(p);
            c.repeatAfterOf = repeat;
            c.delayOf = late;
            // The ECU keeps the channel alive while it holds a late answer back.
            if (p.fault == Fault::Late)
                c.channelTestEveryMs = 300;
            rig.tp20 = std::make_unique<Tp20Ecu>(bus, c);
            break;
        }
        case Carrier::Tp16Kwp2000:
        case Carrier::Tp16Kwp1281: {
            harness = std::make_unique<fixtures::CanHarness>(clock, bus, kNoIds);
            Tp16Ecu::Config c;
            if (p.carrier == Carrier::Tp16Kwp2000) {
                c.keyByte1 = 0xEF;   // key word 2031
                c.keyByte2 = 0x8F;
            }
            c.answerDelayMs = 20;
            c.answer = answerFunction(p);
            c.repeatAfterOf = repeat;
            c.delayOf = late;
            c.ackBlockAfterOf = [p, faulty](const std::string& r) {
                return p.fault == Fault::UnaskedAck && r == faulty ? p.ms : -1;
            };
            rig.tp16 = std::make_unique<Tp16Ecu>(bus, c);
            break;
        }
        case Carrier::IsoTpKwp2000: {
            harness = std::make_unique<fixtures::CanHarness>(clock, bus, kIsoTpIds);
            IsoTpEcu::Config c;
            c.answer = answerFunction(p);
            c.repeatAfterOf = repeat;
            if (p.fault == Fault::Late) {
                c.lateRequest = faulty;
                c.lateAnswerMs = p.ms;
            }
            rig.isoTp = std::make_unique<IsoTpEcu>(bus, c);
            break;
        }
        }
        h().addEcu(rig.ecu());
    }

    void logIn(const FilingCase& p) {
        const bool isoTp = p.carrier == Carrier::IsoTpKwp2000;
        h().login(isoTp ? 0x01 : 0x17, 100, BusId(BusId::Can, 1), isoTp ? Device::Protocol::Kwp2000 : 1);
        ASSERT_TRUE(h().runUntil([&] { return !h().loginResults(100).empty(); }, 8000));
        connection = h().connectionOf(100);
        ASSERT_NE(connection, -1);
        // A KWP2000 session opens with the framework's own request first.
        if (p.carrier == Carrier::Tp20 || p.carrier == Carrier::Tp16Kwp2000) {
            ASSERT_TRUE(h().runUntil([&] { return h().completions(-4) > 0; }, 3000));
        }
        h().run(kwp1281(p.carrier) ? 600 : 20);   // a KWP1281 ECU without identification lets its turn go
        h().host.clear();
    }

    // The host polls: each request is queued while the one before is in flight.
    void poll(const FilingCase& p) {
        for (int i = 0; i < kRequests; ++i) {
            const int32_t id = kFirstId + i;
            if (p.fault == Fault::PreviousAgain && i == kFaulty)
                rig.tp16->setFault(Tp16Ecu::Fault::RepeatPreviousBlock, p.count);
            if (p.fault == Fault::CounterJump && i == kFaulty)
                rig.tp16->jumpNextAnswerCounter(p.count);
            h().request(connection, requestOf(p, i), id);
            // The next one is queued once this one is on the wire (or has ended).
            h().runUntil([&] { return h().confirmations(id) > 0 || ended(p, id); }, 10000);
        }
        const int32_t last = kFirstId + kRequests - 1;
        h().runUntil([&] { return ended(p, last); }, 10000);
        h().run(4000);   // everything still owed by the ECU arrives
    }

    bool ended(const FilingCase& p, int32_t id) {
        return kwp1281(p.carrier) ? !h().answers(id).empty() : h().completions(id) > 0;
    }

    // The requests the fault leaves without an answer of their own.
    static bool unanswered(const FilingCase& p, int i) {
        // A late KWP1281 block is told by its counter: it still answers the block in flight.
        return i == kFaulty && ((p.fault == Fault::Late && !kwp1281(p.carrier)) ||
                                (p.fault == Fault::PreviousAgain && p.count >= 3));
    }
};

TEST_P(AnswerFiling, EachAnswerIsFiledOnlyUnderItsOwnRequest) {
    const auto& p = GetParam();
    build(p);
    logIn(p);
    ASSERT_NE(connection, -1);
    poll(p);

    size_t answered = 0;
    for (int i = 0; i < kRequests; ++i) {
        const int32_t id = kFirstId + i;
        const auto got = h().answers(id);
        if (unanswered(p, i)) {
            EXPECT_TRUE(got.empty()) << p.name << ": request " << id << " got " << got.size();
        } else {
            EXPECT_EQ(got, std::vector<std::string>{answerOf(requestOf(p, i))}) << p.name << ": request " << id;
            answered += got.size() == 1;
        }
        EXPECT_EQ(h().confirmations(id), 1) << p.name << ": request " << id;
        // KWP1281 has no response-complete; every other request ends once.
        EXPECT_EQ(h().completions(id), kwp1281(p.carrier) ? 0 : 1) << p.name << ": request " << id;
    }
    // Nothing under any other id: every data packet the host got is one of those above.
    EXPECT_EQ(h().host.packetsOfType(PT::dataFromConnection).size(), answered) << p.name;

    const std::string prefix = p.carrier == Carrier::Tp20          ? "CAN-Lib: TP20: "
                               : p.carrier == Carrier::IsoTpKwp2000 ? "CAN-Lib: ISO-TP: (7e8) "
                                                                    : "CAN-Lib: TP16: ";
    const int dropped = h().host.logCount(prefix + "answer ");
    switch (p.fault) {
    case Fault::None:
        EXPECT_EQ(dropped, 0) << p.name;
        break;
    case Fault::Twice:
        if (!kwp1281(p.carrier)) {
            EXPECT_GE(dropped, 1) << p.name;
        } else {
            EXPECT_GE(h().host.logCount("is a copy of the ECU's last block: dropped"), 1) << p.name;
        }
        break;
    case Fault::Late:
        if (!kwp1281(p.carrier)) {
            // Each late answer (ISO-TP: one for each of its three transmissions) is dropped with its
            // line, naming the request it did not answer when one is in flight.
            EXPECT_GE(h().host.logCount(prefix + "answer " + toHex(answerOf(requestOf(p, kFaulty))) +
                                        " dropped: "),
                      1)
                << p.name;
        } else {
            EXPECT_EQ(h().host.logCount("filed under no request"), 0) << p.name;
            EXPECT_EQ(h().host.logCount("no block from the ECU within"), 0) << p.name;
        }
        break;
    case Fault::UnaskedEarlier:
        EXPECT_EQ(h().host.logCount(prefix + "answer " + toHex(answerOf(requestOf(p, kFaulty - 2))) +
                                    " dropped: it does not answer request " + std::to_string(kFirstId + kFaulty) +
                                    " (" + toHex(requestOf(p, kFaulty)) + ")"),
                  1)
            << p.name;
        break;
    case Fault::UnaskedAck:
        EXPECT_EQ(h().host.logCount("CAN-Lib: TP16: KWP1281: ACK block (counter "), 1) << p.name;
        break;
    case Fault::CounterJump:
        // Taken and delivered, and said; the tester counts on from it.
        EXPECT_EQ(h().host.logCount("CAN-Lib: TP16: KWP1281: block counter "), 1) << p.name;
        break;
    case Fault::PreviousAgain:
        EXPECT_EQ(h().host.logCount("CAN-Lib: TP16: KWP1281: the ECU sent its previous block again"), p.count)
            << p.name;
        if (p.count >= 3) {
            EXPECT_EQ(h().host.logCount("sends of request " + std::to_string(kFirstId + kFaulty) +
                                        "'s block: the request ends without its answer"),
                      1)
                << p.name;
        }
        break;
    }
    EXPECT_TRUE(rig.violations().empty()) << p.name << ": " << rig.violations().front();
    // The connection lives on (an idle TP 1.6 channel ends after its silence time by design).
    if (p.carrier == Carrier::Tp20 || p.carrier == Carrier::IsoTpKwp2000) {
        EXPECT_TRUE(h().manager.isConnected(p.carrier == Carrier::IsoTpKwp2000 ? 0x01 : 0x17)) << p.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerFiling,
    ::testing::Values(
        FilingCase{"TP20 clean", Carrier::Tp20, Fault::None},
        FilingCase{"TP20 answered twice 30 ms apart", Carrier::Tp20, Fault::Twice, 30},
        FilingCase{"TP20 answered twice 250 ms apart", Carrier::Tp20, Fault::Twice, 250},
        FilingCase{"TP20 answer past the wait", Carrier::Tp20, Fault::Late, 1700},
        FilingCase{"TP20 unasked answer to an earlier identifier", Carrier::Tp20, Fault::UnaskedEarlier},
        FilingCase{"TP16 KWP2000 clean", Carrier::Tp16Kwp2000, Fault::None},
        FilingCase{"TP16 KWP2000 answered twice 30 ms apart", Carrier::Tp16Kwp2000, Fault::Twice, 30},
        FilingCase{"TP16 KWP2000 answered twice 250 ms apart", Carrier::Tp16Kwp2000, Fault::Twice, 250},
        FilingCase{"TP16 KWP2000 answer past the wait", Carrier::Tp16Kwp2000, Fault::Late, 700},
        FilingCase{"TP16 KWP2000 unasked answer to an earlier identifier", Carrier::Tp16Kwp2000,
                   Fault::UnaskedEarlier},
        FilingCase{"ISO-TP KWP2000 clean", Carrier::IsoTpKwp2000, Fault::None},
        FilingCase{"ISO-TP KWP2000 answered twice 30 ms apart", Carrier::IsoTpKwp2000, Fault::Twice, 30},
        FilingCase{"ISO-TP KWP2000 answered twice 250 ms apart", Carrier::IsoTpKwp2000, Fault::Twice, 250},
        FilingCase{"ISO-TP KWP2000 answer past three transmissions", Carrier::IsoTpKwp2000, Fault::Late, 3500},
        FilingCase{"ISO-TP KWP2000 unasked answer to an earlier identifier", Carrier::IsoTpKwp2000,
                   Fault::UnaskedEarlier},
        FilingCase{"TP20 22 answered twice", Carrier::Tp20, Fault::Twice, 250, 1, true},
        FilingCase{"TP20 22 answer past the wait", Carrier::Tp20, Fault::Late, 1700, 1, true},
        FilingCase{"TP20 22 unasked answer to an earlier identifier", Carrier::Tp20, Fault::UnaskedEarlier, 0, 1,
                   true},
        FilingCase{"TP16 KWP2000 22 answered twice", Carrier::Tp16Kwp2000, Fault::Twice, 250, 1, true},
        FilingCase{"TP16 KWP2000 22 answer past the wait", Carrier::Tp16Kwp2000, Fault::Late, 700, 1, true},
        FilingCase{"TP16 KWP2000 22 unasked answer to an earlier identifier", Carrier::Tp16Kwp2000,
                   Fault::UnaskedEarlier, 0, 1, true},
        FilingCase{"ISO-TP KWP2000 22 answered twice", Carrier::IsoTpKwp2000, Fault::Twice, 250, 1, true},
        FilingCase{"ISO-TP KWP2000 22 unasked answer to an earlier identifier", Carrier::IsoTpKwp2000,
                   Fault::UnaskedEarlier, 0, 1, true},
        FilingCase{"KWP1281 clean", Carrier::Tp16Kwp1281, Fault::None},
        FilingCase{"KWP1281 block sent twice", Carrier::Tp16Kwp1281, Fault::Twice, 30},
        FilingCase{"KWP1281 block 530 ms late", Carrier::Tp16Kwp1281, Fault::Late, 530},
        FilingCase{"KWP1281 block 700 ms late", Carrier::Tp16Kwp1281, Fault::Late, 700},
        FilingCase{"KWP1281 unasked ACK block 30 ms after an answer", Carrier::Tp16Kwp1281, Fault::UnaskedAck, 30},
        FilingCase{"KWP1281 unasked ACK block 120 ms after an answer", Carrier::Tp16Kwp1281, Fault::UnaskedAck, 120},
        FilingCase{"KWP1281 counter jump forward", Carrier::Tp16Kwp1281, Fault::CounterJump, 0, 3},
        FilingCase{"KWP1281 previous block once", Carrier::Tp16Kwp1281, Fault::PreviousAgain, 0, 1},
        FilingCase{"KWP1281 previous block until the sends run out", Carrier::Tp16Kwp1281, Fault::PreviousAgain, 0,
                   3}),
    fixtures::RowName());

} // namespace
