// The driver library, loaded at run time: one table of entry points, filled
// at first use from XLL_CUDA_DRIVER, else nvcuda.dll from the system folder
// (Windows) or libcuda.so.1 (Linux). On Windows XLL_CUDA_DRIVER must be a
// full path (see cuda/library.h). Add-in code calls the entry points by
// their plain names (cuInit(0), cuStreamSynchronize(s), ...); each forwards
// through the table.
//
// When the library cannot be loaded every entry point returns
// CUDA_ERROR_NOT_INITIALIZED; when it loads but lacks an entry point (an
// older driver), that one returns CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND
// and its failure's text says a newer driver is needed. Nothing else
// changes: the module still loads and the calls fail like any failed driver
// call; code that can do without an entry checks for its address.
#pragma once

#include "platform/cuda_driver.h"

namespace cu::driver {

struct table {
#define XLL_CUDA_TABLE_ENTRY(name, params) name##_pfn name;
    XLL_CUDA_ENTRY_POINTS(XLL_CUDA_TABLE_ENTRY)
#undef XLL_CUDA_TABLE_ENTRY
    // Returned by an entry point the table has no address for.
    CUresult absent;
    // Whether the library itself was found.
    bool loaded;
};

// The table; the library is opened on the first call, once per process, and
// never closed (objects destroyed at unload still call into it).
const table& entries() noexcept;

// The library that was tried (loading it first, if not done yet).
const char* library_name() noexcept;

// Why the library could not be loaded, naming it and giving the system's
// reason; empty when it was loaded.
const char* load_failure() noexcept;

template <class Signature, auto member>
struct forward;

template <class... Args, auto member>
struct forward<CUresult(Args...), member> {
    static CUresult call(Args... args)
    {
        const table& t = entries();
        const auto f = t.*member;
        return f ? f(args...) : t.absent;
    }
};

} // namespace cu::driver

// Plain names for the entry points: pointers to the forwarding functions,
// declared in a namespace and brought into the global one, so that no symbol
// of ours carries a driver entry point's name.
namespace cu::entry {
#define XLL_CUDA_FORWARD(name, params)                                                   \
    inline constexpr auto name =                                                         \
        &::cu::driver::forward<CUresult params, &::cu::driver::table::name>::call;
XLL_CUDA_ENTRY_POINTS(XLL_CUDA_FORWARD)
#undef XLL_CUDA_FORWARD
} // namespace cu::entry

#define XLL_CUDA_USING(name, params) using ::cu::entry::name;
XLL_CUDA_ENTRY_POINTS(XLL_CUDA_USING)
#undef XLL_CUDA_USING
