/*
 * Parses the number and hex-byte words of command lines and makes outside text safe to print.
 * parseNumber strips an optional minus and then "0x", and checks that every remaining character is
 * a digit of that base before strtoll sees it, so a lone "-" or an empty word fails on an empty
 * body. printable walks the text one UTF-8 character at a time through utf8Character, and escapes
 * with appendEscaped whatever fails that check or is a control code.
 */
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
    // "0x" alone has size 2, so it is not taken as hex; it then fails the decimal check on the
    // 'x'.
    const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const std::string body = hex ? digits.substr(2) : digits;
    if (body.empty()) return false;
    for (char c : body)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) return false;
    errno = 0;
    const long long v = std::strtoll(body.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0) return false;
    // For example, "-0x80000000" gives v = 2147483648 and a signed value of INT32_MIN, which is
    // kept, while "0x80000000" fails the range check below.
    const long long signedValue = negative ? -v : v;
    if (signedValue < INT32_MIN || signedValue > INT32_MAX) return false;
    value = int32_t(signedValue);
    return true;
}

bool parseHexBytes(const std::vector<std::string>& words, size_t from, std::string& bytes) {
    std::string digits;
    for (size_t i = from; i < words.size(); ++i) digits += words[i];
    // Words are joined before the count is checked, so "1a 9" becomes "1a9", an odd count, and
    // fails.
    if (digits.empty() || digits.size() % 2) return false;
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    bytes = fromHex(digits);
    return true;
}

namespace {

// The length of the valid UTF-8 character at s (left bytes there) and its code point; 0 when the
// bytes there are not one.
size_t utf8Character(const unsigned char* s, size_t left, uint32_t& code) {
    const unsigned char lead = s[0];
    size_t length = 0;
    uint32_t lowest = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    // The leads 0xC0 and 0xC1 could only encode code points below 0x80.
    if (lead < 0xC2) return 0; // a continuation byte, or the lead of an overlong two-byte form
    if (lead < 0xE0) {
        length = 2, code = lead & 0x1Fu, lowest = 0x80;
    } else if (lead < 0xF0) {
        length = 3, code = lead & 0x0Fu, lowest = 0x800;
    } else if (lead < 0xF5) {
        length = 4, code = lead & 0x07u, lowest = 0x10000;
    } else {
        return 0;
    }
    // For a sequence cut at the end, 0 escapes its lead alone; the continuation bytes after it are
    // then each escaped on their own.
    if (left < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (s[i] & 0x3Fu);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // For example, E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 decodes to
    // 0xD800, a surrogate.
    return code < lowest || code > 0x10FFFF || surrogate ? 0 : length;
}

void appendEscaped(std::string& out, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

} // namespace

std::string printable(const std::string& text, size_t max) {
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    // max is tested only where a character starts, so a character that starts before max is
    // appended whole.
    while (i < text.size() && i < max) {
        uint32_t code = 0;
        const size_t length = utf8Character(bytes + i, text.size() - i, code);
        if (length == 0) {
            appendEscaped(out, bytes[i]);
            ++i;
            continue;
        }
        // C1 codes are two bytes in UTF-8, and both are escaped.
        const bool control = code < 0x20 || (code >= 0x7F && code < 0xA0);
        if (control) {
            for (size_t k = 0; k < length; ++k) appendEscaped(out, bytes[i + k]);
        } else if (code == '\\') {
            out += "\\\\";
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    if (i < text.size()) out += "...";
    return out;
}

} // namespace plughost
