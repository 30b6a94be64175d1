#include "plugins/gantry/RecordingText.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace GantryRecording {

namespace {

const boost::regex& packetExpression() {
    static const boost::regex re(
        "<packet direction=\"([^>]*)\">(.*?)<time_s>([^<]*)</time_s>.*?<raw>([^<]*)</raw>\\s*?</packet>",
        boost::regex::perl | boost::regex::mod_s);
    return re;
}

const boost::regex& sourceAddressExpression() {
    static const boost::regex re(".*?<source_address>([^<]*)</source_address>.*?",
                                 boost::regex::perl | boost::regex::mod_s);
    return re;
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

std::vector<PacketRecord> readPackets(const std::string& text) {
    std::vector<PacketRecord> packets;
    boost::sregex_iterator it(text.begin(), text.end(), packetExpression());
    for (boost::sregex_iterator end; it != end; ++it) {
        const boost::smatch& m = *it;
        PacketRecord p;
        if (std::sscanf(m.str(3).c_str(), "%f", &p.time) != 1) p.time = 0.0f;
        p.text = m.str(1) + " " + m.str(4);
        boost::smatch sm;
        const std::string inner = m.str(2);
        if (boost::regex_search(inner, sm, sourceAddressExpression())) p.sourceAddress = decimalOr(sm.str(1), -1);
        packets.push_back(std::move(p));
    }
    return packets;
}

void sortByTime(std::vector<PacketRecord>& packets) {
    std::stable_sort(packets.begin(), packets.end(),
                     [](const PacketRecord& a, const PacketRecord& b) { return a.time < b.time; });
}

std::string headerValue(const std::string& text, const std::string& key) {
    const boost::regex re("<" + key + "[^>]*>([^<]*)</" + key + ">", boost::regex::perl | boost::regex::mod_s);
    boost::smatch m;
    if (boost::regex_search(text, m, re)) return m.str(1);
    return std::string();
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
