#include "cuda/driver.h"

#include "cuda/library.h"

namespace cu::driver {
namespace {

struct loaded {
    library::opened library;
    table entries{};
};

library::opened open_driver()
{
    if (auto from_environment = library::open_from_environment("XLL_CUDA_DRIVER")) return *from_environment;
#if defined(_WIN32)
    return library::open_system("nvcuda.dll");
#else
    return library::open_system("libcuda.so.1");
#endif
}

loaded load() noexcept
{
    loaded l;
    table& t = l.entries;
    t.absent = CUDA_ERROR_NOT_INITIALIZED;
    try {
        l.library = open_driver();
    } catch (...) {
        // Out of memory for a text: the driver stays unloaded, its calls fail.
        return l;
    }
    void* handle = l.library.handle;
    if (!handle) return l;
    t.loaded = true;
    t.absent = CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND;
#define XLL_CUDA_LOAD_ENTRY(name, params) \
    t.name = reinterpret_cast<name##_pfn>(library::symbol(handle, #name));
    XLL_CUDA_ENTRY_POINTS(XLL_CUDA_LOAD_ENTRY)
#undef XLL_CUDA_LOAD_ENTRY
    return l;
}

const loaded& driver() noexcept
{
    static const loaded l = load();
    return l;
}

} // namespace

const char* library_name() noexcept
{
    return driver().library.name.c_str();
}

const char* load_failure() noexcept
{
    return driver().library.failure.c_str();
}

const table& entries() noexcept
{
    return driver().entries;
}

} // namespace cu::driver
