#include "plugins/gantry/RecordingText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

namespace GantryRecording {

namespace {

// The recording text is cut by plain scanning, never by backtracking expressions, so any text up
// to the size limit is read in one pass. Each packet element runs from its opening tag to the first
// "</packet>" after it; a packet that is not closed before the next one opens is skipped.
const std::string kPacketOpen = "<packet direction=\"";
const std::string kPacketClose = "</packet>";
const std::string kTimeOpen = "<time_s>";
const std::string kTimeClose = "</time_s>";
const std::string kRawOpen = "<raw>";
const std::string kRawClose = "</raw>";
const std::string kSourceOpen = "<source_address>";
const std::string kSourceClose = "</source_address>";
constexpr size_t kMaxReportedProblems = 10;

// The first place of a text at or after a position, for positions that never go back: the last
// answer is kept, so a scan over the whole text costs one pass however often it asks.
class Finder {
public:
    Finder(const std::string& text, std::string what) : text_(text), what_(std::move(what)) {}
    size_t from(size_t pos) {
        if (found_ != std::string::npos && found_ >= pos) return found_;
        if (exhausted_) return std::string::npos;
        found_ = text_.find(what_, pos);
        exhausted_ = found_ == std::string::npos;
        return found_;
    }

private:
    const std::string& text_;
    const std::string what_;
    size_t found_ = std::string::npos;
    bool exhausted_ = false;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whitespace-separated bytes of two hexadecimal digits each; the first bad word, if any.
bool soundRawBytes(const std::string& raw, std::string& bad) {
    size_t i = 0;
    while (i < raw.size()) {
        if (isBlank(raw[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < raw.size() && !isBlank(raw[end])) ++end;
        const bool ok = end - i == 2 && std::isxdigit(static_cast<unsigned char>(raw[i])) &&
                        std::isxdigit(static_cast<unsigned char>(raw[i + 1]));
        if (!ok) {
            bad = raw.substr(i, std::min<size_t>(end - i, 40));
            return false;
        }
        i = end;
    }
    return true;
}

// The text of the first whole <tag>text</tag> in the view, the text holding no '<'.
bool firstElement(std::string_view v, std::string_view open, std::string_view close, std::string_view& value,
                  size_t* openAt = nullptr) {
    size_t at = 0;
    while (true) {
        const size_t o = v.find(open, at);
        if (o == std::string_view::npos) return false;
        const size_t valueBegin = o + open.size();
        const size_t lt = v.find('<', valueBegin);
        if (lt == std::string_view::npos) return false;
        if (v.substr(lt, close.size()) == close) {
            value = v.substr(valueBegin, lt - valueBegin);
            if (openAt) *openAt = o;
            return true;
        }
        at = lt; // the next opening tag cannot start inside this one's text
    }
}

// One packet element, from after "<packet direction=\"" to before its "</packet>": the direction
// up to "\">", then the first whole <time_s>, then <raw>...</raw> with only blanks up to the end.
// Anything may stand between them. Empty when the element is sound, else what is wrong.
std::string readElement(std::string_view e, PacketRecord& p) {
    const size_t gt = e.find('>');
    if (gt == std::string_view::npos || gt == 0 || e[gt - 1] != '"') return "no closing quote before \">\" in the direction";
    const std::string_view direction = e.substr(0, gt - 1);
    const std::string_view body = e.substr(gt + 1);
    size_t close = body.size();
    while (close > 0 && isBlank(body[close - 1])) --close;
    const std::string_view rawClose = kRawClose;
    if (close < rawClose.size() || body.substr(close - rawClose.size(), rawClose.size()) != rawClose)
        return "no <raw> element right before </packet>";
    const size_t rawEnd = close - rawClose.size();
    const size_t lt = rawEnd == 0 ? std::string_view::npos : body.rfind('<', rawEnd - 1);
    if (lt == std::string_view::npos || body.substr(lt, kRawOpen.size()) != kRawOpen)
        return "no <raw> element right before </packet>";
    const std::string raw(body.substr(lt + kRawOpen.size(), rawEnd - lt - kRawOpen.size()));
    const std::string_view head = body.substr(0, lt); // before <raw>
    std::string_view time;
    size_t timeAt = 0;
    if (!firstElement(head, kTimeOpen, kTimeClose, time, &timeAt)) return "no <time_s> element before <raw>";
    std::string bad;
    if (!soundRawBytes(raw, bad))
        return "raw bytes \"" + raw.substr(0, 60) + (raw.size() > 60 ? "..." : "") +
               "\" are not two-digit hexadecimal bytes";
    if (std::sscanf(std::string(time).c_str(), "%f", &p.time) != 1) p.time = 0.0f;
    p.text = std::string(direction) + " " + raw;
    std::string_view source;
    if (firstElement(head.substr(0, timeAt), kSourceOpen, kSourceClose, source))
        p.sourceAddress = decimalOr(std::string(source), -1);
    return std::string();
}

void report(std::vector<std::string>* problems, size_t& count, const std::string& text) {
    if (problems && count < kMaxReportedProblems) problems->push_back(text);
    ++count;
}

bool wholeNumber(const std::string& text, int base, long long& value) {
    const char* s = text.c_str();
    while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
    if (!*s || *s == '-' || *s == '+') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(s, &end, base);
    if (end == s || errno != 0) return false;
    while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    return *end == 0;
}

} // namespace

std::vector<PacketRecord> readPackets(const std::string& text, std::vector<std::string>* problems) {
    std::vector<PacketRecord> packets;
    Finder opens(text, kPacketOpen), closes(text, kPacketClose);
    size_t skipped = 0;
    size_t at = 0;
    while (true) {
        const size_t start = opens.from(at);
        if (start == std::string::npos) break;
        const size_t begin = start + kPacketOpen.size();
        const size_t close = closes.from(begin);
        if (close == std::string::npos) {
            report(problems, skipped, "packet at byte " + std::to_string(start) + " skipped: no </packet>");
            break; // no later packet can be closed either
        }
        const size_t nextOpen = opens.from(start + 1);
        if (nextOpen != std::string::npos && nextOpen < close) {
            report(problems, skipped,
                   "packet at byte " + std::to_string(start) + " skipped: the next one opens before its </packet>");
            at = nextOpen;
            continue;
        }
        PacketRecord p;
        const std::string why = readElement(std::string_view(text).substr(begin, close - begin), p);
        if (why.empty())
            packets.push_back(std::move(p));
        else
            report(problems, skipped, "packet at byte " + std::to_string(start) + " skipped: " + why);
        at = close + kPacketClose.size();
    }
    if (problems && skipped > kMaxReportedProblems)
        problems->push_back(std::to_string(skipped - kMaxReportedProblems) + " more packets skipped");
    return packets;
}

void sortByTime(std::vector<PacketRecord>& packets) {
    std::stable_sort(packets.begin(), packets.end(),
                     [](const PacketRecord& a, const PacketRecord& b) { return a.time < b.time; });
}

std::string headerValue(const std::string& text, const std::string& key) {
    // "<key", anything but '>' up to '>', then text without '<' up to "</key>": the first such.
    const std::string open = "<" + key, close = "</" + key + ">";
    Finder gts(text, ">"), lts(text, "<");
    size_t at = 0;
    while (true) {
        const size_t start = text.find(open, at);
        if (start == std::string::npos) return std::string();
        const size_t gt = gts.from(start + open.size());
        if (gt == std::string::npos) return std::string();
        const size_t lt = lts.from(gt + 1);
        if (lt == std::string::npos) return std::string();
        if (text.compare(lt, close.size(), close) == 0) return text.substr(gt + 1, lt - gt - 1);
        at = start + 1;
    }
}

std::string recordingFileName(int32_t address) {
    char name[16];
    std::snprintf(name, sizeof name, "0x%02x.ecx", unsigned(address) & 0xFFu);
    return name;
}

bool isContainerName(const std::string& path) {
    if (path.size() < 4) return false;
    return lowerCase(path.substr(path.size() - 4)) == ".ecx";
}

std::string findFileIgnoringCase(const std::string& folder, const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exact = fs::path(folder) / name;
    if (fs::is_regular_file(exact, ec)) return exact.string();
    const std::string wanted = lowerCase(name);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (lowerCase(it->path().filename().string()) == wanted && fs::is_regular_file(it->path(), ec))
            return it->path().string();
    }
    return std::string();
}

int32_t decimalOr(const std::string& text, int32_t fallback) {
    long long v = 0;
    if (!wholeNumber(text, 10, v) || v > INT32_MAX) return fallback;
    return int32_t(v);
}

int64_t hexOr(const std::string& text, int64_t fallback) {
    long long v = 0;
    if (!wholeNumber(text, 16, v)) return fallback;
    return v;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace GantryRecording
