#include "cuda/library.h"

#include <cstdlib>

#if defined(_WIN32)
#include "platform/win32.h"
#else
#include <dlfcn.h>
#endif

namespace cu::library {
namespace {

template <class Char>
bool is_separator(Char c) noexcept
{
    return c == Char('\\') || c == Char('/');
}

template <class Char>
bool is_full(std::basic_string_view<Char> path) noexcept
{
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
    const Char drive = path.size() >= 3 ? path[0] : Char(0);
    const bool letter = (drive >= Char('A') && drive <= Char('Z')) || (drive >= Char('a') && drive <= Char('z'));
    return letter && path[1] == Char(':') && is_separator(path[2]);
}

// variable: the environment variable that named the library, or null.
opened failed(std::string name, std::string_view reason, const char* variable = nullptr)
{
    opened o;
    o.failure = "cannot load " + name;
    if (variable) o.failure.append(" (named by ").append(variable).append(")");
    o.failure.append(": ").append(reason);
    o.name = std::move(name);
    return o;
}

#if defined(_WIN32)

std::string narrow(std::wstring_view text)
{
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                            nullptr);
    return out;
}

// "error 126: The specified module could not be found."
std::string system_reason(DWORD code)
{
    std::string reason = "error " + std::to_string(code);
    char* message = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<LPSTR>(&message), 0, nullptr);
    if (message) {
        std::string_view text(message, length);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.remove_suffix(1);
        if (!text.empty()) (reason += ": ") += text;
        LocalFree(message);
    }
    return reason;
}

opened load(const std::wstring& file, DWORD flags, std::string name, const char* variable)
{
    const HMODULE module = LoadLibraryExW(file.c_str(), nullptr, flags);
    if (!module) return failed(std::move(name), system_reason(GetLastError()), variable);
    opened o;
    o.handle = reinterpret_cast<void*>(module);
    o.name = std::move(name);
    return o;
}

#else

opened load(const char* file, std::string name, const char* variable)
{
    // RTLD_LOCAL: the library's symbols must not become visible to libraries
    // loaded after it.
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        std::string_view reason = error ? error : "unknown reason";
        // dlerror usually starts with the file's name: say it once.
        const std::string prefix = std::string(file) + ": ";
        if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
        return failed(std::move(name), reason, variable);
    }
    opened o;
    o.handle = handle;
    o.name = std::move(name);
    return o;
}

#endif

} // namespace

bool is_full_windows_path(std::string_view path) noexcept
{
    return is_full(path);
}

opened refused(std::string name, std::string_view reason)
{
    return failed(std::move(name), reason);
}

#if defined(_WIN32)

opened open_path(const std::filesystem::path& path, const char* variable)
{
    // The search flags below take backslashes only.
    const std::wstring file = std::filesystem::path(path).make_preferred().native();
    std::string name = narrow(file);
    if (!is_full(std::wstring_view(file)))
        return failed(std::move(name),
                      "not a full path (with a drive or a network share); a relative one would be "
                      "searched for in the current folder",
                      variable);
    // Dependencies beside the library, then in the system folder; never in
    // the current folder or along PATH.
    return load(file, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32, std::move(name), variable);
}

opened open_system(const char* name)
{
    const std::wstring file(name, name + std::char_traits<char>::length(name));
    return load(file, LOAD_LIBRARY_SEARCH_SYSTEM32, name, nullptr);
}

std::optional<std::filesystem::path> environment_path(const char* variable)
{
    const std::wstring name(variable, variable + std::char_traits<char>::length(variable));
    const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size <= 1) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), size);
    if (length == 0 || length >= size) return std::nullopt;
    value.resize(length);
    return std::filesystem::path(std::move(value));
}

void* symbol(void* handle, const char* name) noexcept
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

std::optional<std::filesystem::path> file_of(const void* address)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return std::nullopt;
    std::wstring name(32768, L'\0');
    const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0 || length >= name.size())
        return std::nullopt;
    name.resize(length);
    return std::filesystem::path(std::move(name));
}

#else

opened open_path(const std::filesystem::path& path, const char* variable)
{
    return load(path.c_str(), path.native(), variable);
}

opened open_system(const char* name)
{
    return load(name, name, nullptr);
}

std::optional<std::filesystem::path> environment_path(const char* variable)
{
    const char* value = std::getenv(variable);
    if (!value || !*value) return std::nullopt;
    return std::filesystem::path(value);
}

void* symbol(void* handle, const char* name) noexcept
{
    return dlsym(handle, name);
}

std::optional<std::filesystem::path> file_of(const void* address)
{
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname)
        return std::nullopt;
    return std::filesystem::path(info.dli_fname);
}

#endif

std::optional<opened> open_from_environment(const char* variable)
{
    const std::optional<std::filesystem::path> path = environment_path(variable);
    if (!path) return std::nullopt;
    return open_path(*path, variable);
}

} // namespace cu::library
