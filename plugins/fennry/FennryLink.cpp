/*
 * Turns the Fennry interface's text lines into answers and builds its commands. parseLineText
 * matches each line against a prefix table and sorts its answers into one of four queues: command
 * answers, login reports, K-line bytes or CAN frames. CommandLink reads the port in chunks, splits
 * the text at LF, bounds line length and queue sizes, and runs commands that wait for the matching
 * answer. RawComPort presents one K-line channel as a byte port: each written byte becomes a
 * ":send" command, and reads take that channel's bytes from the K-line queue. All of them share
 * the link's recursive mutex, so a K-line transfer and the owner's commands never interleave on
 * the port.
 */
#include "plugins/fennry/FennryLink.h"

#include "platform/Time.h"
#include "shared/framework/Guarded.h"
#include "shared/framework/Hex.h"
#include "shared/framework/LogText.h"
#include "shared/framework/Logger.h"
#include "shared/framework/Timeout.h"

#include <boost/regex.hpp>

#include <cstdio>
#include <cstdlib>

namespace FennryLink {
namespace {

// Range of a reported K-line login baud rate; 0x7FF is the largest 11-bit CAN id; 16 hex digits
// are 8 data bytes; the last value is how long an "error" line leaves for a valid answer.
constexpr int32_t kMinBaud = 300;
constexpr int32_t kMaxBaud = 115200;
constexpr int32_t kMaxSid = 0x7FF;
constexpr size_t kMaxCanDigits = 16;
constexpr int kErrorGraceMs = 20;

// compare clamps the length to the line, so a line shorter than the prefix compares unequal
// instead of reading past its end.
bool beginsWith(const std::string& line, const char* prefix) {
    return line.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// No error check: callers pass only digits their regex has already matched.
int32_t hexValue(const std::string& digits) { return int32_t(std::strtoul(digits.c_str(), nullptr, 16)); }

// Each rule gets the line and where its rest begins; it fills the parsed line, or answers what is
// wrong (nothing when all is well).
using Rule = std::string (*)(const std::string& line, size_t rest, ParsedLine& out);

// Every command-queue answer is built here. An Error answer gets the data "error", and its caller
// passes valid 0.
void commandAnswer(ParsedLine& out, Reply reply, uint8_t valid, std::string text) {
    Answer a;
    a.valid = valid;
    a.text = std::move(text);
    a.reply = reply;
    if (reply == Reply::Error)
        a.data = "error";
    out.queue = Queue::Command;
    out.answers.push_back(std::move(a));
}

// The version answers carry everything after the prefix as text; the three acks carry none.
std::string fwVersion(const std::string& line, size_t rest, ParsedLine& out) {
    commandAnswer(out, Reply::FwVersion, 1, line.substr(rest));
    return {};
}
std::string hwVersion(const std::string& line, size_t rest, ParsedLine& out) {
    commandAnswer(out, Reply::HwVersion, 1, line.substr(rest));
    return {};
}
std::string iso1Ack(const std::string&, size_t, ParsedLine& out) {
    commandAnswer(out, Reply::Iso1Ack, 1, "");
    return {};
}
std::string iso2Ack(const std::string&, size_t, ParsedLine& out) {
    commandAnswer(out, Reply::Iso2Ack, 1, "");
    return {};
}
std::string can1Ack(const std::string&, size_t, ParsedLine& out) {
    commandAnswer(out, Reply::Can1Ack, 1, "");
    return {};
}

// For example, "ISO1=Login -baud=28A0" gives 0x28A0 = 10400. The regex accepts no digits and only
// upper-case hex, and the 8-digit limit keeps the value within 32 bits before the range check.
std::string loginReport(const std::string& line, size_t rest, ParsedLine& out) {
    static const boost::regex expression("^ -baud=([0-9A-F]*)$");
    boost::smatch m;
    const std::string tail = line.substr(rest);
    if (!boost::regex_match(tail, m, expression))
        return "not \" -baud=\" and upper-case hex digits";
    const std::string digits = m[1];
    if (digits.empty() || digits.size() > 8)
        return "baud rate has " + std::to_string(digits.size()) + " digits (1 to 8 wanted)";
    const int64_t baud = int64_t(std::strtoull(digits.c_str(), nullptr, 16));
    if (baud < kMinBaud || baud > kMaxBaud)
        return "baud rate " + std::to_string(baud) + " is outside 300..115200";
    Answer a;
    a.valid = 1;
    a.value = int32_t(baud);
    a.kind = KindLogin;
    out.queue = Queue::Login;
    out.answers.push_back(a);
    return {};
}

// One or two digits make a single byte ("-data=5" gives 0x05). Longer runs must be even and give
// one byte per pair, so "5520" gives 0x55 and 0x20, and three digits are refused. Each byte
// becomes its own answer.
std::string klineBytes(const std::string& line, size_t rest, ParsedLine& out) {
    static const boost::regex expression("^ -data=([0-9A-F]*)$");
    boost::smatch m;
    const std::string tail = line.substr(rest);
    if (!boost::regex_match(tail, m, expression))
        return "not \" -data=\" and upper-case hex digits";
    const std::string digits = m[1];
    if (digits.empty() || (digits.size() > 2 && digits.size() % 2 != 0))
        return "data has " + std::to_string(digits.size()) + " digits (1, 2 or an even number wanted)";
    // Index 3 is the digit in "ISO1" or "ISO2"; both prefixes are longer than that.
    const int32_t kind = line[3] == '1' ? KindIso1 : KindIso2;
    const std::string bytes = digits.size() <= 2 ? std::string(1, char(hexValue(digits))) : fromHex(digits);
    for (char b : bytes) {
        Answer a;
        a.valid = 1;
        a.value = uint8_t(b);
        a.text = std::string(1, b);
        a.kind = kind;
        out.answers.push_back(std::move(a));
    }
    out.queue = Queue::Kline;
    return {};
}

std::string canFrame(const std::string& line, size_t rest, ParsedLine& out) {
    // Only three digits follow "00000", so ids up to FFF pass the regex, and anything above 7FF is
    // refused below. For example, "CAN1=Rx -sid=000007E8 -data=0441" gives sid 0x7E8 with two data
    // bytes. Empty data is allowed.
    static const boost::regex expression("^ -sid=00000([0-9A-F]{3}) -data=([0-9A-F]*)$");
    boost::smatch m;
    const std::string tail = line.substr(rest);
    if (!boost::regex_match(tail, m, expression))
        return "not \" -sid=00000\", three and then any upper-case hex digits after \" -data=\"";
    const int32_t sid = hexValue(m[1]);
    const std::string digits = m[2];
    if (sid > kMaxSid)
        return "sid " + std::string(m[1]) + " is above 7FF";
    if (digits.size() % 2 != 0 || digits.size() > kMaxCanDigits)
        return "data has " + std::to_string(digits.size()) + " digits (an even number up to 16 wanted)";
    Answer a;
    a.valid = 1;
    a.value = sid;
    a.text = fromHex(digits);
    a.kind = KindCan;
    out.queue = Queue::Can;
    out.answers.push_back(std::move(a));
    return {};
}

struct LineRule {
    const char* prefix;
    Rule rule;
};

// Tested in this order; "error" is matched whole before the table.
const LineRule kRules[] = {
    {"System:FwVersion=", fwVersion}, {"System:HwVersion=", hwVersion}, {"Iso1:Ack", iso1Ack},
    {"Iso2:Ack", iso2Ack},           {"Can1:Ack", can1Ack},            {"ISO1=Login", loginReport},
    {"ISO2=Login", loginReport},     {"ISO1=Rx", klineBytes},          {"ISO2=Rx", klineBytes},
    {"CAN1=Rx", canFrame},
};

} // namespace

// An exact "error" line comes first. After that, the first matching prefix decides: if its rule
// fails, the whole line is bad, with the prefix named. A line matching no prefix is good but
// carries no answers, so parseLine queues nothing.
Plugin::Parsed<ParsedLine> parseLineText(const std::string& line) {
    using Result = Plugin::Parsed<ParsedLine>;
    ParsedLine out;
    if (line == "error") {
        commandAnswer(out, Reply::Error, 0, "");
        return Result::good(std::move(out));
    }
    for (const LineRule& r : kRules) {
        if (!beginsWith(line, r.prefix))
            continue;
        const std::string problem = r.rule(line, std::char_traits<char>::length(r.prefix), out);
        if (!problem.empty())
            return Result::bad(std::string(r.prefix) + ": " + problem);
        return Result::good(std::move(out));
    }
    return Result::good(std::move(out)); // no kind of ours: dropped without a word
}

// Prefixes are matched case-insensitively, so "ISO1:login ..." expects Iso1Ack. A command with no
// known prefix gets None, and then any valid answer ends it. The cast keeps tolower's argument
// non-negative, as the C library requires.
Reply expectedReply(const std::string& command) {
    auto begins = [&](const char* prefix) {
        const size_t n = std::char_traits<char>::length(prefix);
        if (command.size() < n)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (std::tolower(uint8_t(command[i])) != prefix[i])
                return false;
        return true;
    };
    if (begins("system:fwversion"))
        return Reply::FwVersion;
    if (begins("system:hwversion"))
        return Reply::HwVersion;
    if (begins("iso1:"))
        return Reply::Iso1Ack;
    if (begins("iso2:"))
        return Reply::Iso2Ack;
    if (begins("can1:"))
        return Reply::Can1Ack;
    return Reply::None;
}

// Names for log lines; "?" covers a value outside the enumerators.
const char* replyName(Reply reply) {
    switch (reply) {
    case Reply::None: return "none";
    case Reply::Error: return "error";
    case Reply::FwVersion: return "System:FwVersion";
    case Reply::HwVersion: return "System:HwVersion";
    case Reply::Iso1Ack: return "Iso1:Ack";
    case Reply::Iso2Ack: return "Iso2:Ack";
    case Reply::Can1Ack: return "Can1:Ack";
    }
    return "?";
}

// For example, {0x7E8, 0x7E9} gives "CAN1:filters -sid=000007e8 -sid=000007e9"; an empty set gives
// "CAN1:filters" alone.
std::string canFilterCommand(const std::set<int32_t>& ids) {
    std::string command = "CAN1:filters";
    char text[24];
    for (int32_t id : ids) {
        std::snprintf(text, sizeof text, " -sid=00000%03x", unsigned(id));
        command += text;
    }
    return command;
}

std::string canSendCommand(int32_t canId, const std::string& data) {
    char text[48];
    // For example, id 0x7E0 gives "CAN1:send -sid=000007e0 -data=" followed by the data in hex.
    std::snprintf(text, sizeof text, "CAN1:send -sid=00000%03x -data=", unsigned(canId));
    return text + toHex(data, false, false);
}

// Address 0x01 gives "iso1:login -address=01" and a CR.
std::string klineLoginCommand(uint8_t addressByte) {
    char text[32];
    std::snprintf(text, sizeof text, "iso1:login -address=%02x\r", addressByte);
    return text;
}

// With channel text "iso1" and byte 0x55 this gives "iso1:send -data=55" and a CR.
std::string tunnelSendCommand(const std::string& channelText, uint8_t byte) {
    char text[16];
    std::snprintf(text, sizeof text, ":send -data=%02x\r", byte);
    return channelText + text;
}

// Counts the ones in the low seven bits and sets bit 7 so the total is odd (odd true) or even. For
// example, 0x33 has four ones: odd gives 0xB3, and even leaves 0x33.
void withAddressParity(uint8_t& address, bool odd) {
    int ones = 0;
    for (int bit = 0; bit < 7; ++bit)
        ones += (address >> bit) & 1;
    const bool setTop = odd ? ones % 2 == 0 : ones % 2 != 0;
    address = uint8_t((address & 0x7F) | (setTop ? 0x80 : 0));
}

// ---- CommandLink ---------------------------------------------------------------------------

CommandLink::CommandLink(zelq::ComPort* port, Logger* logger, const std::string& logName)
    : port_(port), logger_(logger), logName_(logName) {}

void CommandLink::log(const char* format, const std::string& a, const std::string& b) const {
    const std::string portName = port_ ? port_->portName() : std::string();
    // The port's name is data, never part of a format: a "%" in it must not read arguments.
    char text[1600];
    // The format is given at most two %s, filled from a and b; snprintf cuts the text at 1600
    // bytes.
    std::snprintf(text, sizeof text, format, a.c_str(), b.c_str());
    logPrintf(logger_, LogType::Device, LogPriority::Always, LogColour::Error, "%s %s: %s", logName_.c_str(),
              logText(portName).c_str(), text);
}

// One chunk per call. A negative count marks the read as failed for callers such as execHwCmd, and
// zero changes nothing. Whole lines up to LF are parsed, and only the tail of an unfinished line
// stays in rcvText_.
void CommandLink::pollLines() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!port_)
        return;
    uint8_t buffer[kReadChunk];
    const int32_t n = port_->readAvailable(buffer, kReadChunk);
    lastReadFailed_ = n < 0;
    if (n <= 0)
        return;
    rcvText_.append(reinterpret_cast<const char*>(buffer), size_t(n));
    receiveWatch_.start();
    size_t start = 0;
    for (;;) {
        const size_t lf = rcvText_.find('\n', start);
        if (lf == std::string::npos)
            break;
        const size_t length = lf - start;
        // The text before the first LF after a discard is the rest of an overlong line already
        // reported, so it is skipped once without parsing.
        if (discarding_) {
            discarding_ = false; // the rest of a line already reported
        } else if (length > kMaxLine) {
            if (admit("line dropped (at most 512 bytes)"))
                log("line of %s bytes dropped (at most 512): %s", std::to_string(length),
                    logText(rcvText_.substr(start, 64), 64));
        } else {
            parseLine(rcvText_.substr(start, length));
        }
        start = lf + 1;
    }
    rcvText_.erase(0, start);
    // An unfinished tail already over 512 bytes is thrown away now. The discard flag then drops
    // what follows up to its LF, so the buffer never grows past one chunk beyond the limit.
    if (rcvText_.size() > kMaxLine) {
        if (!discarding_ && admit("line of more than 512 bytes dropped up to its LF"))
            log("line of more than 512 bytes dropped up to its LF: %s", logText(rcvText_.substr(0, 64), 64));
        discarding_ = true;
        rcvText_.clear();
    }
}

void CommandLink::queueAnswer(std::deque<Answer>& queue, size_t bound, uint64_t& dropped, const char* what,
                              Answer answer) {
    // The oldest answer is dropped so the queue keeps the newest. The test uses the count before
    // the increment, so the 1st, 257th and 513th losses are logged as "1", "257" and "513 so far".
    if (queue.size() >= bound) {
        queue.pop_front();
        // The first and then every 256th loss are logged; the count keeps them all.
        if (dropped++ % 256 == 0)
            log("%s queue full: oldest dropped (%s so far)", what, std::to_string(dropped));
    }
    queue.push_back(std::move(answer));
}

void CommandLink::parseLine(const std::string& line) {
    // The mutex is recursive: pollLines holds it already when it calls this.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto parsed = parseLineText(line);
    if (!parsed) {
        if (admit("line dropped"))
            log("%s", Plugin::refusalLine("line dropped", logText(parsed.error()), logText(line, 80)));
        return;
    }
    // All answers of one line go to the single queue its rule chose.
    for (Answer& a : parsed->answers) {
        switch (parsed->queue) {
        case Queue::Login:
            queueAnswer(loginAnswers_, kMaxLoginReports, dropped_.login, "login report", std::move(a));
            break;
        case Queue::Kline:
            queueAnswer(klineBytes_, kMaxKlineBytes, dropped_.kline, "K-line byte", std::move(a));
            break;
        case Queue::Can:
            queueAnswer(canFrames_, kMaxCanFrames, dropped_.can, "CAN frame", std::move(a));
            break;
        case Queue::Command:
            queueAnswer(commandAnswers_, kMaxCommandAnswers, dropped_.command, "command answer", std::move(a));
            break;
        case Queue::None:
            break;
        }
    }
}

void CommandLink::reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Waits 100 ms after the reset command, then drops any partial line and the port's buffered
    // bytes, so nothing sent before the reset is parsed.
    port_->writeString(hwCmd::reset);
    platform::sleepMs(100);
    rcvText_.clear();
    discarding_ = false;
    port_->purge();
}

Answer CommandLink::execHwCmd(const std::string& command, int timeoutMs) {
    Answer last;
    if (command.empty() || !port_)
        return last;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const Reply wanted = expectedReply(command);
    // Cleared before writing, so an answer left over from an earlier command cannot match this
    // one.
    commandAnswers_.clear(); // answers of commands no longer waiting
    // A port that fails is the owner's to name (its lost adapter), once: the link only says so.
    lastWriteFailed_ = !port_->writeString(command + "\r");
    if (lastWriteFailed_)
        return last;
    Timeout timeout;
    timeout.start(timeoutMs);
    // The port is polled every 1 ms until the deadline. The first valid answer of the expected
    // kind is returned, and valid answers of other kinds are logged and skipped. For example, with
    // Iso1Ack wanted: an "error" line at 5 ms moves the deadline to 25 ms, and an Iso1:Ack at 12
    // ms is still returned. If nothing comes by 25 ms, the error answer is returned.
    while (timeout.isRunning()) {
        pollLines();
        if (lastReadFailed_)
            return last; // a dead line answers nothing
        while (!commandAnswers_.empty()) {
            Answer a = std::move(commandAnswers_.front());
            commandAnswers_.pop_front();
            if (!a.valid) {
                // "error" does not end the command: a valid answer may still come.
                last = std::move(a);
                // Restarting replaces the time left on the original deadline with 20 ms from this
                // error.
                timeout.start(kErrorGraceMs);
                continue;
            }
            if (wanted != Reply::None && a.reply != wanted) {
                if (admit("dropped: no answer to the command"))
                    log("%s dropped: no answer to \"%s\"", replyName(a.reply), logText(command, 64));
                continue;
            }
            return a;
        }
        // No pause after the last poll the time allows.
        if (!timeout.isRunning())
            break;
        platform::sleepMs(1);
    }
    return last;
}

// The shared pop behind the three take methods, under the link's mutex.
std::optional<Answer> CommandLink::take(std::deque<Answer>& queue) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (queue.empty())
        return std::nullopt;
    Answer a = std::move(queue.front());
    queue.pop_front();
    return a;
}

std::optional<Answer> CommandLink::takeLoginAnswer() { return take(loginAnswers_); }
std::optional<Answer> CommandLink::takeKlineByte() { return take(klineBytes_); }
std::optional<Answer> CommandLink::takeCanFrame() { return take(canFrames_); }

// Only the K-line side is cleared; CAN frames and command answers stay queued.
void CommandLink::clearLoginAndKlineQueues() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    loginAnswers_.clear();
    klineBytes_.clear();
}

// Returned as a copy taken under the lock, so the counts belong to one moment.
CommandLink::Dropped CommandLink::dropped() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return dropped_;
}

size_t CommandLink::pendingCanFrames() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return canFrames_.size();
}

// ---- RawComPort ----------------------------------------------------------------------------

RawComPort::RawComPort(CommandLink* link) : link_(link) {
    // handle points at a member instead of an OS handle; all I/O goes through the link. The name
    // is taken from the link's port when there is one.
    handle = &dummy_;
    if (link_ && link_->port())
        name = link_->port()->portName();
}

// Any channel but 1 selects index 2 and keeps its own number in the text: setChannel(3) gives
// "iso3" with index 2.
void RawComPort::setChannel(int channel) {
    std::lock_guard<std::recursive_mutex> lock(link_->mutex());
    channelText_ = "iso" + std::to_string(channel);
    channelIndex_ = channel == 1 ? 1 : 2;
}

std::string RawComPort::channelText() const {
    std::lock_guard<std::recursive_mutex> lock(link_->mutex());
    return channelText_;
}

int RawComPort::channelIndex() const {
    std::lock_guard<std::recursive_mutex> lock(link_->mutex());
    return channelIndex_;
}

// Each byte is one command, waited for up to 2000 ms. The lock is held across all bytes, so no
// other command can come between them. At the first byte without a valid answer the write fails,
// and earlier bytes are already on the line.
bool RawComPort::write(const uint8_t* bytes, int32_t count) {
    if (count < 1)
        return true;
    // The port underneath failed: the K-line machine sees a failed write.
    return Plugin::withoutLogLineOr(false, [&] {
        std::lock_guard<std::recursive_mutex> lock(link_->mutex());
        for (int32_t i = 0; i < count; ++i)
            if (!link_->execHwCmd(tunnelSendCommand(channelText_, bytes[i]), 2000).valid)
                return false;
        return true;
    });
}

// One poll, then up to max bytes are taken from the K-line queue. Bytes of the other channel are
// taken and dropped, and bytes beyond max stay queued. A failed poll gives -1, and an empty queue
// gives 0.
int32_t RawComPort::read(uint8_t* buffer, int32_t max) {
    if (max < 1)
        return 0;
    // Likewise a failed read.
    return Plugin::withoutLogLineOr(int32_t(-1), [&] {
        std::lock_guard<std::recursive_mutex> lock(link_->mutex());
        link_->pollLines();
        if (link_->lastReadFailed())
            return int32_t(-1);
        int32_t n = 0;
        while (n < max) {
            const std::optional<Answer> a = link_->takeKlineByte();
            if (!a)
                break;
            if (!a->text.empty() && a->kind == channelIndex_)
                buffer[n++] = uint8_t(a->text[0]);
        }
        return n;
    });
}

} // namespace FennryLink
