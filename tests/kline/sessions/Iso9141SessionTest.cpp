// ISO 9141 session against a scripted ECU behind the fake cable, stepped tick by tick.
#include "shared/framework/ConnectionInfo.h"
#include "shared/framework/PacketType.h"
#include "shared/kline/SmIso9141.h"
#include "tests/kline/sessions/ScriptedEcu.h"
#include "tests/kline/sessions/SessionRig.h"

#include <gtest/gtest.h>

namespace sessions_test {
namespace {

namespace PT = Device::PacketType;

// Fixture holding one rig, one scripted ECU and one driver of the ISO 9141 machine, built fresh
// for each test; tests script the ECU and optionally switch the rig to emulator mode, then call
// start() once.
class Iso9141Session : public ::testing::Test {
protected:
    void start() {
        // Same order as every session test here: log in, attach the ECU as the port's peer, and
        // only then create the machine.
        rig.login(4, 8, 0x33, 10400);
        rig.port.setPeer(&ecu);
        driver.create();
    }
    // Steps the driver until at least n packets of the given type have reached the host; false if
    // limitMs pass first, which the tests wrap in ASSERT_TRUE.
    bool runUntilHas(int32_t type, size_t n = 1, double limitMs = 3000) {
        return driver.runUntil([&] { return driver.count(type) >= n; }, limitMs);
    }

    SessionRig rig;
    FrameEcu ecu;
    Driver<SmIso9141::Sm, SmIso9141::EvIterate> driver{rig};
};

// A chunk holding two answers is cut where the next 48 6B header begins, but a header is looked
// for only from the sixth byte of the current message on: in the second case the 48 6B at offset 2
// stays inside, and the cut falls at offset 5. A chunk of under five bytes comes back whole, and
// an empty chunk gives no messages.
TEST(Iso9141Messages, ChunkIsCutAtEachResponseHeaderFiveBytesOnAtTheLeast) {
    struct Case {
        const char* chunk;
        std::vector<const char*> messages;
    } cases[] = {
        {"48 6B 10 41 00 BE 1F B8 10 A9 48 6B 18 41 00 98 18 80 10 4C",
         {"48 6B 10 41 00 BE 1F B8 10 A9", "48 6B 18 41 00 98 18 80 10 4C"}},
        // 48 6B inside the first five bytes does not start a message
        {"48 6B 48 6B 00 48 6B 01 02 03", {"48 6B 48 6B 00", "48 6B 01 02 03"}},
        {"48 6B 10 41", {"48 6B 10 41"}},
        {"", {}},
    };
    // Both sides are compared as hex strings, so a failure prints readable bytes; the chunk names
    // the failing case.
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        for (const char* m : c.messages)
            expected.push_back(hexOf(bytes(m)));
        std::vector<std::string> got;
        for (const std::string& m : SmIso9141::splitMessages(bytes(c.chunk)))
            got.push_back(hexOf(m));
        EXPECT_EQ(got, expected) << c.chunk;
    }
}

// The last byte must equal the sum of all the others modulo 256: 48+6B+10+41+00+BE+1F+B8+10 is
// 681, and 681 - 512 = 169 = a9. The error gives the received sum first, then the computed one, in
// lower-case hex; under five bytes the length is refused.
TEST(Iso9141Messages, ParseChecksLengthAndChecksum) {
    EXPECT_TRUE(SmIso9141::parseMessage(bytes("48 6B 10 41 00 BE 1F B8 10 A9")).ok);
    const auto bad = SmIso9141::parseMessage(bytes("48 6B 10 41 00 BE 1F B8 10 AA"));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "checksum aa, computed a9");
    const auto shortOne = SmIso9141::parseMessage(bytes("48 6B 10 41"));
    EXPECT_FALSE(shortOne.ok);
    EXPECT_EQ(shortOne.error, "message of 4 bytes, at least 5 needed");
}

// Each answer is filed under its sender's address, the third header byte (10, then 18), with the
// three header bytes and the sum stripped off; the transmit confirmation carries the request's
// payload and F1, the third byte of the request header.
TEST_F(Iso9141Session, TwoEcusAnswerOneRequest) {
    start();
    ecu.expect(withSum("68 6A F1 01 00"),
               {{30, bytes("48 6B 10 41 00 BE 1F B8 10 A9")}, {5, bytes("48 6B 18 41 00 98 18 80 10 4C")}});
    rig.request(bytes("01 00"), 12);
    ASSERT_TRUE(runUntilHas(PT::responseComplete));
    // Only the request frame goes out: 01 00 behind the 68 6A F1 header, closed by its sum.
    EXPECT_EQ(hexOf(rig.written()), hexOf(withSum("68 6A F1 01 00")));
    const auto tx = ofType(driver.got, PT::transmitConfirmationConnection);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].data, bytes("01 00"));
    EXPECT_EQ(tx[0].address, 0xF1);
    const auto data = ofType(driver.got, PT::dataFromConnection);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].address, 0x10);
    EXPECT_EQ(data[0].data, bytes("41 00 BE 1F B8 10"));
    EXPECT_EQ(data[1].address, 0x18);
    EXPECT_EQ(data[1].data, bytes("41 00 98 18 80 10"));
    // responseComplete follows the second data packet and carries the request's id, 12.
    EXPECT_GT(driver.indexOf(PT::responseComplete), driver.indexOf(PT::dataFromConnection, 1));
    EXPECT_EQ(driver.got[size_t(driver.indexOf(PT::responseComplete))].id, 12);
}

// The first answer carries sum 00 where a9 is computed; it is logged with the parse error and
// never delivered, while the valid second answer still arrives and the request completes.
TEST_F(Iso9141Session, MessageWithBadChecksumIsLoggedAndNotDelivered) {
    start();
    ecu.expect(withSum("68 6A F1 01 00"),
               {{30, bytes("48 6B 10 41 00 BE 1F B8 10 00")}, {5, bytes("48 6B 18 41 00 98 18 80 10 4C")}});
    rig.request(bytes("01 00"), 12);
    ASSERT_TRUE(runUntilHas(PT::responseComplete));
    const auto data = ofType(driver.got, PT::dataFromConnection);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].address, 0x18);
    EXPECT_TRUE(rig.logged("(Read Error: checksum 00, computed a9)"));
}

// After requestClose the queued 01 0C is never written: the ECU hears one frame and the host gets
// one confirmation. The session then ends through the idle activity timer, notes
// activity.isExpired then closeDiagnoseSession, resets the protocol to 0 and clears the close
// flag.
TEST_F(Iso9141Session, CloseRequestStopsRequestsAndTheSessionEndsAtActivityExpiry) {
    start();
    ecu.expect(withSum("68 6A F1 01 00"), {{30, bytes("48 6B 10 41 00 BE 1F B8 10 A9")}});
    rig.request(bytes("01 00"), 1);
    ASSERT_TRUE(runUntilHas(PT::dataFromConnection));
    driver.sm->requestClose();
    rig.request(bytes("01 0C"), 2);
    // 6000 ms, over the default 3000, leaves room for the activity timer to expire.
    ASSERT_TRUE(runUntilHas(PT::loggedOut, 1, 6000));
    EXPECT_EQ(ecu.heard.size(), 1u);
    EXPECT_EQ(driver.count(PT::transmitConfirmationConnection), 1u);
    // The last request written still got its response-complete, before the session ended.
    ASSERT_EQ(driver.count(PT::responseComplete), 1u);
    EXPECT_LT(driver.indexOf(PT::responseComplete), driver.indexOf(PT::loggedOut));
    EXPECT_EQ(rig.result.params.protocol, 0);
    EXPECT_FALSE(driver.sm->closeRequested());
    std::vector<std::string> notes;
    for (const HostPacket& a : ofType(driver.got, PT::logAdapterMsgEcuSession))
        if (!a.note.empty())
            notes.push_back(a.note);
    EXPECT_EQ(notes, (std::vector<std::string>{"activity.isExpired", "closeDiagnoseSession"}));
    EXPECT_TRUE(rig.logged("ISO9141: (Idle: activity.isExpired -> closeDiagnoseSession)"));
}

// With echo off, every write fails its echo check. The logged frame ends in c4: 68+6A+F1+01+00 =
// 452, and 452 - 256 = 196 = c4. After the third failure the request is given up, the session
// closes, and the request still gets exactly one responseComplete.
TEST_F(Iso9141Session, ThirdFailedWriteEndsTheSession) {
    start();
    rig.port.setEcho(false);
    rig.request(bytes("01 00"), 1);
    ASSERT_TRUE(runUntilHas(PT::loggedOut));
    size_t failures = 0;
    for (const HostPacket& a : ofType(driver.got, PT::logAdapterMsgEcuSession))
        failures += a.note == "Write Error";
    EXPECT_EQ(failures, 3u);
    EXPECT_TRUE(rig.logged("ISO9141: [PC -> ECU] Write Error ! 68 6a f1 01 00 c4"));
    EXPECT_TRUE(rig.logged("ISO9141: [PC -> ECU] (Write Error: 01 00 given up after 3 attempts -> closeDiagnoseSession)"));
    EXPECT_EQ(driver.count(PT::responseComplete), 1u);
}

TEST_F(Iso9141Session, EmulatorServesALoneUrgentAnswerAsTheEcu) {
    rig.emulatorMode();
    start();
    rig.port.feed(withSum("68 6A F1 01 00"), rig.clock.nowNs() + 5000000);
    ASSERT_TRUE(runUntilHas(PT::dataFromConnection));
    rig.request(bytes("41 00 BE 1F B8 10"), 3, true);
    ASSERT_TRUE(runUntilHas(PT::transmitConfirmationConnection));
    EXPECT_NE(rig.written().find(withSum("48 6B 00 41 00 BE 1F B8 10")), std::string::npos);
}

} // namespace
} // namespace sessions_test
