// A Host with the fixture add-in loaded, for the tests of this folder.
#pragma once

#include "host/xlhost.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

// The fixture lives beside the test program.
inline std::string fixture_path()
{
#if defined(_WIN32)
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string s(self, n);
    // The separator is kept. Without one, npos + 1 wraps to 0 and the bare file name remains.
    return s.substr(0, s.find_last_of("\\/") + 1) + "host_fixture.xll";
#else
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no terminator and returns -1 on failure, so the text is built from its
    // length.
    std::string s(self, n > 0 ? std::size_t(n) : 0);
    return s.substr(0, s.find_last_of('/') + 1) + "host_fixture.xll";
#endif
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.load(fixture_path())) << host.error();
    }
    void open()
    {
        auto r = host.auto_open();
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(*r, 1) << echo.str();
    }
    // Declared before host, which holds its address, so it is built first and destroyed last.
    std::ostringstream echo;
    xlhost::Host host{&echo};
};
