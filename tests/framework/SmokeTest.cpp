/*
 * Checks that bytes turned into hex text by toHex come back unchanged through fromHex.
 */
#include "shared/framework/Hardware.h"
#include "shared/framework/Hex.h"

#include <gtest/gtest.h>

TEST(FrameworkSmoke, HexRoundTrip) { EXPECT_EQ(fromHex(toHex("\x01\xab")), "\x01\xab"); }
