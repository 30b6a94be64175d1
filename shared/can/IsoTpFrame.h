#pragma once
// ISO 15765-2 frames on classic 8-byte CAN: one parse function per frame type, each answering a typed
// value or a precise error, and the builders for what we send. The machines react to these values,
// never to raw offsets.
#include "shared/framework/Parsed.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace IsoTp {

constexpr int kMaxMessage = 4095;       // largest length a first frame can announce
constexpr int kFrameBytes = 8;
constexpr char kPadByte = 0x55;         // what we fill our frames up to 8 bytes with
constexpr int kSingleMax = 7;
constexpr int kFirstFramePayload = 6;
constexpr int kConsecutivePayload = 7;

enum class FrameType { Single, First, Consecutive, FlowControl, Unknown };

// The frame type named by the high nibble of byte 0; Unknown for an empty frame or nibble 4..F.
FrameType frameType(const std::string& data);

struct SingleFrame {
    std::string payload;                // exactly the announced length, padding cut off
};
struct FirstFrame {
    int length = 0;                     // announced message length, 8..4095
    std::string payload;                // the message bytes this frame carries (6)
};
struct ConsecutiveFrame {
    int sequence = 0;                   // 0..15
    std::string payload;                // everything after byte 0, padding included
};
enum class FlowStatus : uint8_t { ContinueToSend = 0, Wait = 1, Overflow = 2 };
struct FlowControl {
    FlowStatus status = FlowStatus::ContinueToSend;
    int blockSize = 0;
    int stmin = 0;                      // byte 2 as sent
};

using Plugin::Parsed;

Parsed<SingleFrame> parseSingleFrame(const std::string& data);
Parsed<FirstFrame> parseFirstFrame(const std::string& data);
Parsed<ConsecutiveFrame> parseConsecutiveFrame(const std::string& data);
// Flow control counts only as a full 8-byte frame with a known flow status.
Parsed<FlowControl> parseFlowControl(const std::string& data);

// The frames of one message, not yet padded: one single frame for 1..7 bytes, else a first frame and
// consecutive frames numbered 1, 2, ... modulo 16. Empty for an empty message or one above 4095 bytes.
std::vector<std::string> segment(const std::string& message);

// Fills a frame up to 8 bytes with 0x55; a longer frame is left alone.
std::string pad(std::string frame);

std::string flowControlFrame(FlowStatus status, int blockSize, int stmin);

// Reassembles one segmented message from its first and consecutive frames. Every step checks the
// sequence number and the announced length; a gap or a stray frame leaves the message unfinished
// and says why, so corrupted data is never handed on.
class Reassembly {
public:
    enum class Step { Ignored, Progress, Complete, Dropped };

    void begin(const FirstFrame& first);
    // Ignored: no message in progress. Dropped: wrong sequence number, the partial message is gone.
    Step add(const ConsecutiveFrame& cf);
    bool active() const { return active_; }
    int announced() const { return announced_; }
    int nextSequence() const { return nextSeq_; }
    const std::string& data() const { return data_; }
    const std::string& error() const { return error_; }
    void clear();

private:
    bool active_ = false;
    int announced_ = 0;
    int nextSeq_ = 1;
    std::string data_;
    std::string error_;
};

} // namespace IsoTp
