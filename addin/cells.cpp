#include "addin/cells.h"

#include <stdexcept>

namespace addin {
namespace {

constexpr unsigned type_bits = 0x0FFF; // without the memory ownership bits

unsigned type_of(const XLOPER& x) noexcept
{
    return x.xltype & type_bits;
}

std::string kind_text(const XLOPER& x)
{
    switch (type_of(x)) {
    case xltypeNum:
    case xltypeInt:
        return "a number";
    case xltypeStr:
        return "a text";
    case xltypeBool:
        return "TRUE or FALSE";
    case xltypeErr:
        return "an error value";
    case xltypeNil:
    case xltypeMissing:
        return "empty";
    default:
        return "not a value";
    }
}

[[noreturn]] void refuse(const char* function, const std::string& what, const XLOPER& x, const char* wanted)
{
    throw std::runtime_error(std::string(function) + ": " + what + " is " + kind_text(x) + ", not " + wanted + ".");
}

} // namespace

std::span<const XLOPER> elements(const XLOPER* x) noexcept
{
    if (!x)
        return {};
    switch (type_of(*x)) {
    case xltypeMissing:
    case xltypeNil:
        return {};
    case xltypeMulti:
        if (!x->val.array.lparray)
            return {};
        return {x->val.array.lparray, static_cast<std::size_t>(x->val.array.rows) * x->val.array.columns};
    default:
        return {x, 1};
    }
}

std::string element_name(const char* argument, std::size_t index, std::size_t count)
{
    if (count == 1)
        return argument;
    return "value " + std::to_string(index + 1) + " of " + argument;
}

std::string joined_text(const XLOPER* x, const char* function, const char* argument)
{
    const std::span<const XLOPER> cells = elements(x);
    std::size_t size = 0;
    for (const XLOPER& c : cells)
        size += (type_of(c) == xltypeStr && c.val.str ? static_cast<unsigned char>(c.val.str[0]) : 0) + 1;
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const XLOPER& c = cells[i];
        if (i)
            text += '\n';
        if (type_of(c) == xltypeStr) {
            if (c.val.str)
                text.append(c.val.str + 1, static_cast<unsigned char>(c.val.str[0]));
        }
        else if (type_of(c) != xltypeNil && type_of(c) != xltypeMissing) {
            refuse(function, element_name(argument, i, cells.size()), c, "a text");
        }
    }
    return text;
}

std::vector<double> numbers(const XLOPER* x, const char* function, const char* argument)
{
    const std::span<const XLOPER> cells = elements(x);
    std::vector<double> values;
    values.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const XLOPER& c = cells[i];
        if (type_of(c) == xltypeNum)
            values.push_back(c.val.num);
        else if (type_of(c) == xltypeInt)
            values.push_back(c.val.w);
        else
            refuse(function, element_name(argument, i, cells.size()), c, "a number");
    }
    return values;
}

} // namespace addin
