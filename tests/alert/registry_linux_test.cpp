// The Linux registry calls against the documented Win32 results, and the
// on-disk layout other tools rely on.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Remembers one environment variable on construction and puts it back on destruction. had_ tells a
// variable that was unset from one set to an empty string, so the former is removed again rather
// than left empty.
class saved_env {
public:
    explicit saved_env(const char* name) : name_(name)
    {
        // The text is copied because a later setenv may invalidate the pointer getenv returned.
        if (const char* v = std::getenv(name))
            value_ = v, had_ = true;
    }
    ~saved_env()
    {
        if (had_)
            ::setenv(name_.c_str(), value_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_, value_;
    bool had_ = false;
};

// A file that can't be opened gives an empty vector, so a missing value file shows up as a
// mismatch in the comparison and not as an exception.
std::vector<char> file_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own pair of registry roots below a new temporary folder. The two root
// folders are only named here, not made, so tests can check which of them a call brings into
// being. Handles obtained through create or open are collected in open_ and closed in TearDown.
// env_ is filled before SetUp changes the environment and restored after TearDown, when the
// fixture is destroyed.
class Registry : public testing::Test {
protected:
    void SetUp() override
    {
        std::string temp = (fs::temp_directory_path() / "xll-registry-XXXXXX").string();
        ASSERT_NE(::mkdtemp(temp.data()), nullptr);
        base_ = temp;
        persistent_ = base_ / "persistent";
        volatile_ = base_ / "volatile";
        ::setenv("XLL_REGISTRY_DIR", persistent_.c_str(), 1);
        ::setenv("XLL_REGISTRY_VOLATILE_DIR", volatile_.c_str(), 1);
    }
    void TearDown() override
    {
        for (HKEY h : open_)
            RegCloseKey(h);
        fs::remove_all(base_);
    }

    // Opens or creates a key under HKEY_CURRENT_USER; returns the result code.
    LONG create(const char* path, DWORD options, HKEY* h, DWORD* disposition = nullptr,
                REGSAM access = KEY_ALL_ACCESS, HKEY parent = HKEY_CURRENT_USER)
    {
        *h = nullptr;
        LONG rc = RegCreateKeyExA(parent, path, 0, nullptr, options, access, nullptr, h, disposition);
        if (rc == ERROR_SUCCESS)
            open_.push_back(*h);
        return rc;
    }
    // A failure is recorded without ending the test, and the caller then gets a null handle.
    // Without an explicit option the key is asked for as volatile.
    HKEY open(const char* path, DWORD options = REG_OPTION_VOLATILE)
    {
        HKEY h = nullptr;
        EXPECT_EQ(create(path, options, &h), ERROR_SUCCESS) << path;
        return h;
    }
    // Passes the value's bytes in the machine's own order, which is what the layout checks on the
    // files see.
    static LONG set_dword(HKEY h, const char* name, DWORD v)
    {
        return RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }

    // The last three are saved because RootsComeFromTheEnvironment changes them as well as the two
    // overrides.
    saved_env env_[5] = {saved_env("XLL_REGISTRY_DIR"), saved_env("XLL_REGISTRY_VOLATILE_DIR"),
                         saved_env("XDG_CONFIG_HOME"), saved_env("XDG_RUNTIME_DIR"),
                         saved_env("HOME")};
    fs::path base_, persistent_, volatile_;
    std::vector<HKEY> open_;
};

TEST_F(Registry, NewVolatileKeyLivesUnderTheVolatileRoot)
{
    HKEY h;
    DWORD disposition = 0;
    ASSERT_EQ(create("Software\\Orvane\\xll", REG_OPTION_VOLATILE, &h, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    ASSERT_EQ(set_dword(h, "xll_alert_level", 0x01020304), ERROR_SUCCESS);

    // Each key is a folder and each value a file inside it, named after the value with its type as
    // the suffix. The file holds just the data: 0x01020304 in little-endian order is the bytes 4,
    // 3, 2, 1.
    const fs::path value = volatile_ / "Software/Orvane/xll/xll_alert_level.REG_DWORD";
    EXPECT_EQ(file_bytes(value), (std::vector<char>{4, 3, 2, 1}));
    EXPECT_FALSE(fs::exists(persistent_ / "Software"));

    HKEY again;
    ASSERT_EQ(create("Software\\Orvane\\xll", REG_OPTION_VOLATILE, &again, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
}

// The option passed to RegCreateKeyExA matters only for a key that has to be created. Where a key
// already exists, its values stay in the tree it was first made in, whichever option the later
// call uses.
TEST_F(Registry, ExistingKeyKeepsItsKind)
{
    open("Software\\Orvane", REG_OPTION_NON_VOLATILE);

    // Opened volatile: the existing key stays persistent, the new child is volatile.
    HKEY orvane = open("Software\\Orvane", REG_OPTION_VOLATILE);
    ASSERT_EQ(set_dword(orvane, "kept", 1), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(persistent_ / "Software/Orvane/kept.REG_DWORD"));

    HKEY xll = open("Software\\Orvane\\xll", REG_OPTION_VOLATILE);
    ASSERT_EQ(set_dword(xll, "xll_alert_level", 3), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(volatile_ / "Software/Orvane/xll/xll_alert_level.REG_DWORD"));
    EXPECT_FALSE(fs::exists(persistent_ / "Software/Orvane/xll"));

    // Opened non-volatile, an existing volatile key stays volatile.
    HKEY reopened = open("Software\\Orvane\\xll", REG_OPTION_NON_VOLATILE);
    // Reading back the 3 written through the other handle shows that the non-volatile open reached
    // the volatile key and did not start an empty persistent one beside it.
    DWORD v = 0, size = sizeof v;
    EXPECT_EQ(RegQueryValueExA(reopened, "xll_alert_level", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 3u);
}

TEST_F(Registry, ChildOfVolatileKeyMustBeVolatile)
{
    HKEY parent = open("Volatile", REG_OPTION_VOLATILE);
    HKEY h;
    // The refusal must come before any folder is made: the missing middle key Child may not be
    // left behind in either tree. The next call checks the same rule with a path relative to an
    // open handle.
    EXPECT_EQ(create("Volatile\\Child\\Grandchild", REG_OPTION_NON_VOLATILE, &h),
              ERROR_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(create("Child", REG_OPTION_NON_VOLATILE, &h, nullptr, KEY_ALL_ACCESS, parent),
              ERROR_CHILD_MUST_BE_VOLATILE);
    EXPECT_FALSE(fs::exists(volatile_ / "Volatile/Child"));
    EXPECT_FALSE(fs::exists(persistent_ / "Volatile"));

    EXPECT_EQ(create("Child", REG_OPTION_VOLATILE, &h, nullptr, KEY_ALL_ACCESS, parent),
              ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_directory(volatile_ / "Volatile/Child"));
}

TEST_F(Registry, VolatileKeyGoesWithItsRootPersistentKeyStays)
{
    ASSERT_EQ(set_dword(open("Software\\Kept", REG_OPTION_NON_VOLATILE), "v", 7), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(open("Software\\Orvane\\xll"), "xll_alert_level", 0), ERROR_SUCCESS);

    // Log-out: the system empties the volatile root.
    fs::remove_all(volatile_);

    // The folder is gone, so the same path now counts as a new key and its old value is no longer
    // found. The persistent key is then opened with the volatile option and still yields its 7.
    HKEY h;
    DWORD disposition = 0;
    ASSERT_EQ(create("Software\\Orvane\\xll", REG_OPTION_VOLATILE, &h, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExA(h, "xll_alert_level", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(create("Software\\Kept", REG_OPTION_VOLATILE, &h, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    DWORD v = 0;
    size = sizeof v;
    EXPECT_EQ(RegQueryValueExA(h, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
}

TEST_F(Registry, QueryValueResults)
{
    HKEY h = open("Values");
    const DWORD dword = 0x11223344;
    const BYTE binary[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The two letters and the terminating zero are stored together, hence the size of 3 used
    // below.
    const char text[] = "ab";
    ASSERT_EQ(set_dword(h, "dword", dword), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(h, "binary", 0, REG_BINARY, binary, sizeof binary), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(h, "text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 3),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(h, "empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);

    struct row {
        const char* what;
        const char* name;
        bool reserved, with_data, with_size;
        DWORD buffer;
        LONG rc;
        // For calls that fail without reporting, these are the starting values set in the loop.
        // The missing value, for example, leaves type at REG_NONE and size at the 4 that was
        // passed in.
        DWORD type, size; // expected when the call reports them
    };
    // A buffer that is too small still gets the type and the needed size: 4 bytes offered for the
    // 8-byte value gives ERROR_MORE_DATA and a size of 8. Leaving out the buffer turns the call
    // into a plain size query that succeeds, but a buffer without a size is refused.
    const row rows[] = {
        {"missing value", "absent", false, true, true, 4, ERROR_FILE_NOT_FOUND, REG_NONE, 4},
        {"fits exactly", "dword", false, true, true, 4, ERROR_SUCCESS, REG_DWORD, 4},
        {"larger buffer", "text", false, true, true, 16, ERROR_SUCCESS, REG_SZ, 3},
        {"buffer too small", "binary", false, true, true, 4, ERROR_MORE_DATA, REG_BINARY, 8},
        {"size only", "binary", false, false, true, 0, ERROR_SUCCESS, REG_BINARY, 8},
        {"type only", "text", false, false, false, 0, ERROR_SUCCESS, REG_SZ, 0},
        {"empty value", "empty", false, true, true, 4, ERROR_SUCCESS, REG_BINARY, 0},
        {"data without size", "dword", false, true, false, 0, ERROR_INVALID_PARAMETER, REG_NONE, 0},
        {"reserved set", "dword", true, true, true, 4, ERROR_INVALID_PARAMETER, REG_NONE, 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // These are reset for every row, so a result can't leak from one row into the next.
        DWORD reserved = 0, type = REG_NONE, size = r.buffer;
        BYTE data[16] = {};
        LONG rc = RegQueryValueExA(h, r.name, r.reserved ? &reserved : nullptr, &type,
                                   r.with_data ? data : nullptr, r.with_size ? &size : nullptr);
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(type, r.type);
        if (r.with_size) {
            EXPECT_EQ(size, r.size);
        }
    }

    DWORD v = 0, size = sizeof v;
    ASSERT_EQ(RegQueryValueExA(h, "dword", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, dword);
}

TEST_F(Registry, NamesMatchIgnoringCase)
{
    open("Software\\Orvane", REG_OPTION_NON_VOLATILE);
    HKEY h;
    DWORD disposition = 0;
    ASSERT_EQ(create("SOFTWARE\\orvane", REG_OPTION_NON_VOLATILE, &h, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));

    ASSERT_EQ(set_dword(h, "Xll_Alert_Level", 5), ERROR_SUCCESS);
    DWORD v = 0, size = sizeof v;
    EXPECT_EQ(RegQueryValueExA(h, "XLL_ALERT_LEVEL", nullptr, nullptr, reinterpret_cast<BYTE*>(&v),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 5u);

    // Writing under another spelling replaces the value instead of adding one.
    ASSERT_EQ(set_dword(h, "xll_alert_level", 6), ERROR_SUCCESS);
    // Three spellings have been used by now, two for writing and one for reading, so a count of 1
    // proves that the second write reused or replaced the first file.
    int files = 0;
    for (const auto& e : fs::directory_iterator(persistent_ / "Software/Orvane"))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

// The type is part of the file name, so a REG_DWORD written over a REG_SZ goes to a different
// file. The old v.REG_SZ has to disappear, or the value would exist twice with two types.
TEST_F(Registry, WritingAnotherTypeReplacesTheValue)
{
    HKEY h = open("Values");
    const char text[] = "abc";
    ASSERT_EQ(RegSetValueExA(h, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 4), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(h, "v", 9), ERROR_SUCCESS);

    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(volatile_ / "Values"))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"v.REG_DWORD"}); // no temporary file either

    DWORD type = 0, v = 0, size = sizeof v;
    ASSERT_EQ(RegQueryValueExA(h, "v", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(v, 9u);
}

// Characters that mean something in a file path are stored percent-encoded. A key component ".."
// becomes %2E%2E, and in a value name "/" becomes %2F and "%" becomes %25. The dots of a value
// name may stay, since the type suffix keeps the file name from being "..".
TEST_F(Registry, NamesStayInsideTheirKey)
{
    HKEY h;
    EXPECT_EQ(create("..\\..\\escaped", REG_OPTION_NON_VOLATILE, &h), ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_directory(persistent_ / "%2E%2E/%2E%2E/escaped"));
    // This is where the path would lead if the two ".." were followed from persistent_: up to
    // base_, then to its parent.
    EXPECT_FALSE(fs::exists(base_.parent_path() / "escaped"));

    ASSERT_EQ(set_dword(h, "../a/b%", 1), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(persistent_ / "%2E%2E/%2E%2E/escaped/..%2Fa%2Fb%25.REG_DWORD"));
    DWORD size = 0;
    // The lookup must encode the name the same way as the write did, or the value would not be
    // found.
    EXPECT_EQ(RegQueryValueExA(h, "../a/b%", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
}

// A key component may have 255 characters and a value name 16383. The limit for keys applies to
// each component, not to the whole path, which is why two components of 255 in one path are
// accepted.
TEST_F(Registry, NameLengthsOfWindows)
{
    const std::string key255(255, 'k'), key256(256, 'k');
    struct key_row {
        std::string path;
        LONG rc;
    };
    const key_row keys[] = {
        {key255, ERROR_SUCCESS},
        {"Software\\" + key255 + "\\" + key255, ERROR_SUCCESS},
        {key256, ERROR_INVALID_PARAMETER},
        {"Software\\" + key256 + "\\x", ERROR_INVALID_PARAMETER},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.path.size());
        HKEY h;
        EXPECT_EQ(create(k.path.c_str(), REG_OPTION_NON_VOLATILE, &h), k.rc);
    }
    // Refused before anything was made.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(persistent_ / "Software"), {}),
              std::vector<fs::path>{persistent_ / "Software" / key255});

    HKEY h = open("Values");
    struct value_row {
        std::size_t length;
        LONG rc;
    };
    // The suffix .REG_DWORD takes 10 characters, so a name of 245 just fills a 255-byte file name.
    // At 246 the plain form no longer fits, yet the value must still be stored and read back.
    const value_row values[] = {{245, ERROR_SUCCESS}, {246, ERROR_SUCCESS}, {16383, ERROR_SUCCESS},
                                {16384, ERROR_INVALID_PARAMETER}};
    for (const auto& v : values) {
        SCOPED_TRACE(v.length);
        const std::string name(v.length, 'v');
        // The name's own length serves as the data, so a mix-up between two of these long names
        // would show in the value read back.
        EXPECT_EQ(set_dword(h, name.c_str(), static_cast<DWORD>(v.length)), v.rc);
        DWORD read = 0, size = sizeof read;
        // An overlong name is refused by the query as well, and as an invalid parameter rather
        // than a missing value.
        EXPECT_EQ(RegQueryValueExA(h, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
                  v.rc == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
        if (v.rc == ERROR_SUCCESS) {
            EXPECT_EQ(read, v.length);
        }
    }
    // Whatever fits a file name is written plain, as earlier builds wrote it.
    EXPECT_TRUE(fs::exists(volatile_ / "Values" / (std::string(245, 'v') + ".REG_DWORD")));
}

// Names no file could carry as they stand: each one its own key or value,
// read back, and nothing written outside the key it belongs to.
TEST_F(Registry, AnyNameMapsToAFileOfItsOwn)
{
    // The two names built on this differ only in their last character, beyond the 255 bytes a file
    // name can hold. Simply cutting them short would make them one value.
    const std::string a300(300, 'a');
    // Several entries would collide under a careless mapping. The key "v.REG_DWORD" has the same
    // text as the file for the DWORD value "v" below, and the 200 slashes followed by k1 or k2
    // grow past 255 bytes once encoded.
    const std::vector<std::string> keys = {
        ".", "..", "a/b", "%2F", "%", "v.REG_DWORD", std::string(255, '/'), std::string(255, '.'),
        std::string(255, '%'), std::string(200, '/') + "k1", std::string(200, '/') + "k2",
    };
    // "/" and "%2F" must stay apart, which works only if the percent sign is itself encoded. The
    // empty name is a value too.
    const std::vector<std::string> values = {
        "", ".", "..", "/", "../../outside", "%2F", "v", ".xll-tmp-ABCDEF", std::string(16383, '/'),
        std::string(16383, '.'), a300 + "1", a300 + "2", "v.REG_SZ",
    };
    HKEY root = open("Names", REG_OPTION_NON_VOLATILE);
    std::vector<HKEY> handles;
    for (const auto& k : keys) {
        HKEY h = nullptr;
        ASSERT_EQ(create(k.c_str(), REG_OPTION_NON_VOLATILE, &h, nullptr, KEY_ALL_ACCESS, root),
                  ERROR_SUCCESS)
            << k.substr(0, 20);
        handles.push_back(h);
    }
    // Keys hold their index, 0 to 10, and values 100 plus theirs, 100 to 112. No number occurs
    // twice, so two names sharing one file would be noticed on reading.
    for (std::size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(set_dword(handles[i], "key", static_cast<DWORD>(i)), ERROR_SUCCESS);
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(set_dword(root, values[i].c_str(), static_cast<DWORD>(100 + i)), ERROR_SUCCESS)
            << values[i].substr(0, 20);

    auto read = [](HKEY h, const std::string& name) {
        // Starts from a number that is never stored here, so a failed query can't pass for a
        // match.
        DWORD v = 0xFFFFFFFF, size = sizeof v;
        EXPECT_EQ(RegQueryValueExA(h, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                  ERROR_SUCCESS)
            << name.substr(0, 20);
        return v;
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE("key " + keys[i].substr(0, 20));
        EXPECT_EQ(read(handles[i], "key"), i);
        // Opened again under another spelling of its letters.
        std::string other = keys[i];
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values. Names without letters come out unchanged and are simply opened again.
        for (char& c : other)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        HKEY again = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(create(other.c_str(), 0, &again, &disposition, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
        EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE("value " + values[i].substr(0, 20));
        EXPECT_EQ(read(root, values[i]), 100 + i);
    }
    const std::string upper300(300, 'A');
    // Case is ignored in names too long for a plain file name as well. The entry ending in "2" is
    // the last but one of 13, index 11, so 111 is expected.
    EXPECT_EQ(read(root, upper300 + "2"), 100 + values.size() - 2);

    // One folder per key and one file per value, all inside the key, each
    // name within the file system's 255 bytes.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(base_), {}),
              std::vector<fs::path>{persistent_});
    // Equal counts complete the proof: a lost, merged or leftover entry would make them differ
    // from the 11 keys and 13 values written.
    int folders = 0, files = 0;
    for (const auto& e : fs::directory_iterator(persistent_ / "Names")) {
        EXPECT_LE(e.path().filename().string().size(), 255u);
        folders += e.is_directory();
        files += e.is_regular_file();
    }
    EXPECT_EQ(folders, static_cast<int>(keys.size()));
    EXPECT_EQ(files, static_cast<int>(values.size()));
}

TEST_F(Registry, KeysStoredWithAPlainDotAreFound)
{
    // As an earlier build wrote "Software\Foo.Bar".
    fs::create_directories(persistent_ / "Software/Foo.Bar");
    // The length is given because the text contains zero bytes; the four bytes are a little-endian
    // 7. The temporary stream closes at the end of the statement, so the file is complete before
    // the registry call reads it.
    std::ofstream(persistent_ / "Software/Foo.Bar/v.REG_DWORD", std::ios::binary).write("\7\0\0\0", 4);
    HKEY h;
    DWORD disposition = 0;
    ASSERT_EQ(create("Software\\foo.bar", REG_OPTION_NON_VOLATILE, &h, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    DWORD v = 0, size = sizeof v;
    EXPECT_EQ(RegQueryValueExA(h, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
    // The existing folder has to be used as it is. An encoded twin beside it would hide the values
    // already stored.
    EXPECT_FALSE(fs::exists(persistent_ / "Software/Foo%2EBar"));
}

TEST_F(Registry, BadPathsAndHandles)
{
    struct row {
        const char* what;
        HKEY parent;
        const char* path;
        LONG rc;
    };
    // An empty component anywhere is a bad path name, whether it comes from a leading or a doubled
    // backslash. Parents other than HKEY_CURRENT_USER must be handles that are currently open.
    const row rows[] = {
        {"leading backslash", HKEY_CURRENT_USER, "\\Software", ERROR_BAD_PATHNAME},
        {"empty component", HKEY_CURRENT_USER, "Software\\\\Orvane", ERROR_BAD_PATHNAME},
        {"null path", HKEY_CURRENT_USER, nullptr, ERROR_INVALID_PARAMETER},
        {"unmodelled predefined key", HKEY_LOCAL_MACHINE, "Software", ERROR_INVALID_HANDLE},
        {"never opened", reinterpret_cast<HKEY>(std::uintptr_t(0x1234)), "Software",
         ERROR_INVALID_HANDLE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        HKEY h;
        EXPECT_EQ(create(r.path, REG_OPTION_VOLATILE, &h, nullptr, KEY_ALL_ACCESS, r.parent), r.rc);
    }

    // Calls the API directly because create would add the handle to open_, and TearDown would then
    // close it a second time.
    HKEY h;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Closed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &h, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    // After closing, the handle must be recognised as stale by every kind of call tried here:
    // close, write and read.
    EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(set_dword(h, "v", 1), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(h, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, AccessRightsOfTheHandle)
{
    HKEY h = open("Access");
    ASSERT_EQ(set_dword(h, "v", 1), ERROR_SUCCESS);

    // Rights belong to the handle, not the key: both handles refer to the same existing key, and
    // each allows only its own direction. The option 0 has no effect as the key exists already.
    HKEY reader, writer;
    ASSERT_EQ(create("Access", 0, &reader, nullptr, KEY_READ), ERROR_SUCCESS);
    ASSERT_EQ(create("Access", 0, &writer, nullptr, KEY_WRITE), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(reader, "v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(set_dword(reader, "v", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExA(writer, "v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(set_dword(writer, "v", 2), ERROR_SUCCESS);
}

// With both overrides unset, the persistent root comes from XDG_CONFIG_HOME, or from .config under
// HOME when that is unset or empty, and the volatile root from XDG_RUNTIME_DIR. The variables
// change while the process runs, so the test depends on the roots following the current
// environment.
TEST_F(Registry, RootsComeFromTheEnvironment)
{
    const fs::path config = base_ / "config", runtime = base_ / "runtime", home = base_ / "home";
    ::unsetenv("XLL_REGISTRY_DIR");
    ::unsetenv("XLL_REGISTRY_VOLATILE_DIR");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);

    struct row {
        const char* what;
        const char* xdg_config; // null: unset
        fs::path persistent;
    };
    const row rows[] = {
        {"XDG_CONFIG_HOME", config.c_str(), config},
        {"empty XDG_CONFIG_HOME", "", home / ".config"},
        {"no XDG_CONFIG_HOME", nullptr, home / ".config"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.xdg_config)
            ::setenv("XDG_CONFIG_HOME", r.xdg_config, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        open("Persistent", REG_OPTION_NON_VOLATILE);
        open("Volatile", REG_OPTION_VOLATILE);
        EXPECT_TRUE(fs::is_directory(r.persistent / "Persistent"));
        EXPECT_TRUE(fs::is_directory(runtime / "Volatile"));
        // The last two rows expect the same folder, so it must go, or the third row would pass on
        // what the second one left.
        fs::remove_all(r.persistent);
    }

    // Without a volatile root nothing volatile can be created.
    ::unsetenv("XDG_RUNTIME_DIR");
    // Only the volatile kind is refused; the persistent root can still be derived from HOME.
    HKEY h;
    EXPECT_EQ(create("Volatile2", REG_OPTION_VOLATILE, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(create("Persistent2", REG_OPTION_NON_VOLATILE, &h), ERROR_SUCCESS);
}

TEST_F(Registry, ReadersAndKilledWritersNeverSeeATornValue)
{
    // Each value is 65536 copies of a single letter, so any blend of an old and a new write
    // differs from both.
    const std::string a(1 << 16, 'a'), b(1 << 16, 'b');
    HKEY h = open("Torn");
    ASSERT_EQ(RegSetValueExA(h, "v", 0, REG_BINARY, reinterpret_cast<const BYTE*>(a.data()),
                             static_cast<DWORD>(a.size())),
              ERROR_SUCCESS);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child uses the handle it inherited and loops until it is killed, so it never returns
    // into the test framework or runs TearDown on the shared folder. It begins with b, since a is
    // already stored.
    if (child == 0) {
        for (unsigned i = 0;; ++i) {
            const std::string& s = i % 2 ? a : b;
            RegSetValueExA(h, "v", 0, REG_BINARY, reinterpret_cast<const BYTE*>(s.data()),
                           static_cast<DWORD>(s.size()));
        }
    }
    auto whole = [&] {
        // One byte more than a whole value, so a result that is one byte too long would be
        // returned and fail the comparison. A failed query also counts as torn, as the value must
        // not vanish even briefly while being replaced.
        std::string read(a.size() + 1, '\0');
        DWORD size = static_cast<DWORD>(read.size());
        if (RegQueryValueExA(h, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(read.data()), &size) !=
            ERROR_SUCCESS)
            return false;
        read.resize(size);
        return read == a || read == b;
    };
    // Readers during the writes, then after the writer died mid-way.
    int torn = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
         std::chrono::steady_clock::now() < end;)
        torn += !whole();
    ::kill(child, SIGKILL);
    // Waiting makes sure the writer is gone before the last check, and leaves no zombie process
    // behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(whole());
}

} // namespace
