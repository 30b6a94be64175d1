#include "host/plughost/Words.h"

#include "shared/framework/Hex.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace plughost {

bool parseNumber(const std::string& word, int32_t& value) {
    const bool negative = !word.empty() && word[0] == '-';
    const std::string digits = negative ? word.substr(1) : word;
    const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const std::string body = hex ? digits.substr(2) : digits;
    if (body.empty()) return false;
    for (char c : body)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) return false;
    errno = 0;
    const long long v = std::strtoll(body.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0) return false;
    const long long signedValue = negative ? -v : v;
    if (signedValue < INT32_MIN || signedValue > INT32_MAX) return false;
    value = int32_t(signedValue);
    return true;
}

bool parseHexBytes(const std::vector<std::string>& words, size_t from, std::string& bytes) {
    std::string digits;
    for (size_t i = from; i < words.size(); ++i) digits += words[i];
    if (digits.empty() || digits.size() % 2) return false;
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    bytes = fromHex(digits);
    return true;
}

std::string printable(const std::string& text, size_t max) {
    std::string out;
    for (char c : text.substr(0, max)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '.' : c;
    if (text.size() > max) out += "...";
    return out;
}

} // namespace plughost
