// The TP 2.0 transport end to end: a device with its CAN manager on a simulated bus, against an
// ECU written from the wire protocol.
#include "shared/can/SmTp20.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/can/CanHarness.h"
#include "tests/fixtures/can/Tp20Ecu.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using fixtures::Tp20Ecu;
namespace PT = Device::PacketType;

using fixtures::bytes;

std::string message(size_t n, int seed = 1) {
    std::string m;
    for (size_t i = 0; i < n; ++i)
        m += char((i * 13 + size_t(seed)) & 0xFF);
    if (!m.empty())
        m[0] = 0x21;   // a service id; never 0x5A, never C2
    return m;
}

// Operation nibbles as expected, sequence numbers counting on from the first frame's.
void expectOps(const std::vector<uint8_t>& ops, const std::vector<uint8_t>& expected) {
    ASSERT_EQ(ops.size(), expected.size());
    for (size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(ops[i] & 0xF0, expected[i] & 0xF0) << "frame " << i;
        EXPECT_EQ(ops[i] & 0x0F, ((ops[0] & 0x0F) + i) & 0x0F) << "frame " << i;
    }
}

using fixtures::framesOn;

// TP 2.0 set-up requests (TP 1.6 sends 3-byte ones on 0x200 too).
std::vector<Plugin::CanPacket> setupRequests(const std::vector<Plugin::CanPacket>& all) {
    std::vector<Plugin::CanPacket> out;
    for (const auto& f : framesOn(all, 0x200))
        if (f.data.size() == 7)
            out.push_back(f);
    return out;
}

// No ISO 15765-2 ids: that transport gives up at once, and TP 2.0 and TP 1.6 race alone.
const std::map<int32_t, std::pair<int32_t, int32_t>> kNoIsoTpIds;

Tp20Ecu::Config ecuConfig(uint8_t logical = 0x07, int32_t listenId = 0x740) {
    Tp20Ecu::Config c;
    c.logical = logical;
    c.listenId = listenId;
    return c;
}

struct Tp20Base : ::testing::Test {
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h{clock, bus, kNoIsoTpIds};

    bool loginOk(int32_t address, int32_t requestId, double maxMs = 3000) {
        h.login(address, requestId);
        return h.runUntil([&] { return h.connectionOf(requestId) != -1 || !h.loginResults(requestId).empty(); },
                          maxMs) &&
               h.connectionOf(requestId) != -1;
    }
    // Runs until the login has a result; returns it.
    LoginCommandResult loginResult(int32_t address, int32_t requestId, double maxMs = 5000) {
        return h.loginAndWait(address, requestId, maxMs);
    }
    // A KWP2000 connection opens its diagnostic session (10 89) before any host request.
    void settle(Tp20Ecu& ecu) {
        ASSERT_TRUE(h.runUntil([&] { return h.completions(-4) > 0; }, 3000));
        h.host.clear();
        h.run(2);
        ecu.clearRecords();
        lastFrameMs = bus.trace().empty() ? 0 : bus.trace().back().frame.time;
        bus.clearTrace();
    }
    double lastFrameMs = 0;
};

// One ECU at address 0x17 (logical 0x07), logged in.
struct Tp20Fixture : Tp20Base {
    Tp20Ecu ecu{bus, ecuConfig()};
    int32_t connection = -1;

    void SetUp() override {
        h.addEcu(ecu);
        ASSERT_TRUE(loginOk(0x17, 100));
        connection = h.connectionOf(100);
        settle(ecu);
    }

    void roundTrip(const std::string& data, int32_t id, double maxMs = 10000, bool urgent = false) {
        h.request(connection, data, id, urgent);
        h.runUntil([&] { return h.completions(id) > 0; }, maxMs);
    }
};

TEST_F(Tp20Base, LoginSetsUpTheChannelAndReportsOnce) {
    Tp20Ecu ecu{bus, ecuConfig()};
    h.addEcu(ecu);
    ASSERT_TRUE(loginOk(0x17, 100));
    const auto setups = setupRequests(h.sent());
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(setups[0].data, bytes({0x07, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01}));
    const auto params = framesOn(h.sent(), 0x740);
    ASSERT_FALSE(params.empty());
    EXPECT_EQ(params[0].data, bytes({0xA0, 0x0F, 0x8A, 0xFF, 0x32, 0xFF}));
    ASSERT_EQ(ecu.parameterRequestTimes().size(), 1u);
    // 5 ms after the set-up answer.
    EXPECT_NEAR(ecu.parameterRequestTimes()[0] - ecu.setupRequestTimes()[0], 6, 1.5);
    const auto results = h.loginResults(100);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].state, 3);
    EXPECT_EQ(results[0].params.protocol, 3);
    EXPECT_EQ(results[0].params.transport, 2);
    EXPECT_EQ(results[0].sessionNumber, 4);
    EXPECT_EQ(results[0].connectionParameter, 0x07);
    EXPECT_EQ(results[0].baudrate, 500000);
    EXPECT_TRUE(h.manager.isConnected(0x17));
    EXPECT_EQ(SmTp20::registry().connectedCount(), 1);
    EXPECT_EQ(h.device.filterCalls.back(), std::set<int32_t>{0x300});
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
}

struct SetupCase { int32_t address; uint8_t logical; };

void PrintTo(const SetupCase& c, std::ostream* os) {
    fixtures::printRow(os, "address", fixtures::HexNumber{c.address}, "logical", c.logical);
}

class SetupBytes : public Tp20Base, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupBytes, FirstSetupRequestCarriesTheLogicalAddress) {
    h.login(GetParam().address, 1);
    h.run(3);
    const auto setups = setupRequests(h.sent());
    ASSERT_FALSE(setups.empty());
    EXPECT_EQ(setups[0].data, bytes({GetParam().logical, 0xC0, 0x00, 0x10, 0x00, 0x03, 0x01}));
}

INSTANTIATE_TEST_SUITE_P(Table, SetupBytes,
                         ::testing::Values(SetupCase{0x17, 0x07}, SetupCase{0x01, 0x01}, SetupCase{0x31, 0x01},
                                           SetupCase{0x20, 0x16}, SetupCase{0x21, 0x16}, SetupCase{0x72, 0x25},
                                           SetupCase{0x78, 0x25}, SetupCase{0x7F, 0x4E}, SetupCase{0x04, 0x13}),
                         [](const auto& info) { return "address_" + fixtures::hexName(info.param.address); });

class NoTp20Address : public Tp20Base, public ::testing::WithParamInterface<int32_t> {};

TEST_P(NoTp20Address, FailsWithReason12AndSendsNoSetupFrame) {
    const auto r = loginResult(GetParam(), 7);
    EXPECT_EQ(r.state, 4);
    EXPECT_EQ(r.reason, 12);
    EXPECT_TRUE(setupRequests(h.sent()).empty() || GetParam() == 0x0A);
}

INSTANTIATE_TEST_SUITE_P(Table, NoTp20Address, ::testing::Values(0x00, 0x80, 0xFF, 0x1000),
                         [](const auto& info) { return "address_" + fixtures::hexName(info.param); });

TEST_F(Tp20Base, SilentEcuGetsTenSetupRequests99MsApartWithOneReceiveId) {
    const auto r = loginResult(0x17, 5, 5000);
    EXPECT_EQ(r.state, 4);
    const auto setups = setupRequests(h.sent());
    ASSERT_EQ(setups.size(), 10u);
    for (size_t i = 0; i < setups.size(); ++i) {
        EXPECT_EQ(setups[i].data, setups[0].data);
        if (i > 0) {
            EXPECT_GE(setups[i].time - setups[i - 1].time, 99);
            EXPECT_LE(setups[i].time - setups[i - 1].time, 102);
        }
    }
    // Nothing claimed: the failed login gives its id back.
    h.run(300);
    EXPECT_FALSE(SmTp20::registry().inUse(0x300));
}

TEST_F(Tp20Base, BusRefusedIsReason11) {
    h.login(0x17, 9, BusId(BusId::Can, 2));
    h.run(5);
    auto r = h.loginResults(9);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].reason, 11);
}

struct SetupFaultCase {
    const char* name;
    Tp20Ecu::Fault fault;
    int count;
    size_t setupRequests;   // until the login succeeds
};

void PrintTo(const SetupFaultCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "fault", c.fault, "count", c.count, "setupRequests", c.setupRequests);
}

class SetupFaults : public Tp20Base, public ::testing::WithParamInterface<SetupFaultCase> {};

TEST_P(SetupFaults, BadAnswersAreIgnoredAndTheLoginRetries) {
    Tp20Ecu ecu{bus, ecuConfig()};
    h.addEcu(ecu);
    ecu.setFault(GetParam().fault, 1, GetParam().count);
    ASSERT_TRUE(loginOk(0x17, 3, 5000)) << GetParam().name;
    EXPECT_EQ(ecu.setupRequestTimes().size(), GetParam().setupRequests) << GetParam().name;
    EXPECT_EQ(h.loginResults(3).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetupFaults,
    ::testing::Values(SetupFaultCase{"silent twice", Tp20Ecu::Fault::SetupSilent, 2, 3},
                      SetupFaultCase{"foreign receive id", Tp20Ecu::Fault::WrongRxIdInAnswer, 1, 2},
                      SetupFaultCase{"invalid transmit id", Tp20Ecu::Fault::InvalidTxIdInAnswer, 1, 2},
                      SetupFaultCase{"transmit id above 7ff", Tp20Ecu::Fault::TxIdTooWide, 1, 2},
                      SetupFaultCase{"A8 instead of A1", Tp20Ecu::Fault::EarlyDisconnect, 1, 2}),
    fixtures::RowName());

TEST_F(Tp20Base, ParametersRequestRepeatsEvery100MsAndGivesUpAfterASecond) {
    Tp20Ecu ecu{bus, ecuConfig()};
    h.addEcu(ecu);
    ecu.setFault(Tp20Ecu::Fault::ParametersSilent, 1, 3);
    ASSERT_TRUE(loginOk(0x17, 3));
    const auto& t = ecu.parameterRequestTimes();
    ASSERT_EQ(t.size(), 4u);
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_NEAR(t[i] - t[i - 1], 101, 1.5);

    Tp20Ecu other{bus, ecuConfig(0x01, 0x741)};
    h.addEcu(other);
    other.setFault(Tp20Ecu::Fault::ParametersSilent, 1, 1000);
    const auto r = loginResult(0x01, 4, 3000);
    EXPECT_EQ(r.state, 4);
    EXPECT_EQ(other.parameterRequestTimes().size(), 10u);
    EXPECT_EQ(other.setupRequestTimes().size(), 1u);
}

class BlockSizes : public Tp20Base, public ::testing::WithParamInterface<int> {};

TEST_P(BlockSizes, BlockSizeThatLetsNothingOutFailsTheLogin) {
    auto c = ecuConfig();
    c.blockSize = uint8_t(GetParam());
    Tp20Ecu ecu{bus, c};
    h.addEcu(ecu);
    const auto r = loginResult(0x17, 3);
    EXPECT_EQ(r.state, 4);
    EXPECT_EQ(SmTp20::registry().connectedCount(), 0);
    EXPECT_TRUE(h.logged("CAN-Lib: TP20: ECU block size " + std::string(GetParam() == 0 ? "00" : GetParam() == 0x80 ? "80" : "ff") +
                       " lets no frame out"));
}

INSTANTIATE_TEST_SUITE_P(Table, BlockSizes, ::testing::Values(0x00, 0x80, 0xFF),
                         [](const auto& info) { return "block_size_" + fixtures::hexName(info.param); });

TEST_F(Tp20Fixture, SeventeenBytesGoOutAsThreeFramesAndExpectB3) {
    // The session request took sequence 0; fifteen frames more bring the sequence round to 0.
    roundTrip(message(5 + 7 * 14), 9);
    ecu.clearRecords();
    bus.clearTrace();
    roundTrip(message(17), 1);
    const auto& ops = ecu.testerOps();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0], 0x20);
    EXPECT_EQ(ops[1], 0x21);
    EXPECT_EQ(ops[2], 0x12);
    const auto data = framesOn(h.sent(), 0x740);
    // The ECU acknowledged with B3: the request was taken as acknowledged, not sent again.
    EXPECT_EQ(std::count_if(data.begin(), data.end(), [](const auto& f) { return uint8_t(f.data[0]) < 0x40; }), 3);
    ASSERT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(ecu.requests()[0], message(17));
    EXPECT_EQ(h.answers(1), std::vector<std::string>{Tp20Ecu::defaultAnswer(message(17))});
    EXPECT_EQ(h.confirmations(1), 1);
    EXPECT_EQ(h.completions(1), 1);
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
}

class Sizes : public Tp20Fixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(Sizes, RequestAndAnswerOfEverySizeArriveWhole) {
    const size_t n = GetParam();
    roundTrip(message(n, int(n)), 1, 120000);
    EXPECT_EQ(h.completions(1), 1);
    ASSERT_EQ(ecu.requests().size(), 1u);
    EXPECT_EQ(ecu.requests()[0], message(n, int(n)));
    const size_t frames = n <= 5 ? 1 : 1 + (n - 5 + 6) / 7;
    EXPECT_EQ(ecu.testerOps().size(), frames);
    EXPECT_EQ(h.answers(1), std::vector<std::string>{Tp20Ecu::defaultAnswer(message(n, int(n)))});
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
}

// 0x7FFF: the longest message a length word carries; 300 wraps the sequence many times.
INSTANTIATE_TEST_SUITE_P(Table, Sizes, ::testing::Values(1, 5, 6, 12, 13, 300, 0x7FFF),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

class Unsendable : public Tp20Fixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(Unsendable, IsRefusedWithALogLineAndCompleted) {
    roundTrip(std::string(GetParam(), '\x21'), 1, 3000);
    EXPECT_EQ(h.completions(1), 1);
    EXPECT_EQ(h.confirmations(1), 0);
    EXPECT_TRUE(ecu.requests().empty());
    EXPECT_TRUE(ecu.testerOps().empty());
    EXPECT_TRUE(h.logged("CAN-Lib: TP20: request of " + std::to_string(GetParam()) +
                       " bytes not sent (1 to 32767 bytes fit)"));
    // The channel stays usable.
    roundTrip(message(3), 2);
    EXPECT_EQ(h.answers(2).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Unsendable, ::testing::Values(0, 0x8000),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

struct EcuBlockCase { uint8_t blockSize; std::vector<uint8_t> ops; };

void PrintTo(const EcuBlockCase& c, std::ostream* os) {
    fixtures::printRow(os, "blockSize", int(c.blockSize), "ops", c.ops);
}

class EcuBlocks : public Tp20Base, public ::testing::WithParamInterface<EcuBlockCase> {};

TEST_P(EcuBlocks, OperationNibblesFollowTheBlockSize) {
    auto c = ecuConfig();
    c.blockSize = GetParam().blockSize;
    Tp20Ecu ecu{bus, c};
    h.addEcu(ecu);
    ASSERT_TRUE(loginOk(0x17, 100));
    const int32_t conn = h.connectionOf(100);
    settle(ecu);
    h.request(conn, message(27), 1);
    h.runUntil([&] { return h.completions(1) > 0; }, 5000);
    expectOps(ecu.testerOps(), GetParam().ops);
    EXPECT_EQ(ecu.requests().size(), 1u);
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
}

// 27 bytes: five frames. Block size 20 is more than sequence numbers can tell apart: 15 is used.
INSTANTIATE_TEST_SUITE_P(Table, EcuBlocks,
                         ::testing::Values(EcuBlockCase{1, {0x00, 0x01, 0x02, 0x03, 0x14}},
                                           EcuBlockCase{2, {0x20, 0x01, 0x22, 0x03, 0x14}},
                                           EcuBlockCase{15, {0x20, 0x21, 0x22, 0x23, 0x14}},
                                           EcuBlockCase{20, {0x20, 0x21, 0x22, 0x23, 0x14}}),
                         [](const auto& info) { return "block_size_" + std::to_string(info.param.blockSize); });

TEST_F(Tp20Base, TwentyFrameBlocksAreCutAt15) {
    auto c = ecuConfig();
    c.blockSize = 20;
    Tp20Ecu ecu{bus, c};
    h.addEcu(ecu);
    ASSERT_TRUE(loginOk(0x17, 100));
    const int32_t conn = h.connectionOf(100);
    settle(ecu);
    h.request(conn, message(5 + 7 * 17), 1);
    h.runUntil([&] { return h.completions(1) > 0; }, 5000);
    std::vector<uint8_t> expected(18, 0x20);
    expected[14] = 0x00;   // the last of the first block asks for an acknowledgement
    expected[17] = 0x10;
    expectOps(ecu.testerOps(), expected);   // the sequence wraps on the way
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
}

TEST_F(Tp20Fixture, IdleChannelSendsA3After948Point6Ms) {
    const double last = lastFrameMs;
    ASSERT_TRUE(h.runUntil([&] { return !ecu.channelTestTimes().empty(); }, 2000));
    const double gap = ecu.channelTestTimes()[0] - last;
    EXPECT_GE(gap, 948.6);
    EXPECT_LE(gap, 951);
    // Answered: the channel lives on and tests keep coming.
    h.run(5000);
    EXPECT_GE(ecu.channelTestTimes().size(), 5u);
    EXPECT_TRUE(h.manager.isConnected(0x17));
}

TEST_F(Tp20Fixture, UnansweredChannelTestsEndTheConnectionAfterFive) {
    h.run(2);
    ecu.setFault(Tp20Ecu::Fault::IgnoreChannelTests, 1, 100);
    h.run(7000);
    EXPECT_EQ(ecu.channelTestTimes().size(), 5u);
    EXPECT_EQ(h.loggedOutCount(connection), 1);
    EXPECT_EQ(h.host.logCount("CAN-Lib: TP20: 5 channel tests unanswered: channel closed"), 1);
    EXPECT_FALSE(h.manager.isConnected(0x17));
}

TEST_F(Tp20Base, EcuChannelTestIsAnsweredWithOurParametersAheadOfQueuedFrames) {
    auto c = ecuConfig();
    c.channelTestEveryMs = 300;
    Tp20Ecu ecu{bus, c};
    h.addEcu(ecu);
    ASSERT_TRUE(loginOk(0x17, 100));
    h.run(2000);
    EXPECT_GE(ecu.channelTestAnswers(), 5);
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
    // A3 answered by A1 keeps the line busy: no own channel test was needed.
    EXPECT_TRUE(ecu.channelTestTimes().empty());
}

TEST_F(Tp20Fixture, AnswerStartingWith5AHoldsTheNextRequest250Ms) {
    ecu.config().answer = [](const std::string&) { return bytes({0x5A, 0x9B}); };
    roundTrip(bytes({0x1A, 0x9B}), 1);
    EXPECT_EQ(h.answers(1), std::vector<std::string>{bytes({0x5A, 0x9B})});
    h.request(connection, bytes({0x1A, 0x9B}), 2);
    const double asked = clock.nowMs();
    ASSERT_TRUE(h.runUntil([&] { return ecu.requests().size() == 2; }, 2000));
    (void)asked;
    const auto data = framesOn(h.sent(), 0x740);
    std::vector<double> starts;
    for (const auto& f : data)
        if (uint8_t(f.data[0]) < 0x40)
            starts.push_back(f.time);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[1] - starts[0], 250);
}

TEST_F(Tp20Fixture, ResponsePendingHoldsCompletionUntilTheRealAnswer) {
    ecu.config().pending = 2;
    roundTrip(message(3), 1);
    const auto answers = h.answers(1);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], bytes({0x7F, 0x21, 0x78}));
    EXPECT_EQ(answers[2], Tp20Ecu::defaultAnswer(message(3)));
    EXPECT_EQ(h.completions(1), 1);
    const auto completes = h.host.packetsOfType(PT::responseComplete);
    EXPECT_FALSE(h.logged("CAN-Lib: RxConnection:: kwp2000Error->responsePending: TP20 rxPendingFlag not set ! (7f 21 78)"));
}

TEST_F(Tp20Fixture, PendingWithoutTheLengthFlagIsLogged) {
    ecu.config().pending = 1;
    ecu.config().pendingFlag = false;
    roundTrip(message(3), 1);
    EXPECT_EQ(h.answers(1).size(), 2u);
    EXPECT_TRUE(h.logged("CAN-Lib: RxConnection:: kwp2000Error->responsePending: TP20 rxPendingFlag not set ! (7f 21 78)"));
}

TEST_F(Tp20Fixture, EndlessResponsePendingEndsAfterItsDeadline) {
    ecu.config().pending = 1;
    ecu.config().pendingGapMs = 60000;
    h.request(connection, message(3), 1);
    ASSERT_TRUE(h.runUntil([&] { return h.completions(1) > 0; }, 8000));
    EXPECT_EQ(h.answers(1).size(), 1u);
    EXPECT_TRUE(h.logged("CAN-Lib: TP20: response pending: no response within 5000 ms"));
}

TEST_F(Tp20Fixture, C2ClosesTheChannel100MsLater) {
    ecu.config().answer = [](const std::string&) { return bytes({0xC2}); };
    h.request(connection, bytes({0x82}), 1);
    ASSERT_TRUE(h.runUntil([&] { return h.loggedOutCount(connection) == 1; }, 3000));
    EXPECT_EQ(h.answers(1), std::vector<std::string>{bytes({0xC2})});
    const auto sent = framesOn(h.sent(), 0x740);
    auto a8 = std::find_if(sent.begin(), sent.end(), [](const auto& f) { return f.data == bytes({0xA8}); });
    ASSERT_NE(a8, sent.end());
    EXPECT_EQ(ecu.disconnectsReceived(), 1);
    EXPECT_FALSE(h.manager.isConnected(0x17));
}

TEST_F(Tp20Fixture, EcuDisconnectIsAnsweredAndReportedOnce) {
    h.run(10);
    ecu.disconnect();
    h.run(50);
    EXPECT_EQ(h.loggedOutCount(connection), 1);
    const auto sent = framesOn(h.sent(), 0x740);
    EXPECT_EQ(sent.back().data, bytes({0xA8}));
    EXPECT_EQ(SmTp20::registry().connectedCount(), 0);
}

TEST_F(Tp20Fixture, HostLogoutExchangesA8) {
    h.manager.logout(connection);
    h.run(200);
    EXPECT_EQ(ecu.disconnectsReceived(), 1);
    EXPECT_EQ(h.loggedOutCount(connection), 1);
    EXPECT_EQ(SmTp20::registry().connectedCount(), 0);
}

TEST_F(Tp20Fixture, LoneUrgentRequestIsServed) {
    roundTrip(message(3), 1, 3000, true);
    EXPECT_EQ(h.answers(1).size(), 1u);
    EXPECT_EQ(h.completions(1), 1);
}

TEST_F(Tp20Fixture, RepeatedFrameIsAcknowledgedAgainAndDeliveredOnce) {
    ecu.setFault(Tp20Ecu::Fault::DuplicateFrame, 1);
    roundTrip(message(20), 1);
    EXPECT_EQ(h.answers(1), std::vector<std::string>{Tp20Ecu::defaultAnswer(message(20))});
    EXPECT_EQ(h.completions(1), 1);
}

struct AckFaultCase {
    const char* name;
    Tp20Ecu::Fault fault;
    int count;
    size_t size;
    bool answered;       // the request reaches the ECU once and is answered
    const char* logLine; // a text that must be in the log, or empty
};

void PrintTo(const AckFaultCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "fault", c.fault, "count", c.count, "size", c.size, "answered", c.answered,
                       "logLine", c.logLine);
}

class AckFaults : public Tp20Fixture, public ::testing::WithParamInterface<AckFaultCase> {};

TEST_P(AckFaults, EveryRequestEndsOnceAndNothingArrivesTwice) {
    const auto& p = GetParam();
    ecu.setFault(p.fault, 1, p.count);
    h.request(connection, message(p.size), 1);
    h.runUntil([&] { return h.completions(1) > 0 || h.loggedOutCount(connection) > 0; }, 20000);
    h.run(500);
    // One end for the request, also when the channel closed under it (ConnectionEndTest checks the
    // order against the loggedOut).
    EXPECT_EQ(h.completions(1), 1) << p.name;
    EXPECT_LE(h.loggedOutCount(connection), 1) << p.name;
    if (p.answered) {
        EXPECT_EQ(ecu.requests(), std::vector<std::string>{message(p.size)}) << p.name;
        EXPECT_EQ(h.answers(1).size(), 1u) << p.name;
        EXPECT_EQ(h.completions(1), 1) << p.name;
    }
    if (*p.logLine) {
        EXPECT_TRUE(h.logged(p.logLine)) << p.name << ": " << p.logLine;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AckFaults,
    ::testing::Values(
        AckFaultCase{"not ready mid message", Tp20Ecu::Fault::AckNotReady, 1, 200, true, ""},
        AckFaultCase{"not ready after the last block", Tp20Ecu::Fault::AckNotReady, 1, 3, true, ""},
        AckFaultCase{"RS flag once", Tp20Ecu::Fault::AckRsFlag, 1, 20, true, "CAN-Lib: RS-Flag: false, expAck b5"},
        AckFaultCase{"RS flag for ever", Tp20Ecu::Fault::AckRsFlag, 1000, 20, false,
                     "CAN-Lib: TP20: request dropped after 4 resends"},
        AckFaultCase{"one lost ack", Tp20Ecu::Fault::AckSilent, 1, 20, true,
                     "CAN-Lib: TxConnection -> ack lost, RX MSG: 21 00 14 61 0e 1b 28 35"},
        AckFaultCase{"three lost acks", Tp20Ecu::Fault::AckSilent, 3, 20, false, ""},
        AckFaultCase{"retransmit request", Tp20Ecu::Fault::AckRetransmit, 1, 20, true,
                     "CAN-Lib: ack -> retransmit request 01"},
        AckFaultCase{"retransmit requests for ever", Tp20Ecu::Fault::AckRetransmit, 1000, 20, false,
                     "CAN-Lib: TP20: no acknowledgement after 2 retransmissions: channel closed; request 1 ends without "
                     "its answer"}),
    fixtures::RowName());

// A real ECU's retransmissions while a request and the one queued behind it are served: each
// answer reaches the host once and whole, each request reaches the ECU once, and every frame that
// asks for an acknowledgement gets exactly one.
struct RetransmissionCase {
    const char* name;
    Tp20Ecu::Fault fault;
    int where;          // the fault's block or frame number
    int count;
    size_t requestSize;
    size_t answerSize;
    int blockRepeats;   // blocks the ECU sent again when T1 ran out
    int resendsFrom;    // resends from a sequence the tester asked for
};

void PrintTo(const RetransmissionCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "fault", c.fault, "where", c.where, "count", c.count, "requestSize",
                       c.requestSize, "answerSize", c.answerSize, "blockRepeats", c.blockRepeats, "resendsFrom",
                       c.resendsFrom);
}

class Retransmissions : public Tp20Fixture, public ::testing::WithParamInterface<RetransmissionCase> {};

TEST_P(Retransmissions, AnswerArrivesOnceAndWholeAndNothingIsSentTwice) {
    const auto& p = GetParam();
    std::string answer = message(p.answerSize, 7);
    answer[0] = 0x61;   // it answers 21 and its local id
    answer[1] = message(p.requestSize)[1];
    ecu.config().answer = [&](const std::string& request) {
        return request == message(p.requestSize) ? answer : Tp20Ecu::defaultAnswer(request);
    };
    ecu.setFault(p.fault, p.where, p.count);
    h.request(connection, message(p.requestSize), 1);
    h.request(connection, message(3, 9), 2);   // waits behind the first
    h.runUntil([&] { return h.completions(2) > 0; }, 10000);
    h.run(500);
    EXPECT_EQ(h.answers(1), std::vector<std::string>{answer}) << p.name;
    EXPECT_EQ(h.answers(2), std::vector<std::string>{Tp20Ecu::defaultAnswer(message(3, 9))}) << p.name;
    EXPECT_EQ(h.completions(1), 1) << p.name;
    EXPECT_EQ(h.completions(2), 1) << p.name;
    EXPECT_EQ(h.confirmations(1), 1) << p.name;
    EXPECT_EQ(h.confirmations(2), 1) << p.name;
    EXPECT_EQ(ecu.requests(), (std::vector<std::string>{message(p.requestSize), message(3, 9)})) << p.name;
    EXPECT_EQ(ecu.acksReceived(), ecu.ackRequests()) << p.name;
    EXPECT_EQ(ecu.blockRepeats(), p.blockRepeats) << p.name;
    EXPECT_EQ(ecu.resendsFrom(), p.resendsFrom) << p.name;
    EXPECT_TRUE(ecu.violations().empty()) << p.name << ": " << ecu.violations().front();
    EXPECT_TRUE(h.manager.isConnected(0x17)) << p.name;
}

// 122 bytes: 18 frames, a block of 15 and one of 3; 20 bytes: one block of 4 frames.
INSTANTIATE_TEST_SUITE_P(
    Table, Retransmissions,
    ::testing::Values(
        RetransmissionCase{"late ack repeats a block that is not the last", Tp20Ecu::Fault::LateAck, 0, 1, 2, 122, 1, 0},
        RetransmissionCase{"two late acks repeat it twice", Tp20Ecu::Fault::LateAck, 0, 2, 2, 122, 2, 0},
        RetransmissionCase{"late ack repeats the last block", Tp20Ecu::Fault::LateAck, 1, 1, 2, 122, 1, 0},
        RetransmissionCase{"late ack repeats the only block", Tp20Ecu::Fault::LateAck, 0, 1, 2, 20, 1, 0},
        RetransmissionCase{"lost frame: the tester asks to resend from it", Tp20Ecu::Fault::LoseFrame, 3, 1, 2, 122, 0, 1},
        RetransmissionCase{"lost frame of the last block", Tp20Ecu::Fault::LoseFrame, 16, 1, 2, 122, 0, 1},
        RetransmissionCase{"lost block end: T1 runs out", Tp20Ecu::Fault::LoseFrame, 14, 1, 2, 122, 1, 0},
        RetransmissionCase{"swapped frames: resend from the first missing", Tp20Ecu::Fault::SwapFrames, 5, 1, 2, 122, 0, 1},
        RetransmissionCase{"duplicated frame", Tp20Ecu::Fault::DuplicateFrame, 5, 1, 2, 122, 0, 0},
        RetransmissionCase{"the ECU misses a request frame and asks to resend from it",
                           Tp20Ecu::Fault::MissRequestFrame, 2, 1, 40, 20, 0, 0}),
    fixtures::RowName());

struct AnswerFaultCase {
    const char* name;
    Tp20Ecu::Fault fault;
    int frame;
    int requestsAtEcu;   // the request is sent again after a broken answer
    const char* logLine;
};

void PrintTo(const AnswerFaultCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "fault", c.fault, "frame", c.frame, "requestsAtEcu", c.requestsAtEcu,
                       "logLine", c.logLine);
}

class AnswerFaults : public Tp20Fixture, public ::testing::WithParamInterface<AnswerFaultCase> {};

TEST_P(AnswerFaults, BrokenAnswersAreNeverDelivered) {
    const auto& p = GetParam();
    ecu.setFault(p.fault, p.frame);
    const std::string request = message(20);
    h.request(connection, request, 1);
    h.runUntil([&] { return h.completions(1) > 0; }, 10000);
    EXPECT_EQ(h.completions(1), 1) << p.name;
    for (const auto& a : h.answers(1))
        EXPECT_EQ(a, Tp20Ecu::defaultAnswer(request)) << p.name;
    EXPECT_EQ(int(ecu.requests().size()), p.requestsAtEcu) << p.name;
    if (*p.logLine) {
        EXPECT_TRUE(h.host.logContains(p.logLine)) << p.name << ": " << p.logLine;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerFaults,
    ::testing::Values(
        AnswerFaultCase{"lost frame", Tp20Ecu::Fault::LoseFrame, 1, 1, ""},
        AnswerFaultCase{"swapped frames", Tp20Ecu::Fault::SwapFrames, 1, 1, ""},
        AnswerFaultCase{"wrong declared size", Tp20Ecu::Fault::WrongDeclaredSize, 0, 2,
                        "CAN-Lib: RxConnection:: eom && msg.size()!=msgSize data="},
        AnswerFaultCase{"short first frame", Tp20Ecu::Fault::ShortFirstFrame, 0, 2,
                        "CAN-Lib: RxConnection:: first frame too short: "}),
    fixtures::RowName());

// 21 05 answered with 24 bytes: the third frame brings 19 bytes, past a length word of 15, and breaks
// the answer off; its last frame, 00 03 aa bb cc, looks like a message of its own.
std::string answer2105() {
    std::string a = bytes({0x61, 0x05});
    for (int i = 0; i < 17; ++i)
        a += char(0x40 + i);
    return a + bytes({0x00, 0x03, 0xAA, 0xBB, 0xCC});
}

// 21 01 answered with 122 bytes: 18 frames, a block of 15 and one of 3. 20 bytes short, the length
// word is passed by the block's last frame.
std::string answer2101() {
    std::string a = bytes({0x61, 0x01});
    for (int i = 0; a.size() < 122; ++i)
        a += char(i & 0xFF);
    return a;
}

struct BreakCase {
    const char* name;
    std::string request;
    std::string answer;
    int shortBy;                // the length word says this many bytes fewer than the answer has
    int longAnswers;            // how many answers are so (-1: every one; the request then fails)
    int framesAfterBreak;       // frames of a broken answer the ECU still sends (-1: all the rest)
    int framesSentAfterBreak;   // what it sent so, over all breaks
    int requestsAtEcu;          // how often the ECU received the request
};

void PrintTo(const BreakCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "request", fixtures::Hex{c.request}, "answer", fixtures::Hex{c.answer},
                       "shortBy", c.shortBy, "longAnswers", c.longAnswers, "framesAfterBreak", c.framesAfterBreak,
                       "framesSentAfterBreak", c.framesSentAfterBreak, "requestsAtEcu", c.requestsAtEcu);
}

class BrokenAnswers : public Tp20Fixture, public ::testing::WithParamInterface<BreakCase> {};

// An answer longer than its length word is broken off (A4) and the request sent again; the frames of
// it the ECU still sends are dropped up to its end. The request is answered once under its own id, or
// ends in one clear failure; the request behind it gets its own answer.
TEST_P(BrokenAnswers, NothingOfABrokenAnswerIsDeliveredAndEachRequestEndsOnce) {
    const auto& p = GetParam();
    const bool answered = p.longAnswers != -1;
    ecu.config().answer = [&](const std::string& r) { return r == p.request ? p.answer : Tp20Ecu::defaultAnswer(r); };
    ecu.config().lengthWordShortBy = [&, left = p.longAnswers](const std::string& a) mutable {
        if (a != p.answer || left == 0)
            return 0;
        left -= left > 0;
        return p.shortBy;
    };
    ecu.config().framesAfterBreak = p.framesAfterBreak;
    const std::string next = bytes({0x21, 0x02});   // the same service: its id cannot hide a misfiled answer
    h.request(connection, p.request, 1);
    h.request(connection, next, 2);
    h.runUntil([&] { return h.completions(2) > 0; }, 30000);
    h.run(500);
    if (answered) {
        EXPECT_EQ(h.answers(1), std::vector<std::string>{p.answer}) << p.name;
    } else {
        EXPECT_TRUE(h.answers(1).empty()) << p.name;
        EXPECT_TRUE(h.logged("CAN-Lib: TP20: request dropped after 4 repetitions")) << p.name;
    }
    EXPECT_EQ(h.answers(2), std::vector<std::string>{Tp20Ecu::defaultAnswer(next)}) << p.name;
    EXPECT_EQ(h.host.packetsOfType(PT::dataFromConnection).size(), answered ? 2u : 1u) << p.name;
    EXPECT_EQ(h.completions(1), 1) << p.name;
    EXPECT_EQ(h.completions(2), 1) << p.name;
    EXPECT_EQ(h.confirmations(1), 1) << p.name;   // a repetition is not confirmed again
    std::vector<std::string> atEcu(size_t(p.requestsAtEcu), p.request);
    atEcu.push_back(next);
    EXPECT_EQ(ecu.requests(), atEcu) << p.name;
    EXPECT_EQ(ecu.breaksReceived(), answered ? 1 : 5) << p.name;
    EXPECT_EQ(ecu.framesSentAfterBreak(), p.framesSentAfterBreak) << p.name;
    EXPECT_TRUE(h.host.logContains("CAN-Lib: RxConnection:: break sent: exp. msg size=")) << p.name;
    // Among them: no acknowledgement of a frame of a broken answer.
    EXPECT_TRUE(ecu.violations().empty()) << p.name << ": " << ecu.violations().front();
    EXPECT_TRUE(h.manager.isConnected(0x17)) << p.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenAnswers,
    ::testing::Values(
        BreakCase{"21 05 the last frame in flight after the break", bytes({0x21, 0x05}), answer2105(), 9, 1, -1, 1, 2},
        BreakCase{"21 05 the ECU stops at the break", bytes({0x21, 0x05}), answer2105(), 9, 1, 0, 0, 2},
        BreakCase{"21 05 long every time", bytes({0x21, 0x05}), answer2105(), 9, -1, -1, 5, 5},
        BreakCase{"21 01 20 bytes short its second block in flight", bytes({0x21, 0x01}), answer2101(), 20, 1, -1, 3, 2},
        BreakCase{"21 01 one frame of its second block in flight", bytes({0x21, 0x01}), answer2101(), 20, 1, 1, 1, 2},
        BreakCase{"21 01 20 bytes short every time", bytes({0x21, 0x01}), answer2101(), 20, -1, -1, 15, 5}),
    fixtures::RowName());

// An unasked message that the tester breaks off (its length word falls short) is no answer: nothing is
// sent again for it, and the request completed before it is neither sent nor completed again.
TEST_F(Tp20Fixture, AnUnaskedMessageBrokenOffSendsNoRequestAgain) {
    roundTrip(bytes({0x21, 0x01}), 1);
    ASSERT_EQ(h.completions(1), 1);
    std::string unasked = bytes({0x61, 0x05});
    while (unasked.size() < 40)
        unasked += char(unasked.size());
    ecu.config().lengthWordShortBy = [&](const std::string& m) { return m == unasked ? 20 : 0; };
    ecu.sendMessage(unasked);
    h.run(3000);
    EXPECT_EQ(ecu.breaksReceived(), 1);
    EXPECT_EQ(ecu.requests(), std::vector<std::string>{bytes({0x21, 0x01})});
    EXPECT_EQ(h.completions(1), 1);
    EXPECT_EQ(h.answers(1), std::vector<std::string>{bytes({0x61, 0x01})});
    EXPECT_TRUE(h.manager.isConnected(0x17));
}

// A talkative ECU sends message after message that nobody asked for, for three seconds: the
// "dropped" line is said a few times a second, word for word, the rest summed up, and the channel
// serves its next request as before.
TEST_F(Tp20Fixture, ATalkativeEcuDoesNotFloodTheLog) {
    roundTrip(bytes({0x21, 0x01}), 1);
    ASSERT_EQ(h.completions(1), 1);
    for (int i = 0; i < 300; ++i) {
        ecu.sendMessage(bytes({0x61, 0x01, 0xAA}));
        h.run(10);
    }
    h.run(1100);   // the last second's summary is due
    const int said = h.host.logCount("CAN-Lib: TP20: answer 61 01 aa dropped: it answers no pending request");
    EXPECT_GE(said, 5);
    EXPECT_LE(said, 20);
    EXPECT_GE(h.host.logCount("CAN-Lib: TP20: answer dropped: it answers no pending request ... "), 2);
    roundTrip(bytes({0x21, 0x02}), 2);
    EXPECT_EQ(h.answers(2), std::vector<std::string>{Tp20Ecu::defaultAnswer(bytes({0x21, 0x02}))});
    EXPECT_EQ(h.completions(2), 1);
    EXPECT_TRUE(h.answers(1).size() == 1);
}

// Answers the ECU sends late, unasked or to another request are filed under no request: each is
// dropped with one log line, and every request gets exactly one responseComplete. A late answer of
// the same service to another local id (61 01 while 21 02 waits) is no answer to 21 02 either.
struct UnaskedCase {
    const char* name;
    int lateMs;               // the ECU answers the first request with 7F 21 78, then this late (past
                              // the 5000 ms wait for a pending answer) ...
    bool foreignService;      // ... or with another service's answer
    bool unasked;             // the ECU sends a message of its own while the channel is idle
    bool secondWaits;         // a second request waits behind the first
    std::string second = fixtures::bytes({0x3E, 0x01});
    int silentLateMs = 0;     // the first answer comes this late, past the 1500 ms wait, with nothing
                              // before it (the ECU keeps the channel alive with its own channel tests)
};

void PrintTo(const UnaskedCase& c, std::ostream* os) {
    fixtures::printRow(os, "name", c.name, "lateMs", c.lateMs, "foreignService", c.foreignService, "unasked",
                       c.unasked, "secondWaits", c.secondWaits, "second", fixtures::Hex{c.second}, "silentLateMs",
                       c.silentLateMs);
}

class UnaskedAnswers : public Tp20Fixture, public ::testing::WithParamInterface<UnaskedCase> {};

TEST_P(UnaskedAnswers, AreFiledUnderNoRequest) {
    const auto& p = GetParam();
    const std::string first = bytes({0x21, 0x01});
    const std::string second = p.second;
    const std::string stray = bytes({0x61, 0x01, 0xAA});
    if (p.foreignService)
        ecu.config().answer = [&](const std::string& r) {
            return r == first ? bytes({0x62, 0x01, 0xAA}) : Tp20Ecu::defaultAnswer(r);
        };
    if (p.unasked) {
        h.run(100);
        ecu.sendMessage(stray);
        h.run(100);
    }
    if (p.lateMs > 0) {
        ecu.config().pending = 1;
        ecu.config().pendingGapMs = p.lateMs;
    }
    if (p.silentLateMs > 0) {
        ecu.config().delayOf = [&](const std::string& r) { return r == first ? p.silentLateMs : -1; };
        ecu.config().channelTestEveryMs = 300;
    }
    h.request(connection, first, 1);
    if (p.secondWaits)
        h.request(connection, second, 2);
    ASSERT_TRUE(h.runUntil([&] { return ecu.requests().size() == 1; }, 2000)) << p.name;
    ecu.config().pending = 0;
    h.runUntil([&] { return h.completions(p.secondWaits ? 2 : 1) > 0; }, 10000);
    h.run(3000);   // a late answer has come by now
    const bool firstAnswered = p.lateMs == 0 && p.silentLateMs == 0 && !p.foreignService;
    if (firstAnswered) {
        EXPECT_EQ(h.answers(1), std::vector<std::string>{Tp20Ecu::defaultAnswer(first)}) << p.name;
    } else if (p.lateMs > 0) {
        EXPECT_EQ(h.answers(1), std::vector<std::string>{bytes({0x7F, 0x21, 0x78})}) << p.name;
    } else {
        EXPECT_TRUE(h.answers(1).empty()) << p.name;
    }
    EXPECT_EQ(h.completions(1), 1) << p.name;
    if (p.secondWaits) {
        EXPECT_EQ(h.answers(2), std::vector<std::string>{Tp20Ecu::defaultAnswer(second)}) << p.name;
        EXPECT_EQ(h.completions(2), 1) << p.name;
    }
    // Nothing under any other id either.
    EXPECT_EQ(h.host.packetsOfType(PT::dataFromConnection).size(),
              size_t(firstAnswered || p.lateMs > 0) + size_t(p.secondWaits))
        << p.name;
    EXPECT_EQ(h.host.logCount("CAN-Lib: TP20: answer "), 1) << p.name;
    if (p.lateMs > 0 || p.silentLateMs > 0) {
        // The late one is the one dropped, once; the request it was late for ended once, said once.
        EXPECT_EQ(h.host.logCount("CAN-Lib: TP20: answer 61 01"), 1) << p.name;
        EXPECT_EQ(h.host.logCount(p.lateMs > 0 ? "CAN-Lib: TP20: response pending: no response within 5000 ms"
                                               : "CAN-Lib: TP20: no answer to request 1 within 1500 ms"),
                  1)
            << p.name;
    }
    const auto expected = std::vector<std::string>{first, second};
    EXPECT_EQ(ecu.requests(), std::vector<std::string>(expected.begin(), expected.begin() + (p.secondWaits ? 2 : 1)))
        << p.name;
    EXPECT_TRUE(ecu.violations().empty()) << p.name << ": " << ecu.violations().front();
    EXPECT_TRUE(h.manager.isConnected(0x17)) << p.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnaskedAnswers,
    ::testing::Values(UnaskedCase{"late answer with nothing queued", 6000, false, false, false},
                      UnaskedCase{"late answer while the next request waits", 6000, false, false, true},
                      UnaskedCase{"another service's answer", 0, true, false, true},
                      UnaskedCase{"unasked message on the idle channel", 0, false, true, true},
                      UnaskedCase{"late after pending while 21 02 waits", 6000, false, false, true, bytes({0x21, 0x02})},
                      UnaskedCase{"late past the wait while 21 02 waits", 0, false, false, true, bytes({0x21, 0x02}),
                                  1700}),
    fixtures::RowName());

TEST_F(Tp20Base, FourChannelsAtMostAndTheFifthFailsOnItsFirstStep) {
    const int32_t addresses[5] = {0x01, 0x02, 0x03, 0x17, 0x15};
    const uint8_t logicals[5] = {0x01, 0x02, 0x03, 0x07, 0x05};
    std::vector<std::unique_ptr<Tp20Ecu>> ecus;
    for (int i = 0; i < 5; ++i) {
        ecus.push_back(std::make_unique<Tp20Ecu>(bus, ecuConfig(logicals[i], 0x740 + i)));
        h.addEcu(*ecus.back());
    }
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(loginOk(addresses[i], 10 + i));
    const auto r = loginResult(addresses[4], 20);
    EXPECT_EQ(r.state, 4);
    // Its one set-up request went out on entry; the guard ends the login on the first step.
    EXPECT_LE(ecus[4]->setupRequestTimes().size(), 1u);
    EXPECT_TRUE(ecus[4]->parameterRequestTimes().empty());
    EXPECT_EQ(SmTp20::registry().connectedCount(), 4);
}

TEST_F(Tp20Base, TwoLoginsInConnectionSetupCannotBothTakeTheLastPlace) {
    const int32_t addresses[5] = {0x01, 0x02, 0x03, 0x17, 0x15};
    const uint8_t logicals[5] = {0x01, 0x02, 0x03, 0x07, 0x05};
    std::vector<std::unique_ptr<Tp20Ecu>> ecus;
    for (int i = 0; i < 5; ++i) {
        ecus.push_back(std::make_unique<Tp20Ecu>(bus, ecuConfig(logicals[i], 0x740 + i)));
        h.addEcu(*ecus.back());
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(loginOk(addresses[i], 10 + i));
    h.login(addresses[3], 20);
    h.login(addresses[4], 21);
    h.run(2000);
    const int connected = (h.connectionOf(20) != -1) + (h.connectionOf(21) != -1);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(SmTp20::registry().connectedCount(), 4);
}

TEST_F(Tp20Base, ReceiveIdsAreUniqueAndFreeAgainOnlyWhenTheMachineIsGone) {
    Tp20Ecu a{bus, ecuConfig(0x01, 0x740)};
    Tp20Ecu b{bus, ecuConfig(0x07, 0x741)};
    h.addEcu(a);
    h.addEcu(b);
    ASSERT_TRUE(loginOk(0x01, 1));
    ASSERT_TRUE(loginOk(0x17, 2));
    EXPECT_EQ(a.testerRxId(), 0x300);
    EXPECT_EQ(b.testerRxId(), 0x301);
    h.manager.logout(h.connectionOf(1));
    h.run(400);   // the sweep destroys the machine
    EXPECT_FALSE(SmTp20::registry().inUse(0x300));
    EXPECT_FALSE(SmTp20::registry().inUse(0x740));
    EXPECT_TRUE(SmTp20::registry().inUse(0x301));
    ASSERT_TRUE(loginOk(0x01, 3));
    EXPECT_EQ(a.testerRxId(), 0x300);
}

TEST_F(Tp20Base, Pic18f248WorkaroundSendsOurParametersBeforeARequest) {
    h.device.pic18f248Workaround = 1;
    Tp20Ecu ecu{bus, ecuConfig()};
    h.addEcu(ecu);
    ASSERT_TRUE(loginOk(0x17, 100));
    ASSERT_TRUE(h.runUntil([&] { return h.completions(-4) > 0; }, 3000));
    const auto sent = framesOn(h.sent(), 0x740);
    const auto a1 = std::find_if(sent.begin(), sent.end(),
                                 [](const auto& f) { return f.data == bytes({0xA1, 0x0F, 0x8A, 0xFF, 0x32, 0xFF}); });
    const auto request = std::find_if(sent.begin(), sent.end(), [](const auto& f) { return f.data[0] == 0x10; });
    ASSERT_NE(a1, sent.end());
    EXPECT_LT(a1, request);
    EXPECT_TRUE(ecu.violations().empty()) << ecu.violations().front();
}

TEST_F(Tp20Fixture, CanLogRecordsTheChannelAndIsCappedAfter200DataFrames) {
    const auto logs = [&] { return h.host.packetsOfType(PT::logMsgCan).size(); };
    roundTrip(message(3), 1);
    h.run(5);
    const size_t early = logs();
    EXPECT_GE(early, 4u);   // request, acknowledgement, answer, acknowledgement
    roundTrip(message(5 + 7 * 250), 2, 30000);   // the answer has more than 200 data frames
    h.run(5);
    const size_t capped = logs();
    roundTrip(message(5 + 7 * 50), 3, 30000);
    h.run(5);
    EXPECT_EQ(logs(), capped);   // nothing more is reported while connected
    h.manager.logout(connection);
    h.run(300);
    EXPECT_LE(logs() - capped, 100u);
    EXPECT_GT(logs(), capped);
}

} // namespace
