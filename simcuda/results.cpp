/*
 * Keeps one constant table that ties a driver result code to its name and description, and answers
 * lookups over it in both directions. Going from a code, a scan yields the whole row, and the name
 * lookup is built on that scan. Going from a name, a second scan compares text and hands back the
 * code. The table is constexpr and nothing here writes to it, so lookups need no setup call and no
 * lock, and may run on several threads at once.
 */
#include "simcuda/results.h"

namespace simcuda {
namespace {

// Names and texts as the driver documents them; callers may keep the
// pointers for the life of the process, so they are literals.
#define SIMCUDA_RESULT(code, text) ResultText{code, #code, text}
// The macro's # operator turns the enumerator's own spelling into the name, so code and name
// cannot drift apart; only the description is typed by hand. The array takes its length from its
// rows, and both lookups loop over the whole array, so a new code needs just one new row.
// Descriptions are not unique: CUDA_ERROR_INVALID_IMAGE and CUDA_ERROR_INVALID_SOURCE share
// "device kernel image is invalid", so a text cannot be mapped back to a code.
constexpr ResultText results[] = {
    SIMCUDA_RESULT(CUDA_SUCCESS, "no error"),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_VALUE, "invalid argument"),
    SIMCUDA_RESULT(CUDA_ERROR_OUT_OF_MEMORY, "out of memory"),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_INITIALIZED, "initialization error"),
    SIMCUDA_RESULT(CUDA_ERROR_DEINITIALIZED, "driver shutting down"),
    SIMCUDA_RESULT(CUDA_ERROR_PROFILER_DISABLED, "profiler disabled while using external profiling tool"),
    SIMCUDA_RESULT(CUDA_ERROR_PROFILER_NOT_INITIALIZED, "profiler not initialized: call cudaProfilerInitialize()"),
    SIMCUDA_RESULT(CUDA_ERROR_PROFILER_ALREADY_STARTED, "profiler already started"),
    SIMCUDA_RESULT(CUDA_ERROR_PROFILER_ALREADY_STOPPED, "profiler already stopped"),
    SIMCUDA_RESULT(CUDA_ERROR_STUB_LIBRARY, "CUDA driver is a stub library"),
    SIMCUDA_RESULT(CUDA_ERROR_DEVICE_UNAVAILABLE, "CUDA-capable device(s) is/are busy or unavailable"),
    SIMCUDA_RESULT(CUDA_ERROR_NO_DEVICE, "no CUDA-capable device is detected"),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_DEVICE, "invalid device ordinal"),
    SIMCUDA_RESULT(CUDA_ERROR_DEVICE_NOT_LICENSED, "device doesn't have valid Grid license"),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_IMAGE, "device kernel image is invalid"),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_CONTEXT, "invalid device context"),
    SIMCUDA_RESULT(CUDA_ERROR_CONTEXT_ALREADY_CURRENT, "context already current"),
    SIMCUDA_RESULT(CUDA_ERROR_MAP_FAILED, "mapping of buffer object failed"),
    SIMCUDA_RESULT(CUDA_ERROR_UNMAP_FAILED, "unmapping of buffer object failed"),
    SIMCUDA_RESULT(CUDA_ERROR_ARRAY_IS_MAPPED, "array is mapped"),
    SIMCUDA_RESULT(CUDA_ERROR_ALREADY_MAPPED, "resource already mapped"),
    SIMCUDA_RESULT(CUDA_ERROR_NO_BINARY_FOR_GPU, "no kernel image is available for execution on the device"),
    SIMCUDA_RESULT(CUDA_ERROR_ALREADY_ACQUIRED, "resource already acquired"),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_MAPPED, "resource not mapped"),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_MAPPED_AS_ARRAY, "resource not mapped as array"),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_MAPPED_AS_POINTER, "resource not mapped as pointer"),
    SIMCUDA_RESULT(CUDA_ERROR_ECC_UNCORRECTABLE, "uncorrectable ECC error encountered"),
    SIMCUDA_RESULT(CUDA_ERROR_UNSUPPORTED_LIMIT, "limit is not supported on this architecture"),
    SIMCUDA_RESULT(CUDA_ERROR_CONTEXT_ALREADY_IN_USE, "exclusive-thread device already in use by a different thread"),
    SIMCUDA_RESULT(CUDA_ERROR_PEER_ACCESS_UNSUPPORTED, "peer access is not supported between these two devices"),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_PTX, "a PTX JIT compilation failed"),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_GRAPHICS_CONTEXT, "invalid OpenGL or DirectX context"),
    SIMCUDA_RESULT(CUDA_ERROR_NVLINK_UNCORRECTABLE, "uncorrectable NVLink error detected during the execution"),
    SIMCUDA_RESULT(CUDA_ERROR_JIT_COMPILER_NOT_FOUND, "PTX JIT compiler library not found"),
    SIMCUDA_RESULT(CUDA_ERROR_UNSUPPORTED_PTX_VERSION, "the provided PTX was compiled with an unsupported toolchain."),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_SOURCE, "device kernel image is invalid"),
    SIMCUDA_RESULT(CUDA_ERROR_FILE_NOT_FOUND, "file not found"),
    SIMCUDA_RESULT(CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND, "shared object symbol not found"),
    SIMCUDA_RESULT(CUDA_ERROR_SHARED_OBJECT_INIT_FAILED, "shared object initialization failed"),
    SIMCUDA_RESULT(CUDA_ERROR_OPERATING_SYSTEM, "OS call failed or operation not supported on this OS"),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_HANDLE, "invalid resource handle"),
    SIMCUDA_RESULT(CUDA_ERROR_ILLEGAL_STATE, "the operation cannot be performed in the present state"),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_FOUND, "named symbol not found"),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_READY, "device not ready"),
    SIMCUDA_RESULT(CUDA_ERROR_ILLEGAL_ADDRESS, "an illegal memory access was encountered"),
    SIMCUDA_RESULT(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "too many resources requested for launch"),
    SIMCUDA_RESULT(CUDA_ERROR_LAUNCH_TIMEOUT, "the launch timed out and was terminated"),
    SIMCUDA_RESULT(CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING, "launch uses incompatible texturing mode"),
    SIMCUDA_RESULT(CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED, "peer access is already enabled"),
    SIMCUDA_RESULT(CUDA_ERROR_PEER_ACCESS_NOT_ENABLED, "peer access has not been enabled"),
    SIMCUDA_RESULT(CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE, "cannot set while device is active in this process"),
    SIMCUDA_RESULT(CUDA_ERROR_CONTEXT_IS_DESTROYED, "context is destroyed"),
    SIMCUDA_RESULT(CUDA_ERROR_ASSERT, "device-side assert triggered"),
    SIMCUDA_RESULT(CUDA_ERROR_TOO_MANY_PEERS, "peer mapping resources exhausted"),
    SIMCUDA_RESULT(CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED,
                   "part or all of the requested memory range is already mapped"),
    SIMCUDA_RESULT(CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED, "pointer does not correspond to a registered memory region"),
    SIMCUDA_RESULT(CUDA_ERROR_HARDWARE_STACK_ERROR, "hardware stack error"),
    SIMCUDA_RESULT(CUDA_ERROR_ILLEGAL_INSTRUCTION, "an illegal instruction was encountered"),
    SIMCUDA_RESULT(CUDA_ERROR_MISALIGNED_ADDRESS, "misaligned address"),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_ADDRESS_SPACE, "operation not supported on global/shared address space"),
    SIMCUDA_RESULT(CUDA_ERROR_INVALID_PC, "invalid program counter"),
    SIMCUDA_RESULT(CUDA_ERROR_LAUNCH_FAILED, "unspecified launch failure"),
    SIMCUDA_RESULT(CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE, "too many blocks in cooperative launch"),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_PERMITTED, "operation not permitted"),
    SIMCUDA_RESULT(CUDA_ERROR_NOT_SUPPORTED, "operation not supported"),
    SIMCUDA_RESULT(CUDA_ERROR_UNKNOWN, "unknown error"),
};
#undef SIMCUDA_RESULT

} // namespace

// Scans from the top and returns the first row whose code is equal. The pointer leads into the
// static table, so it stays valid for the life of the process and the caller must not free it.
// CUDA_SUCCESS has a row too, so a non-null answer means the code is known, not that it is an
// error.
const ResultText* find_result_text(CUresult code)
{
    // The loop variable must stay a reference: with a copy, &r would point at a local that is gone
    // once the function returns.
    for (const auto& r : results)
        if (r.code == code) return &r;
    return nullptr;
}

// Wraps the row's literal without copying, so the view never dangles. A view of a known name is
// followed by a terminating zero, but the empty one has a null data(), so check for empty before
// handing data() to a C function.
std::string_view result_name(CUresult code)
{
    const ResultText* r = find_result_text(code);
    // The null test has to come first: an unknown code has no row to read a name from.
    return r ? std::string_view(r->name) : std::string_view{};
}

// The match is exact and case-sensitive: "CUDA_ERROR_INVALID" does not find
// CUDA_ERROR_INVALID_VALUE, and "cuda_success" finds nothing. The view carries its own length, so
// a name cut out of a longer string works without a terminating zero.
bool find_result(std::string_view name, CUresult& code)
{
    // With a string_view on one side, == compares characters; two plain char pointers would
    // compare addresses instead.
    for (const auto& r : results)
        if (r.name == name) {
            code = r.code;
            return true;
        }
    // `code` has not been written on this path, so the caller keeps whatever it held before.
    return false;
}

} // namespace simcuda
