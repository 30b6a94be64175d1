#pragma once
// What an AT-command adapter sends back, decoded at the edge: one parse function turns the collected
// bytes into a typed reply, and small parsers turn its lines into ECU data (hex lines, CAN frames).
// Nothing here touches a port.
#include "shared/framework/Parsed.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vantry {

// An answer is capped: a 4095-byte message as CAN hex lines is about 16 KB; several ECUs fit twice.
constexpr std::size_t kMaxReply = 32768;
// Lines longer than this are no adapter line; patterns only ever see bounded text.
constexpr std::size_t kMaxLine = 256;
// Identity texts kept in the device information.
constexpr std::size_t kMaxIdentityText = 64;

struct Reply {
    enum class Status {
        Answered,    // the prompt came
        TimedOut,    // no prompt within the time
        WriteFailed, // the command could not be written
        Refused,     // the command itself was not sendable (CR, LF or NUL inside)
        Overflow     // the adapter kept talking beyond kMaxReply
    };
    Status status = Status::TimedOut;
    std::string raw;                // bytes as they came (NULs removed), up to and including the prompt
    std::string text;               // trimmed answer without the echoed command
    std::vector<std::string> lines; // text split at CR (CR LF reads as CR), blanks trimmed, empty lines gone
    bool prompt = false;
    std::size_t droppedAfterPrompt = 0; // bytes that followed the prompt in its chunk

    bool answered() const { return status == Status::Answered; }
    // A real answer with exactly this text.
    bool is(const std::string& s) const { return answered() && text == s; }
    // A real answer with some text.
    bool hasText() const { return answered() && !text.empty(); }
    // The text for logs and the adapter log file: "ERROR: TIMEOUT", "ERROR: WRITE", or the text.
    std::string logForm() const;
    // The lines joined by single CRs: CR LF and empty lines no longer matter.
    std::string joined() const;

    static Reply failure(Status status);
};

// The one parse function. `collected` is what was read for one command; the answer ends at its last
// '>' (what follows is counted as dropped). Without a '>' the reply is TimedOut. With a command given,
// an echo of it at the start is removed.
Reply parseReply(const std::string& collected, const std::string& echoOf = std::string());

// Text split at CR and LF, blanks trimmed, empty lines dropped.
std::vector<std::string> splitLines(const std::string& text);

// The reply's text without a leading echo of the command, then without leading CR and LF.
std::string stripEcho(const std::string& command, const std::string& answer);

// A line made wholly of hex pairs, blank-separated or not ("41 00 BE" or "4100BE"), as bytes; any
// other line is refused, saying why.
Plugin::Parsed<std::string> hexLine(const std::string& line);

// One CAN frame line of an adapter with headers on: "7E8 06 41 00 BE 3E B8 11" (11-bit) or
// "18 DA F1 10 06 41 00 BE 3E B8 11" (29-bit). 1 to 8 data bytes; any other line is refused, saying why.
struct CanLine {
    uint32_t identifier = 0;
    int address = 0;      // 11-bit: the identifier; 29-bit: its low byte (the ECU)
    bool extended = false;
    std::string frame;    // the data bytes, PCI first
};
Plugin::Parsed<CanLine> parseCanLine(const std::string& line);

// Adapter text fit for the device information: control and non-ASCII bytes dropped, bounded.
std::string identityText(const std::string& text, std::size_t maxLength = kMaxIdentityText);

} // namespace Vantry
