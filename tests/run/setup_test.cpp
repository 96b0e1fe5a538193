// cuRun with each driver and compiler setup, one program per setup (both
// are loaded once per process): CUDA C through the run-time compiler, no
// compiler, no driver.
#include "addin/run/cache.h"
#include "addin/run/evaluate.h"
#include "addin/run/failures.h"
#include "simcuda/simcuda.h"
#include "tests/run/kernels.h"
#include "tests/run/values.h"

#include <gtest/gtest.h>

namespace {

struct Setup : ::testing::Test {
    void SetUp() override
    {
        run::module_cache::shared().clear();
        simcuda_reset();
    }
    void TearDown() override { run::module_cache::shared().clear(); }

    run::value call(const std::string& source, const std::string& options = "")
    {
        const XLOPER12* args[22] = {};
        args[0] = cells.text(source);
        args[1] = cells.text("saxpy");
        args[2] = cells.text(options);
        args[3] = cells.text("u32 n, f32 a, f32[] x, inout f32[] y");
        args[5] = cells.num(32);
        args[6] = cells.num(3);
        args[7] = cells.num(2);
        args[8] = cells.column({1, 2, 3});
        args[9] = cells.column({10, 20, 30});
        return run::evaluate("cuRun", args, "A1");
    }
    std::vector<std::string> texts() { return run::failure_queue::shared().take(); }

    Cells cells;
};

const std::string saxpy_cu = runtest::file_text(SAXPY_CU);
const std::string saxpy_ptx = runtest::file_text(SAXPY_PTX);
const std::vector<double> saxpy_result{12, 24, 36};

#if defined(XLL_TEST_COMPILER)
TEST_F(Setup, CudaCCompilesOncePerSourceAndOptions)
{
    EXPECT_EQ(elements(*call(saxpy_cu)), saxpy_result);
    EXPECT_EQ(elements(*call(saxpy_cu)), saxpy_result);
    EXPECT_EQ(simcuda_calls("cuModuleLoadData"), 1);
    EXPECT_EQ(elements(*call(saxpy_cu, "-DSOMETHING=1")), saxpy_result);
    EXPECT_EQ(simcuda_calls("cuModuleLoadData"), 2);
    EXPECT_TRUE(texts().empty());

    EXPECT_EQ(elements(*call("extern \"C\" __global__ void saxpy(unsigned n) { n = ; }")),
              std::vector<double>{err(xlerrNum)});
    const auto t = texts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].rfind("cuRun: the source did not compile: ", 0), 0u) << t[0];
}
#endif

#if defined(XLL_TEST_NO_COMPILER)
TEST_F(Setup, CudaCWithoutACompilerIsNotAvailableAndPtxStillRuns)
{
    EXPECT_EQ(elements(*call(saxpy_cu)), std::vector<double>{err(xlerrNA)});
    const auto t = texts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].rfind("cuRun: Source is CUDA C, but there is no run-time compiler: ", 0), 0u) << t[0];
    EXPECT_EQ(elements(*call(saxpy_ptx)), saxpy_result);
}
#endif

#if defined(XLL_TEST_NO_DRIVER)
TEST_F(Setup, WithoutADriverNothingIsAvailable)
{
    EXPECT_EQ(elements(*call(saxpy_ptx)), std::vector<double>{err(xlerrNA)});
    const auto t = texts();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NE(t[0].find(XLL_TEST_REASON), std::string::npos) << t[0];
}
#endif

} // namespace
