// MessageBoxA in a program that exports no MdMessageBox: nobody to ask, so
// the text goes to stderr and the answer is OK.
#include "platform/win32.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageBox, WithoutHostPrintsAndAnswersOk)
{
    struct row {
        const char* text;
        const char* caption;
        const char* printed;
    };
    const row rows[] = {
        {"cuDeviceGetCount failed", "Error", "Error: cuDeviceGetCount failed\n"},
        {"no caption", nullptr, "Error: no caption\n"}, // the system's default title
        {nullptr, "Title", "Title: \n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.printed);
        testing::internal::CaptureStderr();
        EXPECT_EQ(MessageBoxA(GetActiveWindow(), r.text, r.caption, MB_OKCANCEL | MB_ICONERROR), IDOK);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.printed);
    }
}

} // namespace
