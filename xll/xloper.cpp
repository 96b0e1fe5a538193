// Value equality of narrow host records.
#include "xll/xloper.h"

namespace {

// Folds only A to Z, so bytes above 127 must match exactly, whatever the locale.
unsigned char fold(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

bool same_text(const char* x, const char* y)
{
    // A string without a buffer reads as empty.
    const unsigned n = x ? static_cast<unsigned char>(x[0]) : 0;
    const unsigned m = y ? static_cast<unsigned char>(y[0]) : 0;
    if (n != m)
        return false;
    // Element 0 holds the length, so characters run from 1 to n and no terminator is needed.
    for (unsigned k = 1; k <= n; ++k)
        if (fold(x[k]) != fold(y[k]))
            return false;
    return true;
}

} // namespace

bool operator==(const XLOPER& x, const XLOPER& y)
{
    // Types must match exactly: an xltypeInt 1 and an xltypeNum 1 are unequal.
    if (x.xltype != y.xltype)
        return false;
    switch (x.xltype) {
    case xltypeNum:
        return x.val.num == y.val.num;
    case xltypeStr:
        return same_text(x.val.str, y.val.str);
    case xltypeBool:
        return x.val.xbool == y.val.xbool;
    case xltypeErr:
        return x.val.err == y.val.err;
    case xltypeInt:
        return x.val.w == y.val.w;
    case xltypeMulti: {
        // Shape counts, not just size: 2 by 3 differs from 3 by 2.
        if (x.val.array.rows != y.val.array.rows || x.val.array.columns != y.val.array.columns)
            return false;
        const xl_word n = xll::size(x);
        // Elements go through this same operator, so nested arrays recurse and strings inside
        // ignore case.
        for (xl_word k = 0; k < n; ++k)
            if (!(x.val.array.lparray[k] == y.val.array.lparray[k]))
                return false;
        return true;
    }
    case xltypeMissing:
    case xltypeNil:
    case xltypeRef:
    case xltypeSRef:
        return true;
    // A type not listed above is unequal even to itself.
    default:
        return false;
    }
}
