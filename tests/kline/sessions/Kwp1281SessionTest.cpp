// KWP1281 session against a scripted ECU that answers every byte with its complement, stepped tick
// by tick.
#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/PacketType.h"
#include "shared/kline/SmKwp1281.h"
#include "tests/kline/sessions/ScriptedEcu.h"
#include "tests/kline/sessions/SessionRig.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace sessions_test {
namespace {

namespace PT = Device::PacketType;

// The length byte 05 counts every byte after it, end byte 03 included, as buildBlock below shows
// with 09 at counter 2 giving 03 02 09 03.
const char* const kIdentBlock = "05 01 F6 41 42 03"; // counter 1, title F6, two data bytes

// Fixture for the session tests. The ECU's script of sends and receives is set up before start(),
// which hands the ECU the port only after the machine exists.
class Kwp1281Session : public ::testing::Test {
protected:
    explicit Kwp1281Session(int baud = 10400) : rig(baud) {}
    void start(int32_t loginBaud = 10400) {
        rig.login(2, 7, -1, loginBaud);
        rig.port.setPeer(&ecu);
        driver.create();
        ecu.start(rig.port);
    }
    bool runUntilHas(int32_t type, size_t n = 1, double limitMs = 3000) {
        return driver.runUntil([&] { return driver.count(type) >= n; }, limitMs);
    }
    // Waits for the scripted ECU to work through its whole script rather than for a host packet.
    bool runUntilEcuDone(double limitMs = 3000) {
        return driver.runUntil([&] { return ecu.done(); }, limitMs);
    }
    // The blocks the ECU took from the tester, in the order taken, as hex.
    std::vector<std::string> receivedHex() const {
        std::vector<std::string> out;
        for (const std::string& b : ecu.received)
            out.push_back(hexOf(b));
        return out;
    }

    SessionRig rig;
    Kwp1281Ecu ecu;
    Driver<SmKwp1281::Sm, SmKwp1281::EvIterate> driver{rig};
};

// The length byte counts counter, data and end byte, so 253 data bytes give FF, while 254 would
// need 256 and give an empty result, as empty data does. A counter over 255 keeps only its low
// byte: 0x1FF is written as FF.
TEST(Kwp1281Blocks, BuildBlockFramesDataThatFitsTheLengthByte) {
    struct Case {
        std::string data;
        int counter;
        std::string block;
    } cases[] = {
        {bytes("09"), 2, bytes("03 02 09 03")},
        {bytes("29 01"), 0x1FF, bytes("04 FF 29 01 03")}, // counter kept to one byte
        {"", 1, ""},
        {std::string(253, '\x11'), 7, bytes("FF 07") + std::string(253, '\x11') + bytes("03")},
        {std::string(254, '\x11'), 7, ""}, // would need a length byte of 256
    };
    // The data size streamed on failure tells the cases apart.
    for (const Case& c : cases)
        EXPECT_EQ(hexOf(SmKwp1281::WriteMsg::buildBlock(c.data, c.counter)), hexOf(c.block)) << c.data.size();
}

// Every ECU byte but the end byte is answered with its complement: 05 01 F6 41 42 gives FA FE 09
// BE BD. The tester's block then carries counter 02, one past the ECU's 01, and the counter held
// afterwards is 3, the one due on the ECU's next block.
TEST_F(Kwp1281Session, AcknowledgeIsWrittenWithItsCounterAndEveryByteComplemented) {
    ecu.send(bytes(kIdentBlock));
    ecu.receive();
    start();
    rig.request(bytes("09"), 21);
    ASSERT_TRUE(runUntilEcuDone());
    driver.runFor(5);
    // The ECU's block complemented byte by byte (not its end byte), then our block.
    EXPECT_EQ(hexOf(rig.written()), hexOf(bytes("FA FE 09 BE BD 03 02 09 03")));
    EXPECT_EQ(receivedHex(), (std::vector<std::string>{"03 02 09 03"}));
    const auto data = ofType(driver.got, PT::dataFromConnection);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, bytes("F6 41 42"));
    EXPECT_EQ(data[0].address, -1);
    const auto tx = ofType(driver.got, PT::transmitConfirmationConnection);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].data, bytes("09"));
    EXPECT_EQ(tx[0].id, 21);
    EXPECT_EQ(driver.sm->blockCounter, 3);
    // A KWP1281 write produces a transmit confirmation but no responseComplete.
    EXPECT_FALSE(driver.has(PT::responseComplete));
    EXPECT_FALSE(rig.logged("Blockcounter Error"));
    EXPECT_EQ(rig.connection->sessionFlag, 0); // cleared after the block written
}

// The ECU's second block carries 04 where 03 is due. The mismatch is logged as soll 03, ist 04,
// and the tester's next block takes 05, one past the ECU's counter rather than the expected one.
TEST_F(Kwp1281Session, CounterErrorIsLoggedAndTheEcuCounterTaken) {
    ecu.send(bytes(kIdentBlock));
    ecu.receive();
    ecu.send(bytes("03 04 09 03")); // 3 expected
    ecu.receive();
    start();
    rig.request(bytes("09"), 1);
    rig.request(bytes("09"), 2);
    ASSERT_TRUE(runUntilEcuDone());
    EXPECT_TRUE(rig.logged("KWP1281: (Read: Blockcounter Error -> soll:03; ist:04)"));
    EXPECT_EQ(receivedHex(), (std::vector<std::string>{"03 02 09 03", "03 05 09 03"}));
}

// The ECU's FF is followed by the tester's 00, and the counter then due from the ECU is 01.
TEST_F(Kwp1281Session, CounterWrapsAt256) {
    ecu.send(bytes("03 FF 09 03"));
    ecu.receive();
    start();
    rig.request(bytes("09"), 1);
    ASSERT_TRUE(runUntilEcuDone());
    EXPECT_EQ(receivedHex(), (std::vector<std::string>{"03 00 09 03"}));
    driver.runFor(5);
    EXPECT_EQ(driver.sm->blockCounter, 1);
}

// An end byte of 04 instead of 03 is logged as an error, yet the block's title and data are
// delivered.
TEST_F(Kwp1281Session, WrongEndByteStillDeliversTheBlock) {
    ecu.send(bytes("05 01 F6 41 42 04"));
    start();
    ASSERT_TRUE(runUntilHas(PT::dataFromConnection));
    EXPECT_EQ(ofType(driver.got, PT::dataFromConnection)[0].data, bytes("F6 41 42"));
    EXPECT_TRUE(rig.logged("ERROR KWP1281: (ReadEnd -> 0x04 != BLOCK_END)"));
}

// Each case gets its own rig, ECU and driver, so a refused block cannot leak into the next. A
// length under 3, a block cut off after two data bytes, and a block caught at byte 5 by the repeat
// check are each logged with the bytes read so far, and none is delivered.
TEST_F(Kwp1281Session, BrokenBlocksAreNotDelivered) {
    struct Case {
        const char* block;
        const char* log;
    } cases[] = {
        {"02 01 03", "(ReadLength -> 0x02 < 3)"},
        {"05 01 F6 41", "(ReadData at 2 during char read -> f6 41)"}, // the ECU stops early
        {"08 01 F6 03 03 03 03 03 03", "(ReadData at 5 during repeatCheck -> f6 03 03 03 03)"},
    };
    for (const Case& c : cases) {
        SessionRig r;
        Kwp1281Ecu e;
        Driver<SmKwp1281::Sm, SmKwp1281::EvIterate> d(r);
        r.login(2, 7, -1, 10400);
        r.port.setPeer(&e);
        d.create();
        e.send(bytes(c.block));
        e.start(r.port);
        d.runFor(500);
        EXPECT_FALSE(d.has(PT::dataFromConnection)) << c.block;
        EXPECT_TRUE(r.logged(c.log)) << c.block;
    }
}

// A length byte of 02 is refused before any complement goes out, so nothing at all is written.
TEST_F(Kwp1281Session, ShortLengthByteGetsNoComplement) {
    ecu.send(bytes("02 01 03"));
    start();
    driver.runFor(300);
    EXPECT_EQ(rig.written(), "");
}

// 7F ends a block without error only at 3840 baud; at the other rates it is logged as a wrong end
// byte. In every case the block is still delivered.
TEST_F(Kwp1281Session, EndByte7FIsABlockEndOnlyAt3840Baud) {
    struct Case {
        int baud;
        bool error;
    } cases[] = {{3840, false}, {10400, true}, {9600, true}};
    for (const Case& c : cases) {
        SessionRig r(c.baud);
        Kwp1281Ecu e;
        Driver<SmKwp1281::Sm, SmKwp1281::EvIterate> d(r);
        r.login(2, 7, -1, c.baud);
        r.port.setPeer(&e);
        d.create();
        e.send(bytes("05 01 F6 41 42 7F"));
        e.start(r.port);
        ASSERT_TRUE(d.runUntil([&] { return d.has(PT::dataFromConnection); }, 1000)) << c.baud;
        EXPECT_EQ(r.logged("(ReadEnd -> 0x7f != BLOCK_END)"), c.error) << c.baud;
    }
}

// The machine is built straight from rig.link() with no driver and never stepped, so only the
// timing derived from the login's baud rate is read: 61, 100 and 41 ms at 10400 baud, and 170, 140
// and 300 ms at 200 baud.
TEST_F(Kwp1281Session, LongByteTimesGetTheSlowerWaits) {
    struct Case {
        int baud;
        double byteWait, complementWait;
        int noise;
    } cases[] = {{10400, 61, 100, 41}, {200, 170, 140, 300}};
    for (const Case& c : cases) {
        SessionRig r(c.baud);
        r.login(2, 7, -1, c.baud);
        SmKwp1281::Sm m(r.link());
        EXPECT_EQ(m.byteWaitMs(), c.byteWait) << c.baud;
        EXPECT_EQ(m.complementWaitMs, c.complementWait) << c.baud;
        EXPECT_EQ(m.noiseTimeMs, c.noise) << c.baud;
    }
}

// The ECU first delivers a block so that a request can go out, then slows each complement to 130
// ms. That fits the 140 ms complement wait at 200 baud but not the 100 ms wait at 10400 baud.
TEST_F(Kwp1281Session, SlowEcuComplementsWithinTheWaitOfItsBaudRate) {
    // At 200 baud the ECU may take 130 ms for a complement; at 10400 baud that is too slow.
    struct Case {
        int baud;
        bool written;
    } cases[] = {{200, true}, {10400, false}};
    for (const Case& c : cases) {
        SessionRig r(c.baud);
        Kwp1281Ecu e;
        Driver<SmKwp1281::Sm, SmKwp1281::EvIterate> d(r);
        r.login(2, 7, -1, c.baud);
        r.port.setPeer(&e);
        d.create();
        e.send(bytes("03 01 09 03"));
        e.start(r.port);
        ASSERT_TRUE(d.runUntil([&] { return d.has(PT::dataFromConnection); }, 3000)) << c.baud;
        e.complementDelayMs = 130;
        e.receive();
        r.request(bytes("09"), 1);
        // The result is not asserted here; the check below compares it with the case.
        d.runUntil([&] { return d.has(PT::transmitConfirmationConnection); }, 1000);
        EXPECT_EQ(d.has(PT::transmitConfirmationConnection), c.written) << c.baud;
    }
}

// The empty request writes no block, gets no confirmation and uses no counter: the next request
// still goes out as 03 02 09 03, and the only confirmation is id 2's.
TEST_F(Kwp1281Session, EmptyRequestIsDroppedWithoutWriting) {
    ecu.send(bytes(kIdentBlock));
    ecu.receive();
    start();
    rig.request("", 1);
    rig.request(bytes("09"), 2);
    ASSERT_TRUE(runUntilEcuDone());
    EXPECT_EQ(receivedHex(), (std::vector<std::string>{"03 02 09 03"}));
    ASSERT_EQ(driver.count(PT::transmitConfirmationConnection), 1u);
    EXPECT_EQ(ofType(driver.got, PT::transmitConfirmationConnection)[0].id, 2);
}

// The 254-byte request is refused with a log line and uses no counter either, so 09 still goes out
// with counter 02.
TEST_F(Kwp1281Session, RequestTooLongForABlockIsRefused) {
    ecu.send(bytes(kIdentBlock));
    ecu.receive();
    start();
    rig.request(std::string(254, '\x29'), 1);
    rig.request(bytes("09"), 2);
    ASSERT_TRUE(runUntilEcuDone());
    EXPECT_EQ(receivedHex(), (std::vector<std::string>{"03 02 09 03"}));
    EXPECT_TRUE(rig.logged("(254 data bytes do not fit a block)"));
}

// With no ECU script nothing is ever read. loggedOut comes at least 1400 ms after the rig's time
// taken before start(); it logs the expiry and the close, resets the protocol to 0 and carries the
// session's connection id.
TEST_F(Kwp1281Session, NoTrafficFor1400MsClosesTheSession) {
    const double created = rig.nowMs();
    start();
    ASSERT_TRUE(runUntilHas(PT::loggedOut));
    EXPECT_GE(driver.timeOf[size_t(driver.indexOf(PT::loggedOut))] - created, 1400);
    EXPECT_TRUE(rig.logged("KWP1281: (Idle: activity.isExpired -> closeDiagnoseSession)"));
    EXPECT_TRUE(rig.logged("KWP1281: (Idle: closeDiagnoseSession)"));
    EXPECT_EQ(rig.result.params.protocol, 0);
    EXPECT_EQ(ofType(driver.got, PT::loggedOut)[0].connection, rig.connectionId);
}

// 06, written as 03 02 06 03, ends the session once the ECU has taken it: its confirmation comes
// before loggedOut.
TEST_F(Kwp1281Session, EndOfCommunicationBlockEndsTheSessionOnceWritten) {
    ecu.send(bytes(kIdentBlock));
    ecu.receive();
    start();
    rig.request(bytes("06"), 5);
    ASSERT_TRUE(runUntilHas(PT::loggedOut));
    EXPECT_EQ(receivedHex(), (std::vector<std::string>{"03 02 06 03"}));
    EXPECT_LT(driver.indexOf(PT::transmitConfirmationConnection), driver.indexOf(PT::loggedOut));
    EXPECT_EQ(rig.result.params.protocol, 0);
}

// For counter byte 02 the ECU answers fc where fd (the complement of 02) is due. The mismatch is
// logged with its index, and the block is written again as retry 1 and taken once.
TEST_F(Kwp1281Session, WrongComplementIsRetried) {
    ecu.send(bytes(kIdentBlock));
    ecu.receive(Kwp1281Ecu::WrongComplement, 1);
    start();
    rig.request(bytes("09"), 1);
    ASSERT_TRUE(runUntilEcuDone());
    EXPECT_EQ(receivedHex(), (std::vector<std::string>{"03 02 09 03"}));
    EXPECT_TRUE(rig.logged("(Write Error: readInvertedAnswer: IDX: 1, msg char:  02, expected: fd, received:  fc)"));
    EXPECT_TRUE(rig.logged("RECOVERY KWP1281: [PC -> ECU] (Write Retry 1) 03 02 09 03"));
}

// In place of taking the tester's block, the ECU sends its identification block again. The tester
// complements it in full right after the 03 ending its first attempt, then writes its block again
// as retry 1; the repeat is not delivered as data.
TEST_F(Kwp1281Session, RepeatedEcuBlockIsAnsweredAndItsCounterTaken) {
    ecu.send(bytes(kIdentBlock));
    ecu.receive(Kwp1281Ecu::RepeatLast);
    start();
    rig.request(bytes("09"), 1);
    ASSERT_TRUE(runUntilEcuDone());
    EXPECT_EQ(ecu.sentBlocks.size(), 2u); // the repeat was answered in full
    EXPECT_NE(hexOf(rig.written()).find("03 FA FE 09 BE BD 03 02 09 03"), std::string::npos);
    EXPECT_TRUE(rig.logged("RECOVERY KWP1281: [PC -> ECU] (Write Retry 1) 03 02 09 03"));
    EXPECT_EQ(receivedHex(), (std::vector<std::string>{"03 02 09 03"}));
    EXPECT_EQ(driver.count(PT::dataFromConnection), 1u); // the repeat is not data
    EXPECT_FALSE(rig.logged("KWP1281: [PC -> ECU] (Write Error) "));
}

// The wrong answer 00 fails the write with a plain Write Error and no recovery line; the block the
// ECU finally takes carries counter FF.
TEST_F(Kwp1281Session, NoRecoveryWithoutAPreviousBlock) {
    // Emulator mode writes first: no ECU block has been read, so an answer 00 is no repeat.
    rig.emulatorMode();
    ecu.wrongAnswer = 0x00;
    ecu.receive(Kwp1281Ecu::WrongComplement, 0);
    start();
    rig.request(bytes("09"), 1);
    ASSERT_TRUE(runUntilEcuDone());
    EXPECT_TRUE(rig.logged("KWP1281: [PC -> ECU] (Write Error) 03"));
    EXPECT_EQ(receivedHex(), (std::vector<std::string>{"03 FF 09 03"}));
}

// Echo goes off only after the identification block is in. Each failed attempt logs one Write
// Error line, the third ends the session, and no confirmation is ever sent.
TEST_F(Kwp1281Session, ThirdFailedWriteEndsTheSession) {
    ecu.send(bytes(kIdentBlock));
    start();
    ASSERT_TRUE(runUntilHas(PT::dataFromConnection));
    rig.port.setEcho(false); // every byte written now fails its echo check
    rig.request(bytes("09"), 1);
    ASSERT_TRUE(runUntilHas(PT::loggedOut));
    size_t errors = 0;
    for (const std::string& l : rig.logLines())
        errors += l.find("KWP1281: [PC -> ECU] (Write Error) 03") != std::string::npos;
    EXPECT_EQ(errors, 3u);
    EXPECT_FALSE(driver.has(PT::transmitConfirmationConnection));
}


// Blocks that answer no block of the tester, or not the one in flight: the ECU's previous block again
// in place of an answer (it did not take the tester's block), a copy of its answer, an ACK block of its
// own while no request is in flight. Each is filed only under the request it answers, under none, or
// dropped with one line; the next request gets its own answer.
TEST(Kwp1281Filing, EveryBlockUnderTheRequestItAnswersOrNone) {
    const char* const kIdent = "05 01 F6 41 42 03";
    struct Request {
        const char* data;
        int32_t id;
    };
    struct Case {
        const char* name;
        std::function<void(Kwp1281Ecu&)> script; // after the identification block
        std::vector<Request> requests;
        std::map<int32_t, std::vector<std::string>> data; // by request id; -1: under none
        std::vector<std::string> written;                 // the tester's blocks the ECU took
        std::vector<const char*> lines;
        // Whether the case must end in loggedOut.
        bool ended = false;
    };
    // In the first case the ECU answers 29 01 with its counter-01 block again, so 04 02 29 01 03
    // goes out a second time with the same counter 02. The real answer, E7 01 02 at counter 03, is
    // filed under id 7, and 09 then goes out with counter 04.
    const Case cases[] = {
        {"the previous block again in place of the answer: the tester's block goes out again",
         [](Kwp1281Ecu& e) {
             e.receive();
             e.send(bytes("05 01 F6 41 42 03"), 20);
             e.receive();
             e.send(bytes("05 03 E7 01 02 03"), 20);
             e.receive();
         },
         {{"29 01", 7}, {"09", 8}},
         {{-1, {"F6 41 42"}}, {7, {"E7 01 02"}}},
         {"04 02 29 01 03", "04 02 29 01 03", "03 04 09 03"},
         {"(The ECU's previous block again, not the answer to 29 01: sending it again) f6 41 42",
          "RECOVERY KWP1281: [PC -> ECU] (Sent again 1) 29 01"}},
        {"the previous block again, three times: the request is given up and the session ends",
         [](Kwp1281Ecu& e) {
             // Each of the three repeats is answered by the same block, counter 02 each time; the
             // third gives the request up and closes the session.
             for (int i = 0; i < 3; ++i) {
                 e.receive();
                 e.send(bytes("05 01 F6 41 42 03"), 20);
             }
         },
         {{"29 01", 7}},
         {{-1, {"F6 41 42"}}},
         {"04 02 29 01 03", "04 02 29 01 03", "04 02 29 01 03"},
         {"(The ECU repeated its previous block 3 times: 29 01 given up -> closeDiagnoseSession)"},
         true},
        {"a copy of the answer while no request is in flight is dropped",
         [](Kwp1281Ecu& e) {
             // The answer E7 01 02 at counter 03 comes twice. The copy arrives after request 1 is
             // answered and is dropped, so 29 02 goes out with counter 04 and its answer at 05 is
             // filed under id 2.
             e.receive();
             e.send(bytes("05 03 E7 01 02 03"), 20);
             e.send(bytes("05 03 E7 01 02 03"), 20);
             e.receive();
             e.send(bytes("05 05 E7 03 04 03"), 20);
         },
         {{"29 01", 1}, {"29 02", 2}},
         {{-1, {"F6 41 42"}}, {1, {"E7 01 02"}}, {2, {"E7 03 04"}}},
         {"04 02 29 01 03", "04 04 29 02 03"},
         {"(The ECU's previous block again, while no request is in flight: dropped) e7 01 02"}},
        {"an ACK block of the ECU's own, 20 ms after its answer, is filed under none",
         [](Kwp1281Ecu& e) {
             // The ECU's own block 09 at counter 04 arrives with no request in flight and is filed
             // under -1. The next request goes out with counter 05, one past it.
             e.receive();
             e.send(bytes("05 03 E7 01 02 03"), 20);
             e.send(bytes("03 04 09 03"), 20);
             e.receive();
             e.send(bytes("05 06 E7 03 04 03"), 20);
         },
         {{"29 01", 1}, {"29 02", 2}},
         {{-1, {"F6 41 42", "09"}}, {1, {"E7 01 02"}}, {2, {"E7 03 04"}}},
         {"04 02 29 01 03", "04 05 29 02 03"},
         {"(ACK block while no request is in flight: the ECU keeps the session, filed under no request) 09"}},
        {"a counter jump forward is logged and delivered",
         [](Kwp1281Ecu& e) {
             // The answer carries counter 05 where 03 is due. It is logged and still filed under
             // id 1, and the next tester block takes 06.
             e.receive();
             e.send(bytes("05 05 E7 01 02 03"), 20);
             e.receive();
             e.send(bytes("05 08 E7 03 04 03"), 20);
         },
         {{"29 01", 1}, {"29 02", 2}},
         {{-1, {"F6 41 42"}}, {1, {"E7 01 02"}}, {2, {"E7 03 04"}}},
         {"04 02 29 01 03", "04 06 29 02 03"},
         {"(Read: Blockcounter Error -> soll:03; ist:05)"}},
    };
    // Every case starts from a fresh rig. The identification block is scripted before the case's
    // script, and the requests are queued before the ECU starts, so they are already pending when
    // its script runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        Kwp1281Ecu ecu;
        Driver<SmKwp1281::Sm, SmKwp1281::EvIterate> driver(rig);
        rig.login(2, 7, -1, 10400);
        rig.port.setPeer(&ecu);
        driver.create();
        ecu.send(bytes(kIdent));
        c.script(ecu);
        for (const Request& r : c.requests)
            rig.request(bytes(r.data), r.id);
        ecu.start(rig.port);
        ASSERT_TRUE(driver.runUntil([&] { return ecu.done(); }, 5000));
        // The extra 300 ms lets packets that follow the ECU's last step reach the host before the
        // checks.
        driver.runFor(300);

        // Data packets are grouped by their id, so blocks filed under no request collect under -1.
        std::map<int32_t, std::vector<std::string>> data;
        for (const HostPacket& p : ofType(driver.got, Device::PacketType::dataFromConnection))
            data[p.id].push_back(hexOf(p.data));
        EXPECT_EQ(data, c.data);
        std::vector<std::string> written;
        for (const std::string& b : ecu.received)
            written.push_back(hexOf(b));
        EXPECT_EQ(written, c.written);
        for (const char* line : c.lines)
            EXPECT_TRUE(rig.logged(line)) << line;
        // Each request confirmed once, when it first went out.
        std::map<int32_t, int> confirmed;
        // Confirmations are counted by id: a block sent again must not confirm its request a
        // second time.
        for (const HostPacket& p : ofType(driver.got, Device::PacketType::transmitConfirmationConnection))
            ++confirmed[p.id];
        for (const Request& r : c.requests)
            EXPECT_LE(confirmed[r.id], 1) << r.id;
        EXPECT_EQ(driver.has(Device::PacketType::loggedOut), c.ended);
    }
}

} // namespace
} // namespace sessions_test
