/*
 * Turns the recording key setting into a RecordingKey: fromSetting reads the environment variable
 * and hands its text to fromHex, which parses pairs of hexadecimal digits into a byte block and
 * keeps only 16- or 32-byte results, while fromBytes copies raw bytes with no length check. Every
 * failure returns an empty key, and the reason, when one is asked for, never contains the key
 * text.
 */
#include "plugins/gantry/RecordingKey.h"

#include <cstdlib>

namespace GantryRecording {

const char* const kKeySetting = "GANTRY_RECORDING_KEY";

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
void say(std::string* why, const std::string& text) {
    if (why) *why = text;
}
} // namespace

RecordingKey RecordingKey::fromSetting(std::string* why) {
    const char* value = std::getenv(kKeySetting);
    if (!value || !*value) {
        say(why, std::string("no recording key set (") + kKeySetting + ")");
        return RecordingKey();
    }
    std::string reason;
    RecordingKey key = fromHex(value, &reason);
    if (key.empty()) say(why, std::string("recording key setting ") + kKeySetting + " is unusable: " + reason);
    return key;
}

RecordingKey RecordingKey::fromHex(const std::string& text, std::string* why) {
    // The buffer holds half the characters plus one, which is enough because each byte uses two
    // digits; for example 64 digits give a 33-byte buffer for a 32-byte key.
    CryptoPP::SecByteBlock bytes(text.size() / 2 + 1);
    size_t count = 0;
    int high = -1;
    for (char c : text) {
        // A blank between the two digits of one byte, as in "a b", is refused; blanks between
        // whole bytes are skipped.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (high >= 0) {
                say(why, "odd number of hexadecimal digits");
                return RecordingKey();
            }
            continue;
        }
        int d = hexDigit(c);
        if (d < 0) {
            say(why, "not hexadecimal digits");
            return RecordingKey();
        }
        if (high < 0) {
            high = d;
        } else {
            if (count >= bytes.size()) return RecordingKey(); // unreachable: size bounds the digits
            bytes[count++] = static_cast<unsigned char>(high << 4 | d);
            high = -1;
        }
    }
    if (high >= 0) {
        say(why, "odd number of hexadecimal digits");
        return RecordingKey();
    }
    if (count != 16 && count != 32) {
        say(why, "a key has 16 or 32 bytes (32 or 64 hexadecimal digits), this one has " + std::to_string(count));
        return RecordingKey();
    }
    RecordingKey key;
    // Only the first count bytes are copied, so the spare byte of the buffer is left behind.
    key.bytes_.Assign(bytes.data(), count);
    return key;
}

RecordingKey RecordingKey::fromBytes(const std::string& bytes) {
    RecordingKey key;
    key.bytes_.Assign(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return key;
}

} // namespace GantryRecording
