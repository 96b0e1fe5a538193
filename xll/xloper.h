// Reading host records of either width: shape, element access, numeric
// reading and (narrow) value equality. These take any record, whoever owns it:
// OPERs, held host results and records the host passed in.
#pragma once

#include "platform/xlcall.h"
#include "xll/ensure.h"
#include "xll/traits.h"

#include <limits>

namespace xll {

// A value that is not an array counts as one row and one column.
inline xl_word rows(const XLOPER& x)
{
    return x.xltype == xltypeMulti ? x.val.array.rows : xl_word(1);
}
inline xl_word columns(const XLOPER& x)
{
    return x.xltype == xltypeMulti ? x.val.array.columns : xl_word(1);
}
// 16-bit like the counts themselves.
inline xl_word size(const XLOPER& x)
{
    return static_cast<xl_word>(rows(x) * columns(x));
}

inline xl_rw rows(const XLOPER12& x)
{
    return x.xltype == xltypeMulti ? x.val.array.rows : 1;
}
inline xl_col columns(const XLOPER12& x)
{
    return x.xltype == xltypeMulti ? x.val.array.columns : 1;
}
inline std::int32_t size(const XLOPER12& x)
{
    // Computed wide: the product of two in-range counts may not fit 32 bits
    // before the array sizing has refused it.
    return static_cast<std::int32_t>(static_cast<long long>(rows(x)) * columns(x));
}

namespace detail {

template <class X>
X& index(X& x, int i)
{
    // A negative position is as far out of range as one past the end.
    XLL_ENSURE_TEXT("xll::index", 0 <= i && i < size(x), "i < size(x)");
    return x.xltype == xltypeMulti ? x.val.array.lparray[i] : x;
}

template <class X>
X& index(X& x, int i, int j)
{
    XLL_ENSURE_TEXT("xll::index", 0 <= i && i < rows(x), "i < rows(x)");
    XLL_ENSURE_TEXT("xll::index", 0 <= j && j < columns(x), "j < columns(x)");
    if (x.xltype != xltypeMulti)
        return x;
    return x.val.array.lparray[static_cast<xl_word>(i * columns(x) + j)];
}

} // namespace detail

// Position i, row by row; a value that is not an array is its own element 0.
inline XLOPER& index(XLOPER& x, int i)
{
    return detail::index(x, i);
}
inline const XLOPER& index(const XLOPER& x, int i)
{
    return detail::index(x, i);
}
inline XLOPER12& index(XLOPER12& x, int i)
{
    return detail::index(x, i);
}
inline const XLOPER12& index(const XLOPER12& x, int i)
{
    return detail::index(x, i);
}
inline XLOPER& index(XLOPER& x, int i, int j)
{
    return detail::index(x, i, j);
}
inline const XLOPER& index(const XLOPER& x, int i, int j)
{
    return detail::index(x, i, j);
}

namespace detail {

template <class X>
double to_double(const X& x)
{
    switch (x.xltype) {
    case xltypeNum:
        return x.val.num;
    case xltypeStr:
        return x.val.str ? static_cast<double>(static_cast<typename traits<X>::count_type>(x.val.str[0]))
                         : 0.0;
    case xltypeBool:
        return x.val.xbool;
    case xltypeInt:
        return x.val.w;
    case xltypeErr:
    case xltypeMissing:
    case xltypeNil:
        return 0;
    case xltypeMulti: {
        double product = 1;
        for (auto k = decltype(size(x)){0}; k < size(x); ++k)
            product *= to_double(x.val.array.lparray[k]);
        return product;
    }
    default:
        return std::numeric_limits<double>::quiet_NaN();
    }
}

} // namespace detail

// The numeric reading of a value; a string reads as its length.
inline double to_double(const XLOPER& x)
{
    return detail::to_double(x);
}
inline double to_double(const XLOPER12& x)
{
    return detail::to_double(x);
}

} // namespace xll

// Value equality of narrow records: strings ignore letter case, references
// are equal whatever they refer to, arrays compare element by element.
bool operator==(const XLOPER& x, const XLOPER& y);
