#include "addin/cells.h"

#include "addin/value_text.h"

#include <cstdint>
#include <stdexcept>

namespace addin {
namespace {

constexpr unsigned type_bits = 0x0FFF; // without the memory ownership bits

template <class X> unsigned type_of(const X& x) noexcept
{
    return x.xltype & type_bits;
}

template <class X> std::string kind_text(const X& x)
{
    return addin::kind_text(type_of(x));
}

template <class X>
[[noreturn]] void refuse(const char* function, const std::string& what, const X& x, const char* wanted)
{
    throw std::runtime_error(std::string(function) + ": " + what + " is " + kind_text(x) + ", not " + wanted + ".");
}

template <class X> std::span<const X> elements_of(const X* x) noexcept
{
    if (!x)
        return {};
    switch (type_of(*x)) {
    case xltypeMissing:
    case xltypeNil:
        return {};
    case xltypeMulti:
        if (!x->val.array.lparray || x->val.array.rows <= 0 || x->val.array.columns <= 0)
            return {};
        return {x->val.array.lparray,
                static_cast<std::size_t>(x->val.array.rows) * static_cast<std::size_t>(x->val.array.columns)};
    default:
        return {x, 1};
    }
}

// A string's length in its units (bytes or UTF-16 units).
std::size_t length(const XLOPER& c) noexcept
{
    return c.val.str ? static_cast<unsigned char>(c.val.str[0]) : 0;
}
std::size_t length(const XLOPER12& c) noexcept
{
    return c.val.str ? c.val.str[0] : 0;
}

void append(std::string& text, const XLOPER& c)
{
    if (c.val.str)
        text.append(c.val.str + 1, length(c));
}
void append(std::string& text, const XLOPER12& c)
{
    if (c.val.str)
        text += utf8(c.val.str + 1, length(c));
}

template <class X> std::string joined(const X* x, const char* function, const char* argument)
{
    const std::span<const X> cells = elements_of(x);
    std::size_t size = 0;
    for (const X& c : cells)
        size += (type_of(c) == xltypeStr ? length(c) : 0) + 1;
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const X& c = cells[i];
        if (i)
            text += '\n';
        if (type_of(c) == xltypeStr)
            append(text, c);
        else if (type_of(c) != xltypeNil && type_of(c) != xltypeMissing)
            refuse(function, element_name(argument, i, cells.size()), c, "a text");
    }
    return text;
}

template <class X> std::vector<double> numbers_of(const X* x, const char* function, const char* argument)
{
    const std::span<const X> cells = elements_of(x);
    std::vector<double> values;
    values.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const X& c = cells[i];
        if (type_of(c) == xltypeNum)
            values.push_back(c.val.num);
        else if (type_of(c) == xltypeInt)
            values.push_back(c.val.w);
        else
            refuse(function, element_name(argument, i, cells.size()), c, "a number");
    }
    return values;
}

} // namespace

std::span<const XLOPER> elements(const XLOPER* x) noexcept
{
    return elements_of(x);
}
std::span<const XLOPER12> elements(const XLOPER12* x) noexcept
{
    return elements_of(x);
}

std::string element_name(const char* argument, std::size_t index, std::size_t count)
{
    if (count == 1)
        return argument;
    return "value " + std::to_string(index + 1) + " of " + argument;
}

std::string joined_text(const XLOPER* x, const char* function, const char* argument)
{
    return joined(x, function, argument);
}
std::string joined_text(const XLOPER12* x, const char* function, const char* argument)
{
    return joined(x, function, argument);
}

std::vector<double> numbers(const XLOPER* x, const char* function, const char* argument)
{
    return numbers_of(x, function, argument);
}
std::vector<double> numbers(const XLOPER12* x, const char* function, const char* argument)
{
    return numbers_of(x, function, argument);
}

std::string utf8(const xl_xchar* s, std::size_t n)
{
    std::string out;
    out.reserve(n);
    append_utf8(out, s, n);
    return out;
}

std::string utf8(const xl_xchar* s)
{
    if (!s)
        return {};
    std::size_t n = 0;
    while (s[n])
        ++n;
    return utf8(s, n);
}

} // namespace addin
