// Transmit confirmations on every CAN transport: a request is confirmed once, after the device wrote
// its frames, whatever the ECU or the adapter does; a try whose write failed confirms nothing, and a
// request none of whose tries was written ends once, unconfirmed, with one line that says why.
#include "shared/framework/Hex.h"
#include "shared/framework/PacketType.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/RowName.h"
#include "tests/fixtures/can/CanHarness.h"
#include "tests/fixtures/can/IsoTpEcu.h"
#include "tests/fixtures/can/Tp16Ecu.h"
#include "tests/fixtures/can/Tp20Ecu.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace PT = Device::PacketType;
using fixtures::bytes;
using fixtures::IsoTpEcu;
using fixtures::Tp16Ecu;
using fixtures::Tp20Ecu;

enum class Kind {
    IsoTpSingle,
    IsoTpSegmented,
    IsoTpFunctional,
    IsoTpNoAnswer,
    Tp20,
    Tp16Kwp2000,
    Tp16Kwp1281,
    Tp16Kwp2000Short,   // one frame, which asks for no acknowledgement
    Tp16Kwp1281Short,
};

bool tp16(Kind k) {
    return k == Kind::Tp16Kwp2000 || k == Kind::Tp16Kwp1281 || k == Kind::Tp16Kwp2000Short ||
           k == Kind::Tp16Kwp1281Short;
}
bool kwp1281(Kind k) { return k == Kind::Tp16Kwp1281 || k == Kind::Tp16Kwp1281Short; }

enum class Adapter {
    AnsweredAtOnce,
    EcuLate,           // the ECU is late (its answer, or its acknowledgement): the request goes out again
    FirstWriteFails,   // the adapter cannot write the request's first frame, then it can
    EveryWriteFails,   // from the request on the adapter writes nothing
};

struct Row {
    const char* name;
    Kind kind;
    Adapter adapter;
};

void PrintTo(const Row& r, std::ostream* os) {
    fixtures::printRow(os, "name", r.name, "kind", r.kind, "adapter", r.adapter);
}

const std::map<int32_t, std::pair<int32_t, int32_t>> kIsoTpIds = {{0x01, {0x7E0, 0x7E8}}, {0x02, {0x7E1, 0x7E9}}};
const std::map<int32_t, std::pair<int32_t, int32_t>> kNoIsoTpIds;

constexpr char kNotSent[] = "not sent: the adapter could not write its frames";

bool isoTp(Kind k) {
    return k == Kind::IsoTpSingle || k == Kind::IsoTpSegmented || k == Kind::IsoTpFunctional ||
           k == Kind::IsoTpNoAnswer;
}

// A frame of a request: ISO-TP single, first and consecutive frames, TP data frames. Not the
// acknowledgements, channel tests and disconnects around them.
bool requestFrame(const Plugin::CanPacket& f) { return !f.data.empty() && (uint8_t(f.data[0]) >> 4) < 4; }

int linesWith(fixtures::HostCapture& host, const std::string& text) {
    int n = 0;
    for (const auto& line : host.logTexts())
        n += line.find(text) != std::string::npos;
    return n;
}

// A device with its CAN stack and one ECU of the row's transport, logged in and idle.
struct Rig {
    explicit Rig(Kind k) : kind(k), h(clock, bus, isoTp(k) ? kIsoTpIds : kNoIsoTpIds) {
        h.refuseWrite = [this](const Plugin::CanPacket& f) { return refuses(f); };
        switch (kind) {
        case Kind::IsoTpSingle:
        case Kind::IsoTpSegmented:
        case Kind::IsoTpNoAnswer:
        case Kind::IsoTpFunctional: {
            IsoTpEcu::Config c;
            isoTpEcu = std::make_unique<IsoTpEcu>(bus, c);
            h.addEcu(*isoTpEcu);
            login(kind == Kind::IsoTpFunctional ? 0x33 : 0x01);
            break;
        }
        case Kind::Tp20:
            tp20Ecu = std::make_unique<Tp20Ecu>(bus, Tp20Ecu::Config());
            h.addEcu(*tp20Ecu);
            login(0x17);
            break;
        case Kind::Tp16Kwp2000:
        case Kind::Tp16Kwp1281:
        case Kind::Tp16Kwp2000Short:
        case Kind::Tp16Kwp1281Short: {
            Tp16Ecu::Config c;
            c.blockSize = 1;   // every frame but the last asks for an acknowledgement
            if (!kwp1281(kind)) {
                c.keyByte1 = 0xEF;   // key word 2031
                c.keyByte2 = 0x8F;
            }
            tp16Ecu = std::make_unique<Tp16Ecu>(bus, c);
            h.addEcu(*tp16Ecu);
            login(0x17);
            break;
        }
        }
    }

    void login(int32_t address) {
        h.login(address, 100);
        if (!h.runUntil([&] { return h.connectionOf(100) != -1; }, 8000))
            return;
        connection = h.connectionOf(100);
        // A KWP2000 connection opens its diagnostic session (10 89) first.
        if (kind == Kind::Tp20 || (tp16(kind) && !kwp1281(kind)))
            h.runUntil([&] { return h.completions(-4) > 0; }, 3000);
        h.run(20);
    }

    std::string request() const {
        switch (kind) {
        case Kind::IsoTpSingle:
            return bytes({0x22, 0xF1, 0x90});
        case Kind::IsoTpSegmented:
            return bytes({0x2E, 0xF1, 0x90, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
        case Kind::IsoTpFunctional:
            return bytes({0x01, 0x0C});
        case Kind::IsoTpNoAnswer:
            return bytes({0x3E, 0x80});
        case Kind::Tp20:
            return bytes({0x21, 0x01, 1, 2, 3, 4, 5, 6, 7, 8});   // two frames
        case Kind::Tp16Kwp2000:
            return bytes({0x2E, 0x01, 0x02, 0x03, 0x04});   // framed: two frames
        case Kind::Tp16Kwp1281:
            return bytes({0x29, 0x01, 0x02, 0x03, 0x04, 0x05});   // as a block: two frames
        case Kind::Tp16Kwp2000Short:
            return bytes({0x21, 0x01});
        case Kind::Tp16Kwp1281Short:
            return bytes({0x29, 0x01});
        }
        return std::string();
    }

    bool notice() const { return kind != Kind::IsoTpNoAnswer && !kwp1281(kind); }
    bool answers() const { return kind != Kind::IsoTpNoAnswer; }

    void arm(Adapter a) {
        adapter = a;
        switch (a) {
        case Adapter::EcuLate:
            if (isoTpEcu)
                isoTpEcu->config().lateAnswerMs = 1200;   // after the first reception timeout
            if (tp20Ecu)
                tp20Ecu->setFault(Tp20Ecu::Fault::AckRetransmit, 1, 1);   // it missed a frame
            if (tp16Ecu)
                tp16Ecu->setFault(Tp16Ecu::Fault::AckSilent, 1);
            break;
        default:
            break;
        }
        armed = true;
    }

    bool refuses(const Plugin::CanPacket& f) {
        if (!armed)
            return false;
        if (adapter == Adapter::EveryWriteFails)
            return true;
        if (adapter != Adapter::FirstWriteFails || refusals > 0 || !requestFrame(f))
            return false;
        ++refusals;
        refusedAtMs = clock.nowMs();
        confirmationsAtRefusal = h.confirmations(kRequestId);
        return true;
    }

    // Once the request has ended as its transport ends it.
    bool ended() {
        if (!notice())
            return kwp1281(kind) ? !h.answers(kRequestId).empty() || h.loggedOutCount(connection) > 0
                                              : h.confirmations(kRequestId) > 0 || linesWith(h.host, kNotSent) > 0;
        return h.completions(kRequestId) > 0;
    }

    // The virtual time of the request's confirmation (the packet carries the device's clock).
    double confirmationMs() {
        const auto packets = h.host.packetsOfType(PT::transmitConfirmationConnection);
        for (const auto& p : packets)
            if (p.id == kRequestId)
                return p.time - (h.device.now() - clock.nowMs());
        return -1;
    }

    static constexpr int32_t kRequestId = 7;
    Kind kind;
    fixtures::VirtualClock clock;
    fixtures::CanBus bus;
    fixtures::CanHarness h;
    std::unique_ptr<IsoTpEcu> isoTpEcu;
    std::unique_ptr<Tp20Ecu> tp20Ecu;
    std::unique_ptr<Tp16Ecu> tp16Ecu;
    int32_t connection = -1;
    Adapter adapter = Adapter::AnsweredAtOnce;
    bool armed = false;
    int refusals = 0;
    double refusedAtMs = -1;
    int confirmationsAtRefusal = -1;
};

class Confirmation : public ::testing::TestWithParam<Row> {};

TEST_P(Confirmation, ComesOnceAfterTheWriteThatCarriedTheRequest) {
    const Row& row = GetParam();
    Rig rig(row.kind);
    ASSERT_NE(rig.connection, -1) << "no login";
    auto& h = rig.h;
    const size_t framesBefore = h.sent().size();
    rig.arm(row.adapter);
    h.request(rig.connection, rig.request(), Rig::kRequestId);
    ASSERT_TRUE(h.runUntil([&] { return rig.ended(); }, 20000)) << "the request never ended";
    // Nothing more comes for it: no second confirmation, no second end.
    h.run(3000);

    const bool written = row.adapter != Adapter::EveryWriteFails;
    EXPECT_EQ(h.confirmations(Rig::kRequestId), written ? 1 : 0);
    EXPECT_EQ(h.completions(Rig::kRequestId), rig.notice() ? 1 : 0);
    if (rig.answers()) {
        EXPECT_EQ(h.answers(Rig::kRequestId).size(), written ? 1u : 0u);
    }
    EXPECT_EQ(linesWith(h.host, kNotSent), written ? 0 : 1) << "one line names the cause, only when it is so";
    if (!written) {
        // It is the request's one ending line: no other cause is given for it.
        EXPECT_EQ(linesWith(h.host, "no answer"), 0);
        EXPECT_EQ(linesWith(h.host, "without its answer"), 0);
        EXPECT_EQ(linesWith(h.host, "no flow control"), 0);
    }

    std::vector<Plugin::CanPacket> frames;
    const auto all = h.sent();
    for (size_t i = framesBefore; i < all.size(); ++i)
        if (requestFrame(all[i]))
            frames.push_back(all[i]);
    if (!written) {
        EXPECT_TRUE(frames.empty()) << "a refused frame reached the bus";
        return;
    }
    // The confirmation follows a frame of the request that reached the bus, after any refusal.
    const double confirmedMs = rig.confirmationMs();
    bool writtenBefore = false;
    for (const auto& f : frames)
        writtenBefore |= f.time > rig.refusedAtMs && f.time <= confirmedMs;
    EXPECT_TRUE(writtenBefore) << "confirmed at " << confirmedMs << " ms before the good write";
    if (row.adapter == Adapter::FirstWriteFails) {
        EXPECT_EQ(rig.refusals, 1);
        EXPECT_EQ(rig.confirmationsAtRefusal, 0);
    }
    if (row.adapter == Adapter::EcuLate) {
        // The request, or its frame, did go out again.
        EXPECT_GT(frames.size(), row.kind == Kind::IsoTpSegmented ? 3u : isoTp(row.kind) ? 1u : 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Confirmation,
    ::testing::Values(
        Row{"ISO-TP single: answered at once", Kind::IsoTpSingle, Adapter::AnsweredAtOnce},
        Row{"ISO-TP single: ECU late", Kind::IsoTpSingle, Adapter::EcuLate},
        Row{"ISO-TP single: first write fails", Kind::IsoTpSingle, Adapter::FirstWriteFails},
        Row{"ISO-TP single: every write fails", Kind::IsoTpSingle, Adapter::EveryWriteFails},
        Row{"ISO-TP segmented: answered at once", Kind::IsoTpSegmented, Adapter::AnsweredAtOnce},
        Row{"ISO-TP segmented: ECU late", Kind::IsoTpSegmented, Adapter::EcuLate},
        Row{"ISO-TP segmented: first write fails", Kind::IsoTpSegmented, Adapter::FirstWriteFails},
        Row{"ISO-TP segmented: every write fails", Kind::IsoTpSegmented, Adapter::EveryWriteFails},
        Row{"ISO-TP functional: answered at once", Kind::IsoTpFunctional, Adapter::AnsweredAtOnce},
        Row{"ISO-TP functional: ECU late", Kind::IsoTpFunctional, Adapter::EcuLate},
        Row{"ISO-TP functional: first write fails", Kind::IsoTpFunctional, Adapter::FirstWriteFails},
        Row{"ISO-TP functional: every write fails", Kind::IsoTpFunctional, Adapter::EveryWriteFails},
        Row{"ISO-TP no answer expected: written", Kind::IsoTpNoAnswer, Adapter::AnsweredAtOnce},
        Row{"ISO-TP no answer expected: every write fails", Kind::IsoTpNoAnswer, Adapter::EveryWriteFails},
        Row{"TP 2.0: answered at once", Kind::Tp20, Adapter::AnsweredAtOnce},
        Row{"TP 2.0: ECU late", Kind::Tp20, Adapter::EcuLate},
        Row{"TP 2.0: first write fails", Kind::Tp20, Adapter::FirstWriteFails},
        Row{"TP 2.0: every write fails", Kind::Tp20, Adapter::EveryWriteFails},
        Row{"TP 1.6 KWP2000: answered at once", Kind::Tp16Kwp2000, Adapter::AnsweredAtOnce},
        Row{"TP 1.6 KWP2000: ECU late", Kind::Tp16Kwp2000, Adapter::EcuLate},
        Row{"TP 1.6 KWP2000: first write fails", Kind::Tp16Kwp2000, Adapter::FirstWriteFails},
        Row{"TP 1.6 KWP2000: every write fails", Kind::Tp16Kwp2000, Adapter::EveryWriteFails},
        Row{"TP 1.6 KWP1281: answered at once", Kind::Tp16Kwp1281, Adapter::AnsweredAtOnce},
        Row{"TP 1.6 KWP1281: ECU late", Kind::Tp16Kwp1281, Adapter::EcuLate},
        Row{"TP 1.6 KWP1281: first write fails", Kind::Tp16Kwp1281, Adapter::FirstWriteFails},
        Row{"TP 1.6 KWP1281: every write fails", Kind::Tp16Kwp1281, Adapter::EveryWriteFails},
        // A message of one frame has no acknowledgement to wait for and is not sent again.
        Row{"TP 1.6 KWP2000 one frame: answered at once", Kind::Tp16Kwp2000Short, Adapter::AnsweredAtOnce},
        Row{"TP 1.6 KWP2000 one frame: every write fails", Kind::Tp16Kwp2000Short, Adapter::EveryWriteFails},
        Row{"TP 1.6 KWP1281 one frame: answered at once", Kind::Tp16Kwp1281Short, Adapter::AnsweredAtOnce},
        Row{"TP 1.6 KWP1281 one frame: every write fails", Kind::Tp16Kwp1281Short, Adapter::EveryWriteFails}),
    fixtures::RowName());

} // namespace
