#include "shared/adapters/VantryReply.h"

#include "shared/framework/Hex.h"

#include <cctype>

namespace Vantry {

namespace {

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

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
    flush();
    return lines;
}

namespace {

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
    return text;
}

std::string Reply::joined() const {
    std::string out;
    for (const std::string& l : lines) {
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
    for (char c : collected)
        if (c != '\0')
            body.push_back(c);
    const size_t prompt = body.rfind('>');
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

std::optional<std::string> hexLine(const std::string& line) {
    if (line.empty() || line.size() > kMaxLine)
        return std::nullopt;
    std::string digits;
    for (const std::string& w : words(line)) {
        if (!allHex(w) || w.size() % 2)
            return std::nullopt;
        digits += w;
    }
    if (digits.empty())
        return std::nullopt;
    return fromHex(digits);
}

std::optional<CanLine> parseCanLine(const std::string& line) {
    if (line.size() > kMaxLine)
        return std::nullopt;
    const std::vector<std::string> w = words(line);
    for (const std::string& x : w)
        if (!allHex(x))
            return std::nullopt;
    CanLine out;
    size_t first = 0;
    if (w.size() >= 2 && w[0].size() == 3) {
        out.identifier = uint32_t(std::stoul(w[0], nullptr, 16));
        if (out.identifier > 0x7FF)
            return std::nullopt;
        out.address = int(out.identifier);
        first = 1;
    } else if (w.size() >= 5 && w[0].size() == 2 && w[1].size() == 2 && w[2].size() == 2 && w[3].size() == 2 &&
               w[0] == "18" && (w[1] == "DA" || w[1] == "da")) {
        out.extended = true;
        out.identifier = uint32_t(std::stoul(w[0] + w[1] + w[2] + w[3], nullptr, 16));
        out.address = int(out.identifier & 0xFF);
        first = 4;
    } else {
        return std::nullopt;
    }
    const size_t count = w.size() - first;
    if (count < 1 || count > 8)
        return std::nullopt;
    for (size_t i = first; i < w.size(); ++i) {
        if (w[i].size() != 2)
            return std::nullopt;
        out.frame += fromHex(w[i]);
    }
    return out;
}

std::string identityText(const std::string& text, std::size_t maxLength) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F)
            out.push_back(c);
        if (out.size() >= maxLength)
            break;
    }
    return out;
}

} // namespace Vantry
