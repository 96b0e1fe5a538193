// cuModuleCompile where there is no compiler to load: a path to no library,
// or a 32-bit build (the toolkit's compiler is 64-bit only). Each call says
// which library was tried and why it failed; nothing reaches the driver and
// everything else works.
#include "tests/addin/gpu_fixture.h"

#include <string>

namespace {

// Named per setup: each fixture's folder is named after its test, and the
// setups run at the same time.
using XLL_TEST_SUITE = Gpu;

TEST_F(XLL_TEST_SUITE, CompilingWithoutACompilerNamesTheLibraryTried)
{
    ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
    const Value source = Value::string("extern \"C\" __global__ void k() {}");
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(call("cuModuleCompile", {source}), Value::number(0));
        const auto shown = boxes();
        ASSERT_EQ(shown.size(), 1u) << "every call says it";
        const std::string head = "cuModuleCompile: No run-time compiler: cannot load ";
        EXPECT_EQ(shown[0].rfind(head, 0), 0u) << shown[0];
        EXPECT_NE(shown[0].find(XLL_TEST_LIBRARY), std::string::npos) << shown[0];
        EXPECT_NE(shown[0].find(XLL_TEST_REASON), std::string::npos) << shown[0];
    }
    EXPECT_TRUE(trace_of("cuModuleLoadDataEx").empty());
    // PTX given as text still loads.
    EXPECT_NE(num("cuModuleLoadData", {Value::string(".version 7.5\n.target sm_75\n.address_size " +
                                                     std::to_string(8 * sizeof(void*)))}),
              0);
    EXPECT_TRUE(boxes().empty());
}

} // namespace
