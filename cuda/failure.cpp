#include "cuda/failure.h"

#include "cuda/driver.h"
#include "xll/ensure.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace cu {
namespace {

struct known_result {
    CUresult code;
    const char* name;
    const char* description;
};

// The documented results, for a driver that cannot name its own.
constexpr known_result results[] = {
    {CUresult(0), "CUDA_SUCCESS", "no error"},
    {CUresult(1), "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUresult(2), "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUresult(3), "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {CUresult(4), "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {CUresult(34), "CUDA_ERROR_STUB_LIBRARY", "the driver is a stub library"},
    {CUresult(46), "CUDA_ERROR_DEVICE_UNAVAILABLE", "the device is unavailable"},
    {CUresult(100), "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {CUresult(101), "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {CUresult(200), "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {CUresult(201), "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {CUresult(209), "CUDA_ERROR_NO_BINARY_FOR_GPU", "no kernel image is available for the device"},
    {CUresult(215), "CUDA_ERROR_UNSUPPORTED_LIMIT", "limit is not supported"},
    {CUresult(218), "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {CUresult(221), "CUDA_ERROR_JIT_COMPILER_NOT_FOUND", "the PTX JIT compiler library was not found"},
    {CUresult(222), "CUDA_ERROR_UNSUPPORTED_PTX_VERSION", "the PTX was compiled with an unsupported toolchain"},
    {CUresult(300), "CUDA_ERROR_INVALID_SOURCE", "device kernel source is invalid"},
    {CUresult(301), "CUDA_ERROR_FILE_NOT_FOUND", "file not found"},
    {CUresult(302), "CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND", "a symbol of a shared library was not found"},
    {CUresult(303), "CUDA_ERROR_SHARED_OBJECT_INIT_FAILED", "a shared library failed to initialise"},
    {CUresult(304), "CUDA_ERROR_OPERATING_SYSTEM", "an operating system call failed"},
    {CUresult(400), "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUresult(401), "CUDA_ERROR_ILLEGAL_STATE", "the operation is not valid in this state"},
    {CUresult(500), "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {CUresult(600), "CUDA_ERROR_NOT_READY", "device not ready"},
    {CUresult(700), "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {CUresult(701), "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", "too many resources requested for launch"},
    {CUresult(702), "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
    {CUresult(709), "CUDA_ERROR_CONTEXT_IS_DESTROYED", "the context is destroyed"},
    {CUresult(710), "CUDA_ERROR_ASSERT", "device-side assert triggered"},
    {CUresult(714), "CUDA_ERROR_HARDWARE_STACK_ERROR", "hardware stack error"},
    {CUresult(715), "CUDA_ERROR_ILLEGAL_INSTRUCTION", "an illegal instruction was encountered"},
    {CUresult(716), "CUDA_ERROR_MISALIGNED_ADDRESS", "misaligned address"},
    {CUresult(717), "CUDA_ERROR_INVALID_ADDRESS_SPACE", "operation not supported on global/shared address space"},
    {CUresult(718), "CUDA_ERROR_INVALID_PC", "invalid program counter"},
    {CUresult(719), "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {CUresult(720), "CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE", "too many blocks in cooperative launch"},
    {CUresult(800), "CUDA_ERROR_NOT_PERMITTED", "operation not permitted"},
    {CUresult(801), "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {CUresult(802), "CUDA_ERROR_SYSTEM_NOT_READY", "system not yet initialized"},
    {CUresult(803), "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH", "system has unsupported display driver / cuda driver combination"},
    {CUresult(999), "CUDA_ERROR_UNKNOWN", "unknown error"},
};

const known_result* find(CUresult result) noexcept
{
    for (const known_result& r : results)
        if (r.code == result)
            return &r;
    return nullptr;
}

// Contexts whose unusable state the user was told of. Contexts are
// destroyed at unload, possibly after this list: then there is nothing to
// forget (the flag has no destructor, so it can be read to the end). A
// calculation thread may destroy a context while another makes the list:
// the flag is atomic, and seen set only once the list is made.
std::atomic<bool> told_alive{false};

struct told_contexts {
    std::mutex mutex;
    std::vector<CUcontext> contexts;
    told_contexts() noexcept { told_alive.store(true, std::memory_order_release); }
    ~told_contexts() { told_alive.store(false, std::memory_order_release); }
};

told_contexts& told()
{
    static told_contexts t;
    return t;
}

// The calling thread's current context; null when none or it cannot be asked.
CUcontext current_context() noexcept
{
    CUcontext context = nullptr;
    if (!driver::entries().cuCtxGetCurrent || cuCtxGetCurrent(&context) != CUDA_SUCCESS)
        return nullptr;
    return context;
}

// True the first time for a context (always for none).
bool first_time(CUcontext context)
{
    if (!context)
        return true;
    told_contexts& t = told();
    std::lock_guard lock(t.mutex);
    if (std::find(t.contexts.begin(), t.contexts.end(), context) != t.contexts.end())
        return false;
    t.contexts.push_back(context);
    return true;
}

} // namespace

bool leaves_context_unusable(CUresult result) noexcept
{
    switch (result) {
    case CUDA_ERROR_ILLEGAL_ADDRESS:
    case CUDA_ERROR_LAUNCH_TIMEOUT:
    case CUDA_ERROR_ASSERT:
    case CUDA_ERROR_ILLEGAL_INSTRUCTION:
    case CUDA_ERROR_MISALIGNED_ADDRESS:
    case CUDA_ERROR_INVALID_ADDRESS_SPACE:
    case CUDA_ERROR_INVALID_PC:
    case CUDA_ERROR_LAUNCH_FAILED: return true;
    default: return false;
    }
}

void context_destroyed(CUcontext context) noexcept
{
    if (!told_alive.load(std::memory_order_acquire))
        return;
    told_contexts& t = told();
    std::lock_guard lock(t.mutex);
    std::erase(t.contexts, context);
}

const char* result_name(CUresult result) noexcept
{
    const known_result* r = find(result);
    return r ? r->name : nullptr;
}

std::string result_text(CUresult result)
{
    const char* name = nullptr;
    const char* description = nullptr;
    if (const known_result* r = find(result)) {
        name = r->name;
        description = r->description;
    }
    std::string text = name ? name : "CUDA error";
    text += " (" + std::to_string(static_cast<int>(result)) + ")";
    if (description)
        text += std::string(": ") + description;
    return text;
}

std::string failure_details(CUresult result, std::initializer_list<involved> things)
{
    std::string text = "driver: " + result_text(result);
    for (const involved& thing : things)
        text += std::string("\n") + thing.what + ": " + thing.value;
    return text;
}

std::string no_driver_text()
{
    const std::string why = driver::load_failure();
    return "The GPU driver could not be loaded: " + (why.empty() ? std::string(driver::library_name()) : why) +
           ". The device functions will return errors until a driver is installed.";
}

void driver_failed(const char* file, int line, const char* function, const char* expression, CUresult result,
                   std::initializer_list<involved> things)
{
    const std::string check = xll::ensure_text(file, line, function, expression) + "\n";
    if (!driver::entries().loaded)
        throw no_driver(check + no_driver_text());
    std::string text = check + failure_details(result, things);
    // The library loaded but is older than the entry point: say so, not just
    // the code.
    if (result == CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND)
        text.append("\nthe driver ").append(driver::library_name()).append(" lacks this entry point: a newer driver is needed");
    if (result == CUDA_ERROR_INVALID_CONTEXT && driver::entries().cuCtxGetCurrent && !current_context())
        text += "\nno current context: create one with cuCtx";
    if (leaves_context_unusable(result)) {
        const bool first = first_time(current_context());
        text += first ? "\nthe context is unusable after " + std::string(result_name(result)) + " (" +
                            std::to_string(result) + "): calculate its cuCtx cell again"
                      : "\n(the context is unusable: see the alert before)";
        throw context_unusable(text, result, !first);
    }
    throw driver_error(text, result);
}

} // namespace cu
