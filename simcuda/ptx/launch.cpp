// A launch: parameter block checked against the entry, then blocks shared out
// among worker threads.
#include "simcuda/ptx/module.h"

namespace simcuda::ptx {

LaunchResult run(const Module&, const Entry& entry, const Launch& launch, DeviceMemory&)
{
    LaunchResult result;
    if (launch.param_size != entry.param_bytes) {
        result.code = 1; // CUDA_ERROR_INVALID_VALUE
        result.message = "kernel '" + entry.name + "' expects a parameter block of " + std::to_string(entry.param_bytes)
                         + " bytes, given " + std::to_string(launch.param_size);
        return result;
    }
    result.code = 801;
    result.message = "kernel execution is not implemented yet";
    return result;
}

} // namespace simcuda::ptx
