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
// Outside text made safe for one terminal line: control characters shown as '.', cut at max.
std::string printable(const std::string& text, size_t max = 300);

} // namespace plughost
