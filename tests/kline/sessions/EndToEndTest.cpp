// Whole K-line sessions: the K-line machine logs in to the simulated ECU, the dispatcher runs the
// session machine on the I/O thread (stepped by hand on the virtual clock), host requests go in
// through the connection's queue and the ECU's answers come out as host packets. Logout ends the
// session and the machine is ready for the next login.
#include "shared/framework/Hardware.h"
#include "shared/framework/PacketType.h"
#include "shared/kline/SmKkl.h"
#include "tests/fixtures/HostCapture.h"
#include "tests/fixtures/VirtualClock.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/kline/SimulatedKlineEcu.h"
#include "tests/kline/sessions/KlineRun.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace PT = Device::PacketType;
using Device::Parameter::Data::ConnectionPacket;
using fixtures::bytes;
using fixtures::hexOf;

class EndToEnd : public ::testing::Test, protected sessions_test::KlineRun {
protected:
    // The K-line machine, opened: Connected and ready for a login.
    void open() {
        KlineRun::open();
        ASSERT_TRUE(connected());
    }
    // Data of the packets of that type, as hex.
    std::vector<std::string> dataOf(int32_t type) {
        host.collect();
        std::vector<std::string> out;
        for (const ConnectionPacket& c : host.connectionPackets(type))
            out.push_back(hexOf(c.data));
        return out;
    }
    // Logout, then the session ends and the machine is back in Connected.
    void logoutAndExpectConnected(double limitMs = 8000) {
        const size_t before = count(PT::loggedOut);
        machine->process_event(SmKkl::EvLogout());
        ASSERT_TRUE(runUntil([&] { return machine->stateCode == SmKkl::CodeConnected; }, limitMs));
        EXPECT_EQ(count(PT::loggedOut), before + 1);
    }

};

TEST_F(EndToEnd, Kwp2000AnswersComeOutWithTheirResponseComplete) {
    // At 10400 baud this ECU's sync byte reads as a 9600-baud fingerprint in the login; at 9600 the
    // login finds it at once.
    ecu.useKwp2000()
        .setBaud(9600)
        .on("10 89", {"50 89"})
        .on("21 01", {"61 01 AA", "61 01 BB"})      // two frames
        .on("21 02", {"61 02 01 02 03 04"})          // split across reads
        .on("31 01", {"7F 31 78", "7F 31 78", "71 01"}) // response pending twice
        .on("21 03", {"7F 21 31"})                   // negative answer
        .on("82", {"C2"});
    open();
    const int connection = login();
    ASSERT_GT(connection, 0);
    // The framework's start-diagnostic-session request goes first.
    ASSERT_TRUE(runUntilCount(PT::responseComplete, 1));

    ecu.faults.answersBackToBack = true;
    request(connection, "21 01", 11);
    ASSERT_TRUE(runUntilCount(PT::responseComplete, 2));
    ecu.faults.answersBackToBack = false;

    ecu.faults.gapInsideAnswerMs = 150;
    request(connection, "21 02", 12);
    ASSERT_TRUE(runUntilCount(PT::responseComplete, 3));
    ecu.faults.gapInsideAnswerMs = 0;

    ecu.timing.answerGap = 4000; // beyond the normal 1500 ms wait, within 8000 ms of each pending answer
    ecu.timing.sessionTimeout = 20000;
    request(connection, "31 01", 13);
    ASSERT_TRUE(runUntilCount(PT::responseComplete, 4, 15000));
    ecu.timing.answerGap = 30;

    request(connection, "21 03", 14);
    ASSERT_TRUE(runUntilCount(PT::responseComplete, 5));

    EXPECT_EQ(dataOf(PT::dataFromConnection),
              (std::vector<std::string>{"50 89", "61 01 AA", "61 01 BB", "61 02 01 02 03 04", "7F 31 78", "7F 31 78",
                                        "71 01", "7F 21 31"}));
    std::vector<int32_t> completed;
    for (const Device::Packet& p : host.packetsOfType(PT::responseComplete))
        completed.push_back(p.id);
    EXPECT_EQ(completed, (std::vector<int32_t>{-4, 11, 12, 13, 14}));
    // The pending answers kept the wait open: request 13 completed only after its final answer.
    int finalAnswer = -1, completed13 = -1;
    const auto& all = host.packets();
    for (size_t i = 0; i < all.size(); ++i) {
        const auto* c = boost::any_cast<ConnectionPacket>(&all[i].data);
        if (all[i].type == PT::dataFromConnection && c && hexOf(c->data) == "71 01")
            finalAnswer = int(i);
        if (all[i].type == PT::responseComplete && all[i].id == 13)
            completed13 = int(i);
    }
    EXPECT_GT(completed13, finalAnswer);
    EXPECT_GE(finalAnswer, 0);

    logoutAndExpectConnected();
    EXPECT_EQ(ecu.seen().requests.back(), "82");
    // The last request of the session, the stop request, was completed too.
    EXPECT_EQ(count(PT::responseComplete), 6u);

    // Ready for the next login.
    ecu.faults = fixtures::SimulatedKlineEcu::Faults();
    runUntil([] { return false; }, 1000);
    EXPECT_GT(login(8), 0);
}

TEST_F(EndToEnd, Iso9141TwoEcusAnswerOneRequest) {
    ecu.useIso9141().on("01 00", {"41 00 BE 1F B8 10"});
    open();
    const int connection = login(7, 0x33);
    ASSERT_GT(connection, 0);
    request(connection, "01 00", 21);
    // A second ECU answers just after the simulated one, within the same read.
    ASSERT_TRUE(runUntilCount(PT::transmitConfirmationConnection, 1));
    port.feed(bytes("48 6B 18 41 00 98 18 80 10 4C"), clock.nowNs() + 70 * 1000000LL);
    ASSERT_TRUE(runUntilCount(PT::responseComplete, 1));
    host.collect();
    const auto data = host.connectionPackets(PT::dataFromConnection);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].address, 0x10);
    EXPECT_EQ(hexOf(data[0].data), "41 00 BE 1F B8 10");
    EXPECT_EQ(data[1].address, 0x18);
    EXPECT_EQ(hexOf(data[1].data), "41 00 98 18 80 10");
    EXPECT_EQ(host.packetsOfType(PT::responseComplete)[0].id, 21);

    logoutAndExpectConnected();
}

TEST_F(EndToEnd, Kwp1281AcknowledgesWithComplementsAcrossTheCounterWrap) {
    ecu.useKwp1281();
    open();
    const int connection = login();
    ASSERT_GT(connection, 0);
    ASSERT_TRUE(runUntilCount(PT::dataFromConnection, 1)); // the greeting
    // Each acknowledge and the ECU's answer take two counter values: 130 of them pass 256.
    for (int i = 0; i < 130; ++i) {
        request(connection, "09", 100 + i);
        ASSERT_TRUE(runUntilCount(PT::dataFromConnection, size_t(i) + 2)) << i;
    }
    EXPECT_EQ(ecu.seen().counterErrors, 0);
    EXPECT_EQ(ecu.seen().badComplements, 0);
    EXPECT_FALSE(host.logContains("Blockcounter Error"));
    EXPECT_EQ(count(PT::transmitConfirmationConnection), 130u);
    EXPECT_EQ(count(PT::responseComplete), 0u);
    // The acknowledge went out as length 03, the counter, title 09, end 03.
    const std::string written = hexOf(port.writtenBytes());
    EXPECT_NE(written.find("03 02 09 03"), std::string::npos);

    logoutAndExpectConnected();
    EXPECT_EQ(ecu.seen().requests.back(), "06");
}

TEST_F(EndToEnd, Kwp1281RepeatedBlockAndWrongEndByte) {
    ecu.useKwp1281();
    open();
    const int connection = login();
    ASSERT_GT(connection, 0);
    ASSERT_TRUE(runUntilCount(PT::dataFromConnection, 1));

    ecu.faults.repeatLastBlock = true; // it missed our acknowledge
    request(connection, "09", 31);
    ASSERT_TRUE(runUntilCount(PT::dataFromConnection, 2));
    EXPECT_TRUE(host.logContains("RECOVERY KWP1281: [PC -> ECU] (Write Retry 1)"));
    EXPECT_EQ(ecu.seen().counterErrors, 0);

    ecu.faults.wrongBlockEnd = 0x04;
    request(connection, "09", 32);
    ASSERT_TRUE(runUntilCount(PT::dataFromConnection, 3));
    EXPECT_TRUE(host.logContains("(ReadEnd -> 0x04 != BLOCK_END)"));

    request(connection, "09", 33);
    ASSERT_TRUE(runUntilCount(PT::dataFromConnection, 4));
    EXPECT_EQ(ecu.seen().counterErrors, 0);
    logoutAndExpectConnected();
}

// An ECU that did not take the tester's block sends its previous block again: that block is not the
// answer to the request; the tester's block goes out again and the answer comes under the request.
TEST_F(EndToEnd, Kwp1281PreviousBlockAgainIsNotTheAnswer) {
    ecu.useKwp1281().on("29 01", {"E7 01 02"}).on("29 02", {"E7 03 04"});
    open();
    const int connection = login();
    ASSERT_GT(connection, 0);
    ASSERT_TRUE(runUntilCount(PT::dataFromConnection, 1)); // the greeting

    ecu.faults.previousBlockAgain = 1;
    request(connection, "29 01", 41);
    ASSERT_TRUE(runUntilCount(PT::dataFromConnection, 2));
    request(connection, "29 02", 42);
    ASSERT_TRUE(runUntilCount(PT::dataFromConnection, 3));
    runUntil([] { return false; }, 200);
    host.collect();
    std::vector<std::pair<int32_t, std::string>> got;
    for (const Device::Packet& p : host.packetsOfType(PT::dataFromConnection))
        got.emplace_back(p.id, hexOf(boost::any_cast<ConnectionPacket>(p.data).data));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, -1); // the greeting answers no request
    EXPECT_EQ(got[1], std::make_pair(41, std::string("E7 01 02")));
    EXPECT_EQ(got[2], std::make_pair(42, std::string("E7 03 04")));
    EXPECT_TRUE(host.logContains("(The ECU's previous block again, not the answer to 29 01: sending it again)"));
    EXPECT_EQ(ecu.seen().counterErrors, 0);
    EXPECT_EQ(count(PT::transmitConfirmationConnection), 2u);
    logoutAndExpectConnected();
}

// A session ends under the request it serves: the host hears of the request exactly once (KWP2000
// and ISO 9141 send a response-complete notice; KWP1281 sends none at all), and of the end of the
// session exactly once, after the notice.
TEST(KlineSessionEnds, TheRequestASessionEndsUnderIsSettledOnceBeforeTheLoggedOut) {
    enum class Protocol { Kwp2000, Iso9141, Kwp1281 };
    enum class End {
        WriteErrors,  // no echo: the request is tried three times and never written
        PortThrows,   // the port object throws on the write (its USB device removed)
        ExitFlag,     // the host sets its exit flag: the I/O thread ends its turns
        MachineGoes,  // the K-line machine is destroyed (the device is closed or leaves its K-line mode)
    };
    struct Case {
        const char* name;
        Protocol protocol;
        End end;
    };
    const Case cases[] = {
        {"KWP2000, three write errors", Protocol::Kwp2000, End::WriteErrors},
        {"ISO 9141, three write errors", Protocol::Iso9141, End::WriteErrors},
        {"KWP2000, the port throws", Protocol::Kwp2000, End::PortThrows},
        {"ISO 9141, the port throws", Protocol::Iso9141, End::PortThrows},
        {"KWP2000, exit flag", Protocol::Kwp2000, End::ExitFlag},
        {"ISO 9141, exit flag", Protocol::Iso9141, End::ExitFlag},
        {"KWP1281, exit flag", Protocol::Kwp1281, End::ExitFlag},
        {"KWP2000, the machine goes", Protocol::Kwp2000, End::MachineGoes},
        {"ISO 9141, the machine goes", Protocol::Iso9141, End::MachineGoes},
        {"KWP1281, the machine goes", Protocol::Kwp1281, End::MachineGoes},
    };
    constexpr int32_t kRequest = 41;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sessions_test::KlineRun run;
        run.open();

        std::string request = "21 01";
        int32_t address = 0x01;
        switch (c.protocol) {
        case Protocol::Kwp2000: run.ecu.useKwp2000().setBaud(9600).on("10 89", {"50 89"}).on("21 01", {"61 01 AA"}); break;
        case Protocol::Iso9141:
            run.ecu.useIso9141().on("01 00", {"41 00 BE 1F B8 10"});
            request = "01 00";
            address = 0x33;
            break;
        case Protocol::Kwp1281: run.ecu.useKwp1281(); request = "09"; break;
        }
        LoginParams p;
        p.bus = BusId{4, 1};
        p.address = address;
        run.machine->process_event(SmKkl::EvLogin(p, 7));
        run.host.collect();
        const auto results = run.host.loginResults();
        ASSERT_EQ(results.size(), 1u);
        ASSERT_EQ(results[0].second.state, Device::LoginState::LoggedIn);
        const int32_t connection = results[0].second.connectionId;
        // The session's own start (KWP2000's start request, KWP1281's greeting) is over first.
        if (c.protocol == Protocol::Kwp2000) {
            ASSERT_TRUE(run.runUntil([&] { return !run.packetsOf(PT::responseComplete).empty(); }, 3000));
        }
        if (c.protocol == Protocol::Kwp1281) {
            ASSERT_TRUE(run.runUntil([&] { return !run.packetsOf(PT::dataFromConnection).empty(); }, 3000));
        }
        run.runFor(100);
        const size_t completesBefore = run.packetsOf(PT::responseComplete).size();
        const size_t confirmationsBefore = run.packetsOf(PT::transmitConfirmationConnection).size();

        if (c.end == End::WriteErrors)
            run.port.setEcho(false); // every byte write fails its echo check
        if (c.end == End::PortThrows)
            run.port.unplug();
        Device::Packet packet(PT::writeConnection, ConnectionPacket(connection, 0, bytes(request)));
        packet.id = kRequest;
        run.hardware.writeConnectionQueue(packet, false);
        switch (c.end) {
        case End::WriteErrors:
        case End::PortThrows:
            ASSERT_TRUE(run.runUntil([&] { return !run.packetsOf(PT::loggedOut).empty(); }, 3000));
            break;
        case End::ExitFlag:
        case End::MachineGoes:
            // Ended while the request waits for its answer.
            ASSERT_TRUE(run.runUntil(
                [&] { return run.packetsOf(PT::transmitConfirmationConnection).size() > confirmationsBefore; }, 3000));
            if (c.end == End::ExitFlag) {
                run.host.requestExit();
                run.step();
            } else {
                run.machine.reset();
            }
            break;
        }
        if (run.machine)
            run.runFor(500);

        run.host.collect();
        int completes = 0, loggedOuts = 0;
        size_t completeAt = 0, loggedOutAt = 0;
        const auto& all = run.host.packets();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].type == PT::responseComplete && all[i].id == kRequest) {
                ++completes;
                completeAt = i;
            }
            if (all[i].type == PT::loggedOut && boost::any_cast<int32_t>(all[i].data) == connection) {
                ++loggedOuts;
                loggedOutAt = i;
            }
        }
        EXPECT_EQ(loggedOuts, 1);
        if (c.protocol == Protocol::Kwp1281) {
            EXPECT_EQ(run.packetsOf(PT::responseComplete).size(), completesBefore);
        } else {
            EXPECT_EQ(completes, 1);
            EXPECT_LT(completeAt, loggedOutAt);
        }
    }
}

} // namespace
