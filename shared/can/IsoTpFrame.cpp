/*
 * Turns raw CAN frame bytes into checked ISO-TP values and builds the frames sent out. Each parse
 * function first checks the type nibble through frameType, then the length rules of that frame,
 * and answers a good value or a refusal text. segment splits an outgoing message into a first
 * frame and consecutive frames, and pad and flowControlFrame fill frames to 8 bytes. Reassembly
 * holds one incoming message: begin starts it from a parsed first frame, add appends consecutive
 * frames in sequence order until the announced length is reached, and clear resets it.
 */
#include "shared/can/IsoTpFrame.h"

#include "shared/framework/Hex.h"

#include <algorithm>
#include <cstdio>

namespace IsoTp {
using Plugin::refusal;

FrameType frameType(const std::string& data) {
    if (data.empty())
        return FrameType::Unknown;
    // The high nibble of byte 0 is the frame type, so byte 0x21 gives 2, a consecutive frame.
    switch (byteAt(data, 0) >> 4) {
    case 0: return FrameType::Single;
    case 1: return FrameType::First;
    case 2: return FrameType::Consecutive;
    case 3: return FrameType::FlowControl;
    default: return FrameType::Unknown;
    }
}

Parsed<SingleFrame> parseSingleFrame(const std::string& data) {
    if (frameType(data) != FrameType::Single)
        return Parsed<SingleFrame>::bad("not a single frame");
    // The low nibble is the payload length, and `there` counts every byte after byte 0, padding
    // included. For example, 0x03 in an 8-byte frame gives length 3 with 7 there, and the substr
    // drops the 4 pad bytes.
    const int length = byteAt(data, 0) & 0x0F;
    const int there = int(data.size()) - 1;
    if (length == 0)
        return Parsed<SingleFrame>::bad("single frame says 0 bytes");
    if (length > kSingleMax)
        return Parsed<SingleFrame>::bad(refusal("single frame says %d bytes, at most 7 fit", length));
    if (length > there)
        return Parsed<SingleFrame>::bad(refusal("single frame says %d bytes, %d there", length, there));
    return Parsed<SingleFrame>::good(SingleFrame{data.substr(1, size_t(length))});
}

Parsed<FirstFrame> parseFirstFrame(const std::string& data) {
    if (frameType(data) != FrameType::First)
        return Parsed<FirstFrame>::bad("not a first frame");
    if (int(data.size()) != kFrameBytes)
        return Parsed<FirstFrame>::bad(refusal("first frame has %d bytes, needs 8", int(data.size())));
    // The 12-bit length is the low nibble of byte 0 followed by all of byte 1, so 0x10 0x14
    // announces 20 bytes.
    const int length = ((byteAt(data, 0) & 0x0F) << 8) | byteAt(data, 1);
    // Up to 7 bytes go in a single frame; a shorter announced length does not fit the frame it came in.
    if (length < kFrameBytes)
        return Parsed<FirstFrame>::bad(refusal("first frame says %d bytes, at least 8 expected", length));
    // With exactly 8 bytes checked, substr(2) is the 6 message bytes after the two header bytes.
    return Parsed<FirstFrame>::good(FirstFrame{length, data.substr(2)});
}

Parsed<ConsecutiveFrame> parseConsecutiveFrame(const std::string& data) {
    if (frameType(data) != FrameType::Consecutive)
        return Parsed<ConsecutiveFrame>::bad("not a consecutive frame");
    if (data.size() < 2)
        return Parsed<ConsecutiveFrame>::bad("consecutive frame carries no data");
    // The payload keeps its padding; Reassembly::add trims it against the announced length.
    return Parsed<ConsecutiveFrame>::good(ConsecutiveFrame{byteAt(data, 0) & 0x0F, data.substr(1)});
}

Parsed<FlowControl> parseFlowControl(const std::string& data) {
    if (frameType(data) != FrameType::FlowControl)
        return Parsed<FlowControl>::bad("not a flow control frame");
    if (int(data.size()) != kFrameBytes)
        return Parsed<FlowControl>::bad(refusal("flow control has %d bytes, needs 8", int(data.size())));
    const int status = byteAt(data, 0) & 0x0F;
    // Only 0..2 have a FlowStatus enumerator, so the cast below stays in range.
    if (status > 2)
        return Parsed<FlowControl>::bad(refusal("flow control has unknown status %d", status));
    return Parsed<FlowControl>::good(
        FlowControl{static_cast<FlowStatus>(status), byteAt(data, 1), byteAt(data, 2)});
}

std::vector<std::string> segment(const std::string& message) {
    std::vector<std::string> frames;
    const size_t n = message.size();
    // 4095 is the most the 12-bit length field of a first frame can hold.
    if (n == 0 || n > size_t(kMaxMessage))
        return frames;
    if (n <= size_t(kSingleMax)) {
        frames.push_back(std::string(1, char(n)) + message);
        return frames;
    }
    std::string first;
    // Here n is at most 4095, so n >> 8 fits in the low nibble beside type 1.
    first += char(0x10 | (n >> 8));
    first += char(n & 0xFF);
    first += message.substr(0, kFirstFramePayload);
    frames.push_back(std::move(first));
    int sequence = 1;
    // For example, 20 bytes give a first frame with bytes 0..5, then 0x21 carrying bytes 6..12 and
    // 0x22 carrying bytes 13..19. The last consecutive frame may be shorter than 7.
    for (size_t at = kFirstFramePayload; at < n; at += kConsecutivePayload) {
        frames.push_back(std::string(1, char(0x20 | sequence)) + message.substr(at, kConsecutivePayload));
        // After 15 the sequence wraps to 0, not to 1.
        sequence = (sequence + 1) & 0x0F;
    }
    return frames;
}

std::string pad(std::string frame) {
    if (frame.size() < size_t(kFrameBytes))
        frame.append(size_t(kFrameBytes) - frame.size(), kPadByte);
    return frame;
}

std::string flowControlFrame(FlowStatus status, int blockSize, int stmin) {
    std::string frame;
    frame += char(0x30 | static_cast<int>(status));
    // Masking cuts block size and STmin to one byte each.
    frame += char(blockSize & 0xFF);
    frame += char(stmin & 0xFF);
    return pad(std::move(frame));
}

void Reassembly::begin(const FirstFrame& first) {
    active_ = true;
    announced_ = first.length;
    nextSeq_ = 1;
    // The 6 bytes of the first frame start the message, and the next consecutive frame must carry
    // sequence 1.
    data_ = first.payload;
    error_.clear();
}

Reassembly::Step Reassembly::add(const ConsecutiveFrame& cf) {
    if (!active_)
        return Step::Ignored;
    if (cf.sequence != nextSeq_) {
        error_ = refusal("consecutive frame %d where %d was due, message dropped", cf.sequence, nextSeq_);
        // Once dropped, the message stays inactive, so later consecutive frames are Ignored until
        // begin is called again; error_ keeps the reason.
        active_ = false;
        data_.clear();
        return Step::Dropped;
    }
    nextSeq_ = (nextSeq_ + 1) & 0x0F;
    // The last frame is padded: take only what the first frame announced.
    const size_t missing = size_t(announced_) - data_.size();
    // For example, with 20 announced and 13 held, a 7-byte payload is taken whole and completes
    // the message; with 18 held, only 2 bytes are taken.
    data_.append(cf.payload, 0, std::min(missing, cf.payload.size()));
    if (data_.size() < size_t(announced_))
        return Step::Progress;
    active_ = false;
    return Step::Complete;
}

void Reassembly::clear() {
    active_ = false;
    announced_ = 0;
    nextSeq_ = 1;
    data_.clear();
    // Unlike a Dropped step, clear also forgets the error text.
    error_.clear();
}

} // namespace IsoTp
