// What the registration tests and their test add-in share through the
// process: the program's folder and the environment.
#pragma once

#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include "platform/win32.h"
#else
#include <climits>
#include <unistd.h>
#endif

namespace registration_test {

// The folder of the running program, with its trailing separator.
inline std::string program_dir()
{
#if defined(_WIN32)
    char path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
#else
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    std::string s(path, n > 0 ? std::size_t(n) : 0);
    return s.substr(0, s.rfind('/') + 1);
#endif
}

// The process environment, which the add-in reads through the same calls.
inline void set_env(const char* name, const std::string& value)
{
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

inline std::string get_env(const char* name)
{
#if defined(_WIN32)
    char buffer[4096];
    const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    return n < sizeof buffer ? std::string(buffer, n) : std::string();
#else
    const char* value = std::getenv(name);
    return value ? value : "";
#endif
}

} // namespace registration_test
