#include "cuda/driver.h"

#include <cstdlib>

#if defined(_WIN32)
#include "platform/win32.h"
#else
#include <dlfcn.h>
#endif

namespace cu::driver {
namespace {

#if defined(_WIN32)
constexpr const char* default_library = "nvcuda.dll";

void* open_library(const char* name)
{
    return reinterpret_cast<void*>(LoadLibraryA(name));
}

void* find_symbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
constexpr const char* default_library = "libcuda.so.1";

void* open_library(const char* name)
{
    // RTLD_LOCAL: the driver's symbols must not become visible to libraries
    // loaded after it.
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* find_symbol(void* library, const char* name)
{
    return dlsym(library, name);
}
#endif

table load() noexcept
{
    table t{};
    t.absent = CUDA_ERROR_NOT_INITIALIZED;
    void* library = open_library(library_name());
    if (!library) return t;
    t.loaded = true;
    t.absent = CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND;
#define XLL_CUDA_LOAD_ENTRY(name, params) \
    t.name = reinterpret_cast<name##_pfn>(find_symbol(library, #name));
    XLL_CUDA_ENTRY_POINTS(XLL_CUDA_LOAD_ENTRY)
#undef XLL_CUDA_LOAD_ENTRY
    return t;
}

} // namespace

const char* library_name() noexcept
{
    const char* name = std::getenv("XLL_CUDA_DRIVER");
    return name && *name ? name : default_library;
}

const table& entries() noexcept
{
    static const table t = load();
    return t;
}

} // namespace cu::driver
