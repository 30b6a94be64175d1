#pragma once
// The interface's byte-coded commands and the frames it answers with: a first byte that tells the
// frame and its length, and the data frame (02, n, n bytes of userdata) that carries the ECU
// answers. The decoders cut a data frame's userdata into ECU messages, one decoder a vehicle
// protocol the interface can find.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace WexleyFrames {

// The interface's commands.
namespace hwCmd {
extern const std::string identify, getVersion, getProtocol, searchProtocol, searchProtocol2800, idle, sendRequest,
    ack, kwpStopCommunication, firmware2600Setup;
}

constexpr size_t kMaxFrame = 257; // 02, n, up to 255 data bytes

inline uint8_t at(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// One answer frame read outside a command is whole (by its first byte).
bool frameComplete(const std::string& frame);
// How long the frame that starts the bytes is: 0 while that cannot be told yet, -1 for a first
// byte that starts no frame.
int frameLength(const std::string& bytes);

// What the decoders make of a data frame's userdata: ECU messages with their addresses, or why
// nothing (a log text).
struct Answer {
    std::string data;
    int32_t address = -1;
};
struct Decoded {
    std::vector<Answer> answers;
    std::string error; // the log text's explanation; empty when all was taken
};
Decoded decodeCan11(const std::string& userdata);
Decoded decodeCan29(const std::string& userdata);
Decoded decodeIso9141(const std::string& userdata);
Decoded decodeKwp(const std::string& userdata);

} // namespace WexleyFrames
