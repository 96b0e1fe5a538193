// A registry key of its own for each test: on Linux temporary roots, on
// Windows a subkey of HKEY_CURRENT_USER that is deleted afterwards.
#pragma once

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xll_test {

class registry_key : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The key's path under HKEY_CURRENT_USER.
    const char* path() const { return path_.c_str(); }

    // Writes a raw value, creating the key when needed.
    void store(const char* name, DWORD type, const void* data, DWORD size);
    void store(const char* name, DWORD v) { store(name, REG_DWORD, &v, sizeof v); }

    struct stored {
        LONG rc;
        DWORD type;
        std::vector<BYTE> bytes;
    };
    stored read(const char* name) const;

private:
    std::string path_;
    std::string root_; // Linux only
};

} // namespace xll_test
