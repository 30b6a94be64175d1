/*
 * Turns the bytes collected for one adapter command into a Reply, and single answer lines into ECU
 * data. parseReply removes NULs and cuts the answer at the last '>'. It then trims the answer,
 * removes an echo of the command through stripEcho, and splits the rest with splitLines. Callers
 * pass single lines to hexLine or parseCanLine. Both refuse lines longer than kMaxLine and break a
 * line into space-separated words. No state is kept between calls.
 */
#include "shared/adapters/VantryReply.h"

#include "shared/framework/Hex.h"

#include <cctype>
#include <utility>

namespace Vantry {

namespace {

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Strips only spaces and tabs. CR and LF never reach it from splitLines, because they end a line
// there.
std::string trimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

// Without trailing CR, LF, blanks and '>', and without leading CR and LF.
std::string trimAnswer(const std::string& s) {
    size_t e = s.size();
    // The '>' is stripped with the trailing blanks and line ends, so "41 00\r\r>" becomes "41 00".
    // At the front only CR and LF go, so leading blanks stay.
    while (e > 0 && (s[e - 1] == '\r' || s[e - 1] == '\n' || s[e - 1] == ' ' || s[e - 1] == '>'))
        --e;
    size_t b = 0;
    while (b < e && (s[b] == '\r' || s[b] == '\n'))
        ++b;
    return s.substr(b, e - b);
}

} // namespace

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    // A CR LF pair flushes twice, and the empty second line is dropped, so "A\r\nB" gives {"A",
    // "B"}.
    auto flush = [&] {
        std::string line = trimBlanks(current);
        if (!line.empty())
            lines.push_back(std::move(line));
        current.clear();
    };
    for (char c : text) {
        if (c == '\r' || c == '\n')
            flush();
        else
            current.push_back(c);
    }
    // Keeps a last line that has no line end after it.
    flush();
    return lines;
}

namespace {

// Only ' ' separates words. A tab stays inside a word, where allHex then refuses it. Runs of
// spaces produce no empty words.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string w;
    for (char c : line) {
        if (c == ' ') {
            if (!w.empty())
                out.push_back(std::move(w));
            w.clear();
        } else {
            w.push_back(c);
        }
    }
    if (!w.empty())
        out.push_back(std::move(w));
    return out;
}

bool allHex(const std::string& w) {
    for (char c : w)
        if (!isHexDigit(c))
            return false;
    return !w.empty();
}

} // namespace

std::string Reply::logForm() const {
    switch (status) {
    case Status::Answered: return text;
    case Status::TimedOut: return "ERROR: TIMEOUT";
    case Status::WriteFailed: return "ERROR: WRITE";
    case Status::Refused: return "ERROR: COMMAND";
    case Status::Overflow: return "ERROR: TOO LONG";
    }
    // Reached only for a status value outside the enumerators.
    return text;
}

std::string Reply::joined() const {
    std::string out;
    for (const std::string& l : lines) {
        // Lines from splitLines are never empty, so a single CR goes between each pair: {"A", "B"}
        // gives "A\rB".
        if (!out.empty())
            out += '\r';
        out += l;
    }
    return out;
}

Reply Reply::failure(Status status) {
    Reply r;
    r.status = status;
    return r;
}

std::string stripEcho(const std::string& command, const std::string& answer) {
    size_t at = 0;
    // The echo is removed only when the answer begins with the whole command. A partial echo stays
    // in the text.
    if (!command.empty() && answer.compare(0, command.size(), command) == 0)
        at = command.size();
    while (at < answer.size() && (answer[at] == '\r' || answer[at] == '\n'))
        ++at;
    return answer.substr(at);
}

Reply parseReply(const std::string& collected, const std::string& echoOf) {
    Reply r;
    std::string body;
    body.reserve(collected.size());
    // NULs are removed before the prompt search, so they never count as answer bytes or as dropped
    // bytes.
    for (char c : collected)
        if (c != '\0')
            body.push_back(c);
    // The last '>' ends the answer. For the body "OK\r\r>X" (size 6), the prompt is at 4, so
    // droppedAfterPrompt is 6 - 4 - 1 = 1.
    const size_t prompt = body.rfind('>');
    // With no '>', text that did arrive still counts as TimedOut. raw keeps that text for logging.
    if (prompt == std::string::npos) {
        r.status = Reply::Status::TimedOut;
        r.raw = body;
        return r;
    }
    r.status = Reply::Status::Answered;
    r.prompt = true;
    r.droppedAfterPrompt = body.size() - prompt - 1;
    r.raw = body.substr(0, prompt + 1);
    r.text = trimAnswer(r.raw);
    if (!echoOf.empty())
        r.text = stripEcho(echoOf, r.text);
    r.lines = splitLines(r.text);
    return r;
}

Plugin::Parsed<std::string> hexLine(const std::string& line) {
    using Result = Plugin::Parsed<std::string>;
    // The length is checked before any splitting, so a bounded line is all that words() ever sees.
    if (line.size() > kMaxLine)
        return Result::bad(Plugin::refusal("line of %d characters, at most %d", int(line.size()), int(kMaxLine)));
    std::string digits;
    int n = 0;
    for (const std::string& w : words(line)) {
        ++n;
        // Each word must be hex of even length, and the words are joined before decoding. "41
        // 00BE" gives three bytes, while "410" is refused as word 1.
        if (!allHex(w) || w.size() % 2)
            return Result::bad(Plugin::refusal("word %d is no run of hex pairs", n));
        digits += w;
    }
    // A blank line has no words, so it is refused here.
    if (digits.empty())
        return Result::bad("no hex pairs");
    return Result::good(fromHex(digits));
}

Plugin::Parsed<CanLine> parseCanLine(const std::string& line) {
    using Result = Plugin::Parsed<CanLine>;
    using Plugin::refusal;
    if (line.size() > kMaxLine)
        return Result::bad(refusal("line of %d characters, at most %d", int(line.size()), int(kMaxLine)));
    const std::vector<std::string> w = words(line);
    for (size_t i = 0; i < w.size(); ++i)
        if (!allHex(w[i]))
            return Result::bad(refusal("word %d is not hexadecimal", int(i + 1)));
    CanLine out;
    size_t first = 0;
    // A 3-digit first word means an 11-bit frame. "7E8 06 41" gives identifier and address 0x7E8,
    // with data starting at word 1.
    if (w.size() >= 2 && w[0].size() == 3) {
        out.identifier = uint32_t(std::stoul(w[0], nullptr, 16));
        if (out.identifier > 0x7FF)
            return Result::bad(refusal("identifier %03X is above 7FF", int(out.identifier)));
        out.address = int(out.identifier);
        first = 1;
    } else if (w.size() >= 5 && w[0].size() == 2 && w[1].size() == 2 && w[2].size() == 2 && w[3].size() == 2 &&
               w[0] == "18" && (w[1] == "DA" || w[1] == "da")) {
        out.extended = true;
        out.identifier = uint32_t(std::stoul(w[0] + w[1] + w[2] + w[3], nullptr, 16));
        out.address = int(out.identifier & 0xFF);
        first = 4;
    } else {
        return Result::bad("no 3-digit identifier or 18 DA header before data");
    }
    // Both branches above guarantee more words than first, so count is at least 1 and cannot
    // underflow.
    const size_t count = w.size() - first;
    if (count < 1 || count > 8)
        return Result::bad(refusal("%d data bytes, 1 to 8 expected", int(count)));
    for (size_t i = first; i < w.size(); ++i) {
        if (w[i].size() != 2)
            return Result::bad(refusal("data word %d is not one byte", int(i - first + 1)));
        out.frame += fromHex(w[i]);
    }
    return Result::good(std::move(out));
}

std::string identityText(const std::string& text, std::size_t maxLength) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Only bytes from 0x20 to 0x7E are kept. Dropped bytes do not count toward maxLength.
        if (u >= 0x20 && u < 0x7F)
            out.push_back(c);
        if (out.size() >= maxLength)
            break;
    }
    return out;
}

} // namespace Vantry
