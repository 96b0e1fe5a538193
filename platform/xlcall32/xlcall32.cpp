// Our stand-in for the host's add-in interface library: forwards the add-in's
// calls to the host program that loaded it, found by its exports.
#include "platform/xlcall.h"

#include <cstdarg>

#if defined(_WIN32)
#include "platform/win32.h"
#define XLCALL32_API extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>
#define XLCALL32_API extern "C" __attribute__((visibility("default")))
#endif

namespace {

void* host_symbol(const char* name)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(nullptr), name));
#else
    return dlsym(RTLD_DEFAULT, name);
#endif
}

// Looked up on every call until found: a host program may come and go in tests
// that load this library before acting as the host.
MdCallBack_t callback()
{
    static MdCallBack_t found = nullptr;
    if (!found)
        found = reinterpret_cast<MdCallBack_t>(host_symbol("MdCallBack"));
    return found;
}

} // namespace

XLCALL32_API int XLL_STDCALL Excel4v(int xlfn, LPXLOPER operRes, int count, LPXLOPER opers[])
{
    MdCallBack_t cb = callback();
    if (!cb)
        return xlretFailed;
    return cb(xlfn, count, opers, operRes);
}

XLCALL32_API int Excel4(int xlfn, LPXLOPER operRes, int count, ...)
{
    if (count < 0 || count > 30)
        return xlretInvCount;
    LPXLOPER opers[30];
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i)
        opers[i] = va_arg(ap, LPXLOPER);
    va_end(ap);
    return Excel4v(xlfn, operRes, count, opers);
}

XLCALL32_API int XLL_STDCALL XLCallVer(void)
{
    auto ver = reinterpret_cast<MdCallVer_t>(host_symbol("MdCallVer"));
    return ver ? ver() : 0x0C00;
}
