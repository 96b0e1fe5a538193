// The host's entry points into the add-in and the module's own entry point.
#include "xll/auto.h"

#include <exception>
#include <string>

#include "platform/export.h"
#include "platform/win32.h"
#include "platform/xlcall.h"
#include "xll/addin.h"
#include "xll/ensure.h"
#include "xll/host_call.h"
#include "xll/oper.h"

namespace {

// The host's alert shows a narrow string, so longer texts are cut first.
void show(const char* what) noexcept
{
    try {
        const std::string text(what ? what : "");
        const OPER message(text.substr(0, xll::limits<XLOPER>::maxchars).c_str());
        xll::host_call<XLOPER>(xlcAlert, message);
    } catch (...) {
        // A failing alert has nowhere left to go; the entry point still fails.
    }
}

// The one handler of every entry point: nothing escapes into the host.
template <class F> int entry(F&& body) noexcept
{
    try {
        body();
        return 1;
    } catch (const std::exception& e) {
        show(e.what());
    } catch (...) {
    }
    return 0;
}

bool wide_host() { return XLCallVer() >= 0x0C00; }

} // namespace

namespace xll {
namespace {

// The steps as the failure texts name them.
int auto_open()
{
    return entry([] {
        XLL_ENSURE("xlAutoOpen", Auto<Open>::Call());
        XLL_ENSURE("xlAutoOpen", AddIn::Register());
        if (wide_host())
            XLL_ENSURE("xlAutoOpen", AddIn12::Register());
        XLL_ENSURE("xlAutoOpen", Auto<OpenAfter>::Call());
    });
}

int auto_close()
{
    return entry([] { XLL_ENSURE("xlAutoClose", Auto<Close>::Call()); });
}

int auto_add()
{
    return entry([] { XLL_ENSURE("xlAutoAdd", Auto<Add>::Call()); });
}

int auto_remove()
{
    return entry([] {
        XLL_ENSURE("xlAutoRemove", Auto<RemoveBefore>::Call());
        if (wide_host())
            XLL_ENSURE("xlAutoRemove", AddIn12::Unregister());
        XLL_ENSURE("xlAutoRemove", AddIn::Unregister());
        XLL_ENSURE("xlAutoRemove", Auto<Remove>::Call());
    });
}

} // namespace
} // namespace xll

XLL_EXPORT_AS(int, xll_auto_open, (), "xlAutoOpen") { return xll::auto_open(); }
XLL_EXPORT_AS(int, xll_auto_close, (), "xlAutoClose") { return xll::auto_close(); }
XLL_EXPORT_AS(int, xll_auto_add, (), "xlAutoAdd") { return xll::auto_add(); }
XLL_EXPORT_AS(int, xll_auto_remove, (), "xlAutoRemove") { return xll::auto_remove(); }

#if defined(_WIN32)
// Thread notifications are of no use to the add-in: the threads it starts
// (cuRunAsync's workers) are its own, joined when the host closes it, and
// what it keeps per calculation thread is found by thread id, so no attach
// or detach has anything to do.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(module);
    return TRUE;
}
#endif
