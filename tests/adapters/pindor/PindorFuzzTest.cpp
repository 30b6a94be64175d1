// Random bytes into the receive path of a connected driver (run under the sanitizers): nothing
// crashes, the buffers keep their bounds, and the driver still answers afterwards.
#include "tests/adapters/pindor/PindorRig.h"

#include <gtest/gtest.h>

#include <random>

namespace pindor_test {
namespace {

std::string randomBytes(std::mt19937& rng, size_t n, bool lineLike) {
    static const char alphabet[] = "tTzV0123456789ABCDEFabcdefG\r\r\r\a";
    std::uniform_int_distribution<int> any(0, 255);
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(lineLike ? alphabet[pick(rng)] : char(any(rng)));
    return out;
}

TEST(PindorFuzz, RandomBytesIntoReadLines) {
    Rig rig;
    Pindor::Sm& driver = rig.make();
    ASSERT_TRUE(rig.connect());
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<size_t> length(0, 600);
    for (int round = 0; round < 3000; ++round) {
        rig.port.feedNow(randomBytes(rng, length(rng), round % 2 == 0));
        rig.clock.advanceMs(1);
        driver.iterate();
        rig.flushResults();
        ASSERT_LE(driver.receiveBuffer.pending(), Pindor::LineCutter::kMaxPending);
        ASSERT_LE(driver.keptLines.size(), Pindor::kMaxKeptLines);
        rig.host.clear();
    }
    rig.port.setSilent(true);
    rig.port.setSilent(false);
    EXPECT_TRUE(driver.isConnected());
    // A BEL or CR in the noise may still be waiting; the answer after it is whole.
    const auto answer = driver.execCommand("V", 2000);
    ASSERT_FALSE(answer.empty());
    const auto version = Pindor::versionOf(answer.back());
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version.value(), "V1011");
}

TEST(PindorFuzz, RandomLinesIntoProcessRxLine) {
    Rig rig;
    Pindor::Sm& driver = rig.make();
    ASSERT_TRUE(rig.connect());
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> length(0, 40);
    for (int i = 0; i < 20000; ++i) {
        std::string line = randomBytes(rng, length(rng), i % 3 != 0);
        if (i % 2 == 0)
            line.insert(0, "t");
        driver.processRxLine(line);
        if (i % 500 == 0)
            rig.host.clear();
    }
    SUCCEED();
}

} // namespace
} // namespace pindor_test
