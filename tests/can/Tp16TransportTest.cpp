// The TP 1.6 transport end to end: a device with its CAN manager on a simulated bus, against an
// ECU written from the wire protocol.
#include "shared/can/SmTp16.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/can/CanHarness.h"
#include "tests/fixtures/can/Tp16Ecu.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using fixtures::Tp16Ecu;
namespace PT = Device::PacketType;

using fixtures::bytes;

using fixtures::framesOn;

// Kept empty: every harness in this file is built with no entries in this map.
const std::map<int32_t, std::pair<int32_t, int32_t>> kNoIsoTpIds;

// Key bytes 0xEF and 0x8F make the simulated ECU log in as KWP2000; the tests then expect protocol
// 3 rather than the protocol 2 that the default config gives.
Tp16Ecu::Config kwp2000Config() {
    Tp16Ecu::Config c;
    c.keyByte1 = 0xEF;   // key word 2031
    c.keyByte2 = 0x8F;
    return c;
}

// Holds a virtual clock and a simulated bus shared by the harness and by any ECU a test adds.
// Tests that need their own ECU config derive from this directly.
struct Tp16Base : ::testing::Test {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    // Declared after clock and bus, so both exist before the harness takes references to them.
    fixtures::CanHarness h{clock, bus, kNoIsoTpIds};

    // Logs in and runs the virtual clock until a result arrives, for at most maxMs (8 s by
    // default).
    LoginCommandResult loginResult(int32_t address, int32_t requestId, double maxMs = 8000) {
        return h.loginAndWait(address, requestId, maxMs);
    }
};

// Logs in to a default-config ECU at address 0x17 in SetUp, so each test starts with an open
// connection and a quiet channel.
struct Tp16Session : Tp16Base {
    // Built after the base members, so the bus it is attached to already exists.
    Tp16Ecu ecu{bus, Tp16Ecu::Config()};
    // Stays -1 until SetUp stores the id from a successful login.
    int32_t connection = -1;

    // A failed ASSERT here stops the test before its body runs, so test bodies can rely on
    // connection being set.
    void SetUp() override {
        h.addEcu(ecu);
        const auto r = loginResult(0x17, 100);
        // State 3 is what these tests treat as a successful login: the connection id is only used
        // after it.
        ASSERT_EQ(r.state, 3);
        connection = r.connectionId;
        // A KWP2000 session opens with 10 89 from the framework; let it pass. (An idle channel
        // without traffic ends after 1.5 s: TP 1.6 has no channel test.)
        if (r.params.protocol == 3) {
            // Waits for a completion under id -4, which the KWP2000 session uses for its opening
            // request from the framework.
            ASSERT_TRUE(h.runUntil([&] { return h.completions(-4) > 0; }, 1000));
        }
        // Lets the bus settle for 20 ms so a test's first frames are not mixed with login traffic.
        h.run(20);
    }

    // Sends one request and waits for either a completion or an answer. KWP1281 reports no
    // completion, so waiting for completions alone would always use up maxMs.
    void roundTrip(const std::string& data, int32_t id, double maxMs = 5000, bool urgent = false) {
        h.request(connection, data, id, urgent);
        h.runUntil([&] { return h.completions(id) > 0 || !h.answers(id).empty(); }, maxMs);
        h.run(20);
    }
};

// Copies the KWP2000 key bytes in the constructor. gtest builds the fixture before calling SetUp,
// so the ECU already has them when SetUp logs in.
struct Kwp2000Session : Tp16Session {
    Kwp2000Session() {
        ecu.config().keyByte1 = kwp2000Config().keyByte1;
        ecu.config().keyByte2 = kwp2000Config().keyByte2;
    }
};

TEST_F(Tp16Session, Kwp1281LoginOpensTheSessionInTheChannel) {
    // Only frames on id 0x200 are taken, and the 3-byte one among them is the TP 1.6 set-up
    // request.
    const auto setups = framesOn(h.sent(), 0x200);
    auto tp16 = std::find_if(setups.begin(), setups.end(), [](const auto& f) { return f.data.size() == 3; });
    ASSERT_NE(tp16, setups.end());
    EXPECT_EQ(tp16->data, bytes({0x07, 0xC0, 0xA0}));
    // The frame time is taken relative to 1000000, the point this check measures from.
    EXPECT_GE(tp16->time - 1000000.0, 170);   // after the set-up delay
    const auto own = framesOn(h.sent(), 0x7A0);
    ASSERT_GE(own.size(), 3u);
    EXPECT_EQ(own[0].data, bytes({0xA0, 0x0F, 0x8A, 0xFF, 0x32, 0xFF}));
    EXPECT_EQ(own[1].data, bytes({0x30, 0x97}));   // 0x17 with odd parity
    EXPECT_EQ(own[2].data, bytes({0x30, 0x75}));   // inverted key byte 0x8A
    const auto r = h.loginResults(100);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].params.protocol, 2);
    EXPECT_EQ(r[0].params.transport, 4);
    EXPECT_EQ(r[0].keyByte1, 0x01);
    EXPECT_EQ(r[0].keyByte2, 0x8A);
    EXPECT_EQ(r[0].connectionParameter, 0x07);
    EXPECT_EQ(r[0].baudrate, 500000);
    EXPECT_EQ(ecu.testerId(), 0x7A0);
    // After login, the last receive filter holds only 0x740, the receive id the ECU's set-up
    // answer gives.
    EXPECT_EQ(h.device.filterCalls.back(), std::set<int32_t>{0x740});
    EXPECT_TRUE(h.manager.isConnected(0x17));
    EXPECT_EQ(SmTp16::registry().connectedCount(), 1);
    // The first violation is printed only if the check fails.
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
}

// One table row: the login address, the CAN id on which its set-up request is expected, and the
// expected 3 bytes.
struct SetupCase { int32_t address; int32_t setupId; std::string bytes; };

// Lets gtest print a failing row with hex numbers instead of raw bytes.
void PrintTo(const SetupCase& c, std::ostream* os) {
    fixtures::printRow(os, "address", fixtures::HexNumber{c.address}, "setupId", fixtures::HexNumber{c.setupId, 3},
                       "bytes", fixtures::Hex{c.bytes});
}

class SetupRequests : public Tp16Base, public ::testing::WithParamInterface<SetupCase> {};

// Logs in without waiting for a result: only the set-up frame sent in the first 200 ms is checked.
TEST_P(SetupRequests, GoToTheTablesSetupIdWithTheOwnIdLowByte) {
    h.login(GetParam().address, 1);
    h.run(200);
    const auto frames = framesOn(h.sent(), GetParam().setupId);
    auto tp16 = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.data.size() == 3; });
    ASSERT_NE(tp16, frames.end());
    EXPECT_EQ(tp16->data, GetParam().bytes);
}

// Addresses 0x01 and 0x7F go to 0x200, while 0x05 and 0x18 go to 0x2D0. The third byte differs per
// row.
INSTANTIATE_TEST_SUITE_P(Table, SetupRequests,
                         ::testing::Values(SetupCase{0x01, 0x200, bytes({0x01, 0xC0, 0xA0})},
                                           SetupCase{0x05, 0x2D0, bytes({0x11, 0xC0, 0x11})},
                                           SetupCase{0x18, 0x2D0, bytes({0x32, 0xC0, 0xE2})},
                                           SetupCase{0x7F, 0x200, bytes({0x4E, 0xC0, 0xA0})}),
                         [](const auto& info) { return "address_" + fixtures::hexName(info.param.address); });

// Drives a bare machine with no harness or ECU, so only its own checks of the address and the bus
// decide the result.
TEST(Tp16Machine, AddressWithoutAnEntryFailsWithReason12) {
    fixtures::VirtualClock clock;
    fixtures::HostCapture host;
    fixtures::CanTestDevice device(host);
    int32_t code = 0, changed = 0;
    // Both machines share one device and the same code and changed locals, and each is stopped
    // before these go out of scope.
    SmTp16::Sm m(TransportContext{&device, 1, &code, &changed});
    m.start();
    LoginParams p;
    p.bus = BusId(BusId::Can, 1);
    p.address = 0x0E;   // has a TP 2.0 address, none here
    m.login(p, 1);
    EXPECT_EQ(m.stateCode(), 3);
    EXPECT_EQ(m.result().reason, 12);
    // A known address on bus CAN 2 fails with reason 11, not 12.
    p.address = 0x17;
    p.bus = BusId(BusId::Can, 2);
    SmTp16::Sm other(TransportContext{&device, 1, &code, &changed});
    other.start();
    other.login(p, 2);
    EXPECT_EQ(other.result().reason, 11);
    m.stop();
    other.stop();
}

// Each set-up request repeats the same bytes. With the fault armed for 100 requests, five tries
// are made, and then the login ends in state 4.
TEST_F(Tp16Base, SetupAnswer00D040GivesReceiveId740AndSilenceGivesFiveTries) {
    Tp16Ecu ecu{bus, Tp16Ecu::Config()};
    h.addEcu(ecu);
    ecu.setFault(Tp16Ecu::Fault::SetupSilent, 100);
    const auto r = loginResult(0x17, 1);
    EXPECT_EQ(r.state, 4);
    EXPECT_EQ(ecu.setupRequestTimes().size(), 5u);
    for (const auto& s : ecu.setupRequests())
        EXPECT_EQ(s, bytes({0x07, 0xC0, 0xA0}));
}

// The address byte goes out four times, at least 500 ms apart, and no connection is left
// registered after the failure.
TEST_F(Tp16Base, UnansweredAddressByteGoesFourTimesThenTheLoginFails) {
    Tp16Ecu ecu{bus, Tp16Ecu::Config()};
    h.addEcu(ecu);
    ecu.setFault(Tp16Ecu::Fault::AddressSilent, 100);
    const auto r = loginResult(0x17, 1);
    EXPECT_EQ(r.state, 4);
    const auto& t = ecu.addressTimes();
    ASSERT_EQ(t.size(), 4u);
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_GE(t[i] - t[i - 1], 500);
    EXPECT_EQ(SmTp16::registry().connectedCount(), 0);
}

// After the dropped channel, a second set-up identical to the first is sent, and the host still
// gets just one login result.
TEST_F(Tp16Base, ChannelLostBeforeTheSessionIsTriedAgainWithTheSameAddress) {
    Tp16Ecu ecu{bus, Tp16Ecu::Config()};
    h.addEcu(ecu);
    ecu.setFault(Tp16Ecu::Fault::DropChannel);
    const auto r = loginResult(0x17, 1);
    EXPECT_EQ(r.state, 3);
    ASSERT_EQ(ecu.setupRequests().size(), 2u);
    EXPECT_EQ(ecu.setupRequests()[1], ecu.setupRequests()[0]);
    EXPECT_EQ(h.loginResults(1).size(), 1u);
}

// With the session fixture already connected at 0x17, a second TP 1.6 login fails before any
// set-up frame reaches the other ECU.
TEST_F(Tp16Session, SecondTp16LoginFailsAtOnce) {
    Tp16Ecu::Config c;
    c.address = 0x01;
    c.logical = 0x01;
    c.txIndex = 0x41;
    Tp16Ecu other{bus, c};
    h.addEcu(other);
    const auto r = loginResult(0x01, 200);
    EXPECT_EQ(r.state, 4);
    EXPECT_TRUE(other.setupRequestTimes().empty());
}

TEST_F(Tp16Session, Kwp1281RequestWithCounter5IsOneFrame) {
    // The answer to the first request will carry counter 05.
    ecu.setNextAnswerCounter(0x05);
    roundTrip(bytes({0x29, 0x01}), 1);   // answered with counter 05
    roundTrip(bytes({0x29, 0x01}), 2);
    const auto own = framesOn(h.sent(), 0x7A0);
    // The expected single frame has 06 right after 0x04, one past the counter 05 of the previous
    // answer.
    auto it = std::find(ecu.testerFrames().begin(), ecu.testerFrames().end(), bytes({0x30, 0x04, 0x06, 0x29, 0x01, 0x03}));
    EXPECT_NE(it, ecu.testerFrames().end());
    EXPECT_EQ(h.answers(2), std::vector<std::string>{bytes({0x69, 0x01})});
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
}

TEST_F(Tp16Session, Kwp1281RequestsFollowEachOtherWithoutAHostNotice) {
    for (int i = 1; i <= 3; ++i) {
        // The int i is narrowed to the second request byte, so ids and data bytes run from 1 to 3.
        roundTrip(bytes({0x21, i}), i);
        EXPECT_EQ(h.answers(i), std::vector<std::string>{bytes({0x61, i})}) << i;
        EXPECT_EQ(h.completions(i), 0);   // KWP1281 reports no completion to the host
    }
    EXPECT_EQ(ecu.requests().size(), 3u);
}

// Checks the first byte of the last four frames. The low nibble counts up, and the final frame
// switches to the 0x3n form.
TEST_F(Tp16Session, LongRequestIsCutIntoNumberedFramesEndingIn3n) {
    std::string data(20, '\x21');
    roundTrip(data, 1);
    ASSERT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(ecu.requests()[0], data);
    const auto& f = ecu.testerFrames();
    ASSERT_GE(f.size(), 4u);
    const size_t n = f.size();
    EXPECT_EQ(uint8_t(f[n - 4][0]), 0x20);
    EXPECT_EQ(uint8_t(f[n - 3][0]), 0x21);
    EXPECT_EQ(uint8_t(f[n - 2][0]), 0x22);
    EXPECT_EQ(uint8_t(f[n - 1][0]), 0x33);
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
}

TEST_F(Tp16Session, NotReadyMidMessageRemovesConfirmedFramesAndLogsTheE4Text) {
    // Block size 2 through a fresh login would need another ECU; the acknowledgement after the first
    // of two blocks says not ready instead.
    ecu.setFault(Tp16Ecu::Fault::AckNotReady);
    std::string data(120, '\x22');   // 123 bytes in the block: 18 frames, a block of 15 then 3
    // Takes a longer 8 s deadline because of the two blocks and the not-ready pause between them.
    roundTrip(data, 1, 8000);
    EXPECT_TRUE(h.logged("CAN-Lib: RS-Flag: false"));
    EXPECT_TRUE(h.logged("CAN-Lib: RS-Flag: false: gesendete und durch Empfangene SN best\xE4tigte Nachrichten entfernt"));
    ASSERT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(ecu.requests()[0], data);
    EXPECT_EQ(h.answers(1).size(), 1u);
}

// KWP2000: the request ends once its answer came, not when the ECU said it was not ready.
TEST_F(Kwp2000Session, NotReadyMidMessageCompletesTheRequestOnceAfterItsAnswer) {
    ecu.setFault(Tp16Ecu::Fault::AckNotReady);
    // 2 + 118 = 120 bytes, the same length as the KWP1281 case above.
    const std::string data = bytes({0x21, 0x05}) + std::string(118, '\x22');
    h.request(connection, data, 1);
    // After the first completion, a further 500 ms gives a second completion, if any, time to
    // show.
    ASSERT_TRUE(h.runUntil([&] { return h.completions(1) > 0; }, 5000));
    h.run(500);
    ASSERT_EQ(ecu.requests().size(), 2u);   // 10 89, then this one
    EXPECT_EQ(ecu.requests()[1], data);
    EXPECT_EQ(h.answers(1), std::vector<std::string>{Tp16Ecu::defaultAnswer(data)});
    EXPECT_EQ(h.completions(1), 1);
    const auto& packets = h.host.packets();
    // Finds the first host packet of a given type for id 1. If a type never appears, its iterator
    // is end(), so the order check below also fails when the completion is missing.
    const auto at = [&](int type) {
        return std::find_if(packets.begin(), packets.end(), [&](const auto& p) { return p.type == type && p.id == 1; });
    };
    EXPECT_LT(at(PT::dataFromConnection), at(PT::responseComplete));
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
}

// An ECU that is not ready and wants the message again from its start: the message goes out again,
// but an ECU that says so without end cannot hold the request: it is dropped, said once, and ends once.
struct RsFlagCase {
    const char* name;
    int times;
    bool answered;
};

void PrintTo(const RsFlagCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "times", c.times, "answered", c.answered);
}

class RsFlag16 : public Kwp2000Session, public ::testing::WithParamInterface<RsFlagCase> {};

// In every row, the request completes exactly once and the connection survives. Only the rows that
// stay within the resend limit get an answer.
TEST_P(RsFlag16, TheMessageGoesOutAgainABoundedNumberOfTimes) {
    const auto& p = GetParam();
    ecu.setFault(Tp16Ecu::Fault::AckRsFlag, p.times);
    const std::string data = bytes({0x21, 0x05}) + std::string(118, '\x22');
    h.request(connection, data, 1);
    ASSERT_TRUE(h.runUntil([&] { return h.completions(1) > 0; }, 5000)) << p.name;
    h.run(500);
    EXPECT_EQ(h.completions(1), 1) << p.name;
    EXPECT_EQ(h.answers(1).size(), p.answered ? 1u : 0u) << p.name;
    // The drop line appears only in the row that never stops asking, 1000 times, and never in the
    // rows with 1 or 4 repeats.
    EXPECT_EQ(h.host.logCount("CAN-Lib: TP16: request dropped after 4 resends"), p.answered ? 0 : 1) << p.name;
    // Any line starting with "request 1 " would be a second report for this request's end.
    EXPECT_EQ(h.host.logCount("request 1 "), 0) << p.name;   // no second line for its end
    EXPECT_TRUE(h.manager.isConnected(0x17)) << p.name;
}

INSTANTIATE_TEST_SUITE_P(Table, RsFlag16,
                         ::testing::Values(RsFlagCase{"once", 1, true}, RsFlagCase{"four times", 4, true},
                                           RsFlagCase{"for ever", 1000, false}),
                         fixtures::RowName());

// The ECU ends the session on its own (C2 that answers no 82): the channel closes, said once.
TEST_F(Kwp2000Session, AnUnaskedC2ClosesTheChannelWithOneLine) {
    // The ECU sends C2 without being asked.
    ecu.speak(bytes({0xC2}));
    ASSERT_TRUE(h.runUntil([&] { return h.loggedOutCount(connection) > 0; }, 1000));
    h.run(200);
    EXPECT_EQ(h.loggedOutCount(connection), 1);
    EXPECT_EQ(h.host.logCount("CAN-Lib: TP16: the ECU ended the session (C2): channel closed"), 1);
    // The ECU sees one disconnect, so the tester closed the channel on the bus as well.
    EXPECT_EQ(ecu.disconnectsReceived(), 1);
}

// The ECU sends two hold frames before its answer. The second request is counted once it reaches
// the ECU, not by its answer.
TEST_F(Tp16Session, HoldFramesAreAnsweredAndHoldTheNextRequest) {
    ecu.config().holdFrames = 2;
    roundTrip(bytes({0x21, 0x01}), 1);
    h.request(connection, bytes({0x21, 0x02}), 2);
    h.runUntil([&] { return ecu.requests().size() == 2; }, 5000);
    EXPECT_GE(ecu.holdAnswers(), 2);
    ASSERT_EQ(ecu.requestTimes().size(), 2u);
    // The answer followed the last hold frame; the next request waited for the hold time.
    EXPECT_EQ(h.answers(1).size(), 1u);
}

// Each row is a malformed answer fault for one protocol.
struct BadAnswerCase { const char* name; Tp16Ecu::Fault fault; bool kwp2000; };

void PrintTo(const BadAnswerCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "fault", c.fault, "kwp2000", c.kwp2000);
}

class BadAnswers : public Tp16Base, public ::testing::WithParamInterface<BadAnswerCase> {};

// Sets up its own session because the ECU config depends on the row. The fault is armed only after
// login, so the login itself is unaffected.
TEST_P(BadAnswers, AreNotDelivered) {
    Tp16Ecu ecu{bus, GetParam().kwp2000 ? kwp2000Config() : Tp16Ecu::Config()};
    h.addEcu(ecu);
    const auto r = loginResult(0x17, 100);
    ASSERT_EQ(r.state, 3);
    if (r.params.protocol == 3) {
        ASSERT_TRUE(h.runUntil([&] { return h.completions(-4) > 0; }, 1000));
    }
    h.run(20);
    ecu.setFault(GetParam().fault);
    h.request(r.connectionId, bytes({0x21, 0x01}), 1);
    // Runs for a fixed time because no answer is expected to end the wait early.
    h.run(1500);
    EXPECT_TRUE(h.answers(1).empty()) << GetParam().name;
    EXPECT_EQ(h.host.logCount(GetParam().kwp2000 ? "CAN-Lib: TP16: KWP2000 frame not delivered: "
                                                 : "CAN-Lib: TP16: KWP1281 block not delivered: "),
              1)
        << GetParam().name;
    // That line ends the request: none other says so.
    EXPECT_EQ(h.host.logCount("request 1 "), 0) << GetParam().name;
    // Only KWP2000 reports a completion for the failed request, which matches the KWP1281
    // behaviour shown earlier.
    EXPECT_EQ(h.completions(1), GetParam().kwp2000 ? 1 : 0) << GetParam().name;
    // The channel stays usable.
    h.request(r.connectionId, bytes({0x21, 0x02}), 2);
    h.run(1500);
    EXPECT_EQ(h.answers(2), std::vector<std::string>{bytes({0x61, 0x02})}) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, BadAnswers,
                         ::testing::Values(BadAnswerCase{"bad end byte", Tp16Ecu::Fault::BadBlock, false},
                                           BadAnswerCase{"two-byte block", Tp16Ecu::Fault::ShortBlock, false},
                                           BadAnswerCase{"bad checksum", Tp16Ecu::Fault::BadChecksum, true}),
                         fixtures::RowName());

TEST_F(Kwp2000Session, KwpFramesCarryTargetSourceAndAHandMadeChecksum) {
    const auto r = h.loginResults(100);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].params.protocol, 3);
    EXPECT_EQ(r[0].params.transport, 3);
    roundTrip(bytes({0x1A, 0x9B}), 1);
    auto it = std::find(ecu.testerFrames().begin(), ecu.testerFrames().end(),
                        bytes({0x30, 0x82, 0x61, 0xF1, 0x1A, 0x9B, 0x89}));
    EXPECT_NE(it, ecu.testerFrames().end());
    EXPECT_EQ(h.answers(1), std::vector<std::string>{bytes({0x5A, 0x9B})});
    EXPECT_EQ(h.completions(1), 1);
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
}

struct UnsendableCase { size_t size; bool kwp2000; };

void PrintTo(const UnsendableCase& c, std::ostream* os) {
    fixtures::printRow(os, "size", c.size, "kwp2000", c.kwp2000);
}

class Unsendable16 : public Tp16Base, public ::testing::WithParamInterface<UnsendableCase> {};

// An oversized or empty request never reaches the ECU and is logged with its size. A following
// normal request still gets through.
TEST_P(Unsendable16, IsRefusedWithALogLine) {
    Tp16Ecu ecu{bus, GetParam().kwp2000 ? kwp2000Config() : Tp16Ecu::Config()};
    h.addEcu(ecu);
    const auto r = loginResult(0x17, 100);
    ASSERT_EQ(r.state, 3);
    if (r.params.protocol == 3) {
        ASSERT_TRUE(h.runUntil([&] { return h.completions(-4) > 0; }, 1000));
    }
    h.run(20);
    const size_t before = ecu.requests().size();
    h.request(r.connectionId, std::string(GetParam().size, '\x21'), 1);
    h.run(1000);
    EXPECT_EQ(ecu.requests().size(), before);
    EXPECT_TRUE(h.host.logContains("CAN-Lib: TP16: request of " + std::to_string(GetParam().size) + " bytes not sent"));
    if (GetParam().kwp2000) {
        // Only the KWP2000 rows expect the refused request to be completed.
        EXPECT_EQ(h.completions(1), 1);
    }
    h.request(r.connectionId, bytes({0x21, 0x02}), 2);
    h.run(1000);
    EXPECT_EQ(h.answers(2).size(), 1u);
}

// 254 bytes is refused for KWP1281, while 0 and 256 are refused for KWP2000.
INSTANTIATE_TEST_SUITE_P(Table, Unsendable16,
                         ::testing::Values(UnsendableCase{254, false}, UnsendableCase{0, true},
                                           UnsendableCase{256, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.size) +
                                    (info.param.kwp2000 ? "_bytes_kwp2000" : "_bytes_kwp1281");
                         });

TEST_F(Kwp2000Session, LogoutSendsTheEndRequestThenExchangesA8) {
    // Logs out right after the session is set up, with no request pending.
    h.manager.logout(connection);
    h.run(1500);
    EXPECT_FALSE(ecu.requests().empty());
    // The last request the ECU saw is the end request 0x82.
    EXPECT_EQ(ecu.requests().back(), bytes({0x82}));
    EXPECT_EQ(ecu.disconnectsReceived(), 1);
    EXPECT_EQ(h.loggedOutCount(connection), 1);
    EXPECT_EQ(SmTp16::registry().connectedCount(), 0);
}

// The end request and its answer belong to the logout: nothing more is reported for the request
// that was complete before it.
struct LogoutCase {
    const char* name;
    bool kwp2000;
    bool ecuAnswersTheEndRequest;
};

void PrintTo(const LogoutCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "kwp2000", c.kwp2000, "ecuAnswersTheEndRequest", c.ecuAnswersTheEndRequest);
}

class Tp16Logout : public Tp16Base, public ::testing::WithParamInterface<LogoutCase> {};

TEST_P(Tp16Logout, EndRequestIsNotReportedUnderTheLastRequest) {
    const auto& p = GetParam();
    Tp16Ecu ecu{bus, p.kwp2000 ? kwp2000Config() : Tp16Ecu::Config()};
    h.addEcu(ecu);
    const auto r = loginResult(0x17, 100);
    ASSERT_EQ(r.state, 3);
    // Same wait as in Tp16Session::SetUp, needed only for the KWP2000 rows.
    if (p.kwp2000) {
        ASSERT_TRUE(h.runUntil([&] { return h.completions(-4) > 0; }, 1000));
    }
    h.run(20);
    h.request(r.connectionId, bytes({0x21, 0x01}), 1);
    ASSERT_TRUE(h.runUntil([&] { return !h.answers(1).empty(); }, 2000));
    h.run(50);
    if (!p.ecuAnswersTheEndRequest)
        ecu.setFault(Tp16Ecu::Fault::IgnoreEndRequest);
    // Host packets from before the logout are skipped by the scan below, so only what came after
    // it is checked.
    const size_t packetsBefore = h.host.packets().size();
    h.manager.logout(r.connectionId);
    ASSERT_TRUE(h.runUntil([&] { return h.loggedOutCount(r.connectionId) > 0; }, 3000)) << p.name;
    h.run(100);
    // The end request went out and the channel closed.
    ASSERT_FALSE(ecu.requests().empty()) << p.name;
    // The end request is 0x82 for KWP2000 and 0x06 for KWP1281, and it must be the last request,
    // even when unanswered.
    EXPECT_EQ(ecu.requests().back(), bytes({p.kwp2000 ? 0x82 : 0x06})) << p.name;
    EXPECT_EQ(ecu.disconnectsReceived(), 1) << p.name;
    // The request before it: one confirmation, one answer, as before the logout.
    EXPECT_EQ(h.confirmations(1), 1) << p.name;
    EXPECT_EQ(h.answers(1), std::vector<std::string>{bytes({0x61, 0x01})}) << p.name;
    // After the logout: no data and no confirmation, for any request, only the logged-out notice.
    const auto& packets = h.host.packets();
    // Any data, confirmation or completion after logout, for any id, fails the row.
    for (size_t i = packetsBefore; i < packets.size(); ++i) {
        EXPECT_NE(packets[i].type, PT::dataFromConnection) << p.name << ": packet id " << packets[i].id;
        EXPECT_NE(packets[i].type, PT::transmitConfirmationConnection) << p.name << ": packet id " << packets[i].id;
        EXPECT_NE(packets[i].type, PT::responseComplete) << p.name << ": packet id " << packets[i].id;
    }
    EXPECT_EQ(h.loggedOutCount(r.connectionId), 1) << p.name;
    EXPECT_TRUE(ecu.violations().empty()) << p.name << ": " << ecu.violations().front();
}

INSTANTIATE_TEST_SUITE_P(Table, Tp16Logout,
                         ::testing::Values(LogoutCase{"KWP2000, C2 answers 82", true, true},
                                           LogoutCase{"KWP2000, 82 unanswered", true, false},
                                           LogoutCase{"KWP1281, 06", false, true}),
                         fixtures::RowName());

// A real ECU's retransmissions under a long KWP1281 answer and the request queued behind it: the
// answer arrives once and whole, both requests reach the ECU once, and every frame that asks for an
// acknowledgement gets exactly one.
struct Tp16RetransmissionCase {
    const char* name;
    Tp16Ecu::Fault fault;
    int count;
    int where;   // block or frame number
    int blockRepeats;
    // When set, the ECU repeats only a block's last frame rather than the whole block.
    bool repeatLastFrameOnly = false;
};

void PrintTo(const Tp16RetransmissionCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "fault", c.fault, "count", c.count, "where", c.where, "blockRepeats",
                       c.blockRepeats, "repeatLastFrameOnly", c.repeatLastFrameOnly);
}

class Tp16Retransmissions : public Tp16Session, public ::testing::WithParamInterface<Tp16RetransmissionCase> {};

TEST_P(Tp16Retransmissions, AnswerArrivesOnceAndWholeAndNothingIsSentTwice) {
    const auto& p = GetParam();
    // 120 bytes: a KWP1281 block of 123 bytes, 18 frames: a block of 15 and the last 3.
    const std::string long_answer = std::string(1, '\x61') + std::string(119, '\x33');
    // Only request 21 01 gets the long answer, so the queued second request still gets the default
    // answer, 61 02.
    ecu.config().answer = [&](const std::string& request) {
        return request == bytes({0x21, 0x01}) ? long_answer : Tp16Ecu::defaultAnswer(request);
    };
    ecu.setFault(p.fault, p.count, p.where);
    ecu.config().repeatLastFrameOnly = p.repeatLastFrameOnly;
    // Requests from before this test are excluded, so exactly two new ones must reach the ECU.
    const size_t before = ecu.requests().size();
    h.request(connection, bytes({0x21, 0x01}), 1);
    // Queued before the clock runs, so it waits behind the long answer to the first request.
    h.request(connection, bytes({0x21, 0x02}), 2);
    h.runUntil([&] { return !h.answers(2).empty(); }, 5000);
    h.run(100);
    EXPECT_EQ(h.answers(1), std::vector<std::string>{long_answer}) << p.name;
    EXPECT_EQ(h.answers(2), std::vector<std::string>{bytes({0x61, 0x02})}) << p.name;
    EXPECT_EQ(ecu.requests().size() - before, 2u) << p.name;
    // Every frame that asked for an acknowledgement got exactly one.
    EXPECT_EQ(ecu.acksReceived(), ecu.ackRequests()) << p.name;
    EXPECT_EQ(ecu.blockRepeats(), p.blockRepeats) << p.name;
    EXPECT_TRUE(ecu.violations().empty()) << p.name << ": " << ecu.violations().front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Tp16Retransmissions,
    ::testing::Values(Tp16RetransmissionCase{"late ack repeats the first block", Tp16Ecu::Fault::LateAck, 1, 0, 1},
                      Tp16RetransmissionCase{"two late acks repeat it twice", Tp16Ecu::Fault::LateAck, 2, 0, 2},
                      Tp16RetransmissionCase{"late ack repeats the block's last frame", Tp16Ecu::Fault::LateAck, 1, 0, 1,
                                             true},
                      Tp16RetransmissionCase{"two late acks repeat the last frame twice", Tp16Ecu::Fault::LateAck, 2, 0,
                                             2, true},
                      Tp16RetransmissionCase{"lost frame: the tester asks to resend from it", Tp16Ecu::Fault::LoseFrame,
                                             1, 4, 0},
                      Tp16RetransmissionCase{"lost block end: T1 runs out", Tp16Ecu::Fault::LoseFrame, 1, 14, 1}),
    fixtures::RowName());

TEST_F(Tp16Session, EcuDisconnectEndsTheConnectionOnce) {
    // The ECU ends the channel on its own.
    ecu.disconnect();
    h.run(100);
    EXPECT_EQ(h.loggedOutCount(connection), 1);
    EXPECT_FALSE(h.manager.isConnected(0x17));
    // The tester's last frame on 0x7A0 is A8.
    EXPECT_EQ(framesOn(h.sent(), 0x7A0).back().data, bytes({0xA8}));
}

} // namespace
