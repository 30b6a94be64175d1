// Answers that come after their request ended, on whole K-line sessions against the simulated ECU:
// a slow ECU past the tester's wait (with or without a response-pending answer first) and a second
// OBD ECU answering a functional request after the first, on KWP2000, OBD over KWP2000 and
// ISO 9141 framing. Each answer reaches the host once, whole, under the id of the request it
// answers; a late one under no id at all; every request gets exactly one response-complete.
#include "shared/framework/Hardware.h"
#include "shared/framework/PacketType.h"
#include "shared/kline/SmKkl.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"
#include "tests/kline/sessions/KlineRun.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    const char* dropped; // the log line's text for the late answer
};

// An OBD ECU's answers to 01 00, and the second ECU's.
const char* const kFirst0100 = "41 00 BE 1F A8 13";
const char* const kSecond0100 = "41 00 98 18 80 10";

void lateAnswer(fixtures::SimulatedKlineEcu& ecu, const char* request, double ms, bool pending) {
    ecu.faults.lateRequest = request;
    ecu.faults.lateAnswerMs = ms;
    ecu.faults.latePending = pending;
}

TEST(LateAnswers, EachAnswerComesOnceUnderItsOwnRequestAndALateOneUnderNone) {
    const Case cases[] = {
        {"KWP2000: 21 01 answered after 1.6 s, 01 00 next",
         Framing::Kwp2000,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "21 01", 1600, false); },
         {{"21 01", 2, 0, {}}, {"01 00", 3, 0, {kFirst0100}}},
         "(Not an answer to 01, dropped) 83 f1 10 61 01 aa 90"},
        {"KWP2000: 21 01 answered after 1.6 s, the next request only after it came",
         Framing::Kwp2000,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "21 01", 1600, false); },
         {{"21 01", 2, 0, {}}, {"01 00", 3, 500, {kFirst0100}}},
         "(After the last request ended, dropped) 83 f1 10 61 01 aa 90"},
        {"KWP2000: the first 7F 21 78 after 1.6 s, the final answer 2 s later",
         Framing::Kwp2000,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "21 01", 1600, true); },
         {{"21 01", 2, 0, {}}, {"01 00", 3, 0, {kFirst0100}}, {"1A 9B", 4, 2500, {"5A 9B 30 31"}}},
         "(Not an answer to 01, dropped) 83 f1 10 7f 21 78 9c"},
        {"OBD over KWP2000: a second ECU 150 ms after the first, 21 01 next",
         Framing::ObdKwp2000,
         [](fixtures::SimulatedKlineEcu& e) { e.secondEcuOn(0x18, 150, "01 00", {kSecond0100}); },
         {{"01 00", 2, 0, {kFirst0100}}, {"21 01", 3, 0, {"61 01 AA"}}},
         "(Not an answer to 21, dropped) 86 f1 18 41 00 98 18 80 10 10"},
        {"OBD over KWP2000: a second ECU 400 ms after the first, 21 01 next",
         Framing::ObdKwp2000,
         [](fixtures::SimulatedKlineEcu& e) { e.secondEcuOn(0x18, 400, "01 00", {kSecond0100}); },
         {{"01 00", 2, 0, {kFirst0100}}, {"21 01", 3, 0, {"61 01 AA"}}, {"1A 9B", 4, 300, {"5A 9B 30 31"}}},
         "(After the last request ended, dropped) 86 f1 18 41 00 98 18 80 10 10"},
        {"ISO 9141: a second ECU 150 ms after the first, 09 00 next (no ECU answers it)",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { e.secondEcuOn(0x18, 150, "01 00", {kSecond0100}); },
         {{"01 00", 2, 0, {kFirst0100}}, {"09 00", 3, 0, {}}},
         "(After the last request ended, dropped) 48 6b 18 41 00 98 18 80 10 4c"},
        {"ISO 9141: a second ECU 400 ms after the first, 09 00 next (no ECU answers it)",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { e.secondEcuOn(0x18, 400, "01 00", {kSecond0100}); },
         {{"01 00", 2, 0, {kFirst0100}}, {"09 00", 3, 0, {}}},
         "(Not an answer to 09, dropped) 48 6b 18 41 00 98 18 80 10 4c"},
        {"ISO 9141: 01 00 answered after 400 ms, 09 00 next",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "01 00", 400, false); },
         {{"01 00", 2, 0, {}}, {"09 00", 3, 0, {}}, {"01 0C", 4, 0, {"41 0C 1A F8"}}},
         "(Not an answer to 09, dropped) 48 6b 10 41 00 be 1f a8 13 9c"},
        {"ISO 9141: 01 00 answered after 1.6 s, the next request only after it came",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "01 00", 1600, false); },
         {{"01 00", 2, 0, {}}, {"01 0C", 3, 1500, {"41 0C 1A F8"}}},
         "(After the last request ended, dropped) 48 6b 10 41 00 be 1f a8 13 9c"},
        {"ISO 9141: a 7F 01 78 after 400 ms, the final answer 2 s later",
         Framing::Iso9141,
         [](fixtures::SimulatedKlineEcu& e) { lateAnswer(e, "01 00", 400, true); },
         {{"01 00", 2, 0, {}}, {"09 00", 3, 0, {}}, {"01 0C", 4, 2000, {"41 0C 1A F8"}}},
         "(Not an answer to 09, dropped) 48 6b 10 7f 01 78 bb"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sessions_test::KlineRun run;

        int32_t address = 0x01;
        switch (c.framing) {
        case Framing::Kwp2000:
            run.ecu.useKwp2000().setBaud(9600).on("10 89", {"50 89"});
            break;
        case Framing::ObdKwp2000:
            run.ecu.useKwp2000().setBaud(9600).setAddress(0x33).setParity(fixtures::SimulatedKlineEcu::Parity::Even);
            address = 0x33;
            break;
        case Framing::Iso9141:
            run.ecu.useIso9141();
            address = 0x33;
            break;
        }
        run.ecu.on("21 01", {"61 01 AA"}).on("01 00", {kFirst0100}).on("01 0C", {"41 0C 1A F8"}).on("1A 9B", {"5A 9B 30 31"});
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
        std::map<int32_t, std::vector<std::string>> got, expected;
        std::map<int32_t, int> completed;
        for (const Device::Packet& packet : run.host.packetsOfType(PT::dataFromConnection))
            if (packet.id > 0)
                got[packet.id].push_back(hexOf(boost::any_cast<ConnectionPacket>(packet.data).data));
        for (const Device::Packet& packet : run.host.packetsOfType(PT::responseComplete))
            ++completed[packet.id];
        for (const Step& s : c.steps) {
            for (const char* a : s.answers)
                expected[s.id].push_back(hexOf(bytes(a)));
            EXPECT_EQ(completed[s.id], 1) << s.request;
        }
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(run.host.logContains(c.dropped));
        // Each request went out once: no write was spoilt by the late bytes.
        const auto heard = run.ecu.seen().requests;
        for (const Step& s : c.steps)
            EXPECT_EQ(std::count(heard.begin(), heard.end(), hexOf(bytes(s.request))), 1) << s.request;
        EXPECT_FALSE(run.host.logContains("Write Error"));

    }
}

} // namespace
