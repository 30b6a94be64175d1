/*
 * Makes outside text fit for the HTML log and recovers plain text from a log entry. plainLogText
 * first strips the tags, then undoes the escapes that logText writes.
 */
#include "shared/framework/LogText.h"

#include <utility>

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
    // The length is checked against the uncut text, so "..." appears only when something was
    // dropped.
    if (text.size() > maxLength) out += "...";
    return out;
}

std::string plainLogText(std::string_view html) {
    std::string noTags;
    bool inTag = false;
    for (char c : html) {
        // A '>' outside a tag is kept as text.
        if (c == '<') inTag = true;
        else if (c == '>' && inTag) inTag = false;
        else if (!inTag) noTags += c;
    }
    static const std::pair<std::string_view, char> escapes[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
    std::string out;
    // This is a single left-to-right pass, so decoded text is never scanned again: "&amp;lt;"
    // becomes "&lt;", not "<".
    for (size_t i = 0; i < noTags.size(); ++i) {
        bool replaced = false;
        for (const auto& [escape, c] : escapes) {
            if (noTags.compare(i, escape.size(), escape) == 0) {
                out += c;
                i += escape.size() - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += noTags[i];
    }
    return out;
}
