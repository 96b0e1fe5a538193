// The registry stand-in through its Win32 calls, driven from bytes: keys
// created and opened (volatile or not, nested, under open keys, with odd
// names), values set and queried with every buffer shape, handles closed,
// unknown handles used. Checked against a model of the values: a value
// that was set reads back with its type and bytes under any spelling of its
// names, a failed set leaves the old value, access rights are kept, and
// nothing is written outside the two roots (a private temporary folder).
#include "platform/win32.h"
#include "tests/fuzz/private_folder.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path folder;

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "registry fuzzer: %s\n", what);
    std::abort();
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct Stored {
    DWORD type;
    std::vector<BYTE> bytes;
};

// Keys by their path in lower case ("a\b"; "" is HKEY_CURRENT_USER).
using Values = std::map<std::string, std::map<std::string, Stored>>;

struct Open {
    HKEY key;
    std::string path;
    REGSAM access;
};

// Names from a small alphabet that holds what the stand-in must escape or
// fold, plus any byte now and then.
std::string name(FuzzedDataProvider& in, bool key_path)
{
    static constexpr char alphabet[] = {'a', 'B', 'b', '.', '%', '/', ' ', '2', 'E', '\\'};
    std::string s;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t k = 0; k < n; ++k) {
        char c = in.ConsumeIntegralInRange(0, 9) == 0
                     ? static_cast<char>(in.ConsumeIntegralInRange(1, 255))
                     : alphabet[in.ConsumeIntegralInRange<std::size_t>(0, std::size(alphabet) - 1)];
        if (c == '\\' && !key_path)
            c = '_';
        s += c;
    }
    if (key_path && in.ConsumeIntegralInRange(0, 31) == 0)
        s += std::string(256, 'k'); // a name past the limit
    return s;
}

// The path a successful create names, or "" with false for one the
// stand-in must refuse.
bool join(const std::string& parent, const std::string& sub, std::string& path)
{
    path = parent;
    if (!sub.empty() && sub[0] == '\\')
        return false;
    std::size_t start = 0;
    while (start < sub.size()) {
        std::size_t end = sub.find('\\', start);
        if (end == std::string::npos)
            end = sub.size();
        const std::string part = sub.substr(start, end - start);
        if (part.empty() || part.size() > 255)
            return false;
        path += (path.empty() ? "" : "\\") + lower(part);
        start = end + 1;
    }
    return true;
}

constexpr REGSAM rights[] = {KEY_ALL_ACCESS, KEY_READ, KEY_WRITE, KEY_QUERY_VALUE, KEY_SET_VALUE, 0};

// What lies in the temporary folder besides the two roots.
bool only_roots()
{
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != "registry" && e.path().filename() != "volatile")
            return false;
    return true;
}

void clear_roots()
{
    for (const char* root : {"registry", "volatile"}) {
        fs::remove_all(folder / root);
        fs::create_directories(folder / root);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    folder = fuzz::make_private_folder("registry");
    setenv("XLL_REGISTRY_DIR", (folder / "registry").c_str(), 1);
    setenv("XLL_REGISTRY_VOLATILE_DIR", (folder / "volatile").c_str(), 1);
    clear_roots();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    std::vector<Open> open{{HKEY_CURRENT_USER, "", KEY_ALL_ACCESS}};
    Values values;

    while (in.remaining_bytes() > 0) {
        const std::size_t which = in.ConsumeIntegralInRange<std::size_t>(0, open.size() - 1);
        const Open& at = open[which];
        switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: { // create or open a key below an open one
            const std::string sub = name(in, true);
            const DWORD options = in.ConsumeBool() ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE;
            const REGSAM access = rights[in.ConsumeIntegralInRange<std::size_t>(0, std::size(rights) - 1)];
            HKEY key = nullptr;
            DWORD disposition = 0;
            const LONG rc = RegCreateKeyExA(at.key, sub.c_str(), 0, nullptr, options, access, nullptr, &key,
                                            in.ConsumeBool() ? &disposition : nullptr);
            std::string path;
            const bool valid = join(at.path, sub, path);
            if (!valid && rc == ERROR_SUCCESS)
                fault("a bad key path was taken");
            if (rc == ERROR_SUCCESS) {
                if (open.size() < 8)
                    open.push_back({key, path, access});
                else if (RegCloseKey(key) != ERROR_SUCCESS)
                    fault("a key just opened did not close");
            }
            break;
        }
        case 1: { // set a value
            const std::string value = name(in, false);
            const auto type = in.ConsumeBool() ? DWORD(REG_SZ + in.ConsumeIntegralInRange(0, 10))
                                               : in.ConsumeIntegral<DWORD>();
            const std::vector<BYTE> bytes = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange(0, 40));
            const LONG rc = RegSetValueExA(at.key, value.c_str(), 0, type, bytes.data(), DWORD(bytes.size()));
            if (!(at.access & KEY_SET_VALUE) && rc != ERROR_ACCESS_DENIED)
                fault("a value was set through a key opened without the right");
            if (rc == ERROR_SUCCESS)
                values[at.path][lower(value)] = {type, bytes};
            break;
        }
        case 2: { // query a value, with a buffer of some size or none
            const std::string value = name(in, false);
            const int shape = in.ConsumeIntegralInRange(0, 3); // no buffer, too small, exact or larger, no type
            const DWORD room = in.ConsumeIntegralInRange(0, 48);
            std::vector<BYTE> buffer(room + 1); // never a null buffer where one is meant
            DWORD type = 0xDEAD, bytes = room;
            const LONG rc = RegQueryValueExA(at.key, value.c_str(), nullptr, shape == 3 ? nullptr : &type,
                                             shape == 0 ? nullptr : buffer.data(), &bytes);
            if (!(at.access & KEY_QUERY_VALUE)) {
                if (rc != ERROR_ACCESS_DENIED)
                    fault("a value was read through a key opened without the right");
                break;
            }
            auto key = values.find(at.path);
            const Stored* stored = nullptr;
            if (key != values.end()) {
                auto v = key->second.find(lower(value));
                if (v != key->second.end())
                    stored = &v->second;
            }
            if (!stored)
                break; // set by another spelling of the path, or never: not modelled
            const DWORD n = DWORD(stored->bytes.size());
            if (shape != 3 && rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA)
                fault("a value that was set could not be read");
            if (shape != 3 && type != stored->type)
                fault("a value read back with another type");
            if (shape == 0 || room < n) {
                if (bytes != n || (shape != 0 && rc != ERROR_MORE_DATA))
                    fault("the size of a value was misreported");
            } else if (rc != ERROR_SUCCESS || bytes != n ||
                       !std::equal(stored->bytes.begin(), stored->bytes.end(), buffer.begin())) {
                fault("a value read back with other bytes");
            }
            break;
        }
        case 3: // close a key (never HKEY_CURRENT_USER's entry)
            if (which != 0) {
                if (RegCloseKey(at.key) != ERROR_SUCCESS)
                    fault("an open key did not close");
                open.erase(open.begin() + std::ptrdiff_t(which));
            }
            break;
        case 4: { // handles the stand-in does not hold
            const HKEY unknown[] = {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, nullptr,
                                    reinterpret_cast<HKEY>(in.ConsumeIntegral<std::uintptr_t>() | 1)};
            HKEY h = unknown[in.ConsumeIntegralInRange<std::size_t>(0, std::size(unknown) - 1)];
            if (h == HKEY_CURRENT_USER)
                h = nullptr;
            HKEY key = nullptr;
            DWORD bytes = 0;
            if (RegCreateKeyExA(h, "k", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_INVALID_HANDLE ||
                RegSetValueExA(h, "v", 0, REG_SZ, nullptr, 0) != ERROR_INVALID_HANDLE ||
                RegQueryValueExA(h, "v", nullptr, nullptr, nullptr, &bytes) != ERROR_INVALID_HANDLE ||
                RegCloseKey(h) != ERROR_INVALID_HANDLE)
                fault("a handle the stand-in never gave was taken");
            break;
        }
        }
    }
    for (std::size_t k = 1; k < open.size(); ++k)
        if (RegCloseKey(open[k].key) != ERROR_SUCCESS)
            fault("an open key did not close");
    if (!only_roots())
        fault("something was written outside the registry's roots");
    clear_roots();
    return 0;
}
