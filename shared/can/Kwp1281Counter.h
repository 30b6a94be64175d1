#pragma once
// KWP1281 counts every block, the tester's and the ECU's, one up from the block before it; so the
// counter of an ECU block tells whether it answers the tester's block in flight.
#include <cstdint>
#include <optional>

namespace Tp {

enum class BlockVerdict {
    Answer,          // the counter our block asks for
    Jump,            // another counter ahead: taken, and said
    PreviousAgain,   // the ECU's previous block again: it did not take ours
    Crossed,         // our own counter: a block the ECU sent before ours reached it
    Late,            // the block we stopped waiting for, after all
};

// An ECU block with `counter` while the answer to our block `sent` is due. `previous`: the counter
// of the ECU's last block taken (none after a lost turn); `lost`: the counter of the ECU block we
// gave up waiting for, when there is one.
inline BlockVerdict judgeAnswerCounter(uint8_t counter, uint8_t sent, std::optional<uint8_t> previous,
                                       std::optional<uint8_t> lost) {
    if (counter == uint8_t(sent + 1))
        return BlockVerdict::Answer;
    if (counter == sent)
        return BlockVerdict::Crossed;
    if (previous && counter == *previous)
        return BlockVerdict::PreviousAgain;
    if (lost && counter == *lost)
        return BlockVerdict::Late;
    return BlockVerdict::Jump;
}

} // namespace Tp
