// Checks that a call fails with the four-line ensure text naming a function
// and an expression.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace test {

template <class F>
::testing::AssertionResult fails_with(F&& f, const std::string& function,
                                      const std::string& expression)
{
    try {
        f();
    }
    catch (const std::runtime_error& e) {
        const std::string text = e.what();
        const std::string tail = "\nfunction: " + function + "\nensure: \"" + expression + "\" failed";
        if (text.rfind("file: xll/", 0) == 0 && text.find("\nline: ") != std::string::npos &&
            text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "message was:\n" << text;
    }
    return ::testing::AssertionFailure() << "nothing thrown";
}

} // namespace test
