// The documentation texts of the catalogue, for tools that write the
// function reference (xlhost --list --markdown). The host never sees them:
// they are not part of a registration. Exported by the Linux build only, so
// the Windows module's export table stays the catalogue's alone.
#include "addin/cells.h"
#include "xll/addin.h"

#include <cstring>
#include <map>
#include <string>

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
        // The wide descriptions' texts, kept as UTF-8 for the caller.
        static std::map<std::string, std::string> wide;
        for (const xll::XArgs<XLOPER12>* args : xll::AddIn12::List()) {
            const XLOPER12& text = args->arg(3);
            if (text.xltype != xltypeStr || !text.val.str)
                continue;
            if (addin::utf8(text.val.str + 1, text.val.str[0]) != function_text)
                continue;
            const std::u16string& d = args->documentation();
            return wide.insert_or_assign(function_text, addin::utf8(d.data(), d.size())).first->second.c_str();
        }
    }
    catch (...) {
    }
    return nullptr;
}
#endif
