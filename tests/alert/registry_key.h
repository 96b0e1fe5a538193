// A registry key of its own for each test: on Linux under temporary roots,
// on Windows a subkey of HKEY_CURRENT_USER that is deleted before and after.
#pragma once

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xll_test {

class registry_key : public testing::Test {
protected:
    // subkey: a path under HKEY_CURRENT_USER, empty for one private to the
    // test; cleared: the key deleted before and after (on Windows), by
    // default the subkey itself.
    explicit registry_key(std::string subkey = {}, std::string cleared = {})
        : subkey_(std::move(subkey)), cleared_(std::move(cleared))
    {
    }

    void SetUp() override;
    void TearDown() override;

    const char* path() const { return path_.c_str(); }

    // Writes a raw value, creating the key (of the kind asked) when needed.
    void store(const char* name, DWORD type, const void* data, DWORD size);
    void store(const char* name, DWORD v) { store(name, REG_DWORD, &v, sizeof v); }
    void create(bool volatile_key);

    struct stored {
        LONG rc;
        DWORD type;
        std::vector<BYTE> bytes;
    };
    stored read(const char* name) const;
    // A DWORD read back; rc is not ERROR_SUCCESS when there is none.
    DWORD read_dword(const char* name) const;

    // Whether the key is volatile: only a volatile key refuses a
    // non-volatile child.
    bool is_volatile();

#if !defined(_WIN32)
    std::string persistent_root() const { return root_ + "/persistent"; }
    std::string volatile_root() const { return root_ + "/volatile"; }
    std::string root() const { return root_; }
#endif

private:
    std::string subkey_;
    std::string cleared_;
    std::string path_;
    std::string root_; // Linux only
};

} // namespace xll_test
