#pragma once
// TP 2.0 frames, and the TP 1.6 frames of the same shape, as parsed values: one parse function per
// frame, each answering a typed value or a precise refusal, the builders for what we send, and the
// bookkeeping of a receiver that must tell a repeated frame from a new one. The channel states react
// to these values and compare sequence numbers and kinds, never raw offsets.
#include "shared/framework/Parsed.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace Tp {

using Plugin::Parsed;

constexpr uint8_t kParametersRequest = 0xA0;
constexpr uint8_t kParametersAnswer = 0xA1;
constexpr uint8_t kChannelTest = 0xA3;
constexpr uint8_t kBreak = 0xA4;
constexpr uint8_t kDisconnect = 0xA8;
constexpr uint8_t kStopSessionAnswer = 0xC2;
// Our own channel parameters: block size 15, T1 0x8A, T2 0xFF, T3 0x32, T4 0xFF.
extern const std::string kOwnParameters;
// A peer block size above this makes sequence numbers of one block ambiguous.
constexpr int kMaxBlockSize = 15;

// Milliseconds of a timing byte: low 6 bits a count, top 2 bits the unit 0.1, 1, 10 or 100 ms;
// whole milliseconds (0x32 -> 5, 0x8A -> 100).
int32_t decodeTimingByte(uint8_t byte);

// An id of a set-up frame, low byte first. Bit 0x10 of the high byte means "no id" (the other side
// chooses); so does anything wider than 11 bits.
std::optional<int32_t> setupId(uint8_t low, uint8_t high);

// What the first byte of a channel frame names; the parse functions check the rest.
enum class FrameKind {
    Empty,
    Data,               // below 0x40: operation nibble and sequence
    Ack,                // 0xB0 | n: received, ready, n expected next
    NotReady,           // 0x90 | n: received, not ready
    ParametersRequest,  // A0
    ParametersAnswer,   // A1
    ChannelTest,        // A3
    Break,              // A4
    Disconnect,         // A8
    Other
};
FrameKind kindOf(const std::string& data);

// High nibble of a data frame: bit 0x2 clear asks for an acknowledgement, bit 0x1 ends the message.
enum class DataOp : uint8_t { AckMore = 0x0, AckLast = 0x1, More = 0x2, Last = 0x3 };
DataOp dataOp(bool ackWanted, bool last);

struct DataFrame {
    DataOp op = DataOp::More;
    int sequence = 0;        // 0..15
    std::string payload;     // everything after the operation byte; may be empty

    bool ackWanted() const { return op == DataOp::AckMore || op == DataOp::AckLast; }
    bool last() const { return op == DataOp::AckLast || op == DataOp::Last; }
    bool operator==(const DataFrame& o) const {
        return op == o.op && sequence == o.sequence && payload == o.payload;
    }
};
Parsed<DataFrame> parseDataFrame(const std::string& data);
std::string dataFrame(DataOp op, int sequence, const std::string& payload);

// The first data frame of a TP 2.0 message opens with a 16-bit big-endian length word.
struct MessageStart {
    int declared = 0;        // bits 0..14
    bool lengthFlag = false; // bit 15: the ECU says more answers follow (response pending)
    std::string bytes;       // the message bytes this frame carries
};
// Refused when the frame has no room for the length word and one byte.
Parsed<MessageStart> parseMessageStart(const DataFrame& frame);

// One byte: 0xB0 | n (received, ready) or 0x90 | n (received, not ready); n is the next sequence
// the receiver expects.
struct Ack {
    bool ready = true;
    int sequence = 0;
};
Parsed<Ack> parseAck(const std::string& data);
std::string ackFrame(bool ready, int sequence);

// A0 (request) or A1 (answer): block size, T1, T2, T3, T4.
struct ChannelParameters {
    bool answer = false;
    uint8_t blockSize = 0;
    uint8_t t1 = 0, t2 = 0, t3 = 0, t4 = 0;

    // The block size is a signed byte: 0 and 0x80 upwards let no frame out.
    int blockFrames() const { return int8_t(blockSize); }
};
// TP 2.0 takes a parameters frame of at least 6 bytes; TP 1.6 exactly 6.
enum class Fit { AtLeast, Exactly };
Parsed<ChannelParameters> parseParameters(const std::string& data, Fit fit = Fit::AtLeast);
std::string parametersFrame(bool answer, const ChannelParameters& p);
// Our own parameters as A0 (request) or A1 (answer to a channel test, or ahead of a request).
std::string ownParametersFrame(bool answer);

// A3, A4 and A8 are one byte each.
enum class Control : uint8_t { ChannelTest = 0xA3, Break = 0xA4, Disconnect = 0xA8 };
Parsed<Control> parseControl(const std::string& data);

// TP 2.0 set-up answer on 0x200 + logical address: 00 D0, the tester's receive id, the ECU's receive
// id (each low byte first), the application type. An id marked invalid (0x10 in its high byte) or
// wider than 11 bits is no id.
struct SetupAnswer {
    std::optional<int32_t> testerRxId;
    std::optional<int32_t> testerTxId;
    uint8_t applicationType = 0;
};
Parsed<SetupAnswer> parseSetupAnswer(const std::string& data);
// TP 1.6 set-up answer: exactly 00 D0 n; the ECU then transmits on 0x700 + n, which is returned.
Parsed<int32_t> parseTp16SetupAnswer(const std::string& data);

// The receiving side of a channel: the sequence expected next, and the frames already taken that the
// sender may send again, because it missed our acknowledgement (its T1 ran out and it repeats the
// block) or because we asked it to resend from a sequence number. A frame is a repeat when it carries
// the sequence and the bytes of one of the last 15 frames taken: a block has at most 15 frames, so
// those are all a sender can still resend, and none of them has the sequence expected next.
// After we broke a message off (A4), the sender may still send the frames it already had on their
// way: every data frame is taken as one of them (Broken) until one ends the message, or until the
// sender shows that it heard what we sent since (`endBreak`: it acknowledged our next request, so
// what follows is new). Such frames are dropped and get no acknowledgement.
class Reception {
public:
    enum class Verdict { InSequence, Repeat, OutOfSequence, Broken };
    struct Step {
        Verdict verdict = Verdict::OutOfSequence;
        int ackSequence = -1;   // the acknowledgement to send, -1 when the frame asks for none
    };
    static constexpr size_t kRecent = 15;

    // How a frame would be taken, without taking it.
    Verdict judge(const DataFrame& frame) const;
    // An in-sequence frame is recorded and the expected sequence moves on; a repeat or a frame out of
    // sequence changes nothing and its payload must not be used. A frame that asks for an
    // acknowledgement gets exactly one, naming the sequence now expected: for a frame out of sequence
    // that asks the sender to resend from there.
    Step take(const DataFrame& frame);
    int expected() const { return expected_; }
    // A new start: `sequence` is expected next and no frame taken before counts any more.
    void restart(int sequence);
    // The message under way is given up: nothing of it counts as taken, and the frames still coming
    // of it are Broken.
    void breakOff();
    void endBreak() { broken_ = false; }
    bool broken() const { return broken_; }

private:
    int expected_ = 0;
    std::deque<DataFrame> recent_;
    bool broken_ = false;
};

} // namespace Tp
