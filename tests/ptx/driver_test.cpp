// Kernels through the software GPU's driver entry points and the add-in's
// launch object: module file, parameter block, launch, copy back, and the
// failures the driver reports and writes to its trace.
#include "cuda/cu.h"
#include "simcuda/simcuda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs compiled kernels from their module files through the driver interface, then checks the
// copied results or the failure text left in the trace. The fixture gives each case a reset
// simulator, its own context and its own trace file. A case uploads its data, sets the parameters
// in kernel order, and lets the launch object go out of scope before reading anything back.
// Pointer size picks the kernel, so the expected sizes and thread numbers come in pairs, one for
// 64-bit builds and one for 32-bit.
constexpr bool wide = sizeof(void*) == 8;

class PtxDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        simcuda_reset();
        ASSERT_EQ(CUDA_SUCCESS, cuInit(0));
        context = std::make_unique<cu::Ctx>(0, cu::Device(0));
        // One file per case: CTest runs the cases side by side.
        trace = std::string(PTX_TRACE_DIR) + "/ptx_driver_trace_" + std::to_string(wide ? 64 : 32) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        // Text left by an earlier run would satisfy the searches, so the old file goes before
        // tracing starts.
        std::remove(trace.c_str());
        ASSERT_EQ(0, simcuda_set_trace(trace.c_str()));
    }
    void TearDown() override
    {
        simcuda_set_trace(nullptr);
        context.reset();
        std::remove(trace.c_str());
    }

    std::string trace_text() const
    {
        std::ifstream in(trace);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    template <class T> void upload(const std::vector<T>& v, cu::Mem::Device<unsigned char>& d)
    {
        // Data travels through a host buffer sized from the vector. Callers here pass a vector
        // whose byte count equals the device allocation, such as 1000 floats for 4000 bytes.
        cu::Mem::Host<unsigned char> h(static_cast<unsigned>(v.size() * sizeof(T)));
        std::memcpy(h.Data(), v.data(), h.Size());
        h >> d;
    }
    template <class T> std::vector<T> download(const cu::Mem::Device<unsigned char>& d)
    {
        cu::Mem::Host<unsigned char> h(d.Size());
        h << d;
        // The element count comes from the allocation, 4000 bytes giving 1000 floats. The copy
        // below moves all the bytes, so the size must be a multiple of sizeof(T).
        std::vector<T> v(d.Size() / sizeof(T));
        std::memcpy(v.data(), h.Data(), h.Size());
        return v;
    }
    static void* pointer(const cu::Mem::Device<unsigned char>& d)
    {
        // As a void* the address takes 8 or 4 bytes in the parameter block, following the build,
        // which is what the matching kernel declares.
        return reinterpret_cast<void*>(static_cast<CUdeviceptr>(d));
    }

    std::unique_ptr<cu::Ctx> context;
    std::string trace;
};

TEST_F(PtxDriver, SaxpyThroughTheLaunchObject)
{
    cu::Module module(wide ? PTX_KERNELS "/saxpy.ptx" : PTX_KERNELS "/saxpy32.ptx");
    CUfunction f = module.GetFunction(wide ? "saxpy" : "saxpy32");
    const int n = 1000;
    std::vector<float> x(n), y(n);
    for (int i = 0; i < n; ++i) {
        x[i] = static_cast<float>(i) / 7.0f;
        y[i] = static_cast<float>(i % 13) - 6.0f;
    }
    cu::Mem::Device<unsigned char> dx(n * 4), dy(n * 4);
    upload(x, dx);
    upload(y, dy);
    {
        // 1000 elements round up to 8 blocks of 128, leaving 24 of the 1024 threads without an
        // element.
        cu::Launch launch(f, (n + 127) / 128, 1);
        launch.ParamSet(n);
        launch.ParamSet(3.25f);
        launch.ParamSet(pointer(dx));
        launch.ParamSet(pointer(dy));
        launch.SetBlockShape(128, 1, 1);
    }
    const std::vector<float> got = download<float>(dy);
    for (int i = 0; i < n; ++i) {
        // The volatile store forces the reference to float precision, even where a build keeps
        // wider values in registers; the comparison is exact.
        volatile float want = std::fma(x[i], 3.25f, y[i]);
        ASSERT_EQ(got[i], want) << "i=" << i;
    }
    EXPECT_EQ(1, simcuda_launches());
}

TEST_F(PtxDriver, AnIllegalAddressFailsTheLaunchAndTheTraceSaysWhere)
{
    auto* module = new cu::Module(wide ? PTX_KERNELS "/oob.ptx" : PTX_KERNELS "/reverse32.ptx");
    // 60 elements: the next allocation starts at the next 256 bytes, so the
    // read one past the end lands in no allocation.
    const int n = 60;
    cu::Mem::Device<unsigned char> in(n * 4), out(64 * 4);
    upload(std::vector<int>(n, 5), in);
    EXPECT_THROW(
        {
            cu::Launch launch(module->GetFunction(wide ? "oob" : "reverse32"), wide ? 2 : 1, 1);
            launch.ParamSet(pointer(in));
            launch.ParamSet(pointer(out));
            if (wide)
                launch.ParamSet(n);
            // reverse32 reads in[i] for every thread of its one block of 64.
            launch.SetBlockShape(wide ? 32 : 64, 1, 1);
        },
        std::runtime_error);
    const std::string text = trace_text();
    char address[80];
    std::snprintf(address, sizeof address, "illegal address 0x%llx (global load of 4 bytes",
                  static_cast<unsigned long long>(static_cast<CUdeviceptr>(in) + 4 * n));
    EXPECT_NE(text.find(std::string(wide ? "kernel 'oob': " : "kernel 'reverse32': ") + address), std::string::npos) << text;
    EXPECT_NE(text.find(wide ? "by thread (27,0,0) of block (1,0,0)" : "by thread (60,0,0) of block (0,0,0)"), std::string::npos)
        << text;
    // The context is unusable after the fault: even the unload is refused
    // (the memory is freed all the same).
    EXPECT_THROW(delete module, std::runtime_error);
}

TEST_F(PtxDriver, AParameterBlockShortOfTheDeclaredSizeIsRefused)
{
    cu::Module module(wide ? PTX_KERNELS "/saxpy.ptx" : PTX_KERNELS "/saxpy32.ptx");
    cu::Mem::Device<unsigned char> dx(16);
    EXPECT_THROW(
        {
            cu::Launch launch(module.GetFunction(wide ? "saxpy" : "saxpy32"), 1, 1);
            launch.ParamSet(4);
            launch.ParamSet(1.0f);
            launch.ParamSet(pointer(dx));
            launch.SetBlockShape(4, 1, 1);
        },
        std::runtime_error);
    // The second pointer is left out: 4 + 4 + 8 = 16 of 24 bytes with 64-bit pointers, 4 + 4 + 4 =
    // 12 of 16 with 32-bit ones.
    const std::string expected = wide ? "expects a parameter block of 24 bytes, given 16" : "expects a parameter block of 16 bytes, given 12";
    const std::string text = trace_text();
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

// As the driver does: code for a newer device than the one there does not load.
TEST_F(PtxDriver, PtxForANewerDeviceIsRefused)
{
    CUmodule module = nullptr;
    EXPECT_EQ(CUDA_ERROR_UNSUPPORTED_PTX_VERSION, cuModuleLoad(&module, PTX_KERNELS "/redux.ptx")); // .target sm_80
    const std::string text = trace_text();
    EXPECT_NE(text.find("# the PTX is for sm_80, newer than the device (sm_75)"), std::string::npos) << text;
    EXPECT_EQ(0, simcuda_live(SIMCUDA_MODULE));
}

} // namespace
