// Between the host's own values and the narrow and wide records.
#pragma once

#include "host/heap.h"
#include "host/value.h"
#include "platform/xlcall.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <string>

namespace xlhost {

template <class X> struct width;

template <> struct width<XLOPER> {
    using xchar = char;
    using ref = XLREF;
    using mref = XLMREF;
    static constexpr int maxchars = 255;
    static constexpr int maxrows = 65536;
    static constexpr int maxcols = 256;
    static constexpr int maxargs = 30;
};

template <> struct width<XLOPER12> {
    using xchar = xl_xchar;
    using ref = XLREF12;
    using mref = XLMREF12;
    static constexpr int maxchars = 32767;
    static constexpr int maxrows = 1048576;
    static constexpr int maxcols = 16384;
    static constexpr int maxargs = 255;
};

constexpr unsigned type_bits = ~unsigned(xlbitXLFree | xlbitDLLFree);

// Whether v can be written into a record of this width (an array's counts
// are 16-bit in the narrow record).
template <class X> bool fits(const Value& v)
{
    if (v.type != Type::multi)
        return true;
    constexpr long max_rows = std::is_same_v<X, XLOPER> ? 65535 : 1048576;
    constexpr long max_cols = std::is_same_v<X, XLOPER> ? 65535 : 16384;
    if (v.rows < 1 || v.cols < 1 || v.rows > max_rows || v.cols > max_cols)
        return false;
    for (const auto& e : v.items)
        if (e.type == Type::multi)
            return false;
    return true;
}

// A counted string of the record width; too long a text is cut at the limit.
template <class X>
typename width<X>::xchar* make_string(const std::string& s, Heap& heap)
{
    using C = typename width<X>::xchar;
    std::size_t n = s.size() < std::size_t(width<X>::maxchars) ? s.size() : width<X>::maxchars;
    auto* p = static_cast<C*>(heap.allocate((n + 2) * sizeof(C)));
    p[0] = static_cast<C>(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i + 1] = static_cast<C>(static_cast<unsigned char>(s[i]));
    p[n + 1] = 0; // a NUL after the text costs nothing and saves careless readers
    return p;
}

template <class X> std::string read_string(const typename width<X>::xchar* p)
{
    std::string s;
    std::size_t n = static_cast<std::make_unsigned_t<typename width<X>::xchar>>(p[0]);
    s.reserve(n);
    // Text is held one byte per character; a wide character beyond that
    // shows as '?' rather than as some other character.
    for (std::size_t i = 0; i < n; ++i) {
        unsigned c = static_cast<std::make_unsigned_t<typename width<X>::xchar>>(p[i + 1]);
        s.push_back(c > 0xFF ? '?' : static_cast<char>(c));
    }
    return s;
}

// Writes v into x with memory from heap (the host's results and the
// arguments it passes to procedures).
template <class X> void write(X& x, const Value& v, Heap& heap)
{
    std::memset(&x, 0, sizeof x);
    switch (v.type) {
    case Type::nil:
        x.xltype = xltypeNil;
        break;
    case Type::missing:
        x.xltype = xltypeMissing;
        break;
    case Type::num:
        x.xltype = xltypeNum;
        x.val.num = v.num;
        break;
    case Type::str:
        x.xltype = xltypeStr;
        x.val.str = make_string<X>(v.str, heap);
        break;
    case Type::boolean:
        x.xltype = xltypeBool;
        x.val.xbool = v.boolean ? 1 : 0;
        break;
    case Type::err:
        x.xltype = xltypeErr;
        x.val.err = v.err;
        break;
    case Type::multi: {
        std::size_t n = v.items.size();
        auto* items = static_cast<X*>(heap.allocate(n * sizeof(X)));
        for (std::size_t i = 0; i < n; ++i)
            write(items[i], v.items[i], heap);
        x.xltype = xltypeMulti;
        x.val.array.lparray = items;
        x.val.array.rows = v.rows;
        x.val.array.columns = v.cols;
        break;
    }
    case Type::handle:
        x.xltype = xltypeBigData;
        x.val.bigdata.h.hdata = reinterpret_cast<void*>(static_cast<std::uintptr_t>(v.num));
        x.val.bigdata.cbData = 0;
        break;
    case Type::ref: {
        using M = typename width<X>::mref;
        using R = typename width<X>::ref;
        std::size_t n = v.areas.empty() ? 1 : v.areas.size();
        auto* m = static_cast<M*>(heap.allocate(offsetof(M, reftbl) + n * sizeof(R)));
        m->count = static_cast<xl_word>(v.areas.size());
        for (std::size_t i = 0; i < v.areas.size(); ++i) {
            m->reftbl[i].rwFirst = v.areas[i].row1;
            m->reftbl[i].rwLast = v.areas[i].row2;
            m->reftbl[i].colFirst = v.areas[i].col1;
            m->reftbl[i].colLast = v.areas[i].col2;
        }
        x.xltype = xltypeRef;
        x.val.mref.lpmref = m;
        x.val.mref.idSheet = 1;
        break;
    }
    }
}

// Reads a record a module passed; false when it is not a valid record.
template <class X> bool read(const X& x, Value& out, int depth = 0)
{
    out = Value{};
    switch (x.xltype & type_bits) {
    case xltypeNil:
        return true;
    case xltypeMissing:
        out.type = Type::missing;
        return true;
    case xltypeNum:
        out = Value::number(x.val.num);
        return true;
    case xltypeInt:
        out = Value::number(x.val.w);
        return true;
    case xltypeBool:
        out = Value::logical(x.val.xbool != 0);
        return true;
    case xltypeErr:
        out = Value::error(x.val.err);
        return true;
    case xltypeStr:
        if (!x.val.str)
            return false;
        out = Value::string(read_string<X>(x.val.str));
        return true;
    case xltypeMulti: {
        long rows = x.val.array.rows, cols = x.val.array.columns;
        if (depth > 0 || rows <= 0 || cols <= 0 || !x.val.array.lparray)
            return false;
        std::vector<Value> items(std::size_t(rows * cols));
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!read(x.val.array.lparray[i], items[i], depth + 1))
                return false;
        out = Value::array(int(rows), int(cols), std::move(items));
        return true;
    }
    case xltypeBigData:
        // Only the host's own handles come back as big data.
        if (x.val.bigdata.cbData != 0)
            return false;
        out = Value::async_handle(double(reinterpret_cast<std::uintptr_t>(x.val.bigdata.h.hdata)));
        return true;
    case xltypeSRef: {
        const auto& r = x.val.sref.ref;
        out = Value::reference(Area{int(r.rwFirst), int(r.colFirst), int(r.rwLast), int(r.colLast)});
        return true;
    }
    case xltypeRef: {
        const auto* m = x.val.mref.lpmref;
        if (!m)
            return false;
        out.type = Type::ref;
        for (unsigned i = 0; i < m->count; ++i) {
            const auto& r = m->reftbl[i];
            out.areas.push_back(Area{int(r.rwFirst), int(r.colFirst), int(r.rwLast), int(r.colLast)});
        }
        return true;
    }
    default:
        return false;
    }
}

// Gives back what write() took from heap for x; counts blocks heap never
// gave. Leaves x as it was (the host does not change freed records).
template <class X> void release(const X& x, Heap& heap, std::size_t& bad)
{
    switch (x.xltype & type_bits) {
    case xltypeStr:
        if (x.val.str && !heap.release(x.val.str))
            ++bad;
        break;
    case xltypeMulti:
        if (x.val.array.lparray && heap.owns(x.val.array.lparray)) {
            std::size_t n = std::size_t(x.val.array.rows) * std::size_t(x.val.array.columns);
            for (std::size_t i = 0; i < n; ++i)
                release(x.val.array.lparray[i], heap, bad);
            heap.release(x.val.array.lparray);
        } else if (x.val.array.lparray) {
            ++bad;
        }
        break;
    case xltypeRef:
        if (x.val.mref.lpmref && !heap.release(x.val.mref.lpmref))
            ++bad;
        break;
    default:
        break;
    }
}

} // namespace xlhost
