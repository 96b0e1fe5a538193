// xlcall32 without a host behind it: every call fails, the version is the
// default one. (Tests that act as a host live with the framework's tests.)
#include "platform/xlcall.h"

#include <gtest/gtest.h>

TEST(Xlcall32, NoHostFailsEveryCall)
{
    XLOPER result{};
    EXPECT_EQ(Excel4v(xlfCaller, &result, 0, nullptr), xlretFailed);
    EXPECT_EQ(Excel4(xlfCaller, &result, 0), xlretFailed);
    EXPECT_EQ(XLCallVer(), 0x0C00);
}
