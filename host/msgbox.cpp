#include "host/msgbox.h"

#if defined(_WIN32)

#include "host/impl.h"

#include <windows.h>

namespace xlhost {

namespace {

thread_local HHOOK hook = nullptr;
thread_local HWND answered = nullptr;

std::string window_text(HWND w)
{
    char buf[4096];
    int n = GetWindowTextA(w, buf, sizeof buf);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

LRESULT CALLBACK on_cbt(int code, WPARAM wparam, LPARAM lparam)
{
    if (code == HCBT_ACTIVATE) {
        HWND w = reinterpret_cast<HWND>(wparam);
        char cls[32] = {};
        GetClassNameA(w, cls, sizeof cls);
        Host::Impl* h = active_host();
        if (h && w != answered && std::string(cls) == "#32770") {
            answered = w;
            // The box's text is its static control (id 0xFFFF).
            HWND text = GetDlgItem(w, 0xFFFF);
            unsigned type = GetDlgItem(w, IDCANCEL) ? MB_OKCANCEL : MB_OK;
            int answer = 1;
            try {
                answer = h->self->message_box(text ? window_text(text) : "", window_text(w), type);
            } catch (...) {
            }
            PostMessageA(w, WM_COMMAND, answer == IDCANCEL ? IDCANCEL : IDOK, 0);
        }
    }
    return CallNextHookEx(hook, code, wparam, lparam);
}

} // namespace

void answer_message_boxes(bool on)
{
    if (on && !hook)
        hook = SetWindowsHookExA(WH_CBT, on_cbt, nullptr, GetCurrentThreadId());
    if (!on && hook) {
        UnhookWindowsHookEx(hook);
        hook = nullptr;
    }
}

} // namespace xlhost

#else

namespace xlhost {

void answer_message_boxes(bool) {}

} // namespace xlhost

#endif
