// Module lookups of the framework on Linux: the host program's own exports
// (it is linked with -rdynamic) stand for the process module's export table.
#include "platform/win32.h"

#include <dlfcn.h>

extern "C" {

HMODULE GetModuleHandleA(LPCSTR name)
{
    // The main program is always loaded; dlopen(NULL) only takes a reference.
    if (name)
        return dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    static void* self = dlopen(nullptr, RTLD_LAZY);
    return self;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name)
{
    if (!module || !name)
        return nullptr;
    return reinterpret_cast<FARPROC>(dlsym(module, name));
}

BOOL DisableThreadLibraryCalls(HMODULE)
{
    return TRUE;
}

} // extern "C"
