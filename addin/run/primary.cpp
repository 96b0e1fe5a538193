#include "addin/run/primary.h"

#include "addin/run/failure.h"
#include "cuda/failure.h"

namespace run {

retained_primary::retained_primary(CUdevice device) : device_(device)
{
    CU_ENSURE_RESULT("cuRun", cuDevicePrimaryCtxRetain(&context_, device),
                     "CUDA_SUCCESS == cuDevicePrimaryCtxRetain(&context, device)", {{"device", std::to_string(device)}});
}

retained_primary::~retained_primary()
{
    // Frees need their context current, and the thread that lets the
    // context go (the unload's, or a call's after a fault) may have none.
    // An unusable context refuses the push: it takes the pool's memory
    // with it when released.
    const bool pushed = cuCtxPushCurrent_v2(context_) == CUDA_SUCCESS;
    pool_.drain();
    if (pushed) {
        CUcontext popped = nullptr;
        cuCtxPopCurrent_v2(&popped);
    }
    cuDevicePrimaryCtxRelease_v2(device_);
}

primary_scope::primary_scope(const retained_primary& primary)
{
    CU_ENSURE_RESULT("cuRun", cuCtxPushCurrent_v2(primary.context()), "CUDA_SUCCESS == cuCtxPushCurrent(context)");
}

primary_scope::~primary_scope()
{
    // Nothing is left to undo if this fails: the context was ours to pop.
    CUcontext popped = nullptr;
    cuCtxPopCurrent_v2(&popped);
}

CUdevice first_device()
{
    if (!cu::driver::entries().loaded)
        throw failure(failure_kind::missing, cu::no_driver_text());
    // The driver is started once; a driver started anew (or not yet) says
    // so, and is started then.
    CUdevice device = 0;
    if (cuDeviceGet(&device, 0) == CUDA_SUCCESS) [[likely]]
        return device;
    CU_ENSURE_RESULT("cuRun", cuInit(0), "CUDA_SUCCESS == cuInit(0)");
    const CUresult got = cuDeviceGet(&device, 0);
    if (got == CUDA_SUCCESS)
        return device;
    // Why not: the count tells whether there is any device at all.
    int count = 0;
    CU_ENSURE_RESULT("cuRun", cuDeviceGetCount(&count), "CUDA_SUCCESS == cuDeviceGetCount(&count)");
    if (count < 1)
        throw failure(failure_kind::missing, "there is no GPU: the driver reports no device.");
    CU_ENSURE_RESULT("cuRun", got, "CUDA_SUCCESS == cuDeviceGet(&device, 0)");
    return device;
}

} // namespace run
