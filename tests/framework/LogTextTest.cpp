#include "shared/framework/LogText.h"

#include <gtest/gtest.h>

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

}  // namespace
