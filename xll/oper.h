// XOPER<X>: the owning value over a host record. It adds no data and no
// virtuals, so an OPER is passed to the host as the record itself and an
// array of OPERs is an array of records. Every buffer it holds comes from
// malloc/realloc and is freed only by its owner; host memory never is.
#pragma once

#include "platform/xlcall.h"
#include "xll/ensure.h"
#include "xll/traits.h"
#include "xll/xloper.h"

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

template <class X>
class XOPER : public X {
    using traits = xll::traits<X>;
    using xchar = typename traits::xchar;
    using count_type = typename traits::count_type;
    using size_type = typename traits::size_type;
    static constexpr bool narrow = std::is_same_v<X, XLOPER>;

    // Failure texts name the member with its template argument; built only
    // when a check fails.
    static std::string function(const char* member)
    {
        return std::string("XOPER<") + traits::name + ">::" + member;
    }

public:
    using X::val;
    using X::xltype;

    XOPER() noexcept : X{}
    {
        xltype = xltypeNil;
    }
    XOPER(double num) noexcept : X{}
    {
        xltype = xltypeNum;
        val.num = num;
    }
    // Integers are numbers, never Booleans or texts.
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    XOPER(T num) noexcept : XOPER(static_cast<double>(num))
    {
    }
    XOPER(bool b) noexcept : X{}
    {
        xltype = xltypeBool;
        val.xbool = b ? 1 : 0;
    }
    XOPER(const char* s)
        requires narrow
        : X{}
    {
        const count_type n = traits::strlen(s);
        xltype = xltypeStr;
        val.str = nullptr;
        realloc(s, n);
    }
    // An r x c array of Nil elements.
    XOPER(int r, int c)
        requires narrow
        : X{}
    {
        make_empty_array();
        realloc(r, c);
    }

    XOPER(const X& x) : X{}
    {
        copy_into_empty(x);
    }
    XOPER(const XOPER& x) : XOPER(static_cast<const X&>(x))
    {
    }
    // Takes the buffers; the source is left Nil and owns nothing.
    XOPER(XOPER&& x) noexcept : X(static_cast<const X&>(x))
    {
        x.xltype = xltypeNil;
    }

    ~XOPER()
    {
        release();
    }

    XOPER& operator=(const X& x)
    {
        if (&x == static_cast<const X*>(this))
            return *this;
        // Copied first: x may be one of this value's own elements.
        XOPER copy(x);
        return *this = std::move(copy);
    }
    XOPER& operator=(const XOPER& x)
    {
        return *this = static_cast<const X&>(x);
    }
    XOPER& operator=(XOPER&& x) noexcept
    {
        if (&x != this) {
            release();
            static_cast<X&>(*this) = static_cast<const X&>(x);
            x.xltype = xltypeNil;
        }
        return *this;
    }
    XOPER& operator=(double num) noexcept
    {
        release();
        xltype = xltypeNum;
        val.num = num;
        return *this;
    }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    XOPER& operator=(T num) noexcept
    {
        return *this = static_cast<double>(num);
    }
    XOPER& operator=(bool b) noexcept
    {
        release();
        xltype = xltypeBool;
        val.xbool = b ? 1 : 0;
        return *this;
    }
    XOPER& operator=(const char* s)
        requires narrow
    {
        // Built aside: a text too long or out of memory leaves the target as
        // it was, and s may point into the target's own buffer.
        XOPER text(s);
        return *this = std::move(text);
    }

    // Frees what the value owns. The type code stays; only a new assignment
    // or the end of life may follow.
    void release() noexcept
    {
        if (xltype == xltypeStr) {
            std::free(val.str);
            val.str = nullptr;
        }
        else if (xltype == xltypeMulti) {
            const size_type n = size();
            for (size_type k = 0; k < n; ++k)
                element(k).release();
            std::free(val.array.lparray);
            val.array.lparray = nullptr;
            val.array.rows = 0;
            val.array.columns = 0;
        }
    }

    // The string takes n characters of s, copied as strncpy does: a zero in s
    // ends the copy and the rest is zero-filled. The count is n. s may point
    // anywhere into this string's own buffer, its end included: what lies
    // past the text reads as zeros.
    XOPER& realloc(const xchar* s, count_type n)
    {
        XLL_ENSURE(function("realloc"), xltype == xltypeStr);
        // s may lie in the buffer about to move.
        std::basic_string<xchar> aside;
        if (own_text(s)) {
            aside.resize(n); // zero-filled
            copy_text(aside.data(), s, n, readable(s, n));
            s = aside.c_str();
        }
        reserve_text(n);
        copy_text(val.str + 1, s, n, n);
        return *this;
    }

    // Adds text behind the string; n = 0 means all of s (of this string's
    // own text: up to a zero or the text's end). A result past the one-byte
    // count or a failed allocation leaves the string as it was.
    XOPER& append(const char* s, count_type n = 0)
        requires narrow
    {
        const bool own = own_text(s);
        if (n == 0)
            n = own ? text_length(s, readable(s, xll::limits<X>::maxchars)) : traits::strlen(s);
        if (n == 0)
            return *this;
        XLL_ENSURE(function("append"), xltype == xltypeStr);
        XLL_ENSURE(function("append"), val.str != 0);
        const count_type count = static_cast<count_type>(val.str[0]);
        XLL_ENSURE(function("append"), n <= xll::limits<X>::maxchars - count);
        // Taken before the buffer moves: s may be this string's own text.
        char aside[256];
        copy_text(aside, s, n, own ? readable(s, n) : n);
        auto* buf = static_cast<char*>(std::realloc(val.str, std::size_t(count) + n + 1));
        XLL_ENSURE(function("append"), buf != 0);
        val.str = buf;
        std::memcpy(val.str + 1 + count, aside, n);
        val.str[0] = static_cast<char>(count + n);
        return *this;
    }

    // Sizes an array to r x c: elements past the new size are released, new
    // ones are Nil, the rest keep their values and positions. With a source,
    // its first na records (0: the new size) are then deep-copied in.
    XOPER& realloc(int r, int c, const X* pa = nullptr, int na = 0)
    {
        check_shape(r, c);
        XLL_ENSURE(function("realloc"), xltype == xltypeMulti);
        XLL_ENSURE(function("realloc"), 0 <= na);

        XOPER aside;
        if (pa && own_element(pa)) {
            // The source lies in the element array that is about to change.
            const auto offset = pa - val.array.lparray;
            aside = static_cast<const X&>(*this);
            pa = aside.val.array.lparray + offset;
        }

        const size_type old_size = size();
        const auto new_size = static_cast<size_type>(static_cast<long long>(r) * c);
        if (new_size > old_size) {
            // Grown first, so that no memory leaves the value unchanged. A
            // byte count past the address space is no memory either.
            X* grown = std::size_t(new_size) <= SIZE_MAX / sizeof(X)
                           ? static_cast<X*>(std::realloc(val.array.lparray, std::size_t(new_size) * sizeof(X)))
                           : nullptr;
            XLL_ENSURE(function("realloc"), grown != 0);
            val.array.lparray = grown;
        }
        else if (new_size < old_size) {
            for (size_type k = new_size; k < old_size; ++k)
                element(k).release();
            if (new_size == 0) {
                std::free(val.array.lparray);
                val.array.lparray = nullptr;
            }
            else if (auto* shrunk = static_cast<X*>(
                         std::realloc(val.array.lparray, std::size_t(new_size) * sizeof(X)))) {
                val.array.lparray = shrunk;
            } // else the larger block serves as well
        }
        val.array.rows = static_cast<decltype(val.array.rows)>(r);
        val.array.columns = static_cast<decltype(val.array.columns)>(c);
        for (size_type k = old_size; k < new_size; ++k)
            val.array.lparray[k].xltype = xltypeNil;

        if (pa) {
            XLL_ENSURE(function("realloc"), na <= size());
            if (na == 0)
                na = size();
            for (int h = 0; h < na; ++h)
                element(static_cast<size_type>(h)) = pa[h];
        }
        return *this;
    }

    // Makes the value an r x c array; a value that is not an array becomes
    // its element 0. In a shape without elements such a value has no place:
    // it becomes Nil, the value push_back treats as empty. A shape past the
    // limits or a failed allocation leaves the value as it was.
    XOPER& resize(int r, int c)
        requires narrow
    {
        if (xltype == xltypeMulti)
            return realloc(r, c);
        check_shape(r, c);
        if (r == 0 || c == 0)
            return *this = XOPER();
        XOPER array;
        array.make_empty_array();
        array.realloc(r, c);
        array.element(0) = std::move(*this);
        return *this = std::move(array);
    }

    // Appends the elements of x below (same column count) or, to a single
    // row, to the right. Grows to the exact new size.
    XOPER& push_back(const X& x)
        requires narrow
    {
        if (xltype == xltypeNil)
            return *this = x;
        if (&x == static_cast<const X*>(this) || own_element(&x)) {
            const XOPER copy(x);
            return push_back(copy);
        }
        const size_type n = size();
        if (columns() == xll::columns(x)) {
            resize(rows() + xll::rows(x), columns());
        }
        else {
            XLL_ENSURE(function("push_back"), rows() == 1);
            resize(1, n + xll::size(x));
        }
        const size_type m = xll::size(x);
        for (size_type k = 0; k < m; ++k)
            element(static_cast<size_type>(n + k)) = xll::index(x, k);
        return *this;
    }

    auto rows() const noexcept
    {
        return xll::rows(static_cast<const X&>(*this));
    }
    auto columns() const noexcept
    {
        return xll::columns(static_cast<const X&>(*this));
    }
    auto size() const noexcept
    {
        return xll::size(static_cast<const X&>(*this));
    }

private:
    XOPER& element(size_type k) noexcept
    {
        return static_cast<XOPER&>(val.array.lparray[k]);
    }

    void make_empty_array() noexcept
    {
        xltype = xltypeMulti;
        val.array.lparray = nullptr;
        val.array.rows = 0;
        val.array.columns = 0;
    }

    // Shape limits, checked before anything changes. Negative counts (wide)
    // are refused as well as counts the element arithmetic cannot hold.
    static void check_shape(int r, int c)
    {
        XLL_ENSURE(function("realloc"), 0 <= r);
        XLL_ENSURE(function("realloc"), r <= xll::limits<X>::maxrows);
        XLL_ENSURE(function("realloc"), 0 <= c);
        XLL_ENSURE(function("realloc"), c <= xll::limits<X>::maxcols);
        XLL_ENSURE_TEXT(function("realloc"),
                        static_cast<long long>(r) * c <= xll::limits<X>::maxsize,
                        "r * c <= xll::limits<X>::maxsize");
    }

    // Deep copy into a value that owns nothing; on failure it owns nothing.
    void copy_into_empty(const X& x)
    {
        if (x.xltype == xltypeStr) {
            xltype = xltypeStr;
            val.str = nullptr;
            if (x.val.str) {
                // By its count: a zero inside a counted string is a character.
                const auto n = static_cast<count_type>(x.val.str[0]);
                reserve_text(n);
                std::memcpy(val.str + 1, x.val.str + 1, std::size_t(n) * sizeof(xchar));
            }
        }
        else if (x.xltype == xltypeMulti) {
            make_empty_array();
            try {
                realloc(x.val.array.rows, x.val.array.columns, x.val.array.lparray, 0);
            }
            catch (...) {
                release();
                throw;
            }
        }
        else {
            xltype = x.xltype;
            val = x.val;
        }
    }

    // A buffer for n units with the count set. On failure the string has no
    // buffer.
    void reserve_text(count_type n)
    {
        auto* buf = static_cast<xchar*>(std::realloc(val.str, (std::size_t(n) + 1) * sizeof(xchar)));
        if (!buf)
            std::free(val.str);
        val.str = buf;
        XLL_ENSURE(function("realloc"), val.str != 0);
        val.str[0] = static_cast<xchar>(n);
    }

    // n units into `to`: s is read up to a zero or `limit` units, the rest
    // is zero-filled.
    static void copy_text(xchar* to, const xchar* s, count_type n, count_type limit) noexcept
    {
        count_type k = 0;
        if (s)
            for (; k < n && k < limit && s[k] != 0; ++k)
                to[k] = s[k];
        for (; k < n; ++k)
            to[k] = 0;
    }

    static count_type text_length(const xchar* s, count_type limit) noexcept
    {
        count_type k = 0;
        while (k < limit && s[k] != 0)
            ++k;
        return k;
    }

    // Whether s points into this string's buffer, its end included: the
    // count unit, the text or one past it.
    bool own_text(const xchar* s) const noexcept
    {
        if (!s || xltype != xltypeStr || !val.str)
            return false;
        const xchar* begin = val.str;
        const xchar* end = text_end();
        return !std::less<const xchar*>()(s, begin) && !std::less<const xchar*>()(end, s);
    }

    const xchar* text_end() const noexcept
    {
        return val.str + 1 + static_cast<count_type>(val.str[0]);
    }

    // How many of n units may be read from s, a pointer into this string's
    // own buffer: no further than its text reaches.
    count_type readable(const xchar* s, count_type n) const noexcept
    {
        const auto room = static_cast<std::size_t>(text_end() - s);
        return room < n ? static_cast<count_type>(room) : n;
    }

    bool own_element(const X* p) const noexcept
    {
        if (xltype != xltypeMulti || !val.array.lparray)
            return false;
        const X* begin = val.array.lparray;
        const X* end = begin + size();
        return !std::less<const X*>()(p, begin) && std::less<const X*>()(p, end);
    }
};

using OPER = XOPER<XLOPER>;
using OPER12 = XOPER<XLOPER12>;

namespace xll {

// Element access that stays in OPERs: the elements of an OPER are OPERs.
template <class X>
XOPER<X>& index(XOPER<X>& x, int i)
{
    return static_cast<XOPER<X>&>(index(static_cast<X&>(x), i));
}
template <class X>
const XOPER<X>& index(const XOPER<X>& x, int i)
{
    return static_cast<const XOPER<X>&>(index(static_cast<const X&>(x), i));
}
inline OPER& index(OPER& x, int i, int j)
{
    return static_cast<OPER&>(index(static_cast<XLOPER&>(x), i, j));
}
inline const OPER& index(const OPER& x, int i, int j)
{
    return static_cast<const OPER&>(index(static_cast<const XLOPER&>(x), i, j));
}

} // namespace xll
