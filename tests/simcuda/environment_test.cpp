// Settings read from the environment at cuInit.
#include "tests/simcuda/driver_api.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

void set_variable(const char* name, const char* value)
{
#if defined(_WIN32)
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

const char* const variables[] = {"SIMCUDA_DEVICES", "SIMCUDA_TOTAL_MEM",        "SIMCUDA_THREADS",
                                 "SIMCUDA_FAIL",    "SIMCUDA_TRACE",            "SIMCUDA_HOST_MEM",
                                 "SIMCUDA_MAX_MODULE_BYTES", "SIMCUDA_LAUNCH_TIMEOUT_MS", "SIMCUDA_LAUNCH_STEPS"};

class SimcudaEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(cu.cuInit, nullptr);
        for (const char* name : variables) set_variable(name, nullptr);
        simcuda_reset();
    }
    void TearDown() override
    {
        for (const char* name : variables) set_variable(name, nullptr);
        simcuda_reset();
    }
    int device_count()
    {
        int count = -1;
        EXPECT_EQ(cu.cuDeviceGetCount(&count), CUDA_SUCCESS);
        return count;
    }
    const DriverApi& cu = driver_api();
};

TEST_F(SimcudaEnvironment, Defaults)
{
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    EXPECT_EQ(device_count(), 1);
    std::size_t bytes = 0;
    EXPECT_EQ(cu.cuDeviceTotalMem_v2(&bytes, 0), CUDA_SUCCESS);
    EXPECT_EQ(bytes, std::size_t{3221225472u});
}

TEST_F(SimcudaEnvironment, DevicesAndMemory)
{
    struct Case {
        const char* devices;
        const char* total;
        int expected_devices;
        unsigned long long expected_total;
    };
    const unsigned long long five_gib = 5ull << 30;
    const Case cases[] = {
        {"0", nullptr, 0, 3ull << 30},
        {"2", "1048576", 2, 1048576},
        {"3", "5368709120", 3, sizeof(std::size_t) == 8 ? five_gib : SIZE_MAX},
        {"many", "lots", 1, 3ull << 30}, // malformed: reported on stderr, ignored
        {"65", "-1", 1, 3ull << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.devices) + " " + (c.total ? c.total : "-"));
        set_variable("SIMCUDA_DEVICES", c.devices);
        set_variable("SIMCUDA_TOTAL_MEM", c.total);
        simcuda_reset();
        ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
        EXPECT_EQ(device_count(), c.expected_devices);
        if (c.expected_devices > 0) {
            std::size_t bytes = 0;
            EXPECT_EQ(cu.cuDeviceTotalMem_v2(&bytes, c.expected_devices - 1), CUDA_SUCCESS);
            EXPECT_EQ(bytes, c.expected_total);
        }
    }
}

TEST_F(SimcudaEnvironment, ReadOnlyAtTheFirstInit)
{
    set_variable("SIMCUDA_DEVICES", "2");
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    set_variable("SIMCUDA_DEVICES", "4");
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    EXPECT_EQ(device_count(), 2);
    simcuda_reset();
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    EXPECT_EQ(device_count(), 4) << "a reset reads it again";
}

TEST_F(SimcudaEnvironment, FailAndTrace)
{
    const std::string trace = (std::filesystem::temp_directory_path() / "simcuda_environment_trace.txt").string();
    std::filesystem::remove(trace);
    set_variable("SIMCUDA_FAIL", "cuInit:1,cuMemAlloc:2:700");
    set_variable("SIMCUDA_TRACE", trace.c_str());
    int count = -1;
    EXPECT_EQ(cu.cuDeviceGetCount(&count), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(cu.cuInit(0), CUDA_ERROR_NO_DEVICE);
    EXPECT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    CUcontext ctx;
    ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
    CUdeviceptr d;
    EXPECT_EQ(cu.cuMemAlloc_v2(&d, 8), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemAlloc_v2(&d, 8), CUDA_ERROR_ILLEGAL_ADDRESS);
    EXPECT_EQ(cu.cuMemAlloc_v2(&d, 8), CUDA_SUCCESS);
    simcuda_reset(); // closes the trace
    std::string text = read_text(trace);
    EXPECT_EQ(text.rfind("cuDeviceGetCount(count=-) = 3 CUDA_ERROR_NOT_INITIALIZED\n"
                         "cuInit(Flags=0) = 100 CUDA_ERROR_NO_DEVICE # injected\n"
                         "cuInit(Flags=0) = 0 CUDA_SUCCESS\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("cuMemAlloc_v2(dptr=-, bytesize=8) = 700 CUDA_ERROR_ILLEGAL_ADDRESS # injected\n"),
              std::string::npos)
        << text;
    std::filesystem::remove(trace);
}

TEST_F(SimcudaEnvironment, PageLockedMemoryAndModuleSize)
{
    const std::string text = test_kernels_ptx();
    const std::string size = std::to_string(text.size());
    struct Case {
        const char* host_mem;
        const char* max_module;
        CUresult host_4097;
        CUresult module;
    };
    const Case cases[] = {
        {"4096", size.c_str(), CUDA_ERROR_OUT_OF_MEMORY, CUDA_SUCCESS},
        {"4097", "64", CUDA_SUCCESS, CUDA_ERROR_INVALID_IMAGE},
        {"4k", "lots", CUDA_SUCCESS, CUDA_SUCCESS}, // malformed: the defaults
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host_mem) + " " + c.max_module);
        set_variable("SIMCUDA_HOST_MEM", c.host_mem);
        set_variable("SIMCUDA_MAX_MODULE_BYTES", c.max_module);
        simcuda_reset();
        ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
        CUcontext ctx;
        ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
        void* p = nullptr;
        EXPECT_EQ(cu.cuMemHostAlloc(&p, 4097, 0), c.host_4097);
        CUmodule module;
        EXPECT_EQ(cu.cuModuleLoadData(&module, text.c_str()), c.module);
    }
}

TEST_F(SimcudaEnvironment, AMalformedFailListIsIgnored)
{
    set_variable("SIMCUDA_FAIL", "cuInit:first");
    EXPECT_EQ(cu.cuInit(0), CUDA_SUCCESS);
}

} // namespace

namespace {

// SIMCUDA_THREADS is the number of workers a launch runs on; a value that is
// ignored leaves the default, one per core (at most 256).
TEST_F(SimcudaEnvironment, ThreadsIgnoredStayIgnored)
{
    const unsigned cores = std::min(256u, std::max(1u, std::thread::hardware_concurrency()));
    struct Case {
        const char* value;
        unsigned threads;
    };
    const Case cases[] = {{"3", 3}, {"256", 256}, {"0", cores}, {"3x", cores}, {"2000", cores},
                          {"257", cores}, {"-1", cores}, {" 4", cores}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        set_variable("SIMCUDA_THREADS", c.value);
        simcuda_reset();
        ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
        EXPECT_EQ(simcuda_launch_threads(), c.threads);
    }
}

} // namespace
