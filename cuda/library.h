// Opening the driver's and the compiler's libraries at run time, keeping the
// library tried and the system's reason when it fails, so that one alert can
// say both.
//
// Windows never searches the current folder (which is the workbook's): a
// library of the system comes from the system folder only, any other by its
// full path only, with its own dependencies searched beside it and in the
// system folder. A path from the environment that is not a full one is
// refused and nothing is loaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cu::library {

struct opened {
    // Null when the library could not be loaded.
    void* handle = nullptr;
    // The library tried, as a user would look for it.
    std::string name;
    // Empty when loaded; otherwise "cannot load NAME: REASON".
    std::string failure;
};

// An attempt that failed before the system was asked.
opened refused(std::string name, std::string_view reason);

// The library at that path: Linux searches as dlopen does; Windows refuses
// anything but a full path. The failure text names the environment variable
// the path came from, if any.
opened open_path(const std::filesystem::path& path, const char* variable = nullptr);

// A library of the system by its file name: the system folder on Windows,
// the loader's search on Linux.
opened open_system(const char* name);

// The library named by the environment variable, when it is set and not
// empty; on Windows a path that is not a full one is refused.
std::optional<opened> open_from_environment(const char* variable);

// The environment variable's value, when set and not empty.
std::optional<std::filesystem::path> environment_path(const char* variable);

// The symbol's address in a loaded library, or null.
void* symbol(void* handle, const char* name) noexcept;

// The file of the loaded library that holds this address; none when the
// system cannot tell.
std::optional<std::filesystem::path> file_of(const void* address);

// Whether Windows takes the path as it stands, whatever the current folder
// and drive: a drive with its root ("C:\", "C:/") or a network share ("\\",
// "//"). "C:x" and "\x" are relative to the current drive's folder or root.
bool is_full_windows_path(std::string_view path) noexcept;

} // namespace cu::library
