/*
 * Holds one loaded library at a time behind the same three calls on Windows and on dlopen systems.
 * Opening closes the previous library first, so a failed open leaves none loaded. Addresses from
 * symbol are valid only until the next close or open.
 */
#include "host/module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#endif

namespace xlhost {

#if defined(_WIN32)

bool Module::open(const std::string& path, std::string& error)
{
    close();
    HMODULE m = LoadLibraryA(path.c_str());
    if (!m) {
        error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    char full[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(m, full, sizeof full);
    // Falls back to the path as given when the full name cannot be had.
    path_ = n ? std::string(full, n) : path;
    handle_ = m;
    return true;
}

void Module::close()
{
    if (handle_)
        FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
    path_.clear();
}

void* Module::symbol(const std::string& name) const
{
    if (!handle_)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name.c_str()));
}

#else

bool Module::open(const std::string& path, std::string& error)
{
    close();
    // dlopen searches the library path for a bare name; the host loads files.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved functions fail here, with a message, rather than at their first
    // call.
    void* m = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m) {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    char full[PATH_MAX];
    path_ = realpath(file.c_str(), full) ? std::string(full) : path;
    handle_ = m;
    return true;
}

void Module::close()
{
    if (handle_)
        dlclose(handle_);
    handle_ = nullptr;
    path_.clear();
}

void* Module::symbol(const std::string& name) const
{
    if (!handle_)
        return nullptr;
    // Decorated names are looked up with '$' in place of '@', so "_f@8" is sought as "_f$8".
    std::string elf = name;
    for (char& c : elf)
        if (c == '@')
            c = '$';
    return dlsym(handle_, elf.c_str());
}

#endif

} // namespace xlhost
