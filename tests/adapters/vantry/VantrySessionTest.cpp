// OBD logins through the adapter's protocol search, and the diagnose session's requests and answers.
#include "tests/fixtures/adapters/VantryRig.h"

#include "shared/framework/Payloads.h"
#include "tests/fixtures/Garbage.h"

#include <gtest/gtest.h>

namespace {

namespace PT = Device::PacketType;
using fixtures::SimAtAdapter;
using fixtures::VantryRig;
using Preset = SimAtAdapter::Preset;
using Vehicle = SimAtAdapter::Vehicle;

// Each int is narrowed to char, so values such as 0xBE land as single raw bytes, and 0x00 is kept
// inside the string.
std::string b(std::initializer_list<int> bytes) {
    std::string out;
    for (int x : bytes)
        out.push_back(char(x));
    return out;
}

// Expected login outcome for one preset and vehicle pair. tester is the address the transmit
// confirmation must carry for the first request after login.
struct LoginCase {
    const char* name;
    Preset preset;
    Vehicle vehicle;
    BusId bus;
    int32_t transport;
    int32_t session;
    int32_t baud;
    uint8_t key1, key2;
    int tester;
};

// Every case runs a full connect and login against the simulated adapter, then sends 01 00. It
// expects one confirmation, one data packet from each of the two standard ECUs, and one
// responseComplete. The tester is 0x7DF on 11-bit CAN and 0xF1 everywhere else. The older chip
// reports zero key bytes and session 2 even for KWP, where the generic preset reports 0x8F 0xE9
// and session 3.
TEST(VantryLogin, EachProtocolDigit) {
    const std::vector<LoginCase> cases = {
        {"CAN 11-bit (A6)", Preset::Generic, Vehicle::Can11, BusId(6, 1), 5, 4, 500000, 0, 0, 0x7DF},
        {"CAN 29-bit (A7)", Preset::Generic, Vehicle::Can29, BusId(6, 1), 5, 5, 500000, 0, 0, 0xF1},
        {"ISO 9141 (A3)", Preset::Generic, Vehicle::Iso9141, BusId(4, 1), 8, 2, 10400, 0x08, 0x08, 0xF1},
        {"KWP2000 fast (A5)", Preset::Generic, Vehicle::Kwp2000, BusId(4, 1), 6, 3, 10400, 0x8F, 0xE9, 0xF1},
        {"atp form, CAN (F6)", Preset::Qorv, Vehicle::Can11, BusId(6, 1), 5, 4, 500000, 0, 0, 0x7DF},
        {"atp form, ISO 9141 (F3), atv keys", Preset::Qorv, Vehicle::Iso9141, BusId(4, 1), 8, 2, 10400, 0x08, 0x08,
         0xF1},
        {"older chip, ISO header 48", Preset::OlderChip, Vehicle::Iso9141, BusId(4, 1), 8, 2, 10400, 0, 0, 0xF1},
        {"older chip, KWP", Preset::OlderChip, Vehicle::Kwp2000, BusId(4, 1), 6, 2, 10400, 0, 0, 0xF1},
    };
    for (const auto& c : cases) {
        VantryRig rig(c.preset);
        rig.core().setVehicle(c.vehicle);
        rig.core().addStandardEcus();
        const LoginCommandResult r = rig.connectAndLogin();
        EXPECT_EQ(r.state, Device::LoginState::LoggedIn) << c.name;
        EXPECT_EQ(r.params.protocol, Device::Protocol::Obd2) << c.name;
        EXPECT_EQ(r.params.bus, c.bus) << c.name;
        EXPECT_EQ(r.params.transport, c.transport) << c.name;
        EXPECT_EQ(r.sessionNumber, c.session) << c.name;
        EXPECT_EQ(r.baudrate, c.baud) << c.name;
        EXPECT_EQ(r.keyByte1, c.key1) << c.name;
        EXPECT_EQ(r.keyByte2, c.key2) << c.name;
        EXPECT_EQ(rig.sm->stateCode, Vantry::CodeDiagnoseSession) << c.name;
        rig.send(b({0x01, 0x00}));
        const auto confirmations = rig.of(PT::transmitConfirmationConnection);
        ASSERT_EQ(confirmations.size(), 1u) << c.name;
        EXPECT_EQ(confirmations[0].address, c.tester) << c.name;
        EXPECT_EQ(rig.of(PT::dataFromConnection).size(), 2u) << c.name << ": both ECUs";
        EXPECT_EQ(rig.of(PT::responseComplete).size(), 1u) << c.name;
    }
}

// determineProtocol is driven directly with parsed replies, and adapterKind is set so the
// older-chip rule applies. A line starting with header 48 selects ISO 9141, even after a "BUS
// INIT" line. Header 86 selects KWP2000.
TEST(VantryLogin, KindOneHeaderCountsAtTheStartOfAnyLine) {
    VantryRig rig(Preset::OlderChip);
    rig.sm->adapterKind = Vantry::KindOlderChip;
    for (const char* answer : {"48 6B 10 41 00 BE 3E B8 11 C9\r\r>", "BUS INIT: ...OK\r48 6B 10 41 00 BE 3E B8 11 C9\r\r>"}) {
        rig.sm->determineProtocol(Vantry::parseReply(answer));
        EXPECT_EQ(rig.sm->loginResult.params.transport, Device::TransportProtocol::Iso9141) << answer;
    }
    rig.sm->determineProtocol(Vantry::parseReply("86 F1 10 41 00 BE 3E B8 11 C9\r\r>"));
    EXPECT_EQ(rig.sm->loginResult.params.transport, Device::TransportProtocol::Kwp2000);
}

// With no vehicle the login fails with reason 0 only after at least 15000 ms of simulated clock.
// The machine falls back to Connected, and exactly one login result reaches the host.
TEST(VantryLogin, NoVehicleFailsAfterTheLoginTimeout) {
    VantryRig rig;
    rig.core().setVehicle(Vehicle::None);
    const double before = rig.clock.nowMs();
    const LoginCommandResult r = rig.connectAndLogin();
    EXPECT_EQ(r.state, Device::LoginState::Failed);
    EXPECT_EQ(r.reason, 0);
    EXPECT_GE(rig.clock.nowMs() - before, 15000);
    EXPECT_TRUE(rig.host.logContains("Login not successful"));
    EXPECT_EQ(rig.sm->stateCode, Vantry::CodeConnected);
    EXPECT_EQ(rig.host.loginResults().size(), 1u);
}

// Setting cancelFlag before the event makes the first failed protocol step end the login.
// resultReady is then true as soon as process_event returns.
TEST(VantryLogin, CancelEndsTheLoginAtTheNextFailedStep) {
    VantryRig rig;
    rig.core().setVehicle(Vehicle::None);
    rig.scan();
    rig.restartConnected();
    LoginParams params;
    params.address = 0x33;
    rig.sm->cancelFlag = 1; // the request clears it
    rig.sm->process_event(Vantry::EvLogin(params, 3));
    // Without cancel the login runs into its 15 s timeout; the flag is only looked at between steps.
    EXPECT_TRUE(rig.sm->resultReady);
}

// A login to address 0x01 fails before any command is written: the command count is unchanged.
TEST(VantryLogin, OtherAddressFailsWithoutAdapterTraffic) {
    VantryRig rig;
    rig.scan();
    rig.restartConnected();
    const size_t before = rig.commands().size();
    const LoginCommandResult r = rig.login(0x01, 9);
    EXPECT_EQ(r.state, Device::LoginState::Failed);
    EXPECT_EQ(r.reason, 0);
    EXPECT_EQ(rig.commands().size(), before);
}

// Three driver situations, each of which must give both login requests exactly one answer.
TEST(VantryLogin, OneAnswerPerLoginInEveryDriverState) {
    LoginParams params;
    params.address = 0x33;
    {
        VantryRig rig; // Disconnected
        rig.sm->process_event(Vantry::EvLogin(params, 1));
        rig.scan(); // Detected
        rig.sm->process_event(Vantry::EvLogin(params, 2));
        rig.host.collect();
        const auto results = rig.host.loginResults();
        ASSERT_EQ(results.size(), 2u);
        for (const auto& r : results) {
            EXPECT_EQ(r.second.state, Device::LoginState::Failed);
            EXPECT_EQ(r.second.reason, Device::FailureReason::KLineDisconnected);
        }
    }
    {
        VantryRig rig;
        rig.core().addStandardEcus();
        rig.scan();
        rig.restartConnected();
        rig.sm->process_event(Vantry::EvLogin(params, 1));
        // The first login succeeded, but its result has not been taken. A second request arriving
        // now is answered at once with LoginRunning, which is why id 2 comes first in the results.
        ASSERT_TRUE(rig.sm->resultReady); // logged in, not yet taken (LoggingIn)
        rig.sm->process_event(Vantry::EvLogin(params, 2));
        // The owner stops the driver before taking the result.
        rig.sm->process_event(Vantry::EvClose());
        // After EvClose the held result for id 1 is answered as Failed, since no connection
        // remains to hand over.
        rig.sm->answerPendingLogin();
        rig.host.collect();
        const auto results = rig.host.loginResults();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].first, 2);
        EXPECT_EQ(results[0].second.reason, Device::FailureReason::LoginRunning);
        EXPECT_EQ(results[1].first, 1);
        EXPECT_EQ(results[1].second.state, Device::LoginState::Failed) << "never handed over: no connection";
    }
    {
        VantryRig rig;
        rig.core().setVehicle(Vehicle::None);
        rig.scan();
        rig.restartConnected();
        rig.sm->process_event(Vantry::EvLogin(params, 1)); // fails, result waits
        rig.sm->process_event(Vantry::EvLogin(params, 2)); // answered at once
        // Here the first login failed and its result waits. takeResult delivers it after the
        // second request's immediate LoginRunning answer.
        rig.takeResult();
        rig.host.collect();
        const auto results = rig.host.loginResults();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].first, 2);
        EXPECT_EQ(results[0].second.reason, Device::FailureReason::LoginRunning);
        EXPECT_EQ(results[1].first, 1);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(VantrySession, MultiFrameAnswersReassembledPerIdentifier) {
    // 09 02 is answered over several CAN frames from 0x7E8. The reassembled message is 20 bytes: 3
    // leading bytes plus the 17-character identification string. The last written command shows
    // the request bytes sent as spaced hex.
    VantryRig rig;
    rig.core().addStandardEcus();
    rig.connectAndLogin();
    rig.send(b({0x09, 0x02}), 101);
    const auto data = rig.of(PT::dataFromConnection);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data.size(), 20u);
    EXPECT_EQ(data[0].data.substr(3), "WVWZZZ1KZAW123456");
    EXPECT_EQ(data[0].address, 0x7E8);
    EXPECT_EQ(rig.commands().back(), "09 02");
}

// The 29-bit answer is delivered under the ECU address 0x10 taken from its header. The data
// excludes the length byte.
TEST(VantrySession, TwentyNineBitAnswerCarriesTheEcuAddress) {
    VantryRig rig;
    rig.core().setVehicle(Vehicle::Can29);
    SimAtAdapter::Ecu ecu;
    ecu.address = 0x10;
    ecu.answers[b({0x01, 0x00})] = {b({0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11})};
    rig.core().addEcu(ecu);
    rig.connectAndLogin();
    rig.send(b({0x01, 0x00}));
    const auto data = rig.of(PT::dataFromConnection);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].address, 0x10);
    EXPECT_EQ(data[0].data, b({0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11}));
}

// Each simulated fault must still end the request with one confirmation and one responseComplete.
// With padding, the single-frame length cuts the data to the 6 answer bytes. A lost consecutive
// frame drops the whole message rather than delivering a short one. NULs, an ignored ate0 and an
// ignored atl0 leave sizes unchanged.
TEST(VantrySession, CanLineFaults) {
    struct Case {
        const char* name;
        std::function<void(SimAtAdapter::Faults&)> fault;
        std::string request;
        size_t messages;
        size_t length;
    };
    const std::vector<Case> cases = {
        {"padding cut by the single-frame length", [](SimAtAdapter::Faults& f) { f.padding = true; }, b({0x01, 0x00}),
         2, 6},
        {"lost consecutive frame: dropped, not short", [](SimAtAdapter::Faults& f) { f.loseConsecutive = true; },
         b({0x09, 0x02}), 0, 0},
        {"NULs inside", [](SimAtAdapter::Faults& f) { f.nuls = true; }, b({0x09, 0x02}), 1, 20},
        {"adapter ignores ate0", [](SimAtAdapter::Faults& f) { f.ignoreEchoOff = true; }, b({0x01, 0x00}), 2, 6},
        {"adapter ignores atl0", [](SimAtAdapter::Faults& f) { f.ignoreLinefeedOff = true; }, b({0x09, 0x02}), 1, 20},
    };
    for (const auto& c : cases) {
        VantryRig rig;
        rig.core().addStandardEcus();
        c.fault(rig.core().faults());
        rig.connectAndLogin();
        rig.send(c.request);
        const auto data = rig.of(PT::dataFromConnection);
        ASSERT_EQ(data.size(), c.messages) << c.name;
        for (const auto& d : data)
            EXPECT_EQ(d.data.size(), c.length) << c.name;
        EXPECT_EQ(rig.of(PT::transmitConfirmationConnection).size(), 1u) << c.name;
        EXPECT_EQ(rig.of(PT::responseComplete).size(), 1u) << c.name;
    }
}

// The first frame "10 14" announces 0x14 = 20 bytes, but a single frame from the same identifier
// arrives before the rest. The partial message is logged as unfinished and dropped, and 41 0D 20
// is delivered alone.
TEST(VantrySession, FirstFrameFollowedBySingleFrameDropsTheUnfinishedMessage) {
    VantryRig rig;
    rig.core().addStandardEcus();
    rig.connectAndLogin();
    rig.sm->processCanReply({"7E8 10 14 49 02 01 57 56 57", "7E8 03 41 0D 20"});
    const auto data = rig.of(PT::dataFromConnection);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, b({0x41, 0x0D, 0x20}));
    EXPECT_TRUE(rig.host.logContains("unfinished"));
}

// None of these answers yields data. Each still gets one transmit confirmation echoing the request
// bytes and one responseComplete under the request id 55. The rejected request is 10 bytes long.
TEST(VantrySession, AnswersThatCarryNoEcuData) {
    struct Case {
        const char* name;
        std::function<void(VantryRig&)> setup;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"NO DATA", [](VantryRig&) {}, b({0x01, 0x20})},
        {"rejected", [](VantryRig&) {}, b({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, 0x33, 0x44})},
        {"timeout: no byte EE", [](VantryRig& r) { r.core().faults().silent = true; }, b({0x01, 0x00})},
    };
    for (const auto& c : cases) {
        VantryRig rig;
        rig.core().addStandardEcus();
        rig.connectAndLogin();
        c.setup(rig);
        rig.send(c.request, 55);
        EXPECT_TRUE(rig.of(PT::dataFromConnection).empty()) << c.name;
        const auto confirmations = rig.of(PT::transmitConfirmationConnection);
        ASSERT_EQ(confirmations.size(), 1u) << c.name;
        EXPECT_EQ(confirmations[0].data, c.request) << c.name;
        rig.host.collect();
        const auto complete = rig.host.packetsOfType(PT::responseComplete);
        ASSERT_EQ(complete.size(), 1u) << c.name;
        EXPECT_EQ(complete[0].id, 55) << c.name;
    }
}

// An empty request writes nothing to the adapter but still completes under its id 77.
TEST(VantrySession, EmptyRequestGetsItsResponseComplete) {
    VantryRig rig;
    rig.core().addStandardEcus();
    rig.connectAndLogin();
    const size_t before = rig.commands().size();
    rig.send(std::string(), 77);
    rig.host.collect();
    const auto complete = rig.host.packetsOfType(PT::responseComplete);
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].id, 77);
    EXPECT_EQ(rig.commands().size(), before);
}

// Bad checksums are switched on only after login, so the login itself still succeeds. The bad
// frames are then dropped and logged, and the request still completes.
TEST(VantrySession, KlineFramesWithWrongChecksumAreDropped) {
    VantryRig rig;
    rig.core().setVehicle(Vehicle::Iso9141);
    rig.core().addStandardEcus();
    rig.connectAndLogin();
    rig.core().faults().badChecksum = true;
    rig.send(b({0x01, 0x00}));
    EXPECT_TRUE(rig.of(PT::dataFromConnection).empty());
    EXPECT_TRUE(rig.host.logContains("checksum wrong"));
    EXPECT_EQ(rig.of(PT::responseComplete).size(), 1u);
}

// The adapter's answers come with lines of noise: every refused line is still logged, a few a
// second of each kind and then a count, and every request ends once.
TEST(VantrySession, NoisyAnswersKeepTheLogBoundedAndEachRequestEndsOnce) {
    // Each of 300 requests is preceded by 20 noise lines of up to 29 hex digits and spaces. The
    // noise arrives 1 ms (1000000 ns) after the current time, so it lands after the purge. Every
    // id from 1000 to 1299 must end exactly once. One second later, request 2000 flushes the
    // held-back summary. No second may hold more than 60 log entries, the summaries must account
    // for over 1000 lines, and nothing stays held back afterwards.
    VantryRig rig;
    rig.core().setVehicle(Vehicle::Iso9141);
    rig.core().addStandardEcus();
    rig.connectAndLogin();
    const size_t mark = rig.host.logEntries().size();
    // A fixed seed keeps the noise identical on every run.
    std::mt19937 rng(37);
    static const char kHexish[] = "0123456789ABCDEF 0123456789ABCDEF ";
    constexpr int kRequests = 300;
    for (int i = 0; i < kRequests; ++i) {
        // Lines of hex-looking noise, there a moment after the command is written (it purges first).
        std::string noise;
        for (int line = 0; line < 20; ++line) {
            for (int c = int(rng() % 30); c > 0; --c)
                noise += kHexish[rng() % (sizeof kHexish - 1)];
            noise += '\r';
        }
        rig.port.feed(noise, rig.clock.nowNs() + 1000000);
        rig.send(b({0x01, 0x00}), 1000 + i);
    }
    for (int i = 0; i < kRequests; ++i) {
        size_t ends = 0;
        for (const auto& p : rig.host.packetsOfType(PT::responseComplete))
            ends += p.id == 1000 + i;
        ASSERT_EQ(ends, 1u) << i;
    }
    rig.clock.advanceMs(1000);
    rig.send(b({0x01, 0x00}), 2000); // the next command says what the last second held back
    EXPECT_LE(fixtures::busiestLogSecond(rig.host.logEntries(), mark), 60u);
    EXPECT_GT(fixtures::heldBackInSummaries(rig.host.logTexts()).lines, 1000u);
    EXPECT_EQ(rig.sm->repeats.heldBack(), 0u);
}

// rig.count("21 01") counts how many times the request was written. A wrong service or a different
// identifier triggers a resend, up to 3 sends in total. A 7F 21 78 pending answer is delivered
// without a resend. Whatever the number of sends, the host sees one transmit confirmation.
TEST(VantrySession, KwpResendsUntilTheServiceMatchesAtMostThreeTimes) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        size_t sends;
        size_t delivered;
    };
    const std::vector<Case> cases = {
        {"right at once", {b({0x61, 0x01, 0x11})}, 1, 1},
        {"wrong service, then right", {b({0x50, 0x01}), b({0x61, 0x01, 0x11})}, 2, 1},
        {"response pending is not sent again", {b({0x7F, 0x21, 0x78})}, 1, 1},
        // An answer of the wrong service, or of another local identifier (a late one), is no answer to
        // this request: it is sent again, and what never answers it reaches the host under no request.
        {"never right: three sends", {b({0x50, 0x01})}, 3, 0},
        {"another identifier, then its own", {b({0x61, 0x02, 0x22}), b({0x61, 0x01, 0x11})}, 2, 1},
        {"another identifier every time", {b({0x61, 0x02, 0x22})}, 3, 0},
    };
    for (const auto& c : cases) {
        VantryRig rig;
        rig.core().setVehicle(Vehicle::Kwp2000);
        SimAtAdapter::Ecu ecu;
        ecu.address = 0x10;
        ecu.answers[b({0x01, 0x00})] = {b({0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11})};
        ecu.answers[b({0x21, 0x01})] = c.answers;
        rig.core().addEcu(ecu);
        rig.connectAndLogin();
        rig.send(b({0x21, 0x01}));
        EXPECT_EQ(rig.count("21 01"), c.sends) << c.name;
        const auto data = rig.of(PT::dataFromConnection);
        EXPECT_EQ(data.size(), c.delivered) << c.name;
        if (!data.empty()) {
            EXPECT_EQ(data[0].address, 0x10) << c.name;
        }
        EXPECT_EQ(rig.of(PT::transmitConfirmationConnection).size(), 1u) << c.name;
    }
}

// A reply that holds a late answer to an earlier identifier beside the request's own answer: only the
// own one is delivered, the other dropped with its line, on the K-line and on CAN alike.
TEST(VantrySession, ALateAnswerInTheReplyIsDroppedWithItsLine) {
    // Two ECUs are set up. The even address answers 22 40 07 with its own identifier 40 07, while
    // the odd one answers with 40 06. before is taken after login, so exactly one new data packet
    // must follow, and the odd ECU's line is logged as dropped.
    for (const Vehicle vehicle : {Vehicle::Kwp2000, Vehicle::Can11}) {
        VantryRig rig;
        rig.core().setVehicle(vehicle);
        const bool can = vehicle == Vehicle::Can11;
        for (const int address : {can ? 0x7E8 : 0x10, can ? 0x7E9 : 0x11}) {
            SimAtAdapter::Ecu ecu;
            ecu.address = address;
            ecu.answers[b({0x01, 0x00})] = {b({0x41, 0x00, 0xBE, 0x3E, 0xB8, 0x11})};
            ecu.answers[b({0x22, 0x40, 0x07})] = {(address & 1) == 0 ? b({0x62, 0x40, 0x07, 0x11})
                                                                  : b({0x62, 0x40, 0x06, 0x22})};
            rig.core().addEcu(ecu);
        }
        rig.connectAndLogin();
        const size_t before = rig.of(PT::dataFromConnection).size();
        rig.send(b({0x22, 0x40, 0x07}));
        const auto data = rig.of(PT::dataFromConnection);
        ASSERT_EQ(data.size(), before + 1) << int(vehicle);
        EXPECT_EQ(data.back().data, b({0x62, 0x40, 0x07, 0x11})) << int(vehicle);
        EXPECT_TRUE(rig.host.logContains("(Not an answer to 22 40 07, dropped) 62 40 06 22")) << int(vehicle);
        EXPECT_EQ(rig.of(PT::responseComplete).size(), 1u) << int(vehicle);
    }
}

// Four ways a session ends. A logout writes atsp0 last and removes the connection. An idle gap:
// 3900 ms keeps the session, but 4100 ms without a byte drops to Connected and writes atpc. A CAN
// ERROR answer ends the session while still completing the request. A KWP2000 logout writes 82.
TEST(VantrySession, EndsOnLogoutIdleAndBusLoss) {
    {
        VantryRig rig;
        rig.core().addStandardEcus();
        const auto r = rig.connectAndLogin();
        rig.sm->process_event(Vantry::EvLogout());
        rig.host.collect();
        ASSERT_EQ(rig.host.packetsOfType(PT::loggedOut).size(), 1u);
        EXPECT_EQ(rig.commands().back(), "atsp0") << "close command, then the Connected entry";
        EXPECT_EQ(rig.sm->stateCode, Vantry::CodeConnected);
        EXPECT_FALSE(rig.device->findConnection(r.connectionId));
    }
    {
        VantryRig rig;
        rig.core().addStandardEcus();
        rig.connectAndLogin();
        rig.clock.advanceMs(3900);
        rig.sm->process_event(Vantry::EvIterate());
        EXPECT_EQ(rig.sm->stateCode, Vantry::CodeDiagnoseSession);
        rig.clock.advanceMs(200);
        const size_t before = rig.count("atpc");
        rig.sm->process_event(Vantry::EvIterate());
        EXPECT_EQ(rig.sm->stateCode, Vantry::CodeConnected) << "4 s without a byte";
        EXPECT_GE(rig.count("atpc"), before + 1);
        rig.host.collect();
        EXPECT_EQ(rig.host.packetsOfType(PT::loggedOut).size(), 1u);
    }
    {
        VantryRig rig;
        rig.core().addStandardEcus();
        rig.connectAndLogin();
        rig.core().faults().canError = true;
        rig.send(b({0x01, 0x00}));
        EXPECT_EQ(rig.sm->stateCode, Vantry::CodeConnected) << "CAN ERROR: the bus is lost";
        rig.host.collect();
        EXPECT_EQ(rig.host.packetsOfType(PT::loggedOut).size(), 1u);
        EXPECT_EQ(rig.host.packetsOfType(PT::responseComplete).size(), 1u);
    }
    {
        VantryRig rig;
        rig.core().setVehicle(Vehicle::Kwp2000);
        rig.core().addStandardEcus();
        rig.connectAndLogin();
        rig.sm->process_event(Vantry::EvLogout());
        EXPECT_GE(rig.count("82"), 1u) << "KWP2000 ends its communication";
    }
}

} // namespace
