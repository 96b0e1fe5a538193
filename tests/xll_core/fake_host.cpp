/*
 * Implements the narrow and the wide host callback over one shared template. Each call is first
 * logged in a single static Host and then answered from the values a test has put there. That Host
 * outlives the tests, so reset() must run between them. live_strings rises with each string handed
 * out and falls when xlFree returns it.
 */
#include "fake_host.h"

#include <cstring>

namespace fake {

Host& host()
{
    static Host h;
    return h;
}

void Host::reset()
{
    code = 0;
    narrow_result = XLOPER{};
    narrow_result.xltype = xltypeNil;
    wide_result = XLOPER12{};
    wide_result.xltype = xltypeNil;
    text.clear();
    narrow.clear();
    wide.clear();
    freed_narrow.clear();
    freed_wide.clear();
}

namespace {

template <class X>
Call record(int xlfn, int count, X** opers, X* result)
{
    Call call{xlfn, count, {}, result};
    for (int i = 0; i < count; ++i)
        call.args.push_back(opers[i]);
    return call;
}

template <class X, class Char>
int answer(int xlfn, int count, X** opers, X* result, const X& value, std::vector<Call>& calls,
           std::vector<X>& freed)
{
    Host& h = host();
    calls.push_back(record(xlfn, count, opers, result));
    if (xlfn == xlFree) {
        // Copied before the delete, so the log keeps the old pointer. It may be compared but no
        // longer read.
        freed.push_back(*opers[0]);
        if (opers[0]->xltype == xltypeStr) {
            delete[] opers[0]->val.str;
            --h.live_strings;
        }
        return xlretSuccess;
    }
    if (!result)
        return h.code;
    *result = value;
    if (h.code == xlretSuccess && !h.text.empty()) {
        auto* s = new Char[h.text.size() + 1];
        // Counted string: "moved" is stored as 5 and five characters, without a terminator.
        s[0] = static_cast<Char>(h.text.size());
        for (std::size_t k = 0; k < h.text.size(); ++k)
            s[k + 1] = static_cast<Char>(h.text[k]);
        result->xltype = xltypeStr;
        result->val.str = s;
        ++h.live_strings;
    }
    return h.code;
}

} // namespace

} // namespace fake

extern "C" XLL_HOST_EXPORT int XLL_STDCALL MdCallBack(int xlfn, int count, XLOPER** opers,
                                                      XLOPER* result)
{
    fake::Host& h = fake::host();
    return fake::answer<XLOPER, char>(xlfn, count, opers, result, h.narrow_result, h.narrow,
                                      h.freed_narrow);
}

extern "C" XLL_HOST_EXPORT int XLL_STDCALL MdCallBack12(int xlfn, int count, XLOPER12** opers,
                                                        XLOPER12* result)
{
    fake::Host& h = fake::host();
    return fake::answer<XLOPER12, xl_xchar>(xlfn, count, opers, result, h.wide_result, h.wide,
                                            h.freed_wide);
}
