// The driver layer over a driver that cannot serve: a library that is not
// there (on Windows also: named by a relative path, which is refused, or
// planted in the current folder, which is never searched), a library
// without the entry points, or the toolkit's stub driver (a real driver
// library with no GPU behind it). The module's start-up must
// survive each of them and every wrapper must fail with the start-up text.
#include "cuda/cu.h"
#include "cuda/failure.h"
#include "tests/cuda/ensure_match.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#if defined(_WIN32)
#include "platform/win32.h"
#endif

namespace {

// Runs during static initialisation, as the add-in's start-up does.
cu::Startup startup;

constexpr const char* init_function = "cu::Init::Init";
constexpr const char* init_expression = "CUDA_SUCCESS == cuInit(0)";

TEST(XLL_TEST_SUITE, StartupKeepsTheInitFailure)
{
    EXPECT_FALSE(startup.ok());
    EXPECT_TRUE(cutest::is_ensure_text(startup.failure(), init_function, init_expression));
}

TEST(XLL_TEST_SUITE, EveryWrapperFailsWithTheInitText)
{
    // Each call retries cuInit and fails again; nothing crashes.
    EXPECT_TRUE(cutest::throws_ensure([] { cu::Device::Count(); }, init_function, init_expression));
    EXPECT_TRUE(cutest::throws_ensure([] { cu::Device d(0); }, init_function, init_expression));
    EXPECT_TRUE(cutest::throws_ensure([] { cu::Device::Count(); }, init_function, init_expression));
}

TEST(XLL_TEST_SUITE, CuInitFailsWithTheDriverCode)
{
    EXPECT_EQ(XLL_TEST_INIT_RESULT, cuInit(0));
    EXPECT_EQ(XLL_TEST_LOADED, cu::driver::entries().loaded);
}

TEST(XLL_TEST_SUITE, LoadFailureNamesTheLibraryAndTheReason)
{
    const std::string failure = cu::driver::load_failure();
#ifdef XLL_TEST_REASON
#ifndef XLL_TEST_ORIGIN
#define XLL_TEST_ORIGIN " (named by XLL_CUDA_DRIVER)"
#endif
    const std::string head = std::string("cannot load ") + cu::driver::library_name() + XLL_TEST_ORIGIN + ": ";
    EXPECT_EQ(head, failure.substr(0, head.size())) << failure;
    EXPECT_NE(std::string::npos, failure.find(XLL_TEST_REASON)) << failure;
#else
    EXPECT_EQ("", failure);
#endif
#ifdef XLL_TEST_UNLOADED_MODULE
    // There to be found, and left alone.
    EXPECT_TRUE(std::filesystem::exists(XLL_TEST_UNLOADED_MODULE));
    EXPECT_EQ(nullptr, GetModuleHandleA(XLL_TEST_UNLOADED_MODULE));
#endif
}

#ifdef XLL_TEST_ABSENT_RESULT
template <class... Args>
CUresult call_with_zeros(CUresult (*entry)(Args...))
{
    return entry(Args{}...);
}

TEST(XLL_TEST_SUITE, EveryEntryPointAnswersWithoutAnAddress)
{
#define XLL_TEST_CALL_ENTRY(name, params)                                \
    {                                                                    \
        SCOPED_TRACE(#name);                                             \
        EXPECT_EQ(nullptr, cu::driver::entries().name);                  \
        EXPECT_EQ(XLL_TEST_ABSENT_RESULT, call_with_zeros(name));        \
    }
    XLL_CUDA_ENTRY_POINTS(XLL_TEST_CALL_ENTRY)
#undef XLL_TEST_CALL_ENTRY
}

// A library that loads without an entry point: the call that needs it says
// a newer driver is needed, and what only reports (a kernel's shared memory)
// says it is not known.
TEST(XLL_TEST_SUITE, ACallOfAnAbsentEntryPointSaysSo)
{
    if constexpr (XLL_TEST_LOADED) {
        const CUresult result = cuFuncGetParamInfo(nullptr, 0, nullptr, nullptr);
        try {
            cu::driver_failed("here.cpp", 1, "here", "CUDA_SUCCESS == cuFuncGetParamInfo(...)", result);
            ADD_FAILURE() << "no failure raised";
        } catch (const cu::driver_error& e) {
            EXPECT_NE(std::string(e.what()).find("\nthe driver " + std::string(cu::driver::library_name()) +
                                                 " lacks this entry point: a newer driver is needed"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(cu::static_shared_text(nullptr).rfind("not known (cuFuncGetAttribute: ", 0), 0u);
    }
}
#endif

} // namespace
