// The documentation texts of the catalogue, for tools that write the
// function reference (xlhost --list --markdown). The host never sees them:
// they are not part of a registration. Exported by the Linux build only, so
// the Windows module's export table stays the catalogue's alone.
#include "xll/addin.h"

#include <cstring>

#if !defined(_WIN32)
extern "C" __attribute__((visibility("default"))) const char* xll_documentation(const char* function_text)
{
    if (!function_text)
        return nullptr;
    try {
        for (const xll::XArgs<XLOPER>* args : xll::AddIn::List()) {
            const XLOPER& text = args->arg(3);
            if (text.xltype != xltypeStr || !text.val.str)
                continue;
            const auto n = static_cast<unsigned char>(text.val.str[0]);
            if (std::strlen(function_text) == n && std::memcmp(text.val.str + 1, function_text, n) == 0)
                return args->documentation().c_str();
        }
    }
    catch (...) {
    }
    return nullptr;
}
#endif
