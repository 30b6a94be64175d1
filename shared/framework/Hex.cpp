/*
 * Turns byte strings into hex text and back. toHex looks up each byte in a table of two-digit
 * pairs, built once on first use. fromHex reads the text from its end through hexValue, which
 * skips anything that is not a hex digit.
 */
#include "shared/framework/Hex.h"

namespace {

// The 2 x 256 digit pairs, built once (thread-safe static initialisation).
struct DigitPairs {
    char lower[256][2];
    char upper[256][2];
    DigitPairs() {
        static const char lo[] = "0123456789abcdef";
        static const char up[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            lower[i][0] = lo[i >> 4];
            lower[i][1] = lo[i & 15];
            upper[i][0] = up[i >> 4];
            upper[i][1] = up[i & 15];
        }
    }
};

const DigitPairs& digitPairs() {
    static const DigitPairs pairs;
    return pairs;
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string toHex(const std::string& bytes, bool spaced, bool upperCase) {
    // This early return is needed: with no bytes, the spaced size below would be 0 - 1 and wrap
    // around in size_t.
    if (bytes.empty())
        return std::string();
    const auto& table = upperCase ? digitPairs().upper : digitPairs().lower;
    std::string out;
    // Three bytes spaced need 3*3-1 = 8 characters ("ab cd ef"), and unspaced they need 6.
    out.resize(bytes.size() * (spaced ? 3 : 2) - (spaced ? 1 : 0));
    char* p = &out[0];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (spaced && i)
            *p++ = ' ';
        const auto& pair = table[static_cast<unsigned char>(bytes[i])];
        *p++ = pair[0];
        *p++ = pair[1];
    }
    return out;
}

std::string fromHex(const std::string& text) {
    // Digits pair up from the end; anything that is not a hex digit is skipped.
    std::string out(text.size() / 2 + 1, '\0');
    size_t pos = out.size();
    bool lowNibble = true;
    // Tracing "123": '3' goes to out[1], '2' is ORed in as the high nibble to give 0x23, and '1'
    // goes to out[0], so the result is 01 23.
    for (size_t i = text.size(); i-- > 0;) {
        const int v = hexValue(static_cast<unsigned char>(text[i]));
        if (v < 0)
            continue;
        if (lowNibble) {
            out[--pos] = char(v);
        } else {
            out[pos] = char(static_cast<unsigned char>(out[pos]) | (v << 4));
        }
        lowNibble = !lowNibble;
    }
    // Only the slots that were written are kept; text with no digits gives an empty string.
    return out.substr(pos);
}
