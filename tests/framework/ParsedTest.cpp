// A parsed value or the reason it is none: a good result holds its value as built, a refused one
// holds no value at all, and reading one that is not there stops a debug build.
#include "shared/framework/Parsed.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using Plugin::Parsed;

namespace {

// Counts how a value came to be, to see that a result builds it once, where it stays.
struct Counted {
    static inline int made = 0;   // from its own arguments, default included
    static inline int copied = 0;
    static inline int moved = 0;
    static void clear() { made = copied = moved = 0; }

    Counted() { ++made; }
    Counted(int a, std::string b) : number(a), text(std::move(b)) { ++made; }
    Counted(const Counted& other) : number(other.number), text(other.text) { ++copied; }
    Counted(Counted&& other) noexcept : number(other.number), text(std::move(other.text)) { ++moved; }
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = delete;

    int number = 0;
    std::string text;
};

} // namespace

TEST(Parsed, GoodBuildsItsValueOnceAndRefusedBuildsNone) {
    struct Case {
        const char* name;
        Parsed<Counted> (*make)();
        int made, copied, moved;
    };
    const Case cases[] = {
        {"from its arguments", [] { return Parsed<Counted>::good(7, std::string("seven")); }, 1, 0, 0},
        {"from a value moved in", [] {
             Counted value(7, "seven");
             return Parsed<Counted>::good(std::move(value));
         }, 1, 0, 1},
        {"refused", [] { return Parsed<Counted>::bad("no id"); }, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Counted::clear();
        const Parsed<Counted> result = c.make();
        EXPECT_EQ(Counted::made, c.made) << c.name;
        EXPECT_EQ(Counted::copied, c.copied) << c.name;
        EXPECT_EQ(Counted::moved, c.moved) << c.name;
        if (c.made == 0) {
            EXPECT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), "no id") << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            EXPECT_TRUE(result.error().empty()) << c.name;
            EXPECT_EQ(result->number, 7) << c.name;
            EXPECT_EQ(result.value().text, "seven") << c.name;
        }
    }
}

#ifndef NDEBUG
TEST(ParsedDeathTest, ValueOfARefusalStopsADebugBuild) {
    const auto refused = Parsed<int>::bad("single frame says 0 bytes");
    EXPECT_DEATH((void)refused.value(), "value of a refused Parsed");
    auto writable = Parsed<std::string>::bad("no hex pairs");
    EXPECT_DEATH((void)writable->size(), "value of a refused Parsed");
}
#endif
