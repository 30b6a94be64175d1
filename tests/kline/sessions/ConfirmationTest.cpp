// Transmit confirmations on whole K-line sessions against the simulated ECU: a request is confirmed
// once, after all its bytes went out, whatever the ECU or the line does; a write that failed
// confirms nothing, and a request none of whose writes succeeded ends once, unconfirmed.
#include "shared/framework/PacketType.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"
#include "tests/kline/sessions/KlineRun.h"

#include <gtest/gtest.h>

namespace {

namespace PT = Device::PacketType;
using Device::Parameter::Data::ConnectionPacket;
using fixtures::bytes;
using fixtures::hexOf;

enum class Session { Kwp2000, Iso9141, Kwp1281 };

enum class Line {
    AnsweredAtOnce,
    EcuLate,           // KWP2000, ISO 9141: the answer after the tester's wait; KWP1281: the ECU sends
                       // its last block again instead of taking ours, which goes out again
    FirstWriteFails,   // the port refuses the request's first write, then takes them
    EveryWriteFails,   // from the request on the port takes no write
};

struct Row {
    const char* name;
    Session session;
    Line line;
};

void PrintTo(const Row& r, std::ostream* os) {
    fixtures::printRow(os, "name", r.name, "session", r.session, "line", r.line);
}

constexpr int32_t kRequestId = 21;

class KlineConfirmation : public ::testing::TestWithParam<Row> {};

TEST_P(KlineConfirmation, ComesOnceAfterTheRequestWasWritten) {
    const Row& row = GetParam();
    sessions_test::KlineRun run;
    std::string request;
    int32_t address = 0x01;
    switch (row.session) {
    case Session::Kwp2000:
        run.ecu.useKwp2000().setBaud(9600).on("10 89", {"50 89"}).on("21 01", {"61 01 AA"});
        request = "21 01";
        break;
    case Session::Iso9141:
        run.ecu.useIso9141().on("01 00", {"41 00 BE 1F B8 10"});
        request = "01 00";
        address = 0x33;
        break;
    case Session::Kwp1281:
        run.ecu.useKwp1281();
        request = "09";
        break;
    }
    if (row.line == Line::EcuLate) {
        if (row.session == Session::Kwp1281) {
            run.ecu.faults.repeatLastBlock = true;
        } else {
            run.ecu.faults.lateRequest = request;
            run.ecu.faults.lateAnswerMs = 2500;
        }
    }
    run.open();
    const int32_t connection = run.login(7, address);
    ASSERT_GT(connection, 0);
    // The session's own start: the greeting of a KWP1281 ECU, the framework's 10 89 on KWP2000.
    if (row.session == Session::Kwp1281)
        ASSERT_TRUE(run.runUntilCount(PT::dataFromConnection, 1));
    else
        run.runFor(300);
    const size_t writesBefore = run.port.eventsOf(fixtures::FakeComPort::LineEvent::Write).size();

    if (row.line == Line::FirstWriteFails)
        run.port.failNextWrite();
    if (row.line == Line::EveryWriteFails)
        run.port.failWrites(true);
    run.request(connection, request, kRequestId);

    const auto confirmations = [&] {
        size_t n = 0;
        for (const auto& p : run.packetsOf(PT::transmitConfirmationConnection))
            n += p.id == kRequestId;
        return n;
    };
    const auto completions = [&] {
        size_t n = 0;
        for (const auto& p : run.packetsOf(PT::responseComplete))
            n += p.id == kRequestId;
        return n;
    };
    const auto answers = [&] {
        size_t n = 0;
        for (const auto& p : run.packetsOf(PT::dataFromConnection))
            n += p.id == kRequestId;
        return n;
    };
    const bool kwp1281 = row.session == Session::Kwp1281;
    const auto ended = [&] {
        if (run.count(PT::loggedOut) > 0)
            return true;
        return kwp1281 ? answers() > 0 : completions() > 0;
    };
    ASSERT_TRUE(run.runUntil(ended, 10000)) << "the request never ended";
    run.runFor(3000);

    const bool written = row.line != Line::EveryWriteFails;
    EXPECT_EQ(confirmations(), written ? 1u : 0u);
    // One end: the response-complete of a frame session (also when the session closes under it),
    // the answer block of KWP1281, or for a request that could not be written the session's end.
    if (!kwp1281) {
        EXPECT_EQ(completions(), 1u);
    }
    if (row.line == Line::EcuLate && !kwp1281) {
        // Past the wait the answer answers nothing any more.
        EXPECT_EQ(answers(), 0u);
    } else if (written) {
        EXPECT_GE(answers(), 1u);
    } else {
        EXPECT_EQ(answers(), 0u);
        EXPECT_EQ(run.count(PT::loggedOut), 1u);
        EXPECT_TRUE(run.host.logContains("Write Error"));
    }
    if (row.line == Line::EcuLate && kwp1281) {
        EXPECT_TRUE(run.host.logContains("readInvertedAnswer")) << "the block did not go out again";
    }
    if (row.line == Line::FirstWriteFails) {
        EXPECT_TRUE(run.host.logContains("Write Error"));
    }
    // The confirmation comes after the request's last write that went out.
    if (written) {
        run.host.collect();
        const auto& packets = run.host.packets();
        double confirmedMs = -1;
        for (const auto& p : packets)
            if (p.type == PT::transmitConfirmationConnection && p.id == kRequestId)
                confirmedMs = p.time;
        const auto writes = run.port.eventsOf(fixtures::FakeComPort::LineEvent::Write);
        ASSERT_GT(writes.size(), writesBefore);
        const double lastWriteMs = double(writes.back().atNs) / 1e6;
        const double offsetMs = run.hardware.now() - run.clock.nowMs();   // device clock over virtual time
        bool before = false;
        for (size_t i = writesBefore; i < writes.size(); ++i)
            before |= double(writes[i].atNs) / 1e6 + offsetMs <= confirmedMs + 1e-6;
        EXPECT_TRUE(before) << "confirmed before any write of the request; last write at " << lastWriteMs;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KlineConfirmation,
    ::testing::Values(Row{"KWP2000: answered at once", Session::Kwp2000, Line::AnsweredAtOnce},
                      Row{"KWP2000: ECU late", Session::Kwp2000, Line::EcuLate},
                      Row{"KWP2000: first write fails", Session::Kwp2000, Line::FirstWriteFails},
                      Row{"KWP2000: every write fails", Session::Kwp2000, Line::EveryWriteFails},
                      Row{"ISO 9141: answered at once", Session::Iso9141, Line::AnsweredAtOnce},
                      Row{"ISO 9141: ECU late", Session::Iso9141, Line::EcuLate},
                      Row{"ISO 9141: first write fails", Session::Iso9141, Line::FirstWriteFails},
                      Row{"ISO 9141: every write fails", Session::Iso9141, Line::EveryWriteFails},
                      Row{"KWP1281: answered at once", Session::Kwp1281, Line::AnsweredAtOnce},
                      Row{"KWP1281: ECU repeats its block", Session::Kwp1281, Line::EcuLate},
                      Row{"KWP1281: first write fails", Session::Kwp1281, Line::FirstWriteFails},
                      Row{"KWP1281: every write fails", Session::Kwp1281, Line::EveryWriteFails}),
    fixtures::RowName());

} // namespace
