#include "shared/framework/LogText.h"

std::string logText(std::string_view text, std::size_t maxLength) {
    const std::string_view kept = text.substr(0, maxLength);
    std::string out;
    out.reserve(kept.size() + 8);
    for (char ch : kept) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out.push_back(c >= 0x20 && c < 0x7F ? ch : '.');
        }
    }
    if (text.size() > maxLength) out += "...";
    return out;
}
