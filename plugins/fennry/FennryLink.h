#pragma once
// The Fennry interface's text protocol on its COM port: one command per write, ASCII ended by CR;
// LF-ended lines back: command answers, K-line login reports, K-line bytes the interface received
// and CAN frames. CommandLink cuts the lines, parses each with one table and keeps the answers in
// four bounded queues; RawComPort lets the K-line machine drive the K-line through it as if it
// were a serial line.
//
// The link is shared by the host's thread (the device machine) and, during a K-line session, the
// K-line machine's I/O thread (through RawComPort): one lock keeps a command and its answer
// together, whoever sends it.
#include "shared/adapters/TunnelPort.h"
#include "shared/framework/ComPort.h"
#include "shared/framework/Parsed.h"
#include "shared/framework/RepeatLimiter.h"
#include "shared/framework/Stopwatch.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Logger;

namespace FennryLink {

// Answer kinds.
enum Kind : int32_t { KindOther = 0, KindIso1 = 1, KindIso2 = 2, KindCan = 3, KindLogin = 6 };

// Which command a command answer belongs to.
enum class Reply { None, Error, FwVersion, HwVersion, Iso1Ack, Iso2Ack, Can1Ack };

struct Answer {
    uint8_t valid = 0;
    std::string text;   // versions: the text; K-line byte: the byte; CAN: the data bytes
    int32_t value = 0;  // login: the baud rate; K-line: the byte; CAN: the 11-bit identifier
    std::string data;   // "error" for the error line
    int32_t kind = KindOther;
    Reply reply = Reply::None;
};

enum class Queue { None, Login, Kline, Can, Command };

// One line, parsed: its queue and answers (a run of K-line data gives one answer a byte), or None
// for a line of no kind of ours; a line of a known kind whose fields are wrong is refused, saying why.
struct ParsedLine {
    Queue queue = Queue::None;
    std::vector<Answer> answers;
};
Plugin::Parsed<ParsedLine> parseLineText(const std::string& line);

// The command answer a command waits for; None: any valid answer.
Reply expectedReply(const std::string& command);
const char* replyName(Reply reply);

// Command texts (lower-case hexadecimal). The login and tunnel texts end with their own CR; the
// command call adds one more, which the interface takes as an empty command.
namespace hwCmd {
constexpr const char* getVersionFirmware = "system:fwversion";
constexpr const char* getFirmwareRevision = "system:fwversion";
constexpr const char* getVersionHardware = "system:hwversion";
constexpr const char* clearCanFilters = "can1:filters -clear";
constexpr const char* reset = "q\r";
} // namespace hwCmd
std::string canFilterCommand(const std::set<int32_t>& ids); // ids up to 0x7FF
std::string canSendCommand(int32_t canId, const std::string& data);
std::string klineLoginCommand(uint8_t addressByte);
std::string tunnelSendCommand(const std::string& channelText, uint8_t byte);

// Bit 7 of address set or cleared so that the byte has odd (or even) parity; bits 0..6 kept.
void withAddressParity(uint8_t& address, bool odd);

class CommandLink {
public:
    static constexpr size_t kMaxLine = 512;       // longer lines are dropped up to their LF
    static constexpr int32_t kReadChunk = 512;    // bytes one poll reads at most
    // Queue bounds: a K-line session leaves CAN frames and reports unread for its whole length.
    static constexpr size_t kMaxLoginReports = 16;
    static constexpr size_t kMaxKlineBytes = 1024;
    static constexpr size_t kMaxCanFrames = 256;
    static constexpr size_t kMaxCommandAnswers = 16;

    // logName is "Fennry" (log lines show it and the port's name).
    CommandLink(zelq::ComPort* port, Logger* logger, const std::string& logName = "Fennry");
    CommandLink(const CommandLink&) = delete;
    CommandLink& operator=(const CommandLink&) = delete;

    // What the port has now (at most kReadChunk bytes, no waiting), cut into lines and parsed.
    void pollLines();
    // The last poll's read of the port failed (the adapter is gone, or the line hung up).
    bool lastReadFailed() const { return lastReadFailed_.load(); }
    // The last command's write failed. Neither says a word in the log: a dead port is its owner's
    // to name once, as its lost adapter (or, on a probe, as no interface found).
    bool lastWriteFailed() const { return lastWriteFailed_.load(); }
    void parseLine(const std::string& line);
    // "q" and CR, 100 ms for the interface to settle, then the receive text emptied and the port
    // purged.
    void reset();
    // Writes command + CR and waits up to timeoutMs, in 1 ms steps, for an answer that fits the
    // command; an "error" line leaves at least 20 ms more. An answer with valid 0 means none came;
    // a failed write or read of the port ends the wait at once.
    Answer execHwCmd(const std::string& command, int timeoutMs);

    std::optional<Answer> takeLoginAnswer();
    std::optional<Answer> takeKlineByte();
    std::optional<Answer> takeCanFrame();
    // Login reports and K-line bytes of an earlier attempt are no sync or key bytes of the next.
    void clearLoginAndKlineQueues();

    // Answers dropped because their queue was full, by queue.
    struct Dropped {
        uint64_t login = 0, kline = 0, can = 0, command = 0;
    };
    Dropped dropped() const;
    size_t pendingCanFrames() const;

    zelq::ComPort* port() const { return port_; }
    std::recursive_mutex& mutex() const { return mutex_; }
    // The owner's limiter for lines about refused input (the device flushes it); none: every line.
    void setRepeatLimiter(Plugin::RepeatLimiter* repeats) { repeats_ = repeats; }

private:
    void queueAnswer(std::deque<Answer>& queue, size_t bound, uint64_t& dropped, const char* what, Answer answer);
    std::optional<Answer> take(std::deque<Answer>& queue);
    void log(const char* format, const std::string& a = std::string(), const std::string& b = std::string()) const;
    bool admit(const char* kind) const { return !repeats_ || repeats_->admit(kind); }

    zelq::ComPort* port_;
    Logger* logger_;
    std::string logName_;
    std::string rcvText_;        // bytes read, not yet ended by LF
    bool discarding_ = false;    // inside a line that was too long: drop up to its LF
    std::deque<Answer> loginAnswers_, klineBytes_, canFrames_, commandAnswers_;
    Stopwatch receiveWatch_;     // restarted whenever bytes arrive
    std::atomic<bool> lastReadFailed_{false}; // written under the K-line stack's reads too
    std::atomic<bool> lastWriteFailed_{false}; // and under its writes
    Dropped dropped_;
    mutable std::recursive_mutex mutex_;
    Plugin::RepeatLimiter* repeats_ = nullptr;
};

// The port the K-line machine sees during a session: every byte written becomes
// "<channel>:send -data=hh" and counts as written once the interface acknowledged it; bytes read
// are the K-line bytes the interface reported on this port's channel.
class RawComPort : public DeviceMachine::TunnelPort {
public:
    explicit RawComPort(CommandLink* link);
    ~RawComPort() override = default;

    // True only when every byte was acknowledged; the first one that was not ends the write.
    bool write(const uint8_t* bytes, int32_t count) override;
    // The bytes of this channel that are there now; never waits. Bytes of the other channel are
    // dropped. -1 when the port underneath throws.
    int32_t read(uint8_t* buffer, int32_t max) override;

    // "iso1" or "iso2".
    void setChannel(int channel);
    std::string channelText() const;
    int channelIndex() const;

private:
    std::string channelText_ = "iso1";
    int channelIndex_ = 1;
    CommandLink* link_;
    int dummy_ = 0; // the handle points here: the port counts as open
};

} // namespace FennryLink
