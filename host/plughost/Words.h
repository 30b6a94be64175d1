#pragma once
// The words of plughost's command lines and scripts: numbers and hex bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace plughost {

// Decimal, or hexadecimal after "0x"; the whole word, within int32.
bool parseNumber(const std::string& word, int32_t& value);
// Pairs of hex digits from words[from] on, in one word or several ("1a9b" or "1a 9b").
bool parseHexBytes(const std::vector<std::string>& words, size_t from, std::string& bytes);
// Outside text (what a device hands up, names from device trees, what a user typed) made safe for
// one line of a terminal, and valid UTF-8 whatever came in: valid UTF-8 text stays as it is; a
// control character (C0, DEL, C1) and every byte that is not part of valid UTF-8 (a stray
// continuation byte, an overlong form, a surrogate, a code past U+10FFFF, a cut sequence) is shown
// as \xNN, and a backslash as \\, so what is shown reads back as the bytes that came. Cut after max
// bytes of text, never inside a character; "..." marks the cut. Every line plughost prints that
// holds such text goes through here.
std::string printable(const std::string& text, size_t max = 300);

} // namespace plughost
