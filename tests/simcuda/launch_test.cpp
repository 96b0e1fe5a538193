// cuLaunchKernel's parameters, and the device's limits in every launch call.
#include "tests/simcuda/driver_api.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace {

// PTX at the build's address width: `layout` writes its parameters of mixed
// sizes (so with padding between them) to out; `nothing` takes none.
std::string launch_ptx()
{
    const bool wide = sizeof(void*) == 8;
    const std::string ptr = wide ? "u64" : "u32";
    const std::string out = wide ? "%rd1" : "%r9";
    return ".version 6.4\n.target sm_75\n.address_size " + std::string(wide ? "64" : "32") +
           "\n\n"
           ".visible .entry layout(\n"
           "    .param ." + ptr + " out,\n    .param .u8 a,\n    .param .u64 b,\n    .param .u16 c,\n"
           "    .param .f32 d\n)\n{\n"
           "    .reg .b32 %r<10>;\n    .reg .b64 %rd<4>;\n    .reg .f32 %f<2>;\n"
           "    ld.param." + ptr + " " + out + ", [out];\n"
           "    ld.param.u8 %r1, [a];\n    ld.param.u64 %rd2, [b];\n    ld.param.u16 %r2, [c];\n"
           "    ld.param.f32 %f1, [d];\n"
           "    st.global.u32 [" + out + "], %r1;\n    st.global.u64 [" + out + "+8], %rd2;\n"
           "    st.global.u32 [" + out + "+16], %r2;\n    st.global.f32 [" + out + "+20], %f1;\n"
           "    ret;\n}\n\n"
           ".visible .entry nothing()\n{\n    ret;\n}\n";
}

struct Written {
    std::uint32_t a;
    std::uint32_t pad;
    std::uint64_t b;
    std::uint32_t c;
    float d;
};

class SimcudaLaunch : public SimcudaTest {
protected:
    void SetUp() override
    {
        SimcudaTest::SetUp();
        std::string text = launch_ptx();
        ASSERT_EQ(cu.cuModuleLoadData(&module_, text.c_str()), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&layout_, module_, "layout"), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&nothing_, module_, "nothing"), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuMemAlloc_v2(&out_, sizeof(Written)), CUDA_SUCCESS);
    }
    Written written()
    {
        Written w{};
        EXPECT_EQ(cu.cuMemcpyDtoH_v2(&w, out_, sizeof w), CUDA_SUCCESS);
        return w;
    }
    CUresult launch(CUfunction f, void** params, void** extra)
    {
        return cu.cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, params, extra);
    }
    CUmodule module_ = nullptr;
    CUfunction layout_ = nullptr;
    CUfunction nothing_ = nullptr;
    CUdeviceptr out_ = 0;
};

TEST_F(SimcudaLaunch, KernelParamsAreCopiedByTheirDeclaredSizes)
{
    // Each value sits in a wider variable with a marker above the declared
    // size: only the declared bytes may reach the kernel.
    std::uint64_t a = 0xAAAAAAAAAAAAAA7Full;
    std::uint64_t b = 0x0102030405060708ull;
    std::uint64_t c = 0xBBBBBBBBBBBB1234ull;
    float d = 2.5f;
    void* params[] = {&out_, &a, &b, &c, &d};
    ASSERT_EQ(launch(layout_, params, nullptr), CUDA_SUCCESS);
    Written w = written();
    EXPECT_EQ(w.a, 0x7Fu);
    EXPECT_EQ(w.b, b);
    EXPECT_EQ(w.c, 0x1234u);
    EXPECT_EQ(w.d, 2.5f);
    EXPECT_EQ(simcuda_launches(), 1);
}

TEST_F(SimcudaLaunch, ExtraBufferInTheDeclaredLayout)
{
    // The block the kernel declares: out, a at its end, b at 8 or 16, c, d.
    const std::size_t p = sizeof(CUdeviceptr);
    const std::size_t b_at = (p + 1 + 7) / 8 * 8;
    unsigned char block[64] = {};
    std::memcpy(block, &out_, p);
    block[p] = 9;
    const std::uint64_t b = 77;
    std::memcpy(block + b_at, &b, 8);
    const std::uint16_t c = 5;
    std::memcpy(block + b_at + 8, &c, 2);
    const float d = -1.0f;
    std::memcpy(block + b_at + 12, &d, 4);
    std::size_t size = b_at + 16;
    void* extra[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, block, CU_LAUNCH_PARAM_BUFFER_SIZE, &size, CU_LAUNCH_PARAM_END};
    ASSERT_EQ(launch(layout_, nullptr, extra), CUDA_SUCCESS);
    Written w = written();
    EXPECT_EQ(w.a, 9u);
    EXPECT_EQ(w.b, 77u);
    EXPECT_EQ(w.c, 5u);
    EXPECT_EQ(w.d, -1.0f);

    std::size_t short_size = size - 4;
    void* wrong_size[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, block, CU_LAUNCH_PARAM_BUFFER_SIZE, &short_size,
                          CU_LAUNCH_PARAM_END};
    void* no_size[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, block, CU_LAUNCH_PARAM_END};
    void* no_buffer[] = {CU_LAUNCH_PARAM_BUFFER_SIZE, &size, CU_LAUNCH_PARAM_END};
    void* unknown_key[] = {reinterpret_cast<void*>(7), block, CU_LAUNCH_PARAM_END};
    void* null_size[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, block, CU_LAUNCH_PARAM_BUFFER_SIZE, nullptr,
                         CU_LAUNCH_PARAM_END};
    void* empty[] = {CU_LAUNCH_PARAM_END};
    struct Case {
        const char* what;
        void** extra;
    };
    for (const Case& c : {Case{"size not the kernel's", wrong_size}, Case{"no size", no_size},
                          Case{"no buffer", no_buffer}, Case{"unknown key", unknown_key},
                          Case{"null size pointer", null_size}, Case{"empty list", empty}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(launch(layout_, nullptr, c.extra), CUDA_ERROR_INVALID_VALUE);
    }
}

TEST_F(SimcudaLaunch, ParametersMissingOrGivenTwice)
{
    std::uint64_t v = 0;
    float d = 0;
    void* params[] = {&out_, &v, &v, &v, &d};
    void* with_null[] = {&out_, &v, nullptr, &v, &d};
    std::size_t size = 0;
    void* extra[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, params, CU_LAUNCH_PARAM_BUFFER_SIZE, &size, CU_LAUNCH_PARAM_END};
    EXPECT_EQ(launch(layout_, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE) << "a kernel with parameters";
    EXPECT_EQ(launch(layout_, params, extra), CUDA_ERROR_INVALID_VALUE) << "both forms";
    EXPECT_EQ(launch(layout_, with_null, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(launch(nothing_, nullptr, nullptr), CUDA_SUCCESS) << "none needed";
    EXPECT_EQ(launch(nothing_, params, nullptr), CUDA_SUCCESS) << "no parameter to read";
    EXPECT_EQ(simcuda_launches(), 2);
}

TEST_F(SimcudaLaunch, HandlesStreamsAndContext)
{
    EXPECT_EQ(launch(reinterpret_cast<CUfunction>(0x40), nullptr, nullptr), CUDA_ERROR_INVALID_HANDLE);
    CUstream stream;
    ASSERT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuLaunchKernel(nothing_, 2, 2, 2, 4, 4, 4, 0, stream, nullptr, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuLaunchKernel(nothing_, 1, 1, 1, 1, 1, 1, 0, reinterpret_cast<CUstream>(0x40), nullptr, nullptr),
              CUDA_ERROR_INVALID_HANDLE);
    CUcontext second;
    ASSERT_EQ(cu.cuCtxCreate_v2(&second, 0, 0), CUDA_SUCCESS);
    EXPECT_EQ(launch(nothing_, nullptr, nullptr), CUDA_ERROR_INVALID_CONTEXT) << "the function's context is not current";
}

// Every launch call, with a shape given as a grid and a block. The legacy
// calls take the block from cuFuncSetBlockShape (itself checked) and a grid
// of at most two dimensions.
struct Launcher {
    const char* name;
    std::function<CUresult(const DriverApi&, CUfunction, const unsigned* grid, const unsigned* block, unsigned shared)>
        launch;
    bool takes_grid_z;
};

const Launcher launchers[] = {
    {"cuLaunchKernel",
     [](const DriverApi& cu, CUfunction f, const unsigned* g, const unsigned* b, unsigned shared) {
         return cu.cuLaunchKernel(f, g[0], g[1], g[2], b[0], b[1], b[2], shared, nullptr, nullptr, nullptr);
     },
     true},
    {"cuLaunchGrid",
     [](const DriverApi& cu, CUfunction f, const unsigned* g, const unsigned* b, unsigned shared) {
         CUresult r = cu.cuFuncSetBlockShape(f, static_cast<int>(b[0]), static_cast<int>(b[1]), static_cast<int>(b[2]));
         if (r != CUDA_SUCCESS) return r;
         if ((r = cu.cuFuncSetSharedSize(f, shared)) != CUDA_SUCCESS) return r;
         return cu.cuLaunchGrid(f, static_cast<int>(g[0]), static_cast<int>(g[1]));
     },
     false},
    {"cuLaunchGridAsync",
     [](const DriverApi& cu, CUfunction f, const unsigned* g, const unsigned* b, unsigned shared) {
         CUresult r = cu.cuFuncSetBlockShape(f, static_cast<int>(b[0]), static_cast<int>(b[1]), static_cast<int>(b[2]));
         if (r != CUDA_SUCCESS) return r;
         if ((r = cu.cuFuncSetSharedSize(f, shared)) != CUDA_SUCCESS) return r;
         return cu.cuLaunchGridAsync(f, static_cast<int>(g[0]), static_cast<int>(g[1]), nullptr);
     },
     false},
};

TEST_F(SimcudaLaunch, EveryLaunchWithinTheDeviceLimits)
{
    int limit[7] = {};
    const CUdevice_attribute attributes[7] = {
        CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X,  CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y,  CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z,
        CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y, CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z,
        CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK};
    for (int i = 0; i < 7; ++i) ASSERT_EQ(cu.cuDeviceGetAttribute(&limit[i], attributes[i], 0), CUDA_SUCCESS);
    int max_threads = 0;
    ASSERT_EQ(cu.cuDeviceGetAttribute(&max_threads, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 0), CUDA_SUCCESS);
    const auto u = [](int v) { return static_cast<unsigned>(v); };
    struct Case {
        const char* what;
        unsigned grid[3];
        unsigned block[3];
        unsigned shared;
        CUresult expected;
        bool kernel_only; // a grid the legacy calls cannot express
    };
    const Case cases[] = {
        {"smallest", {1, 1, 1}, {1, 1, 1}, 0, CUDA_SUCCESS, false},
        {"grid y at its limit", {1, u(limit[1]), 1}, {1, 1, 1}, 0, CUDA_SUCCESS, false},
        {"grid y past its limit", {1, u(limit[1]) + 1, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE, false},
        {"grid x past its limit", {u(limit[0]) + 1, 1, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE, true},
        {"grid z at its limit", {1, 1, u(limit[2])}, {1, 1, 1}, 0, CUDA_SUCCESS, true},
        {"grid z past its limit", {1, 1, u(limit[2]) + 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE, true},
        {"empty grid", {0, 1, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE, false},
        {"empty grid y", {1, 0, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE, false},
        {"empty grid z", {1, 1, 0}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE, true},
        {"block x at its limit", {1, 1, 1}, {u(limit[3]), 1, 1}, 0, CUDA_SUCCESS, false},
        {"block z at its limit", {1, 1, 1}, {1, 1, u(limit[5])}, 0, CUDA_SUCCESS, false},
        {"block x past its limit", {1, 1, 1}, {u(limit[3]) + 1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE, false},
        {"block y past its limit", {1, 1, 1}, {1, u(limit[4]) + 1, 1}, 0, CUDA_ERROR_INVALID_VALUE, false},
        {"block z past its limit", {1, 1, 1}, {1, 1, u(limit[5]) + 1}, 0, CUDA_ERROR_INVALID_VALUE, false},
        {"empty block", {1, 1, 1}, {1, 0, 1}, 0, CUDA_ERROR_INVALID_VALUE, false},
        {"threads at the limit", {1, 1, 1}, {u(max_threads) / 4, 2, 2}, 0, CUDA_SUCCESS, false},
        {"threads past the limit", {1, 1, 1}, {u(max_threads) / 4, 4, 2}, 0, CUDA_ERROR_INVALID_VALUE, false},
        {"shared memory at the limit", {1, 1, 1}, {1, 1, 1}, u(limit[6]), CUDA_SUCCESS, false},
        {"shared memory past the limit", {1, 1, 1}, {1, 1, 1}, u(limit[6]) + 1, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, false},
    };
    for (const Launcher& l : launchers)
        for (const Case& c : cases) {
            if (c.kernel_only && !l.takes_grid_z) continue;
            SCOPED_TRACE(std::string(l.name) + ": " + c.what);
            EXPECT_EQ(l.launch(cu, nothing_, c.grid, c.block, c.shared), c.expected);
        }
}

// A kernel's printf and assert at the build's address width, made by hand in
// the form the compiler gives them.
std::string system_call_ptx()
{
    const bool wide = sizeof(void*) == 8;
    const std::string w = wide ? "64" : "32";
    return ".version 7.0\n.target sm_75\n.address_size " + w + "\n\n"
           ".extern .func (.param .b32 r) vprintf (.param .b" + w + " f, .param .b" + w + " a);\n"
           ".extern .func __assertfail (.param .b" + w + " m, .param .b" + w + " f, .param .b32 l, .param .b" + w +
           " fn, .param .b" + w + " cs);\n"
           ".global .align 1 .b8 fmt[6] = {110, 61, 37, 100, 10, 0};\n"   // "n=%d\n"
           ".global .align 1 .b8 cond[6] = {110, 62, 48, 0, 0, 0};\n"     // "n>0"
           ".visible .entry say(.param .u32 n)\n{\n"
           "    .local .align 8 .b8 depot[8];\n    .reg .b32 %r<3>;\n    .reg .b" + w + " %a<5>;\n"
           "    ld.param.u32 %r1, [n];\n    mov.u" + w + " %a1, depot;\n    cvta.local.u" + w + " %a2, %a1;\n"
           "    st.local.u32 [%a1], %r1;\n    mov.u" + w + " %a3, fmt;\n    cvta.global.u" + w + " %a4, %a3;\n"
           "    {\n    .param .b" + w + " p0;\n    st.param.b" + w + " [p0], %a4;\n    .param .b" + w + " p1;\n"
           "    st.param.b" + w + " [p1], %a2;\n    .param .b32 r0;\n    call.uni (r0), vprintf, (p0, p1);\n"
           "    ld.param.b32 %r2, [r0];\n    }\n    ret;\n}\n\n"
           ".visible .entry check()\n{\n    .reg .b32 %r<2>;\n    .reg .b" + w + " %a<3>;\n"
           "    mov.u" + w + " %a1, cond;\n    cvta.global.u" + w + " %a2, %a1;\n    mov.u32 %r1, 7;\n"
           "    {\n    .param .b" + w + " p0;\n    st.param.b" + w + " [p0], %a2;\n    .param .b" + w + " p1;\n"
           "    st.param.b" + w + " [p1], %a2;\n    .param .b32 p2;\n    st.param.b32 [p2], %r1;\n"
           "    .param .b" + w + " p3;\n    st.param.b" + w + " [p3], %a2;\n    .param .b" + w + " p4;\n"
           "    st.param.b" + w + " [p4], %a2;\n    call.uni __assertfail, (p0, p1, p2, p3, p4);\n    }\n"
           "    ret;\n}\n";
}

TEST_F(SimcudaTest, PrintfReachesTheHostsOutputAndAFailedAssertFailsTheLaunch)
{
    const std::string text = system_call_ptx();
    CUmodule module = nullptr;
    CUfunction say = nullptr, check = nullptr;
    ASSERT_EQ(cu.cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuModuleGetFunction(&say, module, "say"), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuModuleGetFunction(&check, module, "check"), CUDA_SUCCESS);
    std::uint32_t n = 5;
    void* params[] = {&n};
    testing::internal::CaptureStdout();
    const CUresult said = cu.cuLaunchKernel(say, 1, 1, 1, 2, 1, 1, 0, nullptr, params, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "n=5\nn=5\n");
    EXPECT_EQ(said, CUDA_SUCCESS);
    EXPECT_EQ(cu.cuLaunchKernel(check, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_ERROR_ASSERT);
    CUdeviceptr p;
    EXPECT_EQ(cu.cuMemAlloc_v2(&p, 4), CUDA_ERROR_ASSERT) << "the context is unusable after it";
}

} // namespace
