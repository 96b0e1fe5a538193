// A launch that faults or times out leaves its context unusable, as on the
// device, until the context is destroyed; other contexts and new ones work.
#include "tests/simcuda/driver_api.h"

#include <functional>
#include <ostream>
#include <string>

namespace {

// `spin` never ends, `wild` stores to an address no allocation holds, `stop`
// traps.
std::string fault_ptx()
{
    const std::string w = sizeof(void*) == 8 ? "64" : "32";
    return ".version 6.4\n.target sm_75\n.address_size " + w +
           "\n\n.visible .entry spin()\n{\nLOOP:\n    bra LOOP;\n}\n"
           "\n.visible .entry wild()\n{\n    .reg .b32 %r<2>;\n    .reg .b" + w + " %a<2>;\n"
           "    mov.u32 %r1, 1;\n    mov.u" + w + " %a1, 64;\n    st.global.u32 [%a1], %r1;\n    ret;\n}\n"
           "\n.visible .entry stop()\n{\n    trap;\n}\n";
}

// How the context is made unusable: a kernel that fails so, or a launch
// whose failure is injected (for the codes no kernel of ours makes).
struct Fault {
    const char* kernel; // of fault_ptx; null: an injected failure of `store`
    CUresult code;
};

void PrintTo(const Fault& f, std::ostream* os)
{
    *os << (f.kernel ? f.kernel : "injected") << " " << f.code;
}

class SimcudaSticky : public SimcudaTest, public ::testing::WithParamInterface<Fault> {
protected:
    void SetUp() override
    {
        // A short limit stops the endless kernel; an interpreter without
        // the clock stops it at its instruction limit with the same code.
        simcuda_settings settings{1, 1 << 20, 1, nullptr, nullptr, 0, 0, 50, 0, 0};
        ASSERT_EQ(simcuda_reset_with(&settings), 0);
        ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
    }
    // A module of the current context with its kernels.
    void load(CUmodule& module, CUfunction& spin, CUfunction& store)
    {
        std::string text = fault_ptx();
        ASSERT_EQ(cu.cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&spin, module, "spin"), CUDA_SUCCESS);
        CUmodule kernels;
        text = test_kernels_ptx();
        ASSERT_EQ(cu.cuModuleLoadData(&kernels, text.c_str()), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&store, kernels, "store"), CUDA_SUCCESS);
    }
};

TEST_P(SimcudaSticky, TheContextKeepsTheErrorUntilDestroyed)
{
    const Fault fault = GetParam();
    const CUresult sticky = fault.code;
    // The fixture's context stays healthy beside the one that times out.
    CUdeviceptr kept;
    ASSERT_EQ(cu.cuMemAlloc_v2(&kept, 4), CUDA_SUCCESS);
    CUcontext doomed;
    ASSERT_EQ(cu.cuCtxCreate_v2(&doomed, 0, 0), CUDA_SUCCESS);
    CUmodule module;
    CUfunction spin, store;
    load(module, spin, store);
    CUstream stream;
    CUevent event;
    void* host;
    CUdeviceptr d;
    ASSERT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuEventCreate(&event, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemHostAlloc(&host, 64, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 64), CUDA_SUCCESS);
    if (fault.kernel) {
        CUfunction failing;
        ASSERT_EQ(cu.cuModuleGetFunction(&failing, module, fault.kernel), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuLaunchKernel(failing, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), sticky);
    } else {
        ASSERT_EQ(simcuda_set_fail(("cuLaunchKernel:1:" + std::to_string(sticky)).c_str()), 0);
        unsigned seven = 7;
        void* args[] = {&d, &seven};
        ASSERT_EQ(cu.cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr), sticky);
        ASSERT_EQ(simcuda_set_fail(nullptr), 0);
    }

    unsigned value = 0;
    float ms = 0;
    CUdeviceptr global;
    CUfunction f;
    CUmodule other;
    const std::string text = test_kernels_ptx();
    struct Case {
        const char* entry;
        std::function<CUresult()> call;
    };
    const Case work[] = {
        {"cuLaunchKernel", [&] { return cu.cuLaunchKernel(spin, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr); }},
        {"cuLaunch", [&] { return cu.cuLaunch(store); }},
        {"cuLaunchGrid", [&] { return cu.cuLaunchGrid(store, 1, 1); }},
        {"cuLaunchGridAsync", [&] { return cu.cuLaunchGridAsync(store, 1, 1, stream); }},
        {"cuParamSeti", [&] { return cu.cuParamSeti(store, 0, 1); }},
        {"cuParamSetSize", [&] { return cu.cuParamSetSize(store, 4); }},
        {"cuFuncSetBlockShape", [&] { return cu.cuFuncSetBlockShape(store, 1, 1, 1); }},
        {"cuFuncSetSharedSize", [&] { return cu.cuFuncSetSharedSize(store, 0); }},
        {"cuMemAlloc_v2", [&] { return cu.cuMemAlloc_v2(&d, 16); }},
        {"cuMemcpyHtoD_v2", [&] { return cu.cuMemcpyHtoD_v2(d, &value, 4); }},
        {"cuMemcpyDtoH_v2", [&] { return cu.cuMemcpyDtoH_v2(&value, d, 4); }},
        {"cuMemFree_v2", [&] { return cu.cuMemFree_v2(d); }},
        {"cuMemHostAlloc", [&] { return cu.cuMemHostAlloc(&host, 16, 0); }},
        {"cuMemFreeHost", [&] { return cu.cuMemFreeHost(host); }},
        {"cuStreamCreate", [&] { return cu.cuStreamCreate(&stream, 0); }},
        {"cuStreamSynchronize", [&] { return cu.cuStreamSynchronize(stream); }},
        {"cuStreamSynchronize(null)", [&] { return cu.cuStreamSynchronize(nullptr); }},
        {"cuStreamQuery", [&] { return cu.cuStreamQuery(stream); }},
        {"cuStreamDestroy", [&] { return cu.cuStreamDestroy(stream); }},
        {"cuEventCreate", [&] { return cu.cuEventCreate(&event, 0); }},
        {"cuEventRecord", [&] { return cu.cuEventRecord(event, nullptr); }},
        {"cuEventSynchronize", [&] { return cu.cuEventSynchronize(event); }},
        {"cuEventElapsedTime", [&] { return cu.cuEventElapsedTime(&ms, event, event); }},
        {"cuEventDestroy", [&] { return cu.cuEventDestroy(event); }},
        {"cuModuleLoad", [&] { return cu.cuModuleLoad(&other, "any.ptx"); }},
        {"cuModuleLoadData", [&] { return cu.cuModuleLoadData(&other, text.c_str()); }},
        {"cuModuleGetFunction", [&] { return cu.cuModuleGetFunction(&f, module, "spin"); }},
        {"cuModuleGetGlobal_v2", [&] { return cu.cuModuleGetGlobal_v2(&global, nullptr, module, "x"); }},
        {"cuModuleUnload", [&] { return cu.cuModuleUnload(module); }},
    };
    for (const auto& c : work) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(c.call(), sticky);
    }
    EXPECT_EQ(simcuda_launches(), fault.kernel ? 1 : 0) << "nothing more ran";
    std::size_t offset = 0;
    int value_of_attribute = 0;
    EXPECT_EQ(cu.cuFuncGetParamInfo(store, 0, &offset, nullptr), sticky);
    EXPECT_EQ(cu.cuFuncGetAttribute(&value_of_attribute, CU_FUNC_ATTRIBUTE_NUM_REGS, store), sticky);
    int count = 0;
    EXPECT_EQ(cu.cuDeviceGetCount(&count), CUDA_SUCCESS) << "calls outside a context still work";

    // Destroying it frees what it held and makes the healthy one current again.
    ASSERT_EQ(cu.cuCtxDestroy(doomed), CUDA_SUCCESS);
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 1);
    for (int kind : {SIMCUDA_STREAM, SIMCUDA_EVENT, SIMCUDA_MODULE, SIMCUDA_HOST_BUFFER}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(simcuda_live(kind), 0);
    }
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 1);
    value = 3;
    EXPECT_EQ(cu.cuMemcpyHtoD_v2(kept, &value, 4), CUDA_SUCCESS);

    // A new context works.
    CUcontext fresh;
    ASSERT_EQ(cu.cuCtxCreate_v2(&fresh, 0, 0), CUDA_SUCCESS);
    load(module, spin, store);
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 4), CUDA_SUCCESS);
    value = 7;
    void* params[] = {&d, &value};
    EXPECT_EQ(cu.cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemcpyDtoH_v2(&value, d, 4), CUDA_SUCCESS);
    EXPECT_EQ(value, 7u);
}

INSTANTIATE_TEST_SUITE_P(, SimcudaSticky,
                         ::testing::Values(Fault{"spin", CUDA_ERROR_LAUNCH_TIMEOUT},
                                           Fault{"wild", CUDA_ERROR_ILLEGAL_ADDRESS},
                                           Fault{"stop", CUDA_ERROR_LAUNCH_FAILED},
                                           Fault{nullptr, CUDA_ERROR_ASSERT},
                                           Fault{nullptr, CUDA_ERROR_ILLEGAL_INSTRUCTION},
                                           Fault{nullptr, CUDA_ERROR_MISALIGNED_ADDRESS},
                                           Fault{nullptr, CUDA_ERROR_INVALID_ADDRESS_SPACE},
                                           Fault{nullptr, CUDA_ERROR_INVALID_PC},
                                           Fault{nullptr, CUDA_ERROR_LAUNCH_FAILED}));

// Other launch failures leave the context as it was.
TEST_F(SimcudaTest, FailuresOfTheCallNotTheKernelAreNotSticky)
{
    CUmodule module;
    CUfunction store;
    const std::string text = test_kernels_ptx();
    ASSERT_EQ(cu.cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuModuleGetFunction(&store, module, "store"), CUDA_SUCCESS);
    CUdeviceptr d;
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 4), CUDA_SUCCESS);
    unsigned value = 5;
    void* args[] = {&d, &value};
    EXPECT_EQ(cu.cuLaunchKernel(store, 1, 1, 1, 2048, 1, 1, 0, nullptr, args, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 60000, nullptr, args, nullptr),
              CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
    ASSERT_EQ(simcuda_set_fail("cuLaunchKernel:1:2"), 0);
    EXPECT_EQ(cu.cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(cu.cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemcpyDtoH_v2(&value, d, 4), CUDA_SUCCESS);
    EXPECT_EQ(value, 5u);
}

// An instruction budget in place of the clock: a launch ends the same way
// on an idle machine and a loaded one.
TEST(SimcudaLaunchSteps, ReplaceTheWallClock)
{
    const DriverApi& cu = driver_api();
    const std::string text = ".version 6.4\n.target sm_75\n.address_size " +
                             std::string(sizeof(void*) == 8 ? "64" : "32") +
                             "\n\n.visible .entry count()\n{\n    .reg .u32 %r<2>;\n    .reg .pred %p;\n"
                             "    mov.u32 %r0, 0;\nLOOP:\n    add.u32 %r0, %r0, 1;\n"
                             "    setp.lt.u32 %p, %r0, 5000000;\n    @%p bra LOOP;\n    ret;\n}\n";
    struct Case {
        unsigned long long steps;
        CUresult expected;
    };
    // A 1 ms clock would stop the 15 million instructions; the budget
    // alone decides.
    const Case cases[] = {{1000, CUDA_ERROR_LAUNCH_TIMEOUT}, {100'000'000, CUDA_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        simcuda_settings settings{1, 1 << 20, 1, nullptr, nullptr, 0, 0, 1, c.steps, 0};
        ASSERT_EQ(simcuda_reset_with(&settings), 0);
        ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
        CUcontext ctx;
        ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
        CUmodule module;
        CUfunction count;
        ASSERT_EQ(cu.cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&count, module, "count"), CUDA_SUCCESS);
        EXPECT_EQ(cu.cuLaunchKernel(count, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), c.expected);
    }
    simcuda_reset();
}

} // namespace
