// Values of "P" and "Q" arguments as the host passes them: one value, or a
// range (an array) of them in row order. Every refusal names the function,
// the argument and the element. Wide texts are read as UTF-8.
#pragma once

#include "platform/xlcall.h"

#include <span>
#include <string>
#include <vector>

namespace addin {

// The value itself, or an array's elements in row order; none when the
// argument is omitted or empty.
std::span<const XLOPER> elements(const XLOPER* x) noexcept;
std::span<const XLOPER12> elements(const XLOPER12* x) noexcept;

// A text, or a range of texts joined by newlines, one line (or several) a
// cell. An empty cell is an empty line.
std::string joined_text(const XLOPER* x, const char* function, const char* argument);
std::string joined_text(const XLOPER12* x, const char* function, const char* argument);

// One number, or a range of them; none when omitted.
std::vector<double> numbers(const XLOPER* x, const char* function, const char* argument);
std::vector<double> numbers(const XLOPER12* x, const char* function, const char* argument);

// A wide text of n units, or a NUL-terminated one ("C%"), as UTF-8.
std::string utf8(const xl_xchar* s, std::size_t n);
std::string utf8(const xl_xchar* s);

// "value 3 of Args" for a range, "Args" for a single value: where an
// element came from, as refusals say it.
std::string element_name(const char* argument, std::size_t index, std::size_t count);

} // namespace addin
