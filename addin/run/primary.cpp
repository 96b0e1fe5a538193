#include "addin/run/primary.h"

#include "addin/run/failure.h"
#include "cuda/failure.h"

namespace run {

primary_scope::primary_scope(CUdevice device) : device_(device)
{
    CU_ENSURE_RESULT("cuRun", cuDevicePrimaryCtxRetain(&context_, device),
                     "CUDA_SUCCESS == cuDevicePrimaryCtxRetain(&context, device)", {{"device", std::to_string(device)}});
    const CUresult pushed = cuCtxPushCurrent_v2(context_);
    if (pushed != CUDA_SUCCESS) {
        cuDevicePrimaryCtxRelease_v2(device_);
        CU_ENSURE_RESULT("cuRun", pushed, "CUDA_SUCCESS == cuCtxPushCurrent(context)");
    }
}

primary_scope::~primary_scope()
{
    // Nothing is left to undo if these fail: the context was ours to pop.
    CUcontext popped = nullptr;
    cuCtxPopCurrent_v2(&popped);
    cuDevicePrimaryCtxRelease_v2(device_);
}

CUdevice first_device()
{
    if (!cu::driver::entries().loaded)
        throw failure(failure_kind::missing, cu::no_driver_text());
    CU_ENSURE_RESULT("cuRun", cuInit(0), "CUDA_SUCCESS == cuInit(0)");
    int count = 0;
    CU_ENSURE_RESULT("cuRun", cuDeviceGetCount(&count), "CUDA_SUCCESS == cuDeviceGetCount(&count)");
    if (count < 1)
        throw failure(failure_kind::missing, "there is no GPU: the driver reports no device.");
    CUdevice device = 0;
    CU_ENSURE_RESULT("cuRun", cuDeviceGet(&device, 0), "CUDA_SUCCESS == cuDeviceGet(&device, 0)");
    return device;
}

} // namespace run
