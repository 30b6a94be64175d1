/*
 * Turns a dotted version text into one comparable number, with each of its three decimal parts
 * clamped to kMaxVersionPart.
 */
#include "shared/framework/FirmwareImage.h"

namespace {

uint32_t versionPart(const std::string& text, size_t begin, size_t end)
{
    if (begin == end)
        return 0;
    uint32_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return 0;
        // Once value passes kMaxVersionPart, further digits are skipped, so it cannot overflow.
        // For "12345" value goes 1, 12, 123, 1234, then stops, and the part returns 999.
        if (value <= kMaxVersionPart)
            value = value * 10 + uint32_t(c - '0');
    }
    return value > kMaxVersionPart ? kMaxVersionPart : value;
}

} // namespace

uint32_t splitVersion(const std::string& text)
{
    uint32_t parts[3] = {0, 0, 0};
    size_t count = 0;
    size_t begin = 0;
    for (;;) {
        const size_t dot = text.find('.', begin);
        const size_t end = dot == std::string::npos ? text.size() : dot;
        if (count == 3)
            return 0;
        parts[count++] = versionPart(text, begin, end);
        if (dot == std::string::npos)
            break;
        begin = dot + 1;
    }
    if (count != 3)
        return 0;
    // For "2.10.5" this gives 2 * 1000000 + 10 * 1000 + 5 = 2010005.
    return parts[0] * 1000000u + parts[1] * 1000u + parts[2];
}
