/*
 * Gives a test a registry key to work on, with SetUp settling the name in path_ before the test
 * body runs. The helpers open that key afresh for one operation and close it again, so no handle
 * is kept between calls. On Linux, SetUp points two environment variables at folders under a fresh
 * temporary root_, and TearDown deletes that tree. On Windows both delete the cleared_ key
 * instead.
 */
#include "tests/alert/registry_key.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace xll_test {

void registry_key::SetUp()
{
#if defined(_WIN32)
    // Away from the add-in's own key, which other tests clear.
    path_ = subkey_.empty() ? "Software\\xll-tests\\reg-" + std::to_string(GetCurrentProcessId())
                            : subkey_;
    if (cleared_.empty())
        cleared_ = path_;
    RegDeleteTreeA(HKEY_CURRENT_USER, cleared_.c_str());
#else
    namespace fs = std::filesystem;
    // mkdtemp overwrites the six X's in place, so the template must be a writable string rather
    // than a literal.
    std::string temp = (fs::temp_directory_path() / "xll-reg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(temp.data()), nullptr);
    root_ = temp;
    ::setenv("XLL_REGISTRY_DIR", persistent_root().c_str(), 1);
    ::setenv("XLL_REGISTRY_VOLATILE_DIR", volatile_root().c_str(), 1);
    path_ = subkey_.empty() ? "Software\\Orvane\\xll-test" : subkey_;
#endif
}

void registry_key::TearDown()
{
#if defined(_WIN32)
    RegDeleteTreeA(HKEY_CURRENT_USER, cleared_.c_str());
#else
    std::filesystem::remove_all(root_);
#endif
}

void registry_key::create(bool volatile_key)
{
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path(), 0, nullptr,
                              volatile_key ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

void registry_key::store(const char* name, DWORD type, const void* data, DWORD size)
{
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path(), 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(h);
}

// Opening goes through RegCreateKeyExA, so reading a missing key creates it as volatile, and the
// query then reports the missing value.
registry_key::stored registry_key::read(const char* name) const
{
    stored s{ERROR_SUCCESS, REG_NONE, {}};
    HKEY h = nullptr;
    s.rc = RegCreateKeyExA(HKEY_CURRENT_USER, path(), 0, nullptr, REG_OPTION_VOLATILE, KEY_READ,
                           nullptr, &h, nullptr);
    if (s.rc != ERROR_SUCCESS)
        return s;
    // The first query, without a buffer, reports only type and size; the second fills the vector
    // sized from it.
    DWORD size = 0;
    s.rc = RegQueryValueExA(h, name, nullptr, &s.type, nullptr, &size);
    if (s.rc == ERROR_SUCCESS) {
        s.bytes.resize(size);
        s.rc = RegQueryValueExA(h, name, nullptr, &s.type, s.bytes.data(), &size);
    }
    RegCloseKey(h);
    return s;
}

// A failed read or a value that is not four bytes long is recorded as a non-fatal failure, and the
// caller gets 0.
DWORD registry_key::read_dword(const char* name) const
{
    auto s = read(name);
    EXPECT_EQ(s.rc, ERROR_SUCCESS) << name;
    EXPECT_EQ(s.type, DWORD(REG_DWORD)) << name;
    DWORD v = 0;
    if (s.bytes.size() == sizeof v)
        std::memcpy(&v, s.bytes.data(), sizeof v);
    else
        ADD_FAILURE() << name << " holds " << s.bytes.size() << " bytes";
    return v;
}

// Tries to create a non-volatile child and judges by the result. The key must exist beforehand,
// because the attempt would otherwise create it as non-volatile and answer false. On Linux a probe
// that was created stays until TearDown.
bool registry_key::is_volatile()
{
    const std::string probe = path_ + "\\probe";
    HKEY h = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, probe.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (rc == ERROR_SUCCESS) {
        RegCloseKey(h);
#if defined(_WIN32)
        RegDeleteKeyA(HKEY_CURRENT_USER, probe.c_str());
#endif
        return false;
    }
    EXPECT_EQ(rc, ERROR_CHILD_MUST_BE_VOLATILE);
    return true;
}

} // namespace xll_test
