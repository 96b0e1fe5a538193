// The registry calls of the framework on Linux, with the Win32 results.
//
// A key is a directory under one of two roots: the persistent root
// (XLL_REGISTRY_DIR, else $XDG_CONFIG_HOME, else ~/.config) and the volatile
// root (XLL_REGISTRY_VOLATILE_DIR, else $XDG_RUNTIME_DIR, which the system
// clears at log-out). HKEY_CURRENT_USER is the roots themselves. A value is a
// file "<name>.<type>" holding its bytes, for example
// "xll_alert_level.REG_DWORD". Key and value names match ignoring ASCII case,
// as Windows matches them.
//
// Names take the Windows limits: 255 characters for one key name, 16,383 for
// a value name; longer ones are ERROR_INVALID_PARAMETER. On disk:
// - '%' and '/' are written %XX (upper-case hex), and in key names '.' too,
//   so that no name can leave its key (".", ".." and "a/b" are plain names)
//   and a key's folder never looks like a value's "<name>.<type>" file.
//   Names end at a NUL (the calls take C strings), so none holds one.
// - A file name holds at most 255 bytes. A name whose escaped form (for a
//   value, with '.' and its type) is longer is written as the start of that
//   form, "%~" and 16 hex digits of a 64-bit FNV-1a hash of the name with
//   letters upper-cased (so spellings that match share the file). "%~" is
//   never part of an escaped name, so such a name never meets a plain one;
//   two long names with the same hash and start would share a file.
// - Whatever fits is written plain, so values stored by earlier builds keep
//   their files; keys stored with a plain '.' are still found.
// A path past the system's length limit is ERROR_INVALID_PARAMETER.
//
// Only HKEY_CURRENT_USER is modelled: the other predefined keys answer
// ERROR_INVALID_HANDLE.
#include "platform/win32.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct xll_hkey {
    // Roots as they were when the key was opened, so that a later change of
    // the environment cannot move an open key.
    std::string persistent_root;
    std::string volatile_root;
    std::vector<std::string> path; // on-disk names, root first
    bool is_volatile = false;
    REGSAM access = 0;

    std::string root() const { return is_volatile ? volatile_root : persistent_root; }
    std::string directory() const
    {
        std::string d = root();
        for (const auto& p : path)
            d += '/' + p;
        return d;
    }
};

namespace {

// Open handles. Closing or using anything else is ERROR_INVALID_HANDLE
// instead of undefined behaviour.
struct open_keys {
    std::mutex mutex;
    std::map<const xll_hkey*, std::unique_ptr<xll_hkey>> keys;
};

open_keys& keys()
{
    static open_keys k;
    return k;
}

std::string environment(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string persistent_root()
{
    if (auto r = environment("XLL_REGISTRY_DIR"); !r.empty())
        return r;
    if (auto r = environment("XDG_CONFIG_HOME"); !r.empty())
        return r;
    if (auto home = environment("HOME"); !home.empty())
        return home + "/.config";
    return {};
}

std::string volatile_root()
{
    if (auto r = environment("XLL_REGISTRY_VOLATILE_DIR"); !r.empty())
        return r;
    return environment("XDG_RUNTIME_DIR");
}

LONG from_errno(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

// The key behind a handle: an open one, or HKEY_CURRENT_USER made afresh
// from the environment. Null for anything else.
std::unique_ptr<xll_hkey> resolve(HKEY h)
{
    if (h == HKEY_CURRENT_USER) {
        auto k = std::make_unique<xll_hkey>();
        k->persistent_root = persistent_root();
        k->volatile_root = volatile_root();
        k->access = KEY_ALL_ACCESS;
        return k;
    }
    auto& ks = keys();
    std::lock_guard lock(ks.mutex);
    auto i = ks.keys.find(h);
    if (i == ks.keys.end())
        return nullptr;
    return std::make_unique<xll_hkey>(*i->second);
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

constexpr std::size_t max_key_name = 255;
constexpr std::size_t max_value_name = 16383;
constexpr std::size_t max_file_name = 255; // bytes
constexpr std::string_view hash_mark = "%~";
constexpr std::size_t hash_digits = 16;

// Escapes always use upper-case hex digits, so comparing two on-disk names
// ignoring case is the same as comparing the names.
void append_escaped(std::string& s, char c, bool is_key)
{
    if (c == '%' || c == '/' || (is_key && c == '.')) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
        s += hex;
    }
    else {
        s += c;
    }
}

std::uint64_t folded_hash(std::string_view name)
{
    std::uint64_t h = 0xCBF29CE484222325u;
    for (char c : name) {
        h ^= static_cast<unsigned char>(upper(c));
        h *= 0x100000001B3u;
    }
    return h;
}

// The on-disk form of a name in at most `room` bytes.
std::string on_disk(std::string_view name, bool is_key, std::size_t room)
{
    std::string plain;
    for (char c : name)
        append_escaped(plain, c, is_key);
    if (plain.size() <= room)
        return plain;
    // Cut between escapes, never inside one.
    const std::size_t keep = room - hash_mark.size() - hash_digits;
    std::string s;
    for (char c : name) {
        std::string one;
        append_escaped(one, c, is_key);
        if (s.size() + one.size() > keep)
            break;
        s += one;
    }
    char hex[hash_digits + 1];
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(folded_hash(name)));
    return s.append(hash_mark).append(hex);
}

std::string key_file(std::string_view name)
{
    return on_disk(name, true, max_file_name);
}

// How earlier builds wrote a key name: '.' kept, except for "." and "..".
std::string legacy_key_file(std::string_view name)
{
    if (name == "." || name == "..")
        return name == "." ? "%2E" : "%2E%2E";
    return on_disk(name, false, max_file_name);
}

// A value's file name before its type: the type's length decides the room.
std::string value_base(std::string_view name, std::string_view suffix)
{
    return on_disk(name, false, max_file_name - 1 - suffix.size());
}

bool is_directory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of `dir` that names the subkey `name` (on-disk form), if any.
std::optional<std::string> find_subkey(const std::string& dir, const std::string& name)
{
    if (is_directory(dir + '/' + name))
        return name;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return std::nullopt;
    std::optional<std::string> found;
    while (dirent* e = ::readdir(d)) {
        if (same_name(e->d_name, name) && is_directory(dir + '/' + e->d_name)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

struct type_name {
    DWORD type;
    const char* name;
};

constexpr type_name type_names[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, "REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, "REG_QWORD"},
};

// Types without a published name are stored as "REG_<decimal>".
std::string suffix_of(DWORD type)
{
    for (const auto& t : type_names)
        if (t.type == type)
            return t.name;
    return "REG_" + std::to_string(type);
}

std::optional<DWORD> type_of(std::string_view suffix)
{
    for (const auto& t : type_names)
        if (suffix == t.name)
            return t.type;
    if (suffix.size() > 4 && suffix.substr(0, 4) == "REG_") {
        DWORD v = 0;
        for (char c : suffix.substr(4)) {
            if (c < '0' || c > '9' || v > 0xFFFFFFFFu / 10)
                return std::nullopt;
            v = v * 10 + static_cast<DWORD>(c - '0');
        }
        // Only the spelling suffix_of writes: "REG_4" or "REG_004" name no
        // value, and a suffix stays short.
        if (suffix != suffix_of(v))
            return std::nullopt;
        return v;
    }
    return std::nullopt;
}

struct value_file {
    std::string file; // entry name in the key's directory
    DWORD type;
    timespec modified;
};

// Every file of `dir` that holds the value `name`. Normally one; a write
// interrupted between its rename and its clean-up can leave two.
std::vector<value_file> find_values(const std::string& dir, std::string_view name)
{
    std::vector<value_file> found;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return found;
    while (dirent* e = ::readdir(d)) {
        std::string_view entry = e->d_name;
        auto dot = entry.rfind('.');
        if (dot == std::string_view::npos)
            continue;
        // The type first: it decides how the name was written.
        const std::string_view suffix = entry.substr(dot + 1);
        auto type = type_of(suffix);
        if (!type || !same_name(entry.substr(0, dot), value_base(name, suffix)))
            continue;
        struct stat st;
        if (::stat((dir + '/' + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        found.push_back({std::string(entry), *type, st.st_mtim});
    }
    ::closedir(d);
    return found;
}

bool newer(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

LONG read_file(const std::string& path, std::vector<BYTE>& bytes)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return from_errno(errno);
    BYTE buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return from_errno(e);
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return ERROR_SUCCESS;
}

bool write_all(int fd, const BYTE* data, DWORD size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<DWORD>(n);
    }
    return true;
}

// The new bytes go to a temporary file that is renamed over the old value,
// so a reader (or a crash) sees either the old value or the new one whole.
LONG write_value(const std::string& dir, std::string_view name, DWORD type, const BYTE* data,
                 DWORD size)
{
    if (!is_directory(dir))
        return ERROR_FILE_NOT_FOUND;
    const std::string suffix = suffix_of(type);
    std::string file = value_base(name, suffix) + '.' + suffix;
    std::string temp = dir + "/.xll-tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return from_errno(errno);
    bool ok = write_all(fd, data, size) && ::fsync(fd) == 0;
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(temp.c_str(), (dir + '/' + file).c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return from_errno(e);
    }
    // The same value stored under another type or spelling is now stale.
    for (const auto& old : find_values(dir, name))
        if (old.file != file)
            ::unlink((dir + '/' + old.file).c_str());
    if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return ERROR_SUCCESS;
}

// mkdir -p, private to the user.
LONG make_directories(const std::string& path)
{
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/')
            continue;
        std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return from_errno(errno);
    }
    return is_directory(path) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

std::vector<std::string> split_key_path(std::string_view s)
{
    std::vector<std::string> parts;
    while (!s.empty()) {
        auto i = s.find('\\');
        parts.emplace_back(s.substr(0, i));
        if (i == std::string_view::npos)
            break;
        s.remove_prefix(i + 1); // a trailing backslash is ignored
    }
    return parts;
}

LONG create_key(HKEY parent, LPCSTR sub_key, DWORD options, REGSAM access, PHKEY result,
                LPDWORD disposition)
{
    if (!sub_key || !result)
        return ERROR_INVALID_PARAMETER;
    if (sub_key[0] == '\\')
        return ERROR_BAD_PATHNAME;
    auto key = resolve(parent);
    if (!key)
        return ERROR_INVALID_HANDLE;
    key->access = access;

    // Windows creates every missing key of the path with the caller's
    // option and leaves every existing key of the path as it is.
    const bool want_volatile = (options & REG_OPTION_VOLATILE) != 0;
    bool creating = false;
    for (const auto& part : split_key_path(sub_key)) {
        if (part.empty())
            return ERROR_BAD_PATHNAME;
        if (part.size() > max_key_name)
            return ERROR_INVALID_PARAMETER;
        std::string name = key_file(part);
        if (!creating) {
            const std::string legacy = legacy_key_file(part);
            auto find = [&](const std::string& dir) {
                auto found = find_subkey(dir, name);
                if (!found && legacy != name)
                    found = find_subkey(dir, legacy);
                return found;
            };
            std::optional<std::string> found;
            if (!key->is_volatile && !key->persistent_root.empty())
                found = find(key->directory());
            bool found_volatile = false;
            if (!found && !key->volatile_root.empty()) {
                xll_hkey v = *key;
                v.is_volatile = true;
                found = find(v.directory());
                found_volatile = found.has_value();
            }
            if (found) {
                key->path.push_back(*found);
                key->is_volatile = key->is_volatile || found_volatile;
                continue;
            }
            if (key->is_volatile && !want_volatile)
                return ERROR_CHILD_MUST_BE_VOLATILE;
            creating = true;
            key->is_volatile = want_volatile;
        }
        key->path.push_back(std::move(name));
    }
    if (key->root().empty())
        return ERROR_ACCESS_DENIED;
    // A volatile key under persistent ones needs their names beside it in
    // the volatile root; they are folders there, not keys. The root itself
    // always exists, as HKEY_CURRENT_USER does.
    if (creating || key->path.empty())
        if (LONG rc = make_directories(key->directory()); rc != ERROR_SUCCESS)
            return rc;

    auto& ks = keys();
    std::lock_guard lock(ks.mutex);
    HKEY h = key.get();
    ks.keys.emplace(key.get(), std::move(key));
    *result = h;
    if (disposition)
        *disposition = creating ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG query_value(HKEY h, LPCSTR value_name, LPDWORD reserved, LPDWORD type, BYTE* data,
                 LPDWORD size)
{
    const std::string_view name = value_name ? value_name : "";
    if (reserved || (data && !size) || name.size() > max_value_name)
        return ERROR_INVALID_PARAMETER;
    auto key = resolve(h);
    if (!key)
        return ERROR_INVALID_HANDLE;
    if (!(key->access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    if (key->root().empty())
        return ERROR_FILE_NOT_FOUND;

    std::string dir = key->directory();
    auto files = find_values(dir, name);
    if (files.empty())
        return ERROR_FILE_NOT_FOUND;
    const value_file* latest = &files.front();
    for (const auto& f : files)
        if (newer(f.modified, latest->modified))
            latest = &f;

    std::vector<BYTE> bytes;
    if (LONG rc = read_file(dir + '/' + latest->file, bytes); rc != ERROR_SUCCESS)
        return rc;
    if constexpr (sizeof(std::size_t) > sizeof(DWORD))
        if (bytes.size() > 0xFFFFFFFFu)
            return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD n = static_cast<DWORD>(bytes.size());
    if (type)
        *type = latest->type;
    if (!data) {
        if (size)
            *size = n;
        return ERROR_SUCCESS;
    }
    if (*size < n) {
        *size = n;
        return ERROR_MORE_DATA;
    }
    if (n)
        std::memcpy(data, bytes.data(), n);
    *size = n;
    return ERROR_SUCCESS;
}

LONG set_value(HKEY h, LPCSTR value_name, DWORD type, const BYTE* data, DWORD size)
{
    const std::string_view name = value_name ? value_name : "";
    if ((!data && size) || name.size() > max_value_name)
        return ERROR_INVALID_PARAMETER;
    auto key = resolve(h);
    if (!key)
        return ERROR_INVALID_HANDLE;
    if (!(key->access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    if (key->root().empty())
        return ERROR_ACCESS_DENIED;
    return write_value(key->directory(), name, type, data, size);
}

} // namespace

extern "C" {

// Nothing may escape into the caller: allocation failures become the
// documented result code.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions, REGSAM samDesired,
                     LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    try {
        return create_key(hKey, lpSubKey, dwOptions, samDesired, phkResult, lpdwDisposition);
    }
    catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    catch (...) {
        return ERROR_ACCESS_DENIED;
    }
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                      BYTE* lpData, LPDWORD lpcbData)
{
    try {
        return query_value(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
    }
    catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    catch (...) {
        return ERROR_ACCESS_DENIED;
    }
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                    DWORD cbData)
{
    try {
        return set_value(hKey, lpValueName, dwType, lpData, cbData);
    }
    catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    catch (...) {
        return ERROR_ACCESS_DENIED;
    }
}

LONG RegCloseKey(HKEY hKey)
{
    if (hKey == HKEY_CURRENT_USER)
        return ERROR_SUCCESS;
    try {
        auto& ks = keys();
        std::lock_guard lock(ks.mutex);
        return ks.keys.erase(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    }
    catch (...) {
        return ERROR_INVALID_HANDLE;
    }
}

} // extern "C"
