/*
 * Turns TP 2.0 and TP 1.6 channel frames into typed values and back. Each parse function first
 * classifies the frame by its first byte through kindOf, then checks the length and answers either
 * a value or a refusal with the offending numbers. The builders mask sequence numbers to 4 bits
 * and do not check payload length. Reception keeps the receiver's expected sequence, the last 15
 * in-sequence frames and a broken flag, and the connected states call judge or take per data frame
 * and restart or breakOff around whole messages.
 */
#include "shared/can/TpFrame.h"

#include "shared/framework/Hex.h"

#include <algorithm>
#include <cstdio>

namespace Tp {
using Plugin::refusal;

const std::string kOwnParameters{0x0F, char(0x8A), char(0xFF), 0x32, char(0xFF)};

int32_t decodeTimingByte(uint8_t byte) {
    static const int32_t tenthsPerUnit[4] = {1, 10, 100, 1000};
    // Integer division drops sub-millisecond parts: 0x05 is 5 tenths, giving 0 ms; 0x45 is 5 units
    // of 1 ms, giving 5.
    return (int32_t(byte & 0x3F) * tenthsPerUnit[byte >> 6]) / 10;
}

std::optional<int32_t> setupId(uint8_t low, uint8_t high) {
    // Example: low 0x40 with high 0x07 gives 0x740; high 0x17 has bit 0x10 set and gives no id.
    if (high & 0x10)
        return std::nullopt;
    const int32_t id = (int32_t(high) << 8) | low;
    // High 0x08 or above would give 0x800 or more, beyond 11 bits, and is refused.
    if (id > 0x7FF)
        return std::nullopt;
    return id;
}

FrameKind kindOf(const std::string& data) {
    if (data.empty())
        return FrameKind::Empty;
    const uint8_t b0 = byteAt(data, 0);
    // Data frames are tested first, so any byte below 0x40 is data whatever its nibbles.
    if (b0 < 0x40)
        return FrameKind::Data;
    // Nibble tests precede the switch because acknowledgements carry a sequence in their low
    // nibble, so 0xB3 and 0x9F match no single case value.
    if ((b0 >> 4) == 0xB)
        return FrameKind::Ack;
    if ((b0 >> 4) == 0x9)
        return FrameKind::NotReady;
    switch (b0) {
    case kParametersRequest: return FrameKind::ParametersRequest;
    case kParametersAnswer: return FrameKind::ParametersAnswer;
    case kChannelTest: return FrameKind::ChannelTest;
    case kBreak: return FrameKind::Break;
    case kDisconnect: return FrameKind::Disconnect;
    default: return FrameKind::Other;
    }
}

DataOp dataOp(bool ackWanted, bool last) {
    if (ackWanted)
        return last ? DataOp::AckLast : DataOp::AckMore;
    return last ? DataOp::Last : DataOp::More;
}

Parsed<DataFrame> parseDataFrame(const std::string& data) {
    if (data.empty())
        return Parsed<DataFrame>::bad("empty frame");
    if (data.size() > 8)
        return Parsed<DataFrame>::bad(refusal("data frame has %d bytes, at most 8 fit", int(data.size())));
    const uint8_t b0 = byteAt(data, 0);
    if (b0 >= 0x40)
        return Parsed<DataFrame>::bad(refusal("first byte %02x is no data frame", b0));
    DataFrame f;
    // With b0 below 0x40 the high nibble is 0 to 3, so every cast lands on a named DataOp.
    f.op = static_cast<DataOp>(b0 >> 4);
    f.sequence = b0 & 0x0F;
    // A one-byte frame yields an empty payload, which is allowed.
    f.payload = data.substr(1);
    return Parsed<DataFrame>::good(std::move(f));
}

std::string dataFrame(DataOp op, int sequence, const std::string& payload) {
    // Sequence 17 is sent as 1; the caller must keep the payload to at most 7 bytes.
    return std::string(1, char((uint8_t(op) << 4) | (sequence & 0x0F))) + payload;
}

Parsed<MessageStart> parseMessageStart(const DataFrame& frame) {
    if (frame.payload.size() < 3)
        return Parsed<MessageStart>::bad(
            refusal("first frame carries %d bytes, a length word and one byte need 3", int(frame.payload.size())));
    const int word = (int(byteAt(frame.payload, 0)) << 8) | byteAt(frame.payload, 1);
    MessageStart s;
    // Example: bytes 80 05 give declared 5 with the flag set; bytes 00 05 give 5 without it.
    s.declared = word & 0x7FFF;
    s.lengthFlag = (word & 0x8000) != 0;
    s.bytes = frame.payload.substr(2);
    return Parsed<MessageStart>::good(std::move(s));
}

Parsed<Ack> parseAck(const std::string& data) {
    const FrameKind kind = kindOf(data);
    if (kind != FrameKind::Ack && kind != FrameKind::NotReady)
        return Parsed<Ack>::bad("not an acknowledgement");
    if (data.size() != 1)
        return Parsed<Ack>::bad(refusal("acknowledgement has %d bytes, 1 expected", int(data.size())));
    const uint8_t b0 = byteAt(data, 0);
    // Both 0xB? and 0x9? pass the kind check; only nibble B means ready.
    return Parsed<Ack>::good(Ack{(b0 >> 4) == 0xB, b0 & 0x0F});
}

std::string ackFrame(bool ready, int sequence) {
    return std::string(1, char((ready ? 0xB0 : 0x90) | (sequence & 0x0F)));
}

Parsed<ChannelParameters> parseParameters(const std::string& data, Fit fit) {
    const FrameKind kind = kindOf(data);
    if (kind != FrameKind::ParametersRequest && kind != FrameKind::ParametersAnswer)
        return Parsed<ChannelParameters>::bad("not a parameters frame");
    const int n = int(data.size());
    // With Fit::AtLeast, bytes after the sixth are ignored.
    if (n < 6 || (fit == Fit::Exactly && n != 6))
        return Parsed<ChannelParameters>::bad(
            refusal(fit == Fit::Exactly ? "parameters frame has %d bytes, 6 expected"
                                       : "parameters frame has %d bytes, at least 6 expected",
                   n));
    ChannelParameters p;
    p.answer = kind == FrameKind::ParametersAnswer;
    p.blockSize = byteAt(data, 1);
    p.t1 = byteAt(data, 2);
    p.t2 = byteAt(data, 3);
    p.t3 = byteAt(data, 4);
    p.t4 = byteAt(data, 5);
    return Parsed<ChannelParameters>::good(p);
}

std::string parametersFrame(bool answer, const ChannelParameters& p) {
    return std::string{char(answer ? kParametersAnswer : kParametersRequest), char(p.blockSize), char(p.t1),
                       char(p.t2), char(p.t3), char(p.t4)};
}

std::string ownParametersFrame(bool answer) {
    return std::string(1, char(answer ? kParametersAnswer : kParametersRequest)) + kOwnParameters;
}

Parsed<Control> parseControl(const std::string& data) {
    const FrameKind kind = kindOf(data);
    if (kind != FrameKind::ChannelTest && kind != FrameKind::Break && kind != FrameKind::Disconnect)
        return Parsed<Control>::bad("not a control frame");
    if (data.size() != 1)
        return Parsed<Control>::bad(refusal("control frame %02x has %d bytes, 1 expected", byteAt(data, 0),
                                           int(data.size())));
    // The kind check has already limited the byte to A3, A4 or A8, so the cast is always a named
    // Control.
    return Parsed<Control>::good(static_cast<Control>(byteAt(data, 0)));
}

Parsed<SetupAnswer> parseSetupAnswer(const std::string& data) {
    if (data.size() < 7)
        return Parsed<SetupAnswer>::bad(refusal("set-up answer has %d bytes, at least 7 expected", int(data.size())));
    if (byteAt(data, 0) != 0x00 || byteAt(data, 1) != 0xD0)
        return Parsed<SetupAnswer>::bad(
            refusal("set-up answer starts %02x %02x, 00 d0 expected", byteAt(data, 0), byteAt(data, 1)));
    SetupAnswer a;
    // Each id may be empty on its own without the parse failing; callers must check both. Bytes
    // after the seventh are ignored.
    a.testerRxId = setupId(byteAt(data, 2), byteAt(data, 3));
    a.testerTxId = setupId(byteAt(data, 4), byteAt(data, 5));
    a.applicationType = byteAt(data, 6);
    return Parsed<SetupAnswer>::good(a);
}

Parsed<int32_t> parseTp16SetupAnswer(const std::string& data) {
    if (data.size() != 3)
        return Parsed<int32_t>::bad(refusal("set-up answer has %d bytes, 3 expected", int(data.size())));
    if (byteAt(data, 0) != 0x00 || byteAt(data, 1) != 0xD0)
        return Parsed<int32_t>::bad(
            refusal("set-up answer starts %02x %02x, 00 d0 expected", byteAt(data, 0), byteAt(data, 1)));
    // n ranges over 0 to 0xFF, so the id lies between 0x700 and 0x7FF.
    return Parsed<int32_t>::good(0x700 + byteAt(data, 2));
}

Reception::Verdict Reception::judge(const DataFrame& frame) const {
    // Broken takes precedence, even over a frame that has the expected sequence.
    if (broken_)
        return Verdict::Broken;
    if (frame.sequence == expected_)
        return Verdict::InSequence;
    // A repeat must match both sequence and payload of a recorded frame; the same sequence with
    // other bytes is out of sequence.
    const bool seen = std::find(recent_.begin(), recent_.end(), frame) != recent_.end();
    return seen ? Verdict::Repeat : Verdict::OutOfSequence;
}

Reception::Step Reception::take(const DataFrame& frame) {
    Step step;
    step.verdict = judge(frame);
    if (step.verdict == Verdict::Broken) {
        // The end of the broken message: what follows is new.
        if (frame.last())
            broken_ = false;
        // Returning here leaves ackSequence at -1, so a broken frame is never acknowledged.
        return step;
    }
    if (step.verdict == Verdict::InSequence) {
        recent_.push_back(frame);
        if (recent_.size() > kRecent)
            recent_.pop_front();
        // Wraps from 15 back to 0.
        expected_ = (expected_ + 1) & 0x0F;
    }
    if (frame.ackWanted())
        step.ackSequence = expected_;
    return step;
}

void Reception::restart(int sequence) {
    expected_ = sequence & 0x0F;
    // Clearing recent_ stops frames of the old numbering from being taken as repeats.
    recent_.clear();
    broken_ = false;
}

void Reception::breakOff() {
    recent_.clear();
    // The expected sequence stays as it was; restart sets a new one.
    broken_ = true;
}

} // namespace Tp
