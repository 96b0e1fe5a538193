// Injected failures: the rule syntax and the n-th call semantics.
#include "tests/simcuda/driver_api.h"

namespace {

class SimcudaFailures : public SimcudaTest {};

TEST_F(SimcudaFailures, RuleSyntax)
{
    struct Case {
        const char* rules;
        int expected;
    };
    const Case cases[] = {
        {"", 0},
        {"cuMemAlloc_v2", 0},
        {"cuMemAlloc", 0},
        {"cuMemAlloc_v2:3", 0},
        {"cuMemAlloc_v2:0:2", 0},
        {"cuMemAlloc_v2::2", 0},
        {"cuMemAlloc_v2:1:CUDA_ERROR_OUT_OF_MEMORY", 0},
        {" cuInit , cuLaunch:2 ,", 0},
        {"cuNoSuchEntry", -1},
        {"cuMemAlloc_v2:x", -1},
        {"cuMemAlloc_v2:-1", -1},
        {"cuMemAlloc_v2:1:NOT_A_CODE", -1},
        {"cuMemAlloc_v2:1:2:3", -1},
        {"cuInit,cuBogus", -1},
        {"cuinit", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules);
        EXPECT_EQ(simcuda_set_fail(c.rules), c.expected);
    }
}

TEST_F(SimcudaFailures, TheNthCallFailsOnlyOnce)
{
    ASSERT_EQ(simcuda_set_fail("cuMemAlloc_v2:2:999"), 0);
    CUdeviceptr p = 0;
    EXPECT_EQ(cu.cuMemAlloc_v2(&p, 16), CUDA_SUCCESS);
    p = 0;
    EXPECT_EQ(cu.cuMemAlloc_v2(&p, 16), 999);
    EXPECT_EQ(p, 0u) << "an injected failure has no effect";
    EXPECT_EQ(cu.cuMemAlloc_v2(&p, 16), CUDA_SUCCESS);
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 2);
}

TEST_F(SimcudaFailures, CallSequences)
{
    struct Case {
        const char* rules;
        CUresult expected[5]; // calls 1 to 5 of cuEventCreate
    };
    constexpr CUresult ok = CUDA_SUCCESS, oom = CUDA_ERROR_OUT_OF_MEMORY;
    const Case cases[] = {
        {"cuEventCreate:1", {oom, ok, ok, ok, ok}},
        {"cuEventCreate:5", {ok, ok, ok, ok, oom}},
        {"cuEventCreate:2,cuEventCreate:4:999", {ok, oom, ok, 999, ok}},
        {"cuEventCreate:3:1,cuEventCreate", {oom, oom, 1, oom, oom}}, // the first matching rule wins
        {"cuEventCreate:6", {ok, ok, ok, ok, ok}},
        {"cuEventCreate:2:0", {ok, ok, ok, ok, ok}}, // code 0 injects nothing
        {"cuStreamDestroy:1,cuStreamCreate", {ok, ok, ok, ok, ok}}, // other entries count apart
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules);
        ASSERT_EQ(simcuda_set_fail(c.rules), 0);
        for (int call = 0; call < 5; ++call) {
            SCOPED_TRACE(call + 1);
            CUevent e = nullptr;
            CUresult got = cu.cuEventCreate(&e, 0);
            EXPECT_EQ(got, c.expected[call]);
            if (got == CUDA_SUCCESS) {
                EXPECT_EQ(cu.cuEventDestroy(e), CUDA_SUCCESS);
            }
        }
    }
}

TEST_F(SimcudaFailures, EveryCallWithoutACount)
{
    for (const char* rules : {"cuStreamCreate", "cuStreamCreate:0"}) {
        SCOPED_TRACE(rules);
        ASSERT_EQ(simcuda_set_fail(rules), 0);
        CUstream s;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(cu.cuStreamCreate(&s, 0), CUDA_ERROR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 0);
    ASSERT_EQ(simcuda_set_fail(nullptr), 0);
    CUstream s;
    EXPECT_EQ(cu.cuStreamCreate(&s, 0), CUDA_SUCCESS);
}

TEST_F(SimcudaFailures, ADefaultCodeForEachEntry)
{
    ASSERT_EQ(simcuda_set_fail("cuDeviceGet,cuCtxDestroy,cuEventRecord,cuModuleLoad,cuModuleGetFunction,"
                               "cuMemcpyHtoD,cuParamSeti,cuLaunch"),
              0);
    CUdevice dev;
    CUevent event = nullptr;
    CUmodule module;
    CUfunction f;
    int v = 0;
    EXPECT_EQ(cu.cuDeviceGet(&dev, 0), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(cu.cuCtxDestroy(ctx), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 1) << "a failed destroy destroys nothing";
    EXPECT_EQ(cu.cuEventRecord(event, nullptr), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuModuleLoad(&module, "k.ptx"), CUDA_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(cu.cuModuleGetFunction(&f, module, "k"), CUDA_ERROR_NOT_FOUND);
    EXPECT_EQ(cu.cuMemcpyHtoD_v2(0, &v, 4), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuParamSeti(nullptr, 0, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuLaunch(nullptr), CUDA_ERROR_LAUNCH_FAILED);
}

TEST_F(SimcudaFailures, DefaultCodesOfTheLaterEntries)
{
    ASSERT_EQ(simcuda_set_fail("cuGetErrorName,cuGetErrorString,cuModuleLoadData,cuModuleGetGlobal,cuLaunchKernel,cuModuleLoadDataEx"), 0);
    const char* text = "unchanged";
    CUmodule module = nullptr;
    CUdeviceptr d = 0;
    const std::string ptx = test_kernels_ptx();
    EXPECT_EQ(cu.cuGetErrorName(CUDA_SUCCESS, &text), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuGetErrorString(CUDA_SUCCESS, &text), CUDA_ERROR_INVALID_VALUE);
    EXPECT_STREQ(text, "unchanged") << "an injected failure writes nothing";
    EXPECT_EQ(cu.cuModuleLoadData(&module, ptx.c_str()), CUDA_ERROR_INVALID_IMAGE);
    EXPECT_EQ(cu.cuModuleLoadDataEx(&module, ptx.c_str(), 0, nullptr, nullptr), CUDA_ERROR_INVALID_IMAGE);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(cu.cuModuleGetGlobal_v2(&d, nullptr, module, "g"), CUDA_ERROR_NOT_FOUND);
    EXPECT_EQ(cu.cuLaunchKernel(nullptr, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_ERROR_LAUNCH_FAILED);
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 0);
}

TEST_F(SimcudaFailures, CountsRestartWithNewRules)
{
    CUevent e;
    ASSERT_EQ(cu.cuEventCreate(&e, 0), CUDA_SUCCESS);
    ASSERT_EQ(simcuda_set_fail("cuEventCreate:1:1"), 0);
    EXPECT_EQ(cu.cuEventCreate(&e, 0), CUDA_ERROR_INVALID_VALUE) << "the first call after the rule";
    EXPECT_EQ(cu.cuEventCreate(&e, 0), CUDA_SUCCESS);
    EXPECT_EQ(simcuda_calls("cuEventCreate"), 3) << "calls since the reset, failed ones included";
}

TEST_F(SimcudaFailures, AMalformedRuleKeepsTheRulesInForce)
{
    ASSERT_EQ(simcuda_set_fail("cuStreamCreate"), 0);
    EXPECT_EQ(simcuda_set_fail("cuStreamCreate:zzz"), -1);
    CUstream s;
    EXPECT_EQ(cu.cuStreamCreate(&s, 0), CUDA_ERROR_OUT_OF_MEMORY);
}

TEST_F(SimcudaFailures, InitCanFailAndBeRetried)
{
    simcuda_settings settings{1, 1 << 20, 1, "cuInit:1", nullptr, 0, 0, 0, 0, 0};
    ASSERT_EQ(simcuda_reset_with(&settings), 0);
    EXPECT_EQ(cu.cuInit(0), CUDA_ERROR_NO_DEVICE);
    int count = -1;
    EXPECT_EQ(cu.cuDeviceGetCount(&count), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuDeviceGetCount(&count), CUDA_SUCCESS);
}

} // namespace
