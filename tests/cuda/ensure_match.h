// Matches an ensure failure text against its function and expression; the
// line number only has to be a number, so the tests do not pin the layout
// of the source. Lines after the four (what the driver said, what was
// involved) are left to the tests that care.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace cutest {

inline ::testing::AssertionResult is_ensure_text(std::string_view text, std::string_view function,
                                                 std::string_view expression)
{
    const std::string_view file = "file: cuda/cu.cpp\nline: ";
    const std::string tail = "\nfunction: " + std::string(function) + "\nensure: \"" +
                             std::string(expression) + "\" failed";
    bool ok = text.substr(0, file.size()) == file;
    const std::size_t at = ok ? text.find(tail, file.size()) : std::string_view::npos;
    ok = at != std::string_view::npos && at > file.size() &&
         (at + tail.size() == text.size() || text[at + tail.size()] == '\n');
    if (ok) {
        std::string_view line = text.substr(file.size(), at - file.size());
        for (char c : line) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    }
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "text:\n"
                                         << text << "\nexpected function " << function
                                         << " and expression " << expression;
}

// Runs f and checks that it throws the ensure failure of that function and
// expression.
template <class F>
::testing::AssertionResult throws_ensure(F&& f, std::string_view function, std::string_view expression)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return is_ensure_text(e.what(), function, expression);
    } catch (...) {
        return ::testing::AssertionFailure() << "threw something other than std::runtime_error";
    }
    return ::testing::AssertionFailure() << "did not throw";
}

} // namespace cutest
