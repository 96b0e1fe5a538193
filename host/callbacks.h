// The exports of a host program, as modules (and tests acting as one) call them.
#pragma once

#include "platform/xlcall.h"

extern "C" {
XLL_HOST_EXPORT int XLL_STDCALL MdCallBack(int xlfn, int count, XLOPER** opers, XLOPER* result);
XLL_HOST_EXPORT int XLL_STDCALL MdCallBack12(int xlfn, int count, XLOPER12** opers, XLOPER12* result);
XLL_HOST_EXPORT int XLL_STDCALL MdCallVer(void);
XLL_HOST_EXPORT int MdMessageBox(const char* text, const char* caption, unsigned type);
}
