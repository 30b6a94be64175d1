// A K-line that babbles while a request is in flight, for the KWP2000 and ISO 9141 sessions: what
// they refuse is still logged, a few a second of each kind and then a count, and the request ends
// once.
#include "shared/framework/PacketType.h"
#include "shared/kline/SmIso9141.h"
#include "shared/kline/SmKwp2000.h"
#include "tests/fixtures/Garbage.h"
#include "tests/kline/sessions/ScriptedEcu.h"
#include "tests/kline/sessions/SessionRig.h"

#include <gtest/gtest.h>

#include <random>

namespace sessions_test {
namespace {

namespace PT = Device::PacketType;

struct Outcome {
    size_t responses = 0;
    size_t busiestSecond = 0;
    uint64_t held = 0;
    uint64_t stillHeld = 0;
};

using Noise = std::string (*)(std::mt19937&);

// What the line carries each virtual millisecond for 5 s: random bytes (more than 10400 baud
// carry: a pseudo-terminal babbles at full speed), or frames for the tester with a wrong sum.
std::string randomNoise(std::mt19937& rng) { return fixtures::randomBytes(64, rng); }
std::string badSumFrames(std::mt19937& rng) {
    std::string frame = bytes("83 F1 10") + fixtures::randomBytes(3, rng);
    uint8_t sum = 0;
    for (char c : frame)
        sum = uint8_t(sum + uint8_t(c));
    return frame + char(uint8_t(sum + 1));
}

// The noise, then quiet while the request runs out. The I/O thread would flush the limiter every
// tick; here the test does.
template <class Machine, class Iterate>
Outcome babbleDuringRequest(int32_t protocol, int32_t transport, int32_t parameter, Noise noise) {
    SessionRig rig;
    FrameEcu ecu;
    Driver<Machine, Iterate> d(rig);
    rig.login(protocol, transport, parameter, 10400);
    rig.port.setPeer(&ecu);
    d.create();
    {
        Win32MutexLocker lock(rig.logger.mutex);
        rig.logger.entries.clear(); // the session's start is not the babble's
    }
    rig.request(bytes("01 00"), 21);
    std::mt19937 rng(37);
    for (int ms = 0; ms < 5000; ++ms) {
        rig.port.feedNow(noise(rng));
        d.tick();
        rig.io.repeats.flush();
    }
    for (int ms = 0; ms < 3000; ++ms) {
        d.tick();
        rig.io.repeats.flush();
    }
    Outcome out;
    for (const HostPacket& p : ofType(d.got, PT::responseComplete))
        out.responses += p.id == 21;
    std::vector<LogEntry> entries;
    {
        Win32MutexLocker lock(rig.logger.mutex);
        entries = rig.logger.entries;
    }
    out.busiestSecond = fixtures::busiestLogSecond(entries);
    std::vector<std::string> texts;
    for (const LogEntry& e : entries)
        texts.push_back(e.text);
    out.held = fixtures::heldBackInSummaries(texts).lines;

    out.stillHeld = rig.io.repeats.heldBack();
    return out;
}

TEST(KlineGarbage, RefusalsAreBoundedAndTheRequestEndsOnce) {
    struct Case {
        const char* name;
        Outcome (*run)(int32_t, int32_t, int32_t, Noise);
        int32_t protocol, transport, parameter;
        Noise noise;
        uint64_t heldAtLeast; // lines the summaries must have counted: the limit was needed
    };
    const Case cases[] = {
        {"KWP2000, random bytes", babbleDuringRequest<SmKwp2000::Sm, SmKwp2000::EvIterate>, 3, 6, 0x10, randomNoise, 0},
        {"KWP2000, wrong sums", babbleDuringRequest<SmKwp2000::Sm, SmKwp2000::EvIterate>, 3, 6, 0x10, badSumFrames,
         1}, // it reads only while an answer is awaited
        // The request's echo drowns in the noise: the write fails, and the noise read after it is said
        // byte by byte (clearLineNoise), a few a second.
        {"ISO 9141, random bytes", babbleDuringRequest<SmIso9141::Sm, SmIso9141::EvIterate>, 4, 8, 0x33, randomNoise,
         1000},
    };
    for (const Case& c : cases) {
        const Outcome o = c.run(c.protocol, c.transport, c.parameter, c.noise);
        EXPECT_EQ(o.responses, 1u) << c.name;
        EXPECT_LE(o.busiestSecond, 40u) << c.name;
        EXPECT_GE(o.held, c.heldAtLeast) << c.name;
        EXPECT_EQ(o.stillHeld, 0u) << c.name;
    }
}

} // namespace
} // namespace sessions_test
