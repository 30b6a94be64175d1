// A connection that ends under a request, on each transport and in each way it can end there: the
// request taken from the queue gets exactly one responseComplete, before the loggedOut; the request
// completed before it gets no second one; the request still waiting in the queue is never sent and
// gets none. Where the ending is the ECU's doing (or the host's logout), one log line names its cause
// and the request it cuts off.
#include "shared/framework/PacketType.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/can/CanHarness.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/can/Tp16Ecu.h"
#include "tests/fixtures/can/Tp20Ecu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

using fixtures::IsoTpEcu;
using fixtures::Tp16Ecu;
using fixtures::Tp20Ecu;
namespace PT = Device::PacketType;

enum class Kind { IsoTp, Tp20, Tp16 };
enum class End {
    EcuSilent,       // the ECU loses power under the request
    EcuDisconnect,   // the ECU closes the channel (A8) while its answer is due
    DeviceGivesUp,   // the device gives its connections up (the manager is destroyed)
    HostLogout       // the host logs out while the answer is due
};

struct EndCase {
    const char* name;
    Kind kind;
    End end;
    const char* cause;   // the one line that names the ending (nullptr: the device names it)
};

void PrintTo(const EndCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "kind", c.kind, "end", c.end, "cause", c.cause);
}

using fixtures::bytes;

// The ECU of one transport, and what the rows do to it.
struct Ecu {
    virtual ~Ecu() = default;
    virtual fixtures::TickingEcu& node() = 0;
    virtual const std::vector<std::string>& requests() const = 0;
    virtual void answerLate(int ms) = 0;
    virtual void disconnect() = 0;
    virtual const std::vector<std::string>& violations() const = 0;
};

template <class E>
struct EcuOf : Ecu {
    EcuOf(fixtures::CanBus& bus, typename E::Config config) : ecu(bus, std::move(config)) {}
    fixtures::TickingEcu& node() override { return ecu; }
    const std::vector<std::string>& requests() const override { return ecu.requests(); }
    void answerLate(int ms) override { ecu.config().answerDelayMs = ms; }
    void disconnect() override { disconnectEcu(ecu); }
    const std::vector<std::string>& violations() const override { return ecu.violations(); }
    E ecu;

private:
    static void disconnectEcu(IsoTpEcu&) {}
    template <class C>
    static void disconnectEcu(C& c) { c.disconnect(); }
};

// TP 2.0: a 124-byte answer (18 frames: a block of 15 and one of 3) to the pending request, so the
// ECU can die in the middle of it.
const std::string kLongAnswer = std::string("\x61\x02", 2) + std::string(122, '\x44');
// TP 1.6: a request of three blocks' worth of frames, so the tester waits for an acknowledgement.
const std::string kLongRequest = std::string(1, '\x21') + std::string(109, '\x02');

struct Plan {
    int32_t address;
    std::map<int32_t, std::pair<int32_t, int32_t>> ids;   // ISO 15765-2 identifiers
    std::string first, pending, queued;                  // the three requests
};

Plan planOf(Kind kind) {
    switch (kind) {
    case Kind::IsoTp:
        return {0x01, {{0x01, {0x7E0, 0x7E8}}}, bytes({0x22, 0xF1, 0x90}), bytes({0x22, 0xF1, 0x91}),
                bytes({0x22, 0xF1, 0x92})};
    case Kind::Tp20:
        return {0x17, {}, bytes({0x21, 0x01}), bytes({0x21, 0x02}), bytes({0x21, 0x03})};
    case Kind::Tp16:
        return {0x17, {}, bytes({0x21, 0x01}), kLongRequest, bytes({0x21, 0x03})};
    }
    return {};
}

std::unique_ptr<Ecu> ecuOf(Kind kind, fixtures::CanBus& bus) {
    switch (kind) {
    case Kind::IsoTp: {
        IsoTpEcu::Config c;
        c.requestId = 0x7E0;
        c.responseId = 0x7E8;
        return std::make_unique<EcuOf<IsoTpEcu>>(bus, c);
    }
    case Kind::Tp20: {
        Tp20Ecu::Config c;
        c.answer = [](const std::string& request) {
            return request == bytes({0x21, 0x02}) ? kLongAnswer : Tp20Ecu::defaultAnswer(request);
        };
        return std::make_unique<EcuOf<Tp20Ecu>>(bus, c);
    }
    case Kind::Tp16: {
        Tp16Ecu::Config c;
        c.keyByte1 = 0xEF;   // key word 2031: KWP2000, whose requests end with a responseComplete
        c.keyByte2 = 0x8F;
        return std::make_unique<EcuOf<Tp16Ecu>>(bus, c);
    }
    }
    return nullptr;
}

class ConnectionEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ConnectionEnds, TheRequestUnderwayGetsOneResponseCompleteBeforeTheLoggedOut) {
    const auto& p = GetParam();
    const Plan s = planOf(p.kind);
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, s.ids};
    const auto ecu = ecuOf(p.kind, bus);
    h.addEcu(ecu->node());

    const auto login = h.loginAndWait(s.address, 100, 8000);
    ASSERT_EQ(login.state, Device::LoginState::LoggedIn) << p.name;
    const int32_t connection = login.connectionId;
    if (p.kind != Kind::IsoTp) {
        // A KWP2000 connection opens its diagnostic session (10 89) before any host request.
        ASSERT_TRUE(h.runUntil([&] { return h.completions(-4) > 0; }, 2000)) << p.name;
    }
    h.request(connection, s.first, 1);
    ASSERT_TRUE(h.runUntil([&] { return h.completions(1) > 0; }, 3000)) << p.name;

    // The request the connection ends under, and one waiting behind it.
    const bool silent = p.end == End::EcuSilent;
    if (silent)
        bus.cutOff(&ecu->node(), p.kind == Kind::Tp20 ? 3 : 0);   // TP 2.0: our ack and two answer frames
    else
        ecu->answerLate(400);
    h.request(connection, s.pending, 2);
    h.request(connection, s.queued, 3);
    auto reached = [&](const std::string& r) {
        return std::find(ecu->requests().begin(), ecu->requests().end(), r) != ecu->requests().end();
    };
    if (!silent) {
        ASSERT_TRUE(h.runUntil([&] { return reached(s.pending); }, 2000)) << p.name;
        h.run(20);
        ASSERT_EQ(h.completions(2), 0) << p.name << ": the answer is still due";
        switch (p.end) {
        case End::EcuDisconnect: ecu->disconnect(); break;
        case End::DeviceGivesUp: h.giveUp(); break;
        case End::HostLogout: h.manager.logout(connection); break;
        case End::EcuSilent: break;
        }
    }
    ASSERT_TRUE(h.runUntil([&] { return h.loggedOutCount(connection) > 0; }, 5000)) << p.name;
    h.run(500);

    EXPECT_EQ(h.loggedOutCount(connection), 1) << p.name;
    EXPECT_EQ(h.completions(1), 1) << p.name << ": completed before, and not again";
    EXPECT_EQ(h.completions(2), 1) << p.name << ": the request the connection ended under";
    EXPECT_EQ(h.completions(3), 0) << p.name << ": still waiting in the queue";
    EXPECT_FALSE(reached(s.queued)) << p.name << ": the waiting request was sent";
    const auto& packets = h.host.packets();
    auto index = [&](auto match) { return std::find_if(packets.begin(), packets.end(), match) - packets.begin(); };
    const auto completed = index([](const Device::Packet& pk) { return pk.type == PT::responseComplete && pk.id == 2; });
    const auto ended = index([&](const Device::Packet& pk) {
        return pk.type == PT::loggedOut && boost::any_cast<int32_t>(pk.data) == connection;
    });
    EXPECT_LT(completed, ended) << p.name << ": responseComplete comes before loggedOut";
    if (p.cause) {
        EXPECT_EQ(h.host.logCount(p.cause), 1) << p.name << ": " << p.cause;
        // No other line names the request's end.
        EXPECT_EQ(h.host.logCount("request 2 "), 1) << p.name;
    }
    // A dead ECU still hears the tester's retries and would call them violations.
    if (!silent) {
        EXPECT_TRUE(ecu->violations().empty()) << p.name << ": " << ecu->violations().front();
    }
}

// ISO 15765-2 has no channel to lose: an ECU that stops answering gets its three transmissions and
// the request ends normally, and there is no disconnect. TP 1.6's logout waits for the request under
// way and completes it first (its own table test covers that).
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionEnds,
    ::testing::Values(
        EndCase{"ISO-TP, device gives up", Kind::IsoTp, End::DeviceGivesUp, nullptr},
        EndCase{"ISO-TP, host logout", Kind::IsoTp, End::HostLogout, nullptr},
        EndCase{"TP 2.0, ECU silent mid-answer", Kind::Tp20, End::EcuSilent,
                "CAN-Lib: TP20: no frame from the ECU for 1500 ms in the middle of an answer: channel closed; "
                "request 2 ends without its answer"},
        EndCase{"TP 2.0, ECU disconnect", Kind::Tp20, End::EcuDisconnect,
                "CAN-Lib: TP20: the ECU closed the channel (A8) while an answer was due; request 2 ends without its "
                "answer"},
        EndCase{"TP 2.0, device gives up", Kind::Tp20, End::DeviceGivesUp, nullptr},
        EndCase{"TP 2.0, host logout", Kind::Tp20, End::HostLogout,
                "CAN-Lib: TP20: logout: request 2 ends without its answer"},
        EndCase{"TP 1.6, ECU silent under the request", Kind::Tp16, End::EcuSilent,
                "CAN-Lib: TP16: no acknowledgement after 2 repeats of the last frame: channel closed; request 2 ends "
                "without its answer"},
        EndCase{"TP 1.6, ECU disconnect", Kind::Tp16, End::EcuDisconnect,
                "CAN-Lib: TP16: the ECU closed the channel (A8) while an answer was due; request 2 ends without its "
                "answer"},
        EndCase{"TP 1.6, device gives up", Kind::Tp16, End::DeviceGivesUp, nullptr}),
    fixtures::RowName());

// The ECU breaks its answer off in the middle: after the tester acknowledged its first block (or, in
// an answer of one block, after its first frame) it closes the channel or falls silent. The request
// ends once, without data, and each ending (the request's, the connection's) is named by exactly one
// line; the connection's loggedOut comes once.
enum class Session { Tp20, Tp16Kwp2000, Tp16Kwp1281 };

struct MidAnswerCase {
    const char* name;
    Session session;
    bool disconnect;                  // A8, or silence
    size_t answerSize;                // of the answer that breaks off
    std::vector<std::string> lines;   // each logged exactly once, in this order
};

void PrintTo(const MidAnswerCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "session", c.session, "disconnect", c.disconnect, "answerSize", c.answerSize,
                       "lines", c.lines);
}

class MidAnswerEnds : public ::testing::TestWithParam<MidAnswerCase> {};

TEST_P(MidAnswerEnds, TheRequestEndsOnceAndEachEndingIsNamedOnce) {
    const auto& p = GetParam();
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, {}};
    const std::string request = bytes({0x21, 0x01});
    std::string answer = bytes({0x61, 0x01});
    while (answer.size() < p.answerSize)
        answer += char(answer.size());
    std::unique_ptr<Ecu> ecu;
    if (p.session == Session::Tp20) {
        Tp20Ecu::Config c;
        c.answer = [&](const std::string& r) { return r == request ? answer : Tp20Ecu::defaultAnswer(r); };
        c.breakAnswerTo = request;
        c.midAnswer = p.disconnect ? Tp20Ecu::MidAnswer::Disconnect : Tp20Ecu::MidAnswer::Silence;
        ecu = std::make_unique<EcuOf<Tp20Ecu>>(bus, c);
    } else {
        Tp16Ecu::Config c;
        if (p.session == Session::Tp16Kwp2000) {
            c.keyByte1 = 0xEF;   // key word 2031: KWP2000
            c.keyByte2 = 0x8F;
        }
        c.answer = [&](const std::string& r) { return r == request ? answer : Tp16Ecu::defaultAnswer(r); };
        c.breakAnswerTo = request;
        c.midAnswer = p.disconnect ? Tp16Ecu::MidAnswer::Disconnect : Tp16Ecu::MidAnswer::Silence;
        ecu = std::make_unique<EcuOf<Tp16Ecu>>(bus, c);
    }
    h.addEcu(ecu->node());
    const auto login = h.loginAndWait(0x17, 100, 8000);
    ASSERT_EQ(login.state, Device::LoginState::LoggedIn) << p.name;
    const int32_t connection = login.connectionId;
    const bool kwp1281 = p.session == Session::Tp16Kwp1281;
    if (!kwp1281) {
        ASSERT_TRUE(h.runUntil([&] { return h.completions(-4) > 0; }, 2000)) << p.name;
    }
    h.run(20);
    const size_t logBefore = h.host.logTexts().size();
    h.request(connection, request, 1);
    ASSERT_TRUE(h.runUntil([&] { return h.loggedOutCount(connection) > 0; }, 5000)) << p.name;
    h.run(500);

    EXPECT_EQ(h.loggedOutCount(connection), 1) << p.name;
    EXPECT_TRUE(h.answers(1).empty()) << p.name;
    EXPECT_EQ(h.completions(1), kwp1281 ? 0 : 1) << p.name;   // KWP1281 has none by design
    EXPECT_EQ(std::count(ecu->requests().begin(), ecu->requests().end(), request), 1) << p.name;
    // The lines after the request that say why something ended.
    std::vector<std::string> endings;
    const auto texts = h.host.logTexts();
    for (size_t i = logBefore; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        if (t.find("request 1 ") != std::string::npos || t.find("channel closed") != std::string::npos ||
            t.find("closed the channel") != std::string::npos || t.find("broke off") != std::string::npos)
            endings.push_back(t);
    }
    EXPECT_EQ(endings, p.lines) << p.name;
    EXPECT_TRUE(ecu->violations().empty()) << p.name << ": " << ecu->violations().front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, MidAnswerEnds,
    ::testing::Values(
        MidAnswerCase{"TP 2.0, A8 instead of the second block", Session::Tp20, true, 124,
                      {"CAN-Lib: TP20: the ECU closed the channel (A8) in the middle of an answer; request 1 ends "
                       "without its answer"}},
        MidAnswerCase{"TP 2.0, silence after the first block", Session::Tp20, false, 124,
                      {"CAN-Lib: TP20: no frame from the ECU for 1500 ms in the middle of an answer: channel closed; "
                       "request 1 ends without its answer"}},
        MidAnswerCase{"TP 2.0, A8 after the first frame of one block", Session::Tp20, true, 40,
                      {"CAN-Lib: TP20: the ECU closed the channel (A8) in the middle of an answer; request 1 ends "
                       "without its answer"}},
        MidAnswerCase{"TP 1.6 KWP2000, A8 instead of the second block", Session::Tp16Kwp2000, true, 124,
                      {"CAN-Lib: TP16: the ECU closed the channel (A8) in the middle of an answer; request 1 ends "
                       "without its answer"}},
        // TP 1.6 waits 500 ms for the next frame: the request ends first, the channel 1500 ms after the
        // last frame.
        MidAnswerCase{"TP 1.6 KWP2000, silence after the first block", Session::Tp16Kwp2000, false, 124,
                      {"CAN-Lib: TP16: answer to request 1 broke off: no frame for 500 ms, 105 bytes dropped",
                       "CAN-Lib: TP16: no frame from the ECU for 1500 ms on the idle channel: channel closed"}},
        MidAnswerCase{"TP 1.6 KWP1281, A8 after the first frame", Session::Tp16Kwp1281, true, 13,
                      {"CAN-Lib: TP16: the ECU closed the channel (A8) in the middle of an answer; request 1 ends "
                       "without its answer"}},
        // A KWP1281 block that broke off is still owed: the request waits for it while the channel lives.
        MidAnswerCase{"TP 1.6 KWP1281, silence after the first frame", Session::Tp16Kwp1281, false, 13,
                      {"CAN-Lib: TP16: KWP1281: block broke off: no frame for 500 ms, 7 bytes dropped; request 1 "
                       "waits for its block",
                       "CAN-Lib: TP16: no frame from the ECU for 1500 ms while an answer was due: channel closed; "
                       "request 1 ends without its answer"}}),
    fixtures::RowName());

// Whatever the ECU does, the request in flight ends once, in bounded time, and one line says why: an
// ECU that keeps sending messages that answer something else (each one would restart a wait that
// began anew), or one whose frames keep coming without ever ending the message (TP 2.0 breaks a
// message off at its length word, at most 32767 bytes, and sends the request again at most 4 times;
// TP 1.6 carries at most 260 bytes).
enum class Endless { Talks, Streams };

struct EndlessCase {
    const char* name;
    Kind kind;
    Endless how;
    double boundMs;     // the request has ended by then
    const char* line;   // the one line that ends it
};

void PrintTo(const EndlessCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "kind", c.kind, "how", c.how, "boundMs", c.boundMs, "line", c.line);
}

class EndlessEcus : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessEcus, CannotHoldTheRequest) {
    const auto& p = GetParam();
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, {}};
    const std::string request = bytes({0x21, 0x01});
    // The ECU never answers 21 01 itself.
    const auto answer = [&](const std::string& r) { return r == request ? std::string() : fixtures::SimulatedCanEcu::positiveAnswer(r); };
    std::unique_ptr<Ecu> ecu;
    std::function<void(const std::string&)> sendRaw;
    std::function<void(const std::string&)> speak;
    if (p.kind == Kind::Tp20) {
        Tp20Ecu::Config c;
        c.answer = answer;
        auto e = std::make_unique<EcuOf<Tp20Ecu>>(bus, c);
        sendRaw = [t = &e->ecu](const std::string& d) { t->sendRaw(d); };
        speak = [t = &e->ecu](const std::string& m) { t->sendMessage(m); };
        ecu = std::move(e);
    } else {
        Tp16Ecu::Config c;
        c.keyByte1 = 0xEF;   // key word 2031: KWP2000
        c.keyByte2 = 0x8F;
        c.answer = answer;
        auto e = std::make_unique<EcuOf<Tp16Ecu>>(bus, c);
        sendRaw = [t = &e->ecu](const std::string& d) { t->sendRaw(d); };
        speak = [t = &e->ecu](const std::string& m) { t->speak(m); };
        ecu = std::move(e);
    }
    h.addEcu(ecu->node());
    const auto login = h.loginAndWait(0x17, 100, 8000);
    ASSERT_EQ(login.state, Device::LoginState::LoggedIn) << p.name;
    ASSERT_TRUE(h.runUntil([&] { return h.completions(-4) > 0; }, 2000)) << p.name;
    h.run(20);
    h.request(login.connectionId, request, 1);
    ASSERT_TRUE(h.runUntil([&] { return !ecu->requests().empty() && ecu->requests().back() == request; }, 1000))
        << p.name;
    const double start = clock.nowMs();
    int sequence = 0;
    int ms = 0;
    const bool ended = h.runUntil(
        [&] {
            ++ms;
            if (p.how == Endless::Talks && ms % 300 == 0)
                speak(bytes({0x61, 0x05, uint8_t(ms / 300)}));   // the same service, another local id
            if (p.how == Endless::Streams)
                sendRaw(char(0x20 | (sequence++ & 0xF)) + std::string(7, '\0'));   // never the last frame
            return h.completions(1) > 0;
        },
        p.boundMs);
    ASSERT_TRUE(ended) << p.name << ": still under way after " << p.boundMs << " ms";
    if (p.how == Endless::Talks) {
        EXPECT_GT(clock.nowMs() - start, 400) << p.name;   // it waited before it gave up
    }
    h.run(2000);
    EXPECT_EQ(h.completions(1), 1) << p.name;
    EXPECT_TRUE(h.answers(1).empty()) << p.name;
    EXPECT_EQ(h.host.logCount(p.line), 1) << p.name << ": " << p.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndlessEcus,
    ::testing::Values(
        EndlessCase{"TP 2.0, messages for other local ids every 300 ms", Kind::Tp20, Endless::Talks, 3000,
                    "CAN-Lib: TP20: no answer to request 1 within 1500 ms"},
        // Broken off at 32767 bytes; the ECU then leaves no gap to send the request again in.
        EndlessCase{"TP 2.0, frames without end", Kind::Tp20, Endless::Streams, 8000,
                    "CAN-Lib: TP20: request dropped: the ECU left no gap to send it for 1500 ms"},
        EndlessCase{"TP 1.6, messages for other local ids every 300 ms", Kind::Tp16, Endless::Talks, 3000,
                    "CAN-Lib: TP16: no answer to request 1 within 500 ms"},
        EndlessCase{"TP 1.6, frames without end", Kind::Tp16, Endless::Streams, 3000,
                    "CAN-Lib: TP16: answer to request 1 broke off: longer than 260 bytes, 266 bytes dropped"}),
    fixtures::RowName());

} // namespace
