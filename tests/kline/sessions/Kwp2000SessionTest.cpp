// KWP2000 session against a scripted ECU behind the fake cable, stepped tick by tick.
#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/PacketType.h"
#include "shared/kline/SmKwp2000.h"
#include "tests/kline/sessions/ScriptedEcu.h"
#include "tests/kline/sessions/SessionRig.h"

#include <gtest/gtest.h>

namespace sessions_test {
namespace {

namespace PT = Device::PacketType;
using Answer = FrameEcu::Answer;

// Each test gets a fresh rig, scripted ECU and driver; tests that need other login values or no
// ECU at all build their own set inside the test body instead of calling start.
class Kwp2000Session : public ::testing::Test {
protected:
    // Defaults to protocol 3 with ECU address 0x10. Rig settings such as noWriteEcho or
    // emulatorMode are set before this call, and the port's peer is attached before
    // driver.create(), so the session starts with the ECU already on the line.
    void start(int32_t protocol = 3, int32_t parameter = 0x10) {
        rig.login(protocol, 6, parameter, 10400);
        rig.port.setPeer(&ecu);
        driver.create();
    }
    // Steps the driver until at least n packets of the type have reached the host, or limitMs
    // passes; it returns false on the limit, which is why callers ASSERT on it before indexing got
    // with indexOf, which could otherwise give -1.
    bool runUntilHas(int32_t type, size_t n = 1, double limitMs = 3000) {
        return driver.runUntil([&] { return driver.count(type) >= n; }, limitMs);
    }

    SessionRig rig;
    FrameEcu ecu;
    // Built from rig, so rig must stay declared above it: members initialise in declaration order.
    Driver<SmKwp2000::Sm, SmKwp2000::EvIterate> driver{rig};
};

// No peer is attached here, so nothing answers and written() holds only the tester's frame. In 82
// 10 F1 10 89 1C, the low bits of 82 give two data bytes, 10 is the ECU, F1 the tester, and 1C is
// the low byte of the sum 82+10+F1+10+89 = 0x21C. For C2 33 F1 01 00, the sum is 0x1E7, so the
// last byte is E7.
TEST_F(Kwp2000Session, RequestFramesCarryTheEcuAddressAndTesterAddress) {
    struct Case {
        int32_t protocol;
        int32_t parameter;
        const char* request;
        const char* frame;
    } cases[] = {
        {3, 0x10, "10 89", "82 10 F1 10 89 1C"},    // physical addressing
        {4, 0x33, "01 00", "C2 33 F1 01 00 E7"},    // OBD2: functional addressing
        {3, 0x10, "", ""},                          // empty request: nothing written
    };
    for (const Case& c : cases) {
        SessionRig r;
        Driver<SmKwp2000::Sm, SmKwp2000::EvIterate> d(r);
        r.login(c.protocol, 6, c.parameter, 10400);
        d.create();
        r.request(bytes(c.request), 17);
        d.runFor(100);
        EXPECT_EQ(hexOf(r.written()), hexOf(bytes(c.frame))) << c.request;
        // Only a written frame earns a confirmation; it carries the request's own bytes, the
        // tester address F1 and the caller's id 17.
        if (*c.frame) {
            ASSERT_EQ(d.count(PT::transmitConfirmationConnection), 1u);
            const HostPacket& tx = d.got[size_t(d.indexOf(PT::transmitConfirmationConnection))];
            EXPECT_EQ(tx.data, bytes(c.request));
            EXPECT_EQ(tx.address, 0xF1);
            EXPECT_EQ(tx.id, 17);
        } else {
            EXPECT_FALSE(d.has(PT::transmitConfirmationConnection));
        }
    }
}

TEST_F(Kwp2000Session, TwoAnswersInOneReadAreDeliveredInOneTickInOrder) {
    start();
    // The second frame follows the first by 2 ms, so both land in one read; the test asserts that
    // both are delivered in the same tick, in order, and before responseComplete.
    ecu.expect(withSum("82 10 F1 21 01"), {{20, withSum("83 F1 10 61 01 AA")}, {2, withSum("83 F1 10 61 01 BB")}});
    rig.request(bytes("21 01"), 5);
    ASSERT_TRUE(runUntilHas(PT::responseComplete));
    const int first = driver.indexOf(PT::dataFromConnection, 0);
    const int second = driver.indexOf(PT::dataFromConnection, 1);
    ASSERT_GE(second, 0);
    EXPECT_EQ(driver.got[size_t(first)].data, bytes("61 01 AA"));
    EXPECT_EQ(driver.got[size_t(second)].data, bytes("61 01 BB"));
    EXPECT_EQ(driver.got[size_t(first)].address, 0x10);
    EXPECT_EQ(driver.tickOf[size_t(first)], driver.tickOf[size_t(second)]);
    EXPECT_EQ(driver.got[size_t(first)].id, 5);
    EXPECT_GT(driver.indexOf(PT::responseComplete), second);
    EXPECT_EQ(driver.got[size_t(driver.indexOf(PT::responseComplete))].id, 5);
}

TEST_F(Kwp2000Session, FrameSplitAcrossReadsIsJoined) {
    start();
    const std::string answer = withSum("85 F1 10 61 01 01 02 03");
    // The frame is cut after its 4th byte, with a 300 ms gap, so the session must keep the partial
    // frame across reads and deliver one packet without header or checksum.
    ecu.expect(withSum("82 10 F1 21 01"), {{20, answer.substr(0, 4)}, {300, answer.substr(4)}});
    rig.request(bytes("21 01"), 5);
    ASSERT_TRUE(runUntilHas(PT::dataFromConnection));
    EXPECT_EQ(driver.count(PT::dataFromConnection), 1u);
    EXPECT_EQ(driver.got[size_t(driver.indexOf(PT::dataFromConnection))].data, bytes("61 01 01 02 03"));
}

TEST_F(Kwp2000Session, ResponsePendingChainsExtendTheWait) {
    start();
    // Each pending answer gives the ECU 8000 ms more; the final answer comes after 12 s in all.
    ecu.expect(withSum("82 10 F1 31 01"), {{20, withSum("83 F1 10 7F 31 78")},
                                           {6000, withSum("83 F1 10 7F 31 78")},
                                           {6000, withSum("82 F1 10 71 01")}});
    rig.request(bytes("31 01"), 9);
    ASSERT_TRUE(runUntilHas(PT::responseComplete, 1, 20000));
    ASSERT_EQ(driver.count(PT::dataFromConnection), 3u);
    const int final = driver.indexOf(PT::dataFromConnection, 2);
    EXPECT_EQ(driver.got[size_t(final)].data, bytes("71 01"));
    EXPECT_GT(driver.indexOf(PT::responseComplete), final);
    EXPECT_GT(driver.timeOf[size_t(final)] - driver.timeOf[0], 11000);
}

TEST_F(Kwp2000Session, NegativeAnswerHoldsTheNextRequestFor200Ms) {
    start();
    // 7F 21 31 is a negative answer to 21 01; both requests are still written (heard is 2), and
    // the hold is measured from the negative answer's delivery to the next responseComplete.
    ecu.expect(withSum("82 10 F1 21 01"), {{20, withSum("83 F1 10 7F 21 31")}});
    ecu.expect(withSum("82 10 F1 21 02"), {{20, withSum("83 F1 10 61 02 00")}});
    rig.request(bytes("21 01"), 1);
    rig.request(bytes("21 02"), 2);
    ASSERT_TRUE(runUntilHas(PT::responseComplete, 2, 5000));
    const int negative = driver.indexOf(PT::dataFromConnection, 0);
    EXPECT_EQ(driver.got[size_t(negative)].data, bytes("7F 21 31"));
    const int done = driver.indexOf(PT::responseComplete, 0);
    EXPECT_GE(driver.timeOf[size_t(done)] - driver.timeOf[size_t(negative)], 200);
    EXPECT_EQ(ecu.heard.size(), 2u);
    // The log keeps the frame with its checksum, in lower-case hex, HTML-escaped.
    EXPECT_TRUE(rig.logged("[PC &lt;- ECU] 83 f1 10 7f 21 31"));
}

TEST_F(Kwp2000Session, UnansweredRequestCompletesWhenTheResponseTimeoutExpires) {
    start();
    rig.request(bytes("21 01"), 4);
    ASSERT_TRUE(runUntilHas(PT::transmitConfirmationConnection));
    const double sent = driver.timeOf[size_t(driver.indexOf(PT::transmitConfirmationConnection))];
    ASSERT_TRUE(runUntilHas(PT::responseComplete));
    const double done = driver.timeOf[size_t(driver.indexOf(PT::responseComplete))];
    // Measured from the transmit confirmation, the 1500 ms wait may overrun by less than 200 ms.
    EXPECT_GE(done - sent, 1500);
    EXPECT_LT(done - sent, 1700);
    EXPECT_FALSE(driver.has(PT::dataFromConnection));
}

TEST_F(Kwp2000Session, FrameAnsweringAnotherRequestRestartsNoTimer) {
    start();
    ecu.expect(withSum("82 10 F1 21 01"), {{20, withSum("83 F1 10 61 01 AA")}});
    // 21 02 gets only 21 01's answer once more: not its own, so the session's activity still
    // dates from the last answer taken.
    ecu.expect(withSum("82 10 F1 21 02"), {{20, withSum("83 F1 10 61 01 AA")}});
    rig.request(bytes("21 01"), 1);
    ASSERT_TRUE(runUntilHas(PT::responseComplete));
    const double answered = driver.timeOf[size_t(driver.indexOf(PT::dataFromConnection))];
    // The 4000 ms pause plus the 1500 ms wait for 21 02 passes the 5000 ms idle limit seen in
    // SessionWithoutTrafficEndsAbout5000MsAfterStart, so the session ends unless the stray frame
    // restarts the activity timer.
    driver.runFor(4000);
    rig.request(bytes("21 02"), 2);
    ASSERT_TRUE(runUntilHas(PT::loggedOut, 1, 8000));
    EXPECT_EQ(driver.count(PT::dataFromConnection), 1u);
    EXPECT_TRUE(rig.logged("(Not an answer to 21 02, dropped) 83 f1 10 61 01 aa 90"));
    // Virtual time: the wait for 21 02 ran its 1500 ms, and the session ended with it, 5000 ms
    // after the last answer taken.
    const double ended = driver.timeOf[size_t(driver.indexOf(PT::loggedOut))];
    EXPECT_LT(ended - answered, 5700);
    // The dropped frame still leaves request 2 with its own responseComplete.
    EXPECT_EQ(driver.got[size_t(driver.indexOf(PT::responseComplete, 1))].id, 2);
    EXPECT_TRUE(rig.logged("KWP2000: (Idle: no answer to 21 02 within 1500 ms -> responseComplete)"));
}

TEST_F(Kwp2000Session, EchoReadBackWithTheAnswerIsDropped) {
    rig.noWriteEcho = 1; // the cable echoes, but the write does not wait for it
    start();
    ecu.expect(withSum("82 10 F1 21 01"), {{20, withSum("83 F1 10 61 01 AA")}});
    rig.request(bytes("21 01"), 5);
    ASSERT_TRUE(runUntilHas(PT::responseComplete));
    ASSERT_EQ(driver.count(PT::dataFromConnection), 1u);
    EXPECT_EQ(driver.got[size_t(driver.indexOf(PT::dataFromConnection))].data, bytes("61 01 AA"));
}

// The bad frame and the good one arrive together in a single read, so after a parse error the
// session must go on to the next frame. The "no user data" frame uses format 80, whose length
// comes in its own byte, here 00.
TEST_F(Kwp2000Session, FaultyFramesDoNotHideTheGoodOnesAfterThem) {
    struct Case {
        const char* name;
        std::string bad;
        const char* log;
    } cases[] = {
        {"checksum", bytes("83 F1 10 61 01 AA 00"), "(Read Error: Checksum)"},
        {"no user data", withSum("80 F1 10 00"), "(Read Error: No UserData)"},
    };
    for (const Case& c : cases) {
        SessionRig r;
        FrameEcu e;
        Driver<SmKwp2000::Sm, SmKwp2000::EvIterate> d(r);
        r.login(3, 6, 0x10, 10400);
        r.port.setPeer(&e);
        d.create();
        // Each case uses its own rig, ECU and driver, so the logs and counts of one case cannot
        // leak into the other.
        e.expect(withSum("82 10 F1 21 01"), {{20, c.bad + withSum("83 F1 10 61 01 BB")}});
        r.request(bytes("21 01"), 5);
        ASSERT_TRUE(d.runUntil([&] { return d.has(PT::responseComplete); }, 3000)) << c.name;
        ASSERT_EQ(d.count(PT::dataFromConnection), 1u) << c.name;
        EXPECT_EQ(d.got[size_t(d.indexOf(PT::dataFromConnection))].data, bytes("61 01 BB")) << c.name;
        EXPECT_TRUE(r.logged(c.log)) << c.name;
    }
}

TEST_F(Kwp2000Session, UrgentRequestGoesFirst) {
    start();
    rig.request(bytes("21 01"), 1);
    // The third argument marks 3E 01 urgent; though queued second, its 6-byte frame (header, two
    // data bytes, checksum) must be the first written.
    rig.request(bytes("3E 01"), 2, true);
    driver.runFor(200);
    ASSERT_GE(rig.written().size(), 6u);
    EXPECT_EQ(hexOf(rig.written().substr(0, 6)), hexOf(withSum("82 10 F1 3E 01")));
}

TEST_F(Kwp2000Session, StopCommunicationAnswerEndsTheSessionAfterTheResponseComplete) {
    start();
    // 82 is stop communication; C2 is its positive answer, 82 with bit 0x40 set.
    ecu.expect(withSum("81 10 F1 82"), {{20, withSum("81 F1 10 C2")}});
    rig.request(bytes("82"), 3);
    ASSERT_TRUE(runUntilHas(PT::loggedOut));
    EXPECT_EQ(rig.result.params.protocol, 0);
    const int done = driver.indexOf(PT::responseComplete);
    ASSERT_GE(done, 0);
    EXPECT_EQ(driver.got[size_t(done)].id, 3);
    EXPECT_LT(done, driver.indexOf(PT::loggedOut));
    EXPECT_EQ(driver.got[size_t(driver.indexOf(PT::loggedOut))].connection, rig.connectionId);
    EXPECT_TRUE(rig.logged("SmKwp2000 -> stopCommunication"));
    // Nothing more once the session has ended.
    driver.runFor(6000);
    EXPECT_EQ(driver.count(PT::loggedOut), 1u);
}

TEST_F(Kwp2000Session, OtherAnswerToStopCommunicationStopsRequestsUntilActivityExpires) {
    start();
    // A negative answer (7F 82 11) does not end the session at once: requests are held until the
    // idle limit ends it.
    ecu.expect(withSum("81 10 F1 82"), {{20, withSum("83 F1 10 7F 82 11")}});
    rig.request(bytes("82"), 3);
    ASSERT_TRUE(runUntilHas(PT::responseComplete));
    rig.request(bytes("21 01"), 4);
    ASSERT_TRUE(runUntilHas(PT::loggedOut, 1, 6000));
    EXPECT_EQ(ecu.heard.size(), 1u); // the later request was never written
    EXPECT_EQ(driver.count(PT::transmitConfirmationConnection), 1u);
    EXPECT_TRUE(rig.logged("KWP2000: (Idle: activity.isExpired -> closeDiagnoseSession)"));
}

TEST_F(Kwp2000Session, SessionWithoutTrafficEndsAbout5000MsAfterStart) {
    // Read before start, so the 5000 to 5100 ms window includes the login and the creation of the
    // state machine.
    const double created = rig.nowMs();
    start();
    ASSERT_TRUE(runUntilHas(PT::loggedOut, 1, 7000));
    const double ended = driver.timeOf[size_t(driver.indexOf(PT::loggedOut))];
    EXPECT_GE(ended - created, 5000);
    EXPECT_LT(ended - created, 5100);
    EXPECT_EQ(rig.result.params.protocol, 0);
    EXPECT_TRUE(rig.logged("KWP2000: (Idle: activity.isExpired -> closeDiagnoseSession)"));
    EXPECT_TRUE(rig.logged("KWP2000: (Idle: closeDiagnoseSession)"));
}

TEST_F(Kwp2000Session, ThirdFailedWriteEndsTheSession) {
    start();
    rig.port.setEcho(false); // no echo: every byte write fails its check
    rig.request(bytes("21 01"), 4);
    ASSERT_TRUE(runUntilHas(PT::loggedOut, 1, 3000));
    const auto lines = rig.logLines();
    size_t errors = 0;
    for (const auto& l : lines)
        errors += l.find("KWP2000: [PC -> ECU] Write Error !") != std::string::npos;
    // Exactly three write errors: the session stops trying after the third and ends.
    EXPECT_EQ(errors, 3u);
    EXPECT_FALSE(driver.has(PT::transmitConfirmationConnection));
    // The request ends unwritten: one line says so, and its one response-complete.
    size_t givenUp = 0;
    for (const auto& l : lines)
        givenUp += l.find("KWP2000: [PC -> ECU] (Write Error: 21 01 given up after 3 attempts -> "
                          "closeDiagnoseSession)") != std::string::npos;
    EXPECT_EQ(givenUp, 1u);
    EXPECT_EQ(driver.count(PT::responseComplete), 1u);
    EXPECT_FALSE(rig.logged("(Idle: no answer to"));
}

TEST_F(Kwp2000Session, RequestTooLongForAFrameIsRefusedAndCompleted) {
    start();
    // The 256-byte request is completed under its own id 8 without being written, and request 9
    // behind it is still sent, so the refusal does not stall the queue.
    rig.request(std::string(256, '\x21'), 8);
    rig.request(bytes("21 01"), 9);
    ASSERT_TRUE(runUntilHas(PT::transmitConfirmationConnection, 1, 3000));
    ASSERT_GE(driver.count(PT::responseComplete), 1u);
    EXPECT_EQ(driver.got[size_t(driver.indexOf(PT::responseComplete))].id, 8);
    EXPECT_EQ(driver.got[size_t(driver.indexOf(PT::transmitConfirmationConnection))].id, 9);
    EXPECT_TRUE(rig.logged("256 data bytes do not fit a frame"));
}

TEST_F(Kwp2000Session, OnlyTheFirst20ExchangesGiveAdapterMessages) {
    start();
    for (int i = 0; i < 22; ++i) {
        // n is byte i as hex, e.g. i = 10 gives "0A", so each of the 22 requests is distinct.
        const std::string n = hexOf(std::string(1, char(i)));
        ecu.expect(withSum("82 10 F1 21 " + n), {{10, withSum("82 F1 10 61 " + n)}});
        rig.request(bytes("21 " + n), i);
    }
    ASSERT_TRUE(runUntilHas(PT::responseComplete, 22, 60000));
    size_t sent = 0, received = 0;
    // direction 0 counts as sent by the tester, anything else as received; only the first 20 of
    // the 22 exchanges give adapter messages each way.
    for (const HostPacket& a : ofType(driver.got, PT::logAdapterMsgEcuSession))
        (a.direction == 0 ? sent : received) += 1;
    EXPECT_EQ(sent, 20u);
    EXPECT_EQ(received, 20u);
    EXPECT_EQ(driver.count(PT::transmitConfirmationConnection), 22u);
    EXPECT_EQ(driver.count(PT::dataFromConnection), 22u);
}

TEST_F(Kwp2000Session, EmulatorAnswersATesterAndEndsAfterStopCommunication) {
    rig.emulatorMode();
    // As emulator, the session logs in with 0x01 and then takes the ECU address 0x10 from the
    // tester's first frame, as the check on connection->parameter shows.
    start(3, 0x01);
    // The tester asks the emulated ECU at 0x10; the answer comes from there with a length byte.
    rig.port.feed(withSum("82 10 F1 21 01"), rig.clock.nowNs() + 5000000);
    ASSERT_TRUE(runUntilHas(PT::dataFromConnection));
    EXPECT_EQ(driver.got[size_t(driver.indexOf(PT::dataFromConnection))].data, bytes("21 01"));
    EXPECT_EQ(rig.connection->parameter, 0x10);
    rig.request(bytes("61 01"), 6, true); // a lone urgent answer is served
    ASSERT_TRUE(runUntilHas(PT::transmitConfirmationConnection));
    // The answer goes out with format 80 and a separate length byte 02, then 61 01 and its
    // checksum.
    EXPECT_NE(rig.written().find(withSum("80 F1 10 02 61 01")), std::string::npos);
    // C2, the positive answer to stop communication, ends the emulated session and resets the
    // protocol to 0.
    rig.request(bytes("C2"), 7);
    ASSERT_TRUE(runUntilHas(PT::loggedOut));
    EXPECT_EQ(rig.result.params.protocol, 0);
}

} // namespace
} // namespace sessions_test
