// Compiling where there is no usable compiler: a library that is not there
// (or not for this build, as on 32-bit builds), a path Windows would search
// for in the current folder, or a library without the compiler's calls.
// Every call fails with one text naming the library tried and the reason;
// nothing crashes.
#include "cuda/compile.h"
#include "cuda/nvrtc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string failure_of(void (*f)())
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "did not throw";
    return {};
}

TEST(XLL_TEST_SUITE, LoadFailureNamesTheLibraryAndTheReason)
{
    const std::string name = cu::nvrtc::library_name();
    EXPECT_NE(std::string::npos, name.find(XLL_TEST_LIBRARY)) << name;
    const std::string failure = cu::nvrtc::load_failure();
    EXPECT_EQ(XLL_TEST_LOADED, cu::nvrtc::entries().loaded);
    if (XLL_TEST_LOADED) {
        EXPECT_EQ("", failure);
    } else {
        const std::string head = "cannot load " + name + XLL_TEST_ORIGIN + ": ";
        EXPECT_EQ(head, failure.substr(0, head.size())) << failure;
    }
}

TEST(XLL_TEST_SUITE, EveryCallFailsWithTheSameText)
{
    const std::string text = failure_of([] { cu::compile("extern \"C\" __global__ void k() {}", "", 7, 5); });
    EXPECT_NE(std::string::npos, text.find(XLL_TEST_REASON)) << text;
    if (XLL_TEST_LOADED) {
        const std::string head = std::string("No run-time compiler: ") + cu::nvrtc::library_name() + " has no ";
        EXPECT_EQ(head + "nvrtcCreateProgram", text);
        EXPECT_EQ(head + "nvrtcVersion", failure_of([] { cu::CompilerVersion(); }));
    } else {
        EXPECT_EQ(std::string("No run-time compiler: ") + cu::nvrtc::load_failure(), text);
        EXPECT_EQ(text, failure_of([] { cu::CompilerVersion(); }));
    }
    // Tried once: the second compile says the same.
    EXPECT_EQ(text, failure_of([] { cu::compile("", "-DX", 8, 0); }));
}

} // namespace
