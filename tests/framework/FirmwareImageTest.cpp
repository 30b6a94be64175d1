#include "shared/framework/FirmwareImage.h"

#include <gtest/gtest.h>

TEST(SplitVersion, Table)
{
    struct Case {
        const char* text;
        uint32_t number;
    } cases[] = {
        {"1.2.3", 1002003},
        {"2.0.0", 2000000},
        {"2.0.1", 2000001},
        {"2.1.0", 2001000},
        {"0.0.0", 0},
        {"999.999.999", 999999999},
        {"010.2.3", 10002003},
        // Two or four parts are never a version.
        {"1.2", 0},
        {"1.2.3.4", 0},
        {"", 0},
        {"1", 0},
        // A part that is not a plain number counts as 0; the others still count.
        {"1.x.3", 1000003},
        {"1.2.3b", 1002000},
        {"1.-2.3", 1000003},
        {"1..3", 1000003},
        {" 1.2.3", 2003},
        // Large parts stop at 999 instead of carrying into the next part or wrapping.
        {"1.1000.0", 1999000},
        {"4295.0.0", 999000000},
        {"99999999999999999999.1.1", 999001001},
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitVersion(c.text), c.number) << '"' << c.text << '"';
}

TEST(SplitVersion, OrderFollowsTheParts)
{
    EXPECT_LT(splitVersion("2.0.0"), splitVersion("2.0.1"));
    EXPECT_LT(splitVersion("2.0.1"), splitVersion("2.1.0"));
    EXPECT_LT(splitVersion("1.999.999"), splitVersion("2.0.0"));
}

TEST(FirmwareImage, DefaultsAreAnEmptyApplicationImage)
{
    const FirmwareImage image;
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(image.type, FirmwareImage::Application);
    EXPECT_EQ(image.shm, 1);
    EXPECT_EQ(image.versionNumber, 0u);
}
