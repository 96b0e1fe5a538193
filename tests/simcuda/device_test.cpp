// Initialisation and the device queries.
#include "tests/simcuda/driver_api.h"

#include <cstring>
#include <functional>
#include <string>

namespace {

class SimcudaUninitialised : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(cu.cuInit, nullptr) << "the driver library did not load";
        simcuda_settings settings{1, 3ull << 30, 1, nullptr, nullptr, 0, 0, 0, 0, 0};
        ASSERT_EQ(simcuda_reset_with(&settings), 0);
    }
    void TearDown() override { simcuda_reset(); }
    const DriverApi& cu = driver_api();
};

TEST(SimcudaExports, EveryEntryPointUnderItsPublishedName)
{
    const DriverApi& cu = driver_api();
#define SIMCUDA_TEST_CHECK(name, params) EXPECT_NE(reinterpret_cast<void*>(cu.name), nullptr) << #name;
    XLL_CUDA_ENTRY_POINTS(SIMCUDA_TEST_CHECK)
#undef SIMCUDA_TEST_CHECK
}

TEST_F(SimcudaUninitialised, EveryCallBeforeInitFails)
{
    int i = 0;
    CUdevice dev = 0;
    char name[16];
    std::size_t bytes = 0;
    CUcontext ctx = nullptr;
    CUstream stream = nullptr;
    CUevent event = nullptr;
    CUmodule module = nullptr;
    CUfunction f = nullptr;
    float ms = 0;
    void* p = nullptr;
    CUdeviceptr d = 0;
    unsigned value = 0;
    struct Case {
        const char* entry;
        std::function<CUresult()> call;
    };
    const Case cases[] = {
        {"cuDeviceGetCount", [&] { return cu.cuDeviceGetCount(&i); }},
        {"cuDriverGetVersion", [&] { return cu.cuDriverGetVersion(&i); }},
        {"cuDeviceGet", [&] { return cu.cuDeviceGet(&dev, 0); }},
        {"cuDeviceGetName", [&] { return cu.cuDeviceGetName(name, 16, 0); }},
        {"cuDeviceComputeCapability", [&] { return cu.cuDeviceComputeCapability(&i, &i, 0); }},
        {"cuDeviceTotalMem_v2", [&] { return cu.cuDeviceTotalMem_v2(&bytes, 0); }},
        {"cuDeviceGetAttribute", [&] { return cu.cuDeviceGetAttribute(&i, 1, 0); }},
        {"cuCtxCreate_v2", [&] { return cu.cuCtxCreate_v2(&ctx, 0, 0); }},
        {"cuCtxDestroy", [&] { return cu.cuCtxDestroy(ctx); }},
        {"cuStreamCreate", [&] { return cu.cuStreamCreate(&stream, 0); }},
        {"cuStreamDestroy", [&] { return cu.cuStreamDestroy(stream); }},
        {"cuStreamSynchronize", [&] { return cu.cuStreamSynchronize(stream); }},
        {"cuStreamQuery", [&] { return cu.cuStreamQuery(stream); }},
        {"cuEventCreate", [&] { return cu.cuEventCreate(&event, 0); }},
        {"cuEventDestroy", [&] { return cu.cuEventDestroy(event); }},
        {"cuEventRecord", [&] { return cu.cuEventRecord(event, stream); }},
        {"cuEventSynchronize", [&] { return cu.cuEventSynchronize(event); }},
        {"cuEventElapsedTime", [&] { return cu.cuEventElapsedTime(&ms, event, event); }},
        {"cuModuleLoad", [&] { return cu.cuModuleLoad(&module, "x.ptx"); }},
        {"cuModuleUnload", [&] { return cu.cuModuleUnload(module); }},
        {"cuModuleGetFunction", [&] { return cu.cuModuleGetFunction(&f, module, "k"); }},
        {"cuMemHostAlloc", [&] { return cu.cuMemHostAlloc(&p, 16, 0); }},
        {"cuMemFreeHost", [&] { return cu.cuMemFreeHost(p); }},
        {"cuMemAlloc_v2", [&] { return cu.cuMemAlloc_v2(&d, 16); }},
        {"cuMemFree_v2", [&] { return cu.cuMemFree_v2(d); }},
        {"cuMemcpyHtoD_v2", [&] { return cu.cuMemcpyHtoD_v2(d, &value, 4); }},
        {"cuMemcpyDtoH_v2", [&] { return cu.cuMemcpyDtoH_v2(&value, d, 4); }},
        {"cuParamSeti", [&] { return cu.cuParamSeti(f, 0, 1); }},
        {"cuParamSetf", [&] { return cu.cuParamSetf(f, 0, 1.0f); }},
        {"cuParamSetv", [&] { return cu.cuParamSetv(f, 0, &value, 4); }},
        {"cuParamSetSize", [&] { return cu.cuParamSetSize(f, 4); }},
        {"cuFuncSetBlockShape", [&] { return cu.cuFuncSetBlockShape(f, 1, 1, 1); }},
        {"cuFuncSetSharedSize", [&] { return cu.cuFuncSetSharedSize(f, 0); }},
        {"cuLaunch", [&] { return cu.cuLaunch(f); }},
        {"cuLaunchGrid", [&] { return cu.cuLaunchGrid(f, 1, 1); }},
        {"cuLaunchGridAsync", [&] { return cu.cuLaunchGridAsync(f, 1, 1, stream); }},
        {"cuModuleLoadData", [&] { return cu.cuModuleLoadData(&module, ".version 6.4\n"); }},
        {"cuModuleGetGlobal_v2", [&] { return cu.cuModuleGetGlobal_v2(&d, &bytes, module, "g"); }},
        {"cuLaunchKernel", [&] { return cu.cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, stream, nullptr, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(c.call(), CUDA_ERROR_NOT_INITIALIZED);
    }
    EXPECT_EQ(i, 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(d, 0u);
}

TEST_F(SimcudaUninitialised, InitTakesOnlyFlagsZeroAndMayBeRepeated)
{
    EXPECT_EQ(cu.cuInit(1), CUDA_ERROR_INVALID_VALUE);
    int count = -1;
    EXPECT_EQ(cu.cuDeviceGetCount(&count), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuDeviceGetCount(&count), CUDA_SUCCESS);
    EXPECT_EQ(count, 1);
}

TEST_F(SimcudaUninitialised, DeviceCountFollowsTheSettings)
{
    for (int devices : {0, 1, 3}) {
        SCOPED_TRACE(devices);
        simcuda_settings settings{devices, 1 << 20, 1, nullptr, nullptr, 0, 0, 0, 0, 0};
        ASSERT_EQ(simcuda_reset_with(&settings), 0);
        ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
        int count = -1;
        EXPECT_EQ(cu.cuDeviceGetCount(&count), CUDA_SUCCESS);
        EXPECT_EQ(count, devices);
        CUdevice dev = -1;
        EXPECT_EQ(cu.cuDeviceGet(&dev, devices), CUDA_ERROR_INVALID_DEVICE);
        if (devices > 0) {
            EXPECT_EQ(cu.cuDeviceGet(&dev, devices - 1), CUDA_SUCCESS);
            EXPECT_EQ(dev, devices - 1);
        }
    }
}

TEST_F(SimcudaUninitialised, BadSettingsAreRefused)
{
    simcuda_settings too_many{65, 1 << 20, 1, nullptr, nullptr, 0, 0, 0, 0, 0};
    EXPECT_EQ(simcuda_reset_with(&too_many), -1);
    simcuda_settings too_many_threads{1, 1 << 20, 1025, nullptr, nullptr, 0, 0, 0, 0, 0};
    EXPECT_EQ(simcuda_reset_with(&too_many_threads), -1);
    simcuda_settings bad_rule{1, 1 << 20, 1, "cuNoSuchCall", nullptr, 0, 0, 0, 0, 0};
    EXPECT_EQ(simcuda_reset_with(&bad_rule), -1);
    simcuda_settings unknown_device{1, 1 << 20, 1, nullptr, nullptr, 0, 0, 0, 0, 86};
    EXPECT_EQ(simcuda_reset_with(&unknown_device), -1) << "a generation the interpreter does not run";
    EXPECT_EQ(simcuda_reset_with(nullptr), -1);
}

// The device's generation decides what it reports and the newest PTX it
// loads.
TEST_F(SimcudaUninitialised, ComputeCapabilityFollowsTheSettings)
{
    const std::string ptx = ".version 7.0\n.target sm_80\n.address_size " +
                            std::string(sizeof(void*) == 8 ? "64" : "32") + "\n.visible .entry k()\n{\n    ret;\n}\n";
    struct Case {
        unsigned setting;
        int major, minor;
        CUresult load;
    };
    const Case cases[] = {{0, 7, 5, CUDA_ERROR_UNSUPPORTED_PTX_VERSION}, {75, 7, 5, CUDA_ERROR_UNSUPPORTED_PTX_VERSION},
                          {80, 8, 0, CUDA_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        simcuda_settings settings{1, 1 << 20, 1, nullptr, nullptr, 0, 0, 0, 0, c.setting};
        ASSERT_EQ(simcuda_reset_with(&settings), 0);
        ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
        int major = 0, minor = -1;
        ASSERT_EQ(cu.cuDeviceComputeCapability(&major, &minor, 0), CUDA_SUCCESS);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        CUcontext ctx;
        ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
        CUmodule module = nullptr;
        EXPECT_EQ(cu.cuModuleLoadData(&module, ptx.c_str()), c.load);
    }
}

class SimcudaDevices : public SimcudaTest {};

TEST_F(SimcudaDevices, Queries)
{
    int version = 0;
    EXPECT_EQ(cu.cuDriverGetVersion(&version), CUDA_SUCCESS);
    EXPECT_EQ(version, 12000);
    int major = 0, minor = 0;
    EXPECT_EQ(cu.cuDeviceComputeCapability(&major, &minor, 0), CUDA_SUCCESS);
    EXPECT_EQ(major * 10 + minor, 75);
    std::size_t bytes = 0;
    EXPECT_EQ(cu.cuDeviceTotalMem_v2(&bytes, 0), CUDA_SUCCESS);
    EXPECT_EQ(bytes, std::size_t{3221225472u}); // fits a 32-bit size_t too
    char name[256];
    EXPECT_EQ(cu.cuDeviceGetName(name, sizeof name, 0), CUDA_SUCCESS);
    EXPECT_STREQ(name, "simcuda device 0");
}

TEST_F(SimcudaDevices, NameIsCutToTheBuffer)
{
    char name[8];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(cu.cuDeviceGetName(name, 5, 0), CUDA_SUCCESS);
    EXPECT_STREQ(name, "simc");
    EXPECT_EQ(name[5], 'x');
}

TEST_F(SimcudaDevices, EveryAttributeCodeHasAValue)
{
    for (int code = 1; code <= 35; ++code) {
        SCOPED_TRACE(code);
        int value = -12345;
        EXPECT_EQ(cu.cuDeviceGetAttribute(&value, code, 0), CUDA_SUCCESS);
        EXPECT_NE(value, -12345);
        EXPECT_GE(value, 0);
    }
    int value = 0;
    EXPECT_EQ(cu.cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 0), CUDA_SUCCESS);
    EXPECT_EQ(value, 1024);
    EXPECT_EQ(cu.cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, 0), CUDA_SUCCESS);
    EXPECT_EQ(value, 64);
    EXPECT_EQ(cu.cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, 0), CUDA_SUCCESS);
    EXPECT_EQ(value, 49152);
    EXPECT_EQ(cu.cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 0), CUDA_SUCCESS);
    EXPECT_EQ(value, 32);
}

TEST_F(SimcudaDevices, BadArgumentsFailWithTheDriversCodes)
{
    int i = 0;
    CUdevice dev = 0;
    char name[16];
    std::size_t bytes = 0;
    struct Case {
        const char* what;
        std::function<CUresult()> call;
        CUresult expected;
    };
    const Case cases[] = {
        {"count into null", [&] { return cu.cuDeviceGetCount(nullptr); }, CUDA_ERROR_INVALID_VALUE},
        {"version into null", [&] { return cu.cuDriverGetVersion(nullptr); }, CUDA_ERROR_INVALID_VALUE},
        {"device into null", [&] { return cu.cuDeviceGet(nullptr, 0); }, CUDA_ERROR_INVALID_VALUE},
        {"negative ordinal", [&] { return cu.cuDeviceGet(&dev, -1); }, CUDA_ERROR_INVALID_DEVICE},
        {"ordinal = count", [&] { return cu.cuDeviceGet(&dev, 1); }, CUDA_ERROR_INVALID_DEVICE},
        {"name into null", [&] { return cu.cuDeviceGetName(nullptr, 16, 0); }, CUDA_ERROR_INVALID_VALUE},
        {"name length 0", [&] { return cu.cuDeviceGetName(name, 0, 0); }, CUDA_ERROR_INVALID_VALUE},
        {"name of device 1", [&] { return cu.cuDeviceGetName(name, 16, 1); }, CUDA_ERROR_INVALID_DEVICE},
        {"capability into null", [&] { return cu.cuDeviceComputeCapability(nullptr, &i, 0); }, CUDA_ERROR_INVALID_VALUE},
        {"capability of device -1", [&] { return cu.cuDeviceComputeCapability(&i, &i, -1); }, CUDA_ERROR_INVALID_DEVICE},
        {"memory into null", [&] { return cu.cuDeviceTotalMem_v2(nullptr, 0); }, CUDA_ERROR_INVALID_VALUE},
        {"memory of device 7", [&] { return cu.cuDeviceTotalMem_v2(&bytes, 7); }, CUDA_ERROR_INVALID_DEVICE},
        {"attribute into null", [&] { return cu.cuDeviceGetAttribute(nullptr, 1, 0); }, CUDA_ERROR_INVALID_VALUE},
        {"attribute 0", [&] { return cu.cuDeviceGetAttribute(&i, 0, 0); }, CUDA_ERROR_INVALID_VALUE},
        {"attribute 36", [&] { return cu.cuDeviceGetAttribute(&i, 36, 0); }, CUDA_ERROR_INVALID_VALUE},
        {"attribute -1", [&] { return cu.cuDeviceGetAttribute(&i, -1, 0); }, CUDA_ERROR_INVALID_VALUE},
        {"attribute of device 1", [&] { return cu.cuDeviceGetAttribute(&i, 1, 1); }, CUDA_ERROR_INVALID_DEVICE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
    }
}

} // namespace
