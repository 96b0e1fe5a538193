#include "simcuda/entry.h"

#include <array>

namespace simcuda {
namespace {

#define SIMCUDA_ENTRY_NAME(name, params) #name,
constexpr std::array<std::string_view, entry_count> names{
    XLL_CUDA_ENTRY_POINTS(SIMCUDA_ENTRY_NAME)};
#undef SIMCUDA_ENTRY_NAME

struct Named {
    CUresult code;
    std::string_view name;
};

#define SIMCUDA_RESULT(code) Named{code, #code}
constexpr Named results[] = {
    SIMCUDA_RESULT(CUDA_SUCCESS),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_VALUE),
    SIMCUDA_RESULT(CUDA_ERROR_OUT_OF_MEMORY),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_INITIALIZED),
    SIMCUDA_RESULT(CUDA_ERROR_DEINITIALIZED),
    SIMCUDA_RESULT(CUDA_ERROR_STUB_LIBRARY),
    SIMCUDA_RESULT(CUDA_ERROR_NO_DEVICE),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_DEVICE),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_IMAGE),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_CONTEXT),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_PTX),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_SOURCE),
    SIMCUDA_RESULT(CUDA_ERROR_FILE_NOT_FOUND),
    SIMCUDA_RESULT(CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND),
    SIMCUDA_RESULT(CUDA_ERROR_SHARED_OBJECT_INIT_FAILED),
    SIMCUDA_RESULT(CUDA_ERROR_OPERATING_SYSTEM),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_HANDLE),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_FOUND),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_READY),
    SIMCUDA_RESULT(CUDA_ERROR_ILLEGAL_ADDRESS),
    SIMCUDA_RESULT(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES),
    SIMCUDA_RESULT(CUDA_ERROR_LAUNCH_TIMEOUT),
    SIMCUDA_RESULT(CUDA_ERROR_LAUNCH_FAILED),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_SUPPORTED),
    SIMCUDA_RESULT(CUDA_ERROR_UNKNOWN),
};
#undef SIMCUDA_RESULT

} // namespace

std::string_view entry_name(Entry entry)
{
    auto index = static_cast<std::size_t>(entry);
    return index < names.size() ? names[index] : std::string_view{};
}

bool find_entry(std::string_view name, Entry& entry)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string_view full = names[i];
        bool bare = full.ends_with("_v2") && full.substr(0, full.size() - 3) == name;
        if (full == name || bare) {
            entry = static_cast<Entry>(i);
            return true;
        }
    }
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
    case Entry::cuStreamCreate:
    case Entry::cuEventCreate:
    case Entry::cuMemHostAlloc:
    case Entry::cuMemAlloc_v2: return CUDA_ERROR_OUT_OF_MEMORY;
    case Entry::cuCtxDestroy: return CUDA_ERROR_INVALID_CONTEXT;
    case Entry::cuStreamDestroy:
    case Entry::cuStreamSynchronize:
    case Entry::cuStreamQuery:
    case Entry::cuEventDestroy:
    case Entry::cuEventRecord:
    case Entry::cuEventSynchronize:
    case Entry::cuEventElapsedTime:
    case Entry::cuModuleUnload: return CUDA_ERROR_INVALID_HANDLE;
    case Entry::cuModuleLoad: return CUDA_ERROR_FILE_NOT_FOUND;
    case Entry::cuModuleGetFunction: return CUDA_ERROR_NOT_FOUND;
    case Entry::cuLaunch:
    case Entry::cuLaunchGrid:
    case Entry::cuLaunchGridAsync: return CUDA_ERROR_LAUNCH_FAILED;
    default: return CUDA_ERROR_INVALID_VALUE; // memory, copies, parameters, shapes
    }
}

std::string_view result_name(CUresult code)
{
    for (const auto& r : results)
        if (r.code == code) return r.name;
    return {};
}

bool find_result(std::string_view name, CUresult& code)
{
    for (const auto& r : results)
        if (r.name == name) {
            code = r.code;
            return true;
        }
    return false;
}

} // namespace simcuda
