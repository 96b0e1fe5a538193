// Contexts: the current context per thread, objects owned by their context,
// and stale or invented handles.
#include "tests/simcuda/driver_api.h"

#include <thread>

namespace {

class SimcudaContexts : public SimcudaTest {};

TEST_F(SimcudaContexts, CreateChecksFlagsAndDevice)
{
    CUcontext other = nullptr;
    EXPECT_EQ(cu.cuCtxCreate_v2(nullptr, 0, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuCtxCreate_v2(&other, 0, 1), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(cu.cuCtxCreate_v2(&other, 32, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuCtxCreate_v2(&other, CU_CTX_SCHED_SPIN | CU_CTX_SCHED_YIELD, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(other, nullptr);
    const unsigned valid[] = {CU_CTX_SCHED_SPIN, CU_CTX_SCHED_YIELD, CU_CTX_BLOCKING_SYNC | CU_CTX_MAP_HOST,
                              CU_CTX_LMEM_RESIZE_TO_MAX};
    for (unsigned flags : valid) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(cu.cuCtxCreate_v2(&other, flags, 0), CUDA_SUCCESS);
        EXPECT_EQ(cu.cuCtxDestroy(other), CUDA_SUCCESS);
    }
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 1);
}

TEST_F(SimcudaContexts, DestroyingAContextDestroysWhatItOwns)
{
    CUstream stream;
    CUevent event;
    void* host;
    CUdeviceptr dptr;
    ASSERT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuEventCreate(&event, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemHostAlloc(&host, 64, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemAlloc_v2(&dptr, 64), CUDA_SUCCESS);
    for (int kind : {SIMCUDA_CONTEXT, SIMCUDA_STREAM, SIMCUDA_EVENT, SIMCUDA_HOST_BUFFER, SIMCUDA_DEVICE_BUFFER}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(simcuda_live(kind), 1);
    }

    ASSERT_EQ(cu.cuCtxDestroy(ctx), CUDA_SUCCESS);
    for (int kind : {SIMCUDA_CONTEXT, SIMCUDA_STREAM, SIMCUDA_EVENT, SIMCUDA_HOST_BUFFER, SIMCUDA_DEVICE_BUFFER}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(simcuda_live(kind), 0);
        EXPECT_EQ(simcuda_created(kind), 1);
        EXPECT_EQ(simcuda_destroyed(kind), 1);
    }

    // Every stale handle fails cleanly, even with a new context current.
    CUcontext fresh;
    ASSERT_EQ(cu.cuCtxCreate_v2(&fresh, 0, 0), CUDA_SUCCESS);
    unsigned value = 0;
    float ms = 0;
    EXPECT_EQ(cu.cuCtxDestroy(ctx), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cu.cuStreamSynchronize(stream), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuStreamQuery(stream), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuStreamDestroy(stream), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuEventRecord(event, nullptr), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuEventSynchronize(event), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuEventElapsedTime(&ms, event, event), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuEventDestroy(event), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuMemFreeHost(host), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuMemFree_v2(dptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuMemcpyHtoD_v2(dptr, &value, 4), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuMemcpyDtoH_v2(&value, dptr, 4), CUDA_ERROR_INVALID_VALUE);
    EXPECT_NE(fresh, ctx) << "handles are never reused";
}

TEST_F(SimcudaContexts, InventedHandlesFailCleanly)
{
    // Values no object ever had: garbage, a heap address, a handle of another kind.
    int heap_object = 0;
    CUstream stream;
    ASSERT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    float ms;
    CUfunction f;
    const std::uintptr_t values[] = {1, 0xdeadbeef, reinterpret_cast<std::uintptr_t>(&heap_object),
                                     reinterpret_cast<std::uintptr_t>(stream)};
    for (std::uintptr_t v : values) {
        SCOPED_TRACE(v);
        if (v != reinterpret_cast<std::uintptr_t>(stream)) {
            EXPECT_EQ(cu.cuStreamDestroy(reinterpret_cast<CUstream>(v)), CUDA_ERROR_INVALID_HANDLE);
            EXPECT_EQ(cu.cuStreamSynchronize(reinterpret_cast<CUstream>(v)), CUDA_ERROR_INVALID_HANDLE);
        }
        EXPECT_EQ(cu.cuCtxDestroy(reinterpret_cast<CUcontext>(v)), CUDA_ERROR_INVALID_CONTEXT);
        EXPECT_EQ(cu.cuEventDestroy(reinterpret_cast<CUevent>(v)), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(cu.cuEventElapsedTime(&ms, reinterpret_cast<CUevent>(v), reinterpret_cast<CUevent>(v)),
                  CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(cu.cuModuleUnload(reinterpret_cast<CUmodule>(v)), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(cu.cuModuleGetFunction(&f, reinterpret_cast<CUmodule>(v), "k"), CUDA_ERROR_INVALID_HANDLE);
        auto fv = reinterpret_cast<CUfunction>(v);
        EXPECT_EQ(cu.cuParamSeti(fv, 0, 1), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(cu.cuParamSetSize(fv, 4), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(cu.cuFuncSetBlockShape(fv, 1, 1, 1), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(cu.cuFuncSetSharedSize(fv, 0), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(cu.cuLaunch(fv), CUDA_ERROR_INVALID_HANDLE);
        EXPECT_EQ(cu.cuLaunchGrid(fv, 1, 1), CUDA_ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(cu.cuCtxDestroy(nullptr), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cu.cuStreamDestroy(nullptr), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuEventDestroy(nullptr), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(SimcudaContexts, DestroyingTheCurrentContextMakesThePreviousOneCurrent)
{
    CUcontext second;
    ASSERT_EQ(cu.cuCtxCreate_v2(&second, 0, 0), CUDA_SUCCESS);
    CUstream stream;
    ASSERT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxDestroy(second), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuStreamDestroy(stream), CUDA_ERROR_INVALID_HANDLE) << "owned by the second context";

    CUstream first_stream;
    ASSERT_EQ(cu.cuStreamCreate(&first_stream, 0), CUDA_SUCCESS) << "the first context is current again";
    ASSERT_EQ(cu.cuCtxDestroy(ctx), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_ERROR_INVALID_CONTEXT) << "no context left";
    EXPECT_EQ(cu.cuStreamSynchronize(nullptr), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(SimcudaContexts, DestroyingAnOlderContextKeepsTheCurrentOne)
{
    CUcontext second;
    ASSERT_EQ(cu.cuCtxCreate_v2(&second, 0, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxDestroy(ctx), CUDA_SUCCESS);
    CUstream stream;
    EXPECT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxDestroy(second), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_ERROR_INVALID_CONTEXT) << "the destroyed one is not revived";
}

TEST_F(SimcudaContexts, TheCurrentContextBelongsToItsThread)
{
    CUresult without_context = CUDA_SUCCESS, with_own = CUDA_ERROR_UNKNOWN, after_destroy = CUDA_SUCCESS;
    std::thread worker([&] {
        CUdeviceptr p;
        without_context = cu.cuMemAlloc_v2(&p, 16);
        CUcontext own;
        if (cu.cuCtxCreate_v2(&own, 0, 0) != CUDA_SUCCESS) return;
        with_own = cu.cuMemAlloc_v2(&p, 16);
        cu.cuCtxDestroy(own);
        after_destroy = cu.cuMemAlloc_v2(&p, 16);
    });
    worker.join();
    EXPECT_EQ(without_context, CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(with_own, CUDA_SUCCESS);
    EXPECT_EQ(after_destroy, CUDA_ERROR_INVALID_CONTEXT);
    CUdeviceptr p;
    EXPECT_EQ(cu.cuMemAlloc_v2(&p, 16), CUDA_SUCCESS) << "this thread's context is untouched";
}

TEST_F(SimcudaContexts, AContextDestroyedByAnotherThreadIsNoLongerCurrentHere)
{
    std::thread([&] { EXPECT_EQ(cu.cuCtxDestroy(ctx), CUDA_SUCCESS); }).join();
    CUdeviceptr p;
    EXPECT_EQ(cu.cuMemAlloc_v2(&p, 16), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(SimcudaContexts, ResetDestroysEverything)
{
    CUstream stream;
    ASSERT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    simcuda_reset();
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 0);
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 0);
    EXPECT_EQ(cu.cuStreamDestroy(stream), CUDA_ERROR_NOT_INITIALIZED);
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuStreamDestroy(stream), CUDA_ERROR_INVALID_HANDLE);
    CUevent event;
    EXPECT_EQ(cu.cuEventCreate(&event, 0), CUDA_ERROR_INVALID_CONTEXT);
}

TEST(SimcudaCounters, UnknownKindsAndEntries)
{
    EXPECT_EQ(simcuda_live(-1), -1);
    EXPECT_EQ(simcuda_created(6), -1);
    EXPECT_EQ(simcuda_destroyed(100), -1);
    EXPECT_EQ(simcuda_calls("cuNothing"), -1);
    EXPECT_EQ(simcuda_calls(nullptr), -1);
    EXPECT_GE(simcuda_calls("cuMemAlloc"), 0) << "the name without _v2 is known";
}

} // namespace

namespace {

// Each context has an address space of its own on the device: another
// context's memory (of the same device or another) is refused by copies and
// faults in a kernel; a free finds it by its address from any context.
TEST(SimcudaSeparateContexts, AnotherContextsMemoryIsOutOfReach)
{
    const DriverApi& cu = driver_api();
    simcuda_settings settings{2, 1 << 20, 1, nullptr, nullptr, 0, 0, 0, 0, 0};
    ASSERT_EQ(simcuda_reset_with(&settings), 0);
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    CUcontext a;
    ASSERT_EQ(cu.cuCtxCreate_v2(&a, 0, 0), CUDA_SUCCESS);
    CUdeviceptr theirs;
    ASSERT_EQ(cu.cuMemAlloc_v2(&theirs, 4), CUDA_SUCCESS);
    unsigned value = 11;
    ASSERT_EQ(cu.cuMemcpyHtoD_v2(theirs, &value, 4), CUDA_SUCCESS);
    const std::string text = test_kernels_ptx();
    for (int device : {0, 1}) {
        SCOPED_TRACE(device);
        CUcontext b;
        ASSERT_EQ(cu.cuCtxCreate_v2(&b, 0, device), CUDA_SUCCESS);
        CUmodule module;
        CUfunction store;
        ASSERT_EQ(cu.cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&store, module, "store"), CUDA_SUCCESS);
        unsigned got = 0;
        EXPECT_EQ(cu.cuMemcpyHtoD_v2(theirs, &value, 4), CUDA_ERROR_INVALID_VALUE);
        EXPECT_EQ(cu.cuMemcpyDtoH_v2(&got, theirs, 4), CUDA_ERROR_INVALID_VALUE);
        unsigned seven = 7;
        void* params[] = {&theirs, &seven};
        EXPECT_EQ(cu.cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr), CUDA_ERROR_ILLEGAL_ADDRESS);
        ASSERT_EQ(cu.cuCtxDestroy(b), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuMemcpyDtoH_v2(&got, theirs, 4), CUDA_SUCCESS) << "its own context reaches it";
        EXPECT_EQ(got, 11u);
    }
    CUcontext other;
    ASSERT_EQ(cu.cuCtxCreate_v2(&other, 0, 1), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemFree_v2(theirs), CUDA_SUCCESS);
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 0);
    simcuda_reset();
}

} // namespace
