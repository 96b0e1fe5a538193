// The primary context of a device: retained and released by reference,
// current only where pushed, shared by threads that use it at once.
#include "tests/simcuda/driver_api.h"

#include <cstdint>
#include <thread>
#include <vector>

namespace {

class SimcudaPrimary : public SimcudaTest {
protected:
    CUcontext current()
    {
        CUcontext c = nullptr;
        EXPECT_EQ(cu.cuCtxGetCurrent(&c), CUDA_SUCCESS);
        return c;
    }
};

TEST_F(SimcudaPrimary, RetainedByReferenceAndResetByTheLastRelease)
{
    CUcontext first = nullptr, second = nullptr;
    ASSERT_EQ(cu.cuDevicePrimaryCtxRetain(&first, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuDevicePrimaryCtxRetain(&second, 0), CUDA_SUCCESS);
    EXPECT_EQ(first, second) << "one per device";
    EXPECT_NE(first, ctx);
    EXPECT_EQ(current(), ctx) << "retaining does not make it current";
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 2);

    ASSERT_EQ(cu.cuCtxPushCurrent_v2(first), CUDA_SUCCESS);
    CUdeviceptr p;
    ASSERT_EQ(cu.cuMemAlloc_v2(&p, 64), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuCtxDestroy(first), CUDA_ERROR_INVALID_CONTEXT) << "released, not destroyed";

    ASSERT_EQ(cu.cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 1) << "one reference left";
    ASSERT_EQ(cu.cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 0) << "the last release resets it";
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 1);
    EXPECT_EQ(cu.cuMemAlloc_v2(&p, 64), CUDA_ERROR_INVALID_CONTEXT) << "gone, though still on the stack";
    EXPECT_EQ(cu.cuCtxPopCurrent_v2(nullptr), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(current(), ctx);

    EXPECT_EQ(cu.cuDevicePrimaryCtxRelease_v2(0), CUDA_ERROR_INVALID_CONTEXT) << "not retained";
    CUcontext again = nullptr;
    ASSERT_EQ(cu.cuDevicePrimaryCtxRetain(&again, 0), CUDA_SUCCESS);
    EXPECT_NE(again, first) << "a new one after the reset";
    EXPECT_EQ(cu.cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
}

TEST_F(SimcudaPrimary, ArgumentsChecked)
{
    CUcontext c = nullptr;
    EXPECT_EQ(cu.cuDevicePrimaryCtxRetain(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuDevicePrimaryCtxRetain(&c, 1), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(cu.cuDevicePrimaryCtxRetain(&c, -1), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(cu.cuDevicePrimaryCtxRelease_v2(1), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(cu.cuCtxPushCurrent_v2(nullptr), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cu.cuCtxPushCurrent_v2(reinterpret_cast<CUcontext>(std::uintptr_t{0xdeadbee0})),
              CUDA_ERROR_INVALID_CONTEXT);
    simcuda_reset();
    EXPECT_EQ(cu.cuDevicePrimaryCtxRetain(&c, 0), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(cu.cuCtxPopCurrent_v2(&c), CUDA_ERROR_NOT_INITIALIZED);
}

TEST_F(SimcudaPrimary, PushAndPopNestOnTheCallingThread)
{
    CUcontext primary = nullptr, popped = nullptr;
    ASSERT_EQ(cu.cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxPushCurrent_v2(primary), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxPushCurrent_v2(ctx), CUDA_SUCCESS) << "a context may be on the stack twice";
    EXPECT_EQ(current(), ctx);
    ASSERT_EQ(cu.cuCtxPopCurrent_v2(&popped), CUDA_SUCCESS);
    EXPECT_EQ(popped, ctx);
    EXPECT_EQ(current(), primary);
    ASSERT_EQ(cu.cuCtxPopCurrent_v2(&popped), CUDA_SUCCESS);
    EXPECT_EQ(popped, primary);
    EXPECT_EQ(current(), ctx) << "the one created first";
    ASSERT_EQ(cu.cuCtxPopCurrent_v2(nullptr), CUDA_SUCCESS);
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(cu.cuCtxPopCurrent_v2(&popped), CUDA_ERROR_INVALID_CONTEXT) << "empty stack";

    std::thread([&] {
        CUcontext seen = ctx;
        EXPECT_EQ(cu.cuCtxGetCurrent(&seen), CUDA_SUCCESS);
        EXPECT_EQ(seen, nullptr) << "another thread's stack is its own";
    }).join();
    EXPECT_EQ(cu.cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
}

// Several threads retain the primary context, push it and run kernels on
// their own buffers at once, then read a buffer one of them wrote.
TEST_F(SimcudaPrimary, SharedByThreadsAtOnce)
{
    const std::string text = test_kernels_ptx();
    CUcontext primary = nullptr;
    ASSERT_EQ(cu.cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxPushCurrent_v2(primary), CUDA_SUCCESS);
    CUmodule module;
    CUfunction add_one;
    ASSERT_EQ(cu.cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuModuleGetFunction(&add_one, module, "add_one"), CUDA_SUCCESS);
    CUdeviceptr shared;
    ASSERT_EQ(cu.cuMemAlloc_v2(&shared, 4), CUDA_SUCCESS);

    constexpr int thread_count = 4, rounds = 20;
    constexpr unsigned n = 64;
    std::vector<CUresult> failures(thread_count, CUDA_SUCCESS);
    std::vector<std::uint32_t> results(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            CUresult& failed = failures[t];
            const auto check = [&](CUresult r) {
                if (r != CUDA_SUCCESS && failed == CUDA_SUCCESS) failed = r;
                return r == CUDA_SUCCESS;
            };
            CUcontext mine = nullptr;
            if (!check(cu.cuDevicePrimaryCtxRetain(&mine, 0)) || !check(cu.cuCtxPushCurrent_v2(mine))) return;
            std::vector<std::uint32_t> data(n, static_cast<std::uint32_t>(t));
            CUdeviceptr buffer = 0;
            if (check(cu.cuMemAlloc_v2(&buffer, n * 4)) && check(cu.cuMemcpyHtoD_v2(buffer, data.data(), n * 4))) {
                unsigned count = n;
                void* params[] = {&buffer, &count};
                for (int r = 0; r < rounds; ++r)
                    check(cu.cuLaunchKernel(add_one, 2, 1, 1, 32, 1, 1, 0, nullptr, params, nullptr));
                check(cu.cuMemcpyDtoH_v2(data.data(), buffer, n * 4));
                check(cu.cuMemFree_v2(buffer));
            }
            results[t] = data[n - 1];
            if (t == 0) check(cu.cuMemcpyHtoD_v2(shared, &results[t], 4));
            check(cu.cuCtxPopCurrent_v2(nullptr));
            check(cu.cuDevicePrimaryCtxRelease_v2(0));
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < thread_count; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(failures[t], CUDA_SUCCESS);
        EXPECT_EQ(results[t], static_cast<std::uint32_t>(t + rounds));
    }
    std::uint32_t seen = 0;
    EXPECT_EQ(cu.cuMemcpyDtoH_v2(&seen, shared, 4), CUDA_SUCCESS);
    EXPECT_EQ(seen, static_cast<std::uint32_t>(rounds)) << "what thread 0 wrote";
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 2) << "this thread's reference keeps it";
    EXPECT_EQ(cu.cuCtxPopCurrent_v2(nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 1);
}

} // namespace
