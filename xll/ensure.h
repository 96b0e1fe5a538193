// The check used across the add-in: a broken condition throws
// std::runtime_error with a four-line text naming source, line, function and
// expression. The function text is given by the caller because no compiler's
// function-name facility spells it the way users and tests expect.
#pragma once

#include <string>
#include <string_view>

namespace xll {

[[noreturn]] void ensure_failed(const char* file, int line, std::string_view function,
                                std::string_view expression);

// The four-line text itself, for callers that report without throwing.
std::string ensure_text(const char* file, int line, std::string_view function,
                        std::string_view expression);

} // namespace xll

// XLL_ENSURE(function, condition): the expression text is the condition as
// written. The function argument is evaluated only on failure, so it may build
// a string (for example from a template argument).
#define XLL_ENSURE(function, ...)                                                  \
    do {                                                                           \
        if (!(__VA_ARGS__)) [[unlikely]]                                           \
            ::xll::ensure_failed(__FILE__, __LINE__, function, #__VA_ARGS__);      \
    } while (0)

// XLL_ENSURE_TEXT(function, condition, expression): when the text users see
// must differ from the code that checks it.
#define XLL_ENSURE_TEXT(function, condition, expression)                           \
    do {                                                                           \
        if (!(condition)) [[unlikely]]                                             \
            ::xll::ensure_failed(__FILE__, __LINE__, function, expression);        \
    } while (0)
