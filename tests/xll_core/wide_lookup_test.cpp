// A host process without the wide entry at first: wide calls fail without
// reaching anything, and the entry is looked up again on every call until it
// appears. It appears when a library is loaded: on Linux one exporting it,
// opened with RTLD_GLOBAL; on Windows the target of this program's forwarded
// export.
#include "xll/host_call.h"
#include "xll/oper.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include "platform/win32.h"
#else
#include <dlfcn.h>
#endif

namespace {

bool load_late_entry()
{
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string file(path, n);
    file = file.substr(0, file.find_last_of("\\/") + 1) + "late\\xll_late_wide.dll";
    return LoadLibraryA(file.c_str()) != nullptr;
#else
    // Kept loaded: the framework keeps the entry once found.
    return dlopen(XLL_LATE_WIDE_PATH, RTLD_NOW | RTLD_GLOBAL) != nullptr;
#endif
}

} // namespace

TEST(WideLookup, MissingEntryFailsUntilItAppears)
{
    OPER12 result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(xll::traits<XLOPER12>::Excel(xlfCaller, &result, 0), xlretFailed);
        EXPECT_EQ(result.xltype, xltypeNil);
        try {
            auto r = xll::host_call<XLOPER12>(xlfCaller);
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Excel returned command failed.");
        }
    }

    ASSERT_TRUE(load_late_entry());
    const OPER12 arg(1.0);
    EXPECT_EQ(xll::traits<XLOPER12>::Excel(xlfCaller, &result, 1, &arg), xlretSuccess);
    EXPECT_EQ(xll::to_double(result), 1001);
    auto held = xll::host_call<XLOPER12>(xlfCaller);
    EXPECT_EQ(xll::to_double(held), 1000);
}
