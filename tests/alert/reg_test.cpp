// Reg::Key, Reg::CreateKey and Reg::Setting over the registry of the
// platform (ours on Linux, Wine's or Windows' own otherwise).
#include "xll/utility/registry.h"

#include "tests/alert/registry_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using xll_test::registry_key;

// Splits at each newline and keeps what follows the last one, even if empty. "a\nb\n" gives three
// entries, so the check for four lines below also rejects a message that ends in a newline.
std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i; (i = s.find('\n', start)) != std::string::npos; start = i + 1)
        out.push_back(s.substr(start, i - start));
    out.push_back(s.substr(start));
    return out;
}

// The four-line failure text, with the line number left open.
void expect_ensure(const std::string& message, const std::string& function,
                   const std::string& expression)
{
    // A failed ASSERT leaves this helper, not the calling test, but it does protect the indexing
    // below from a short message.
    auto l = lines(message);
    ASSERT_EQ(l.size(), 4u) << message;
    EXPECT_EQ(l[0], "file: xll/utility/registry.h");
    EXPECT_EQ(l[1].rfind("line: ", 0), 0u) << l[1];
    // "line: " is six characters long, so a longer line has something after the prefix.
    EXPECT_GT(l[1].size(), 6u);
    EXPECT_EQ(l[2], "function: " + function);
    EXPECT_EQ(l[3], "ensure: \"" + expression + "\" failed");
}

// These are the conditions as they appear in the failure text. Rewording a check in the registry
// header, even its spacing, means changing the string here.
const char* const query_failed =
    "ERROR_SUCCESS == RegQueryValueEx(h_, name, 0, &type, traits<T>::data(t), &size)";
const char* const wrong_type = "traits<T>::type == type";
const char* const wrong_size = "traits<T>::size == size";

class RegClasses : public registry_key {};

TEST_F(RegClasses, CreateKeyFailureText)
{
    // The cast goes through uintptr_t because a handle is as wide as a pointer and the literal is
    // not.
    const HKEY bogus = reinterpret_cast<HKEY>(std::uintptr_t(0x12345679));
    try {
        // The constructor itself must throw. FAIL returns from the test without throwing, so the
        // handler below cannot swallow it.
        Reg::CreateKey<char> key(bogus, "Software", KEY_ALL_ACCESS);
        FAIL() << "opened a key under an invalid handle";
    }
    catch (const std::runtime_error& e) {
        expect_ensure(e.what(), "Reg::CreateKey<char>::CreateKey",
                      "ERROR_SUCCESS == RegCreateKeyEx(h, k, 0, NULL, REG_OPTION_VOLATILE, r, NULL, "
                      "&h_, 0)");
    }
}

// Each stored value is built to get past the earlier checks and stop at one: first the query, then
// the type, then the size.
TEST_F(RegClasses, QueryValueFailures)
{
    const char text[] = "ab";
    const BYTE four[4] = {1, 0, 0, 0};
    const BYTE eight[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    // With its terminator the text is 3 bytes, which fit the 4-byte buffer. The query therefore
    // succeeds and the type check is the one that refuses it.
    store("text", REG_SZ, text, sizeof text);
    store("binary4", REG_BINARY, four, sizeof four);
    store("binary8", REG_BINARY, eight, sizeof eight);
    // Windows keeps a REG_DWORD of any length.
    store("dword0", REG_DWORD, four, 0);
    store("dword2", REG_DWORD, four, 2);
    store("dword8", REG_DWORD, eight, sizeof eight);

    struct row {
        const char* name;
        const char* expression;
    };
    // binary4 has the right length, so only its type can give it away. The DWORDs of 0 and 2 bytes
    // pass the type check and fail on size, while the one of 8 bytes does not fit the buffer and
    // already fails in the query.
    const row rows[] = {
        {"missing", query_failed},
        {"binary8", query_failed}, // more than the 4-byte buffer
        {"text", wrong_type},
        {"binary4", wrong_type},
        {"dword0", wrong_size},
        {"dword2", wrong_size},
        {"dword8", query_failed},
    };
    Reg::CreateKey<char> key(HKEY_CURRENT_USER, path(), KEY_ALL_ACCESS);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        try {
            key.QueryValue<DWORD>(r.name);
            // Not fatal, so the remaining rows are still tried after a value that was wrongly
            // accepted.
            ADD_FAILURE() << "read a DWORD";
        }
        catch (const std::runtime_error& e) {
            expect_ensure(e.what(), "Reg::Key<char>::QueryValue", r.expression);
        }
    }
}

// Unlike QueryValue, the constructor does not throw on a bad value: it falls back to the default
// given to it, 3, and stores that.
TEST_F(RegClasses, SettingLoadsOrReplacesTheStoredValue)
{
    struct row {
        const char* what;
        DWORD type; // REG_NONE: nothing stored
        std::vector<BYTE> bytes;
        DWORD value; // in memory and stored afterwards, as REG_DWORD
    };
    // The bytes 04 03 02 01 must read as 0x01020304, lowest byte first. The rejected values hold 1
    // where they hold anything, so a value accepted by mistake could not pass for the default 3.
    const row rows[] = {
        {"nothing stored", REG_NONE, {}, 3},
        {"zero", REG_DWORD, {0, 0, 0, 0}, 0},
        {"every bit", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
        {"little-endian", REG_DWORD, {0x04, 0x03, 0x02, 0x01}, 0x01020304},
        {"string", REG_SZ, {'1', 0}, 3},
        {"4-byte binary", REG_BINARY, {1, 0, 0, 0}, 3},
        {"8-byte binary", REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0}, 3},
        // Read as a DWORD, an empty value would silence every alert.
        {"empty DWORD", REG_DWORD, {}, 3},
        {"2-byte DWORD", REG_DWORD, {1, 0}, 3},
        {"8-byte DWORD", REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        if (r.type != REG_NONE)
            store("level", r.type, r.bytes.data(), static_cast<DWORD>(r.bytes.size()));

        // Loading happens in the constructor, so the row's value has to be in the registry before
        // this line.
        Reg::Setting<char, DWORD> setting(HKEY_CURRENT_USER, path(), "level", 3);
        EXPECT_EQ(DWORD(setting), r.value);
        EXPECT_EQ(setting.name(), "level");
        EXPECT_EQ(setting.status(), ERROR_SUCCESS);

        // Reads the registry directly, because the setting could hold the right number in memory
        // without having replaced the bad value.
        auto s = read("level");
        ASSERT_EQ(s.rc, ERROR_SUCCESS);
        EXPECT_EQ(s.type, DWORD(REG_DWORD));
        // Compares the value's bytes as they lie in memory, which also checks that exactly four
        // were stored.
        const BYTE* v = reinterpret_cast<const BYTE*>(&r.value);
        EXPECT_EQ(s.bytes, std::vector<BYTE>(v, v + 4));
    }
}

TEST_F(RegClasses, EveryChangeWritesTheWholeValue)
{
    store("level", 0x80000003u);
    Reg::Setting<char, DWORD> setting(HKEY_CURRENT_USER, path(), "level", 3);

    struct step {
        bool clear;
        DWORD bits;
        DWORD after;
    };
    // The steps build on each other: 0x80000003 & ~1 is 0x80000002, then | 4 gives 0x80000006 and
    // | 1 gives 0x80000007. The top bit must come through each of them.
    const step steps[] = {
        {true, ~DWORD(1), 0x80000002u},
        {true, ~DWORD(1), 0x80000002u}, // already clear: written again all the same
        {false, 4, 0x80000006u},
        {false, 1, 0x80000007u},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.after);
        // Changed behind the setting, which works from its copy in memory. Were the store read
        // again first, clearing bit 0 would give 0x12345678 instead of 0x80000002.
        store("level", 0x12345678u); // shows whether the step wrote
        if (s.clear)
            setting &= s.bits;
        else
            setting |= s.bits;
        EXPECT_EQ(DWORD(setting), s.after);
        auto stored = read("level");
        ASSERT_EQ(stored.bytes.size(), 4u);
        DWORD v;
        std::memcpy(&v, stored.bytes.data(), 4);
        EXPECT_EQ(v, s.after);
    }
}

// Built from a default alone, the setting has no key to write to. Changes still apply in memory, 3
// & ~1 = 2 and then 2 | 4 = 6, and the failed write is reported by SetValue and status() rather
// than thrown.
TEST_F(RegClasses, SettingWithoutKeyWorksInMemory)
{
    Reg::Setting<char, DWORD> setting(3);
    setting &= ~DWORD(1);
    setting |= 4;
    EXPECT_EQ(DWORD(setting), 6u);
    EXPECT_EQ(setting.SetValue("level", DWORD(1)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(setting.status(), ERROR_INVALID_HANDLE);
}

} // namespace
