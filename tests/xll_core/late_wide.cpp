// A wide host entry that enters the process after the framework first looked
// for it. It answers every call with 1000 + the argument count.
#include "platform/xlcall.h"

extern "C" XLL_HOST_EXPORT int XLL_STDCALL MdCallBack12(int xlfn, int count, XLOPER12**,
                                                        XLOPER12* result)
{
    if (xlfn != xlFree && result) {
        result->xltype = xltypeNum;
        result->val.num = 1000 + count;
    }
    return xlretSuccess;
}
