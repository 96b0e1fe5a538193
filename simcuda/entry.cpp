/*
 * Maps entry points to their names, names back to entry points, and each entry point to a default
 * failure code. The name table is built at compile time from the shared list macro, and both name
 * lookups go by position in it, so the table and the Entry values must keep the same order.
 */
#include "simcuda/entry.h"

#include <array>

namespace simcuda {
namespace {

// Applied to each item of the list: the name becomes a string and the parameters are dropped,
// while the trailing comma separates the array's elements.
#define SIMCUDA_ENTRY_NAME(name, params) #name,
constexpr std::array<std::string_view, entry_count> names{
    XLL_CUDA_ENTRY_POINTS(SIMCUDA_ENTRY_NAME)};
#undef SIMCUDA_ENTRY_NAME

} // namespace

// A value past the table gives an empty view instead of reading beyond the array.
std::string_view entry_name(Entry entry)
{
    auto index = static_cast<std::size_t>(entry);
    return index < names.size() ? names[index] : std::string_view{};
}

bool find_entry(std::string_view name, Entry& entry)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string_view full = names[i];
        // A versioned entry also answers to its bare name: cuMemAlloc finds cuMemAlloc_v2 once the
        // 3 characters of the suffix are cut.
        bool bare = full.ends_with("_v2") && full.substr(0, full.size() - 3) == name;
        if (full == name || bare) {
            entry = static_cast<Entry>(i);
            return true;
        }
    }
    // The caller's entry is left as it was.
    return false;
}

CUresult default_failure(Entry entry)
{
    switch (entry) {
    case Entry::cuInit: return CUDA_ERROR_NO_DEVICE;
    case Entry::cuDeviceGetCount: return CUDA_ERROR_NOT_INITIALIZED;
    case Entry::cuDriverGetVersion: return CUDA_ERROR_INVALID_VALUE;
    case Entry::cuDeviceGet:
    case Entry::cuDeviceGetName:
    case Entry::cuDeviceComputeCapability:
    case Entry::cuDeviceTotalMem_v2:
    case Entry::cuDeviceGetAttribute: return CUDA_ERROR_INVALID_DEVICE;
    case Entry::cuCtxCreate_v2:
    case Entry::cuDevicePrimaryCtxRetain:
    case Entry::cuStreamCreate:
    case Entry::cuEventCreate:
    case Entry::cuMemHostAlloc:
    case Entry::cuMemAlloc_v2: return CUDA_ERROR_OUT_OF_MEMORY;
    case Entry::cuCtxDestroy:
    case Entry::cuDevicePrimaryCtxRelease_v2:
    case Entry::cuCtxPushCurrent_v2:
    case Entry::cuCtxPopCurrent_v2: return CUDA_ERROR_INVALID_CONTEXT;
    case Entry::cuStreamDestroy:
    case Entry::cuStreamSynchronize:
    case Entry::cuStreamQuery:
    case Entry::cuEventDestroy:
    case Entry::cuEventRecord:
    case Entry::cuEventSynchronize:
    case Entry::cuEventQuery:
    case Entry::cuEventElapsedTime:
    case Entry::cuModuleUnload:
    case Entry::cuFuncGetAttribute: return CUDA_ERROR_INVALID_HANDLE;
    case Entry::cuModuleLoad: return CUDA_ERROR_FILE_NOT_FOUND;
    case Entry::cuModuleLoadData:
    case Entry::cuModuleLoadDataEx: return CUDA_ERROR_INVALID_IMAGE;
    case Entry::cuModuleGetFunction:
    case Entry::cuModuleGetGlobal_v2: return CUDA_ERROR_NOT_FOUND;
    case Entry::cuLaunch:
    case Entry::cuLaunchGrid:
    case Entry::cuLaunchGridAsync:
    case Entry::cuLaunchKernel: return CUDA_ERROR_LAUNCH_FAILED;
    default: return CUDA_ERROR_INVALID_VALUE; // memory, copies, parameters and their layout, shapes, error texts
    }
}

} // namespace simcuda
