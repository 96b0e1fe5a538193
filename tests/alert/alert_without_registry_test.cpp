// Run with both registry roots unusable: the module still initialises and
// the alert works on the default mask, in memory only.
#include "xll/utility/alert.h"

#include "tests/alert/scripted_user.h"

#include <gtest/gtest.h>

namespace {

using namespace xll_test;

TEST(AlertWithoutRegistry, DefaultMaskInMemory)
{
    HKEY h = nullptr;
    ASSERT_NE(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Orvane\\xll", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS)
        << "the registry was expected to be unusable in this test";

    EXPECT_EQ(DWORD(xll::alert_level), xll::alert_default);
    answer_boxes({IDCANCEL});
    EXPECT_EQ(xll::alert_error("first"), IDCANCEL);
    EXPECT_EQ(DWORD(xll::alert_level), 2u);
    EXPECT_EQ(xll::alert_error("second"), 0);
    EXPECT_EQ(shown_boxes().size(), 1u);

    xll::alert_level |= static_cast<DWORD>(xll::alert_bit::error);
    answer_boxes({IDOK});
    EXPECT_EQ(xll::alert_error("third"), IDOK);
}

} // namespace
