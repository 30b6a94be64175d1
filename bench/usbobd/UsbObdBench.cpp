// CPU per frame of the two command protocols, to set beside their wire time: a Sorvik transmit
// command with its CRC-8 and a poll reply with one 8-byte record (14 bytes: 152 us at 921600 baud,
// 47 us at 3000000), and the Wexley decoders on a 20-byte CAN answer and an ISO 9141 answer
// (1.04 ms a byte at 9600 baud).
#include "plugins/sorvik/Sorvik.h"
#include "plugins/wexley/WexleyFrames.h"
#include "shared/framework/Hex.h"

#include <benchmark/benchmark.h>

namespace {

void SorvikTransmitCommandCrc(benchmark::State& state) {
    const std::string command = fromHex("A4 0B 00 78 E0 10 14 49 02 01 57 56 57");
    for (auto _ : state) benchmark::DoNotOptimize(Sorvik::Sm::crc8(command));
}
BENCHMARK(SorvikTransmitCommandCrc);

void SorvikPollReplyOneRecord(benchmark::State& state) {
    std::string reply = fromHex("40 0B 40 78 E8 10 14 49 02 01 57 56 57");
    reply.push_back(char(Sorvik::Sm::crc8(reply)));
    for (auto _ : state) {
        const Sorvik::Reply r = Sorvik::cutReply(reply);
        benchmark::DoNotOptimize(Sorvik::parseRecords(r.bytes));
    }
}
BENCHMARK(SorvikPollReplyOneRecord);

void WexleyDecodeCan11TwentyBytes(benchmark::State& state) {
    const std::string userdata = fromHex("07 E8 10 0A 49 02 01 57 56 57 07 E8 21 5A 5A 5A 31 00 00 00");
    for (auto _ : state) benchmark::DoNotOptimize(WexleyFrames::decodeCan11(userdata));
}
BENCHMARK(WexleyDecodeCan11TwentyBytes);

void WexleyDecodeIso9141TwoEcus(benchmark::State& state) {
    const std::string userdata = fromHex("48 6B 10 41 00 BE 3F B8 11 CA 48 6B 18 41 00 80 00 00 01 E6");
    for (auto _ : state) benchmark::DoNotOptimize(WexleyFrames::decodeIso9141(userdata));
}
BENCHMARK(WexleyDecodeIso9141TwoEcus);

} // namespace
