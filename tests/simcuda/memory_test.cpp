// Device and page-locked host memory, and the bounds of every copy.
#include "tests/simcuda/driver_api.h"

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Adds nothing to the base fixture but a suite name of its own for the memory tests.
class SimcudaMemory : public SimcudaTest {};

TEST_F(SimcudaMemory, AllocationsAreDistinctAlignedAndInTheDeviceSpace)
{
    CUdeviceptr a = 0, b = 0;
    ASSERT_EQ(cu.cuMemAlloc_v2(&a, 100), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemAlloc_v2(&b, 100), CUDA_SUCCESS);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(a % 256, 0u);
    EXPECT_EQ(b % 256, 0u);
    // Addresses are unsigned, so the smaller is subtracted from the larger. A distance of at least
    // 100 means the two allocations do not overlap.
    EXPECT_GE(b > a ? b - a : a - b, 100u);
    if (sizeof(void*) == 8) {
        EXPECT_GT(std::uint64_t{a}, 0xffffffffull) << "truncation to 32 bits must show";
    }
    EXPECT_EQ(cu.cuMemFree_v2(a), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemFree_v2(a), CUDA_ERROR_INVALID_VALUE) << "double free";
    EXPECT_EQ(cu.cuMemFree_v2(b + 4), CUDA_ERROR_INVALID_VALUE) << "not the start of an allocation";
    EXPECT_EQ(cu.cuMemFree_v2(0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuMemFree_v2(b), CUDA_SUCCESS);
    // The three refused frees must not be counted, and the refused b + 4 must have left b
    // allocated for the free that followed.
    EXPECT_EQ(simcuda_created(SIMCUDA_DEVICE_BUFFER), 2);
    EXPECT_EQ(simcuda_destroyed(SIMCUDA_DEVICE_BUFFER), 2);
}

TEST_F(SimcudaMemory, AllocationFailures)
{
    CUdeviceptr p = 0;
    EXPECT_EQ(cu.cuMemAlloc_v2(nullptr, 16), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuMemAlloc_v2(&p, 0), CUDA_ERROR_INVALID_VALUE);
    // One byte more than 3 GiB. The shift is done in std::size_t because 3 << 30 does not fit an
    // int.
    EXPECT_EQ(cu.cuMemAlloc_v2(&p, (std::size_t(3) << 30) + 1), CUDA_ERROR_OUT_OF_MEMORY);
    // Rounding this size up to the alignment would wrap around: adding 255 to SIZE_MAX gives 254.
    // The request must fail and not shrink to a small one.
    EXPECT_EQ(cu.cuMemAlloc_v2(&p, SIZE_MAX), CUDA_ERROR_OUT_OF_MEMORY);
    // A failed allocation leaves the caller's variable as it was.
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 0);
}

TEST_F(SimcudaMemory, TheDeviceMemoryIsBoundedByItsTotal)
{
    simcuda_settings small{1, 1 << 20, 1, nullptr, nullptr, 0, 0, 0, 0, 0};
    ASSERT_EQ(simcuda_reset_with(&small), 0);
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
    CUdeviceptr half, rest, more;
    ASSERT_EQ(cu.cuMemAlloc_v2(&half, 1 << 19), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemAlloc_v2(&rest, 1 << 19), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemAlloc_v2(&more, 1), CUDA_ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(cu.cuMemFree_v2(half), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemAlloc_v2(&more, 1 << 19), CUDA_SUCCESS) << "freed memory is available again";
}

TEST_F(SimcudaMemory, CopiesRoundTrip)
{
    CUdeviceptr d;
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 1000), CUDA_SUCCESS);
    std::vector<unsigned char> in(1000), out(1000, 0);
    // The pattern repeats only every 256 bytes, since 7 and 256 share no factor. Data displaced by
    // less than that cannot compare equal.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(cu.cuMemcpyHtoD_v2(d, in.data(), in.size()), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemcpyDtoH_v2(out.data(), d, out.size()), CUDA_SUCCESS);
    EXPECT_EQ(in, out);
    // Into the middle, and out again.
    unsigned char part[10] = {};
    // Starts inside the allocation and ends exactly at its last byte: 990 + 10 = 1000.
    ASSERT_EQ(cu.cuMemcpyDtoH_v2(part, d + 990, 10), CUDA_SUCCESS);
    EXPECT_EQ(std::memcmp(part, in.data() + 990, 10), 0);
}

TEST_F(SimcudaMemory, CopiesMustLieInsideOneAllocation)
{
    CUdeviceptr a, b;
    // 200 bytes each: the gap to the next 256-byte boundary belongs to no allocation.
    ASSERT_EQ(cu.cuMemAlloc_v2(&a, 200), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemAlloc_v2(&b, 200), CUDA_SUCCESS);
    // The cases rely on this distance. For example, a + 100 with 300 bytes ends at a + 400, which
    // is b + 144: both ends lie in live allocations, yet the copy crosses the gap and must be
    // refused.
    ASSERT_EQ(b, a + 256);
    std::vector<unsigned char> host(1024);
    struct Case {
        const char* what;
        CUdeviceptr device;
        std::size_t size;
        CUresult expected;
    };
    // An empty copy may start at the very end, but not a copy of one byte. In the wrapping case a
    // + 8 + SIZE_MAX comes out as a + 7, so a bounds check that only compared that sum with the
    // end would accept it.
    const Case cases[] = {
        {"whole allocation", a, 200, CUDA_SUCCESS},
        {"last byte", a + 199, 1, CUDA_SUCCESS},
        {"nothing, at the end", a + 200, 0, CUDA_SUCCESS},
        {"one byte too many", a, 201, CUDA_ERROR_INVALID_VALUE},
        {"starts past the end", a + 200, 1, CUDA_ERROR_INVALID_VALUE},
        {"in the gap", a + 255, 1, CUDA_ERROR_INVALID_VALUE},
        {"the next allocation", b, 200, CUDA_SUCCESS},
        {"across two allocations", a + 100, 300, CUDA_ERROR_INVALID_VALUE},
        {"before any allocation", a - 1, 1, CUDA_ERROR_INVALID_VALUE},
        {"address 0", 0, 4, CUDA_ERROR_INVALID_VALUE},
        {"size wraps around", a + 8, SIZE_MAX, CUDA_ERROR_INVALID_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cu.cuMemcpyHtoD_v2(c.device, host.data(), c.size), c.expected);
        EXPECT_EQ(cu.cuMemcpyDtoH_v2(host.data(), c.device, c.size), c.expected);
    }
    EXPECT_EQ(cu.cuMemcpyHtoD_v2(a, nullptr, 4), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuMemcpyDtoH_v2(nullptr, a, 4), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(SimcudaMemory, AFreedAllocationCannotBeCopiedTo)
{
    CUdeviceptr d;
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 64), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemFree_v2(d), CUDA_SUCCESS);
    // If this allocation got the old address, the copy to d below would land in it and succeed,
    // and the stale address would go unnoticed.
    CUdeviceptr next;
    ASSERT_EQ(cu.cuMemAlloc_v2(&next, 64), CUDA_SUCCESS);
    EXPECT_NE(next, d) << "a freed address is not handed out again at once";
    int value = 1;
    EXPECT_EQ(cu.cuMemcpyHtoD_v2(d, &value, sizeof value), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(SimcudaMemory, CopiesNeedACurrentContext)
{
    CUdeviceptr d;
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 64), CUDA_SUCCESS);
    CUcontext second;
    ASSERT_EQ(cu.cuCtxCreate_v2(&second, 0, 0), CUDA_SUCCESS);
    int value = 5;
    EXPECT_EQ(cu.cuMemcpyHtoD_v2(d, &value, sizeof value), CUDA_ERROR_INVALID_VALUE) << "another context's memory";
    ASSERT_EQ(cu.cuCtxDestroy(second), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxDestroy(ctx), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemcpyHtoD_v2(d, &value, sizeof value), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cu.cuMemAlloc_v2(&d, 64), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cu.cuMemFree_v2(d), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(SimcudaMemory, PageLockedHostBuffers)
{
    void* p = nullptr;
    ASSERT_EQ(cu.cuMemHostAlloc(&p, 4096, 0), CUDA_SUCCESS);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xab, 4096); // usable memory of that size
    EXPECT_EQ(simcuda_live(SIMCUDA_HOST_BUFFER), 1);
    void* q = nullptr;
    EXPECT_EQ(cu.cuMemHostAlloc(nullptr, 16, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuMemHostAlloc(&q, 0, 0), CUDA_ERROR_INVALID_VALUE);
    // 8 lies outside the three flag bits that CUDA defines for this call, 1, 2 and 4.
    EXPECT_EQ(cu.cuMemHostAlloc(&q, 16, 8), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuMemHostAlloc(&q, SIZE_MAX, 0), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(q, nullptr);
    int local = 0;
    EXPECT_EQ(cu.cuMemFreeHost(&local), CUDA_ERROR_INVALID_VALUE) << "not page-locked memory";
    // Only the exact start of a buffer can be freed. The refusal leaves the buffer live, as the
    // free of p right after shows.
    EXPECT_EQ(cu.cuMemFreeHost(static_cast<char*>(p) + 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuMemFreeHost(p), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemFreeHost(p), CUDA_ERROR_INVALID_VALUE) << "double free";
    EXPECT_EQ(simcuda_live(SIMCUDA_HOST_BUFFER), 0);
}

TEST_F(SimcudaMemory, PageLockedMemoryHasABudgetOfItsOwn)
{
    // 1 MiB of device memory, 64 KiB of page-locked memory for all contexts.
    simcuda_settings small{1, 1 << 20, 1, nullptr, nullptr, 64 << 10, 0, 0, 0, 0};
    ASSERT_EQ(simcuda_reset_with(&small), 0);
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
    void *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(cu.cuMemHostAlloc(&a, (64 << 10) + 1, 0), CUDA_ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(cu.cuMemHostAlloc(&a, 48 << 10, 0), CUDA_SUCCESS);
    CUcontext second;
    ASSERT_EQ(cu.cuCtxCreate_v2(&second, 0, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemHostAlloc(&b, 16 << 10, 0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemHostAlloc(&c, 1, 0), CUDA_ERROR_OUT_OF_MEMORY) << "one budget for all contexts";
    CUdeviceptr d;
    EXPECT_EQ(cu.cuMemAlloc_v2(&d, 1 << 20), CUDA_SUCCESS) << "apart from the device's";
    ASSERT_EQ(cu.cuCtxDestroy(second), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemHostAlloc(&c, 16 << 10, 0), CUDA_SUCCESS) << "a destroyed context gives its buffers back";
    ASSERT_EQ(cu.cuMemFreeHost(a), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemHostAlloc(&a, 48 << 10, 0), CUDA_SUCCESS) << "and so does a free";
    EXPECT_EQ(simcuda_live(SIMCUDA_HOST_BUFFER), 2);

    // The default allows more than a small device has, but not everything.
    simcuda_settings defaults{1, 1 << 20, 1, nullptr, nullptr, 0, 0, 0, 0, 0};
    ASSERT_EQ(simcuda_reset_with(&defaults), 0);
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemHostAlloc(&a, 2 << 20, 0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemHostAlloc(&b, std::size_t{1} << 31, 0), CUDA_ERROR_OUT_OF_MEMORY);
}

TEST_F(SimcudaMemory, HostBufferCopiesToTheDevice)
{
    void* host;
    CUdeviceptr d;
    ASSERT_EQ(cu.cuMemHostAlloc(&host, 256, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 256), CUDA_SUCCESS);
    std::memset(host, 7, 256);
    ASSERT_EQ(cu.cuMemcpyHtoD_v2(d, host, 256), CUDA_SUCCESS);
    // Clears the buffer between the copies, so a 7 read back can only have come from the device.
    std::memset(host, 0, 256);
    ASSERT_EQ(cu.cuMemcpyDtoH_v2(host, d, 256), CUDA_SUCCESS);
    EXPECT_EQ(static_cast<unsigned char*>(host)[255], 7);
}

} // namespace

namespace {

TEST_F(SimcudaMemory, EachDeviceHasItsOwnMemory)
{
    simcuda_settings two{2, 1 << 20, 1, nullptr, nullptr, 0, 0, 0, 0, 0};
    ASSERT_EQ(simcuda_reset_with(&two), 0);
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    CUcontext on0, on1;
    CUdeviceptr a, b, c;
    ASSERT_EQ(cu.cuCtxCreate_v2(&on0, 0, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemAlloc_v2(&a, 1 << 20), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxCreate_v2(&on1, 0, 1), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemAlloc_v2(&b, 1 << 20), CUDA_SUCCESS) << "device 1 is still empty";
    EXPECT_EQ(cu.cuMemAlloc_v2(&c, 1), CUDA_ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(cu.cuCtxDestroy(on1), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemAlloc_v2(&c, 1), CUDA_ERROR_OUT_OF_MEMORY) << "device 0 is full";
    ASSERT_EQ(cu.cuCtxCreate_v2(&on1, 0, 1), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemAlloc_v2(&b, 1 << 20), CUDA_SUCCESS) << "the destroyed context gave its memory back";
}

// Threads with contexts of their own, all at once: the driver's state stays whole.
TEST_F(SimcudaMemory, ThreadsWorkConcurrently)
{
    constexpr int threads = 8, rounds = 200;
    std::vector<std::thread> workers;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // The current context belongs to the calling thread, so each worker has to create its
            // own.
            CUcontext own;
            if (cu.cuCtxCreate_v2(&own, 0, 0) != CUDA_SUCCESS) {
                ++failures[t];
                return;
            }
            for (int r = 0; r < rounds; ++r) {
                CUdeviceptr d;
                // Distinct for every thread and round, since rounds stay below 1000: thread 3 in
                // round 17 writes 3017. A value from another thread would therefore show, and so
                // would an `out` left at -1.
                int in = t * 1000 + r, out = -1;
                // Stops at the first step that fails and counts one failure for the round. If a
                // copy fails, d is not freed, which the check of live buffers below also reports.
                if (cu.cuMemAlloc_v2(&d, sizeof in) != CUDA_SUCCESS ||
                    cu.cuMemcpyHtoD_v2(d, &in, sizeof in) != CUDA_SUCCESS ||
                    cu.cuMemcpyDtoH_v2(&out, d, sizeof out) != CUDA_SUCCESS || out != in ||
                    cu.cuMemFree_v2(d) != CUDA_SUCCESS)
                    ++failures[t];
            }
            if (cu.cuCtxDestroy(own) != CUDA_SUCCESS) ++failures[t];
        });
    // All workers must be joined before their failures and the driver's counters are read.
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(simcuda_created(SIMCUDA_DEVICE_BUFFER), threads * rounds);
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 0);
    // The one context left is the fixture's own.
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 1);
}

} // namespace
