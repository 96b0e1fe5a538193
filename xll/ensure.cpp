#include "xll/ensure.h"

#include <stdexcept>
#include <string>

namespace xll {

std::string ensure_text(const char* file, int line, std::string_view function,
                        std::string_view expression)
{
    std::string text;
    text.reserve(64 + function.size() + expression.size());
    text.append("file: ").append(file);
    text.append("\nline: ").append(std::to_string(line));
    text.append("\nfunction: ").append(function);
    text.append("\nensure: \"").append(expression).append("\" failed");
    return text;
}

void ensure_failed(const char* file, int line, std::string_view function,
                   std::string_view expression)
{
    throw std::runtime_error(ensure_text(file, line, function, expression));
}

} // namespace xll
