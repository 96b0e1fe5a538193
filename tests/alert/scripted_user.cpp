#include "tests/alert/scripted_user.h"

#include "platform/win32.h"
#include "platform/xlcall.h"

#include <cstring>
#include <deque>

namespace xll_test {

namespace {

std::deque<int>& answers()
{
    static std::deque<int> a;
    return a;
}

std::vector<shown_box>& boxes()
{
    static std::vector<shown_box> b;
    return b;
}

int next_answer()
{
    if (answers().empty())
        return IDOK;
    int a = answers().front();
    answers().pop_front();
    return a;
}

#if defined(_WIN32)
HHOOK hook = nullptr;
HWND answered = nullptr;

LRESULT CALLBACK on_cbt(int code, WPARAM w, LPARAM l)
{
    if (code == HCBT_ACTIVATE) {
        HWND box = reinterpret_cast<HWND>(w);
        char cls[16] = {};
        GetClassNameA(box, cls, sizeof cls);
        if (box != answered && std::strcmp(cls, "#32770") == 0) {
            answered = box;
            char caption[256] = {}, text[1024] = {};
            GetWindowTextA(box, caption, sizeof caption);
            GetDlgItemTextA(box, 0xFFFF, text, sizeof text); // the box's static text
            unsigned type = GetDlgItem(box, IDOK) && GetDlgItem(box, IDCANCEL) ? MB_OKCANCEL : MB_OK;
            boxes().push_back({text, caption, type});
            PostMessageA(box, WM_COMMAND, static_cast<WPARAM>(next_answer()), 0);
        }
    }
    return CallNextHookEx(hook, code, w, l);
}
#endif

} // namespace

// Without the hook a box would wait for a user who never comes.
void install()
{
#if defined(_WIN32)
    if (!hook)
        hook = SetWindowsHookExA(WH_CBT, on_cbt, nullptr, GetCurrentThreadId());
#endif
}

void answer_boxes(std::vector<int> a)
{
    install();
    answers().assign(a.begin(), a.end());
}

const std::vector<shown_box>& shown_boxes()
{
    return boxes();
}

void forget_boxes()
{
    install();
    boxes().clear();
    answers().clear();
}

} // namespace xll_test

#if !defined(_WIN32)
extern "C" XLL_HOST_EXPORT int MdMessageBox(const char* text, const char* caption, unsigned type)
{
    xll_test::boxes().push_back({text, caption, type});
    return xll_test::next_answer();
}
#endif
