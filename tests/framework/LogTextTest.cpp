#include "shared/framework/LogText.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

struct LogTextCase {
    std::string input;
    std::size_t max;
    std::string expected;
};

TEST(LogText, EscapesMasksAndCuts) {
    const LogTextCase cases[] = {
        {"ELM327 v1.5", 64, "ELM327 v1.5"},
        {"<b>&</b>", 64, "&lt;b&gt;&amp;&lt;/b&gt;"},
        {"OK\r\n>", 64, "OK..&gt;"},
        {std::string("a\0b", 3), 64, "a.b"},
        {"\x7f\xff\x80", 64, "..."},
        {"%s%n", 64, "%s%n"},
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
        {"", 3, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(logText(c.input, c.max), c.expected) << c.input;
}

TEST(LogText, BoundsLongText) {
    const std::string endless(1 << 20, 'x');
    EXPECT_EQ(logText(endless).size(), kLogTextMax + 3);
}

// The way back: what logText escaped and the log's font tags wrapped comes out as it went in.
TEST(LogText, PlainTextUndoesTagsAndEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"<font color=\"#ff0000\">KKL-Lib COM1: [PC &lt;- ECU] 41 00</font>", "KKL-Lib COM1: [PC <- ECU] 41 00"},
        {"a &amp;lt; b", "a &lt; b"},    // an escaped escape stays one level escaped
        {"&amp;&gt;&lt;", "&><"},
        {"&unknown; & alone", "&unknown; & alone"},
        {"x > y", "x > y"},             // a '>' outside a tag is text
        {"<unclosed", ""},
        {"", ""},
    };
    for (const auto& [html, plain] : cases) EXPECT_EQ(plainLogText(html), plain) << html;
    for (const std::string text : {"<b>&</b>", "[PC <- ECU]", "a & b"})
        EXPECT_EQ(plainLogText(logText(text)), text);
}

}  // namespace
