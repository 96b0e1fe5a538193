// Message boxes on Linux: the host program plays the user when it exports
// MdMessageBox; without one there is nobody to ask, so the text goes to
// stderr and the answer is the one a user who only reads would give.
#include "platform/win32.h"
#include "platform/xlcall.h"

#include <cstdio>

extern "C" {

int MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, unsigned uType)
{
    const char* text = lpText ? lpText : "";
    const char* caption = lpCaption ? lpCaption : "Error"; // the system's default title
    // Looked up on every call: a host library loaded later may bring it.
    auto answer = reinterpret_cast<MdMessageBox_t>(
        GetProcAddress(GetModuleHandleA(nullptr), "MdMessageBox"));
    if (answer)
        return answer(text, caption, uType);
    std::fprintf(stderr, "%s: %s\n", caption, text);
    return IDOK;
}

HWND GetActiveWindow(void)
{
    return nullptr; // no windows here
}

} // extern "C"
