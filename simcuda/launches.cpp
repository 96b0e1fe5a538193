// Kernel launches: the legacy ones, whose shape and parameters were set by
// earlier calls, and cuLaunchKernel, which brings its own. Each is checked
// against the device's limits before the interpreter runs it.
#include "simcuda/driver.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace simcuda {
namespace {

template <class T>
Id handle_id(T* handle)
{
    return reinterpret_cast<Id>(handle);
}

// Launch failures after which, as on the device, the context is unusable.
bool leaves_context_unusable(int code)
{
    switch (code) {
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

std::string triple(const std::uint32_t v[3])
{
    return std::to_string(v[0]) + "x" + std::to_string(v[1]) + "x" + std::to_string(v[2]);
}

// The parameter block cuLaunchKernel's `extra` list names: a buffer and its
// size, both required; any other key is refused.
CUresult extra_buffer(void** extra, const std::byte*& buffer, std::size_t& size)
{
    bool have_buffer = false, have_size = false;
    for (std::size_t i = 0; extra[i] != CU_LAUNCH_PARAM_END; i += 2) {
        if (extra[i] == CU_LAUNCH_PARAM_BUFFER_POINTER) {
            buffer = static_cast<const std::byte*>(extra[i + 1]);
            have_buffer = true;
        } else if (extra[i] == CU_LAUNCH_PARAM_BUFFER_SIZE && extra[i + 1]) {
            size = *static_cast<const std::size_t*>(extra[i + 1]);
            have_size = true;
        } else {
            return CUDA_ERROR_INVALID_VALUE;
        }
    }
    return have_buffer && have_size && (buffer || size == 0) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

} // namespace

void Driver::injected_launch_failure(CUfunction function, CUresult code)
{
    if (!leaves_context_unusable(code)) return;
    auto f = functions_.find(handle_id(function));
    if (f == functions_.end()) return;
    auto c = contexts_.find(f->second.context);
    if (c != contexts_.end() && c->second.sticky == CUDA_SUCCESS) c->second.sticky = code;
}

CUresult Driver::launch_target(CUfunction function, CUstream stream, Function*& target)
{
    auto it = functions_.find(handle_id(function));
    if (it == functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    Function& f = it->second;
    Id context;
    if (!current(&context)) return CUDA_ERROR_INVALID_CONTEXT;
    if (f.context != context) {
        note = "the function's context is not current";
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    if (CUresult e = usable(context)) return e;
    if (stream) {
        auto s = streams_.find(handle_id(stream));
        if (s == streams_.end() || s->second.context != context) return CUDA_ERROR_INVALID_HANDLE;
    }
    target = &f;
    return CUDA_SUCCESS;
}

CUresult Driver::run(Function& f, const LaunchShape& shape, const std::byte* params, std::size_t param_size)
{
    std::uint64_t threads = 1;
    for (int i = 0; i < 3; ++i) {
        if (shape.grid[i] < 1 || shape.grid[i] > static_cast<std::uint32_t>(max_grid_dim[i])) {
            note = "grid " + triple(shape.grid) + " outside the device's limits";
            return CUDA_ERROR_INVALID_VALUE;
        }
        if (shape.block[i] < 1 || shape.block[i] > static_cast<std::uint32_t>(max_block_dim[i])) {
            note = "block " + triple(shape.block) + " outside the device's limits";
            return CUDA_ERROR_INVALID_VALUE;
        }
        threads *= shape.block[i];
    }
    if (threads > static_cast<std::uint64_t>(max_threads_per_block)) {
        note = "block " + triple(shape.block) + " has more than 1024 threads";
        return CUDA_ERROR_INVALID_VALUE;
    }
    Module& m = modules_.at(f.module);
    const ptx::Entry& entry = m.entries[f.entry];
    if (static_cast<std::uint64_t>(shape.dynamic_shared) + entry.static_shared > max_shared_per_block) {
        note = "shared memory above 49152 bytes per block";
        return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
    }
    ++launches_;
#if SIMCUDA_HAVE_PTX
    ptx::Launch launch;
    for (int i = 0; i < 3; ++i) {
        launch.grid[i] = shape.grid[i];
        launch.block[i] = shape.block[i];
    }
    launch.dynamic_shared = shape.dynamic_shared;
    launch.params = params;
    launch.param_size = param_size;
    launch.workers = launch_workers(settings_);
    launch.max_steps = settings_.launch_steps;
    launch.time_limit_ms = settings_.launch_steps ? 0 : settings_.launch_timeout_ms;
    ptx::LaunchResult result = ptx::run(*m.code, entry, launch, *m.memory);
    // Launches end before they return here, so this is the synchronisation
    // at which the device's printf buffer reaches the host's output.
    if (!result.output.empty()) {
        std::fwrite(result.output.data(), 1, result.output.size(), stdout);
        std::fflush(stdout);
    }
    note = result.message;
    if (leaves_context_unusable(result.code)) contexts_.at(f.context).sticky = result.code;
    return result.code;
#else
    (void)params;
    (void)param_size;
    note = "built without the PTX interpreter: launch checked, not run";
    return CUDA_SUCCESS;
#endif
}

CUresult Driver::launch(CUfunction function, int grid_width, int grid_height, CUstream stream)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    Function* f = nullptr;
    if (CUresult e = launch_target(function, stream, f)) return e;
    if (grid_width < 1 || grid_height < 1) {
        note = "grid outside the device's limits";
        return CUDA_ERROR_INVALID_VALUE;
    }
    LaunchShape shape;
    shape.grid[0] = static_cast<std::uint32_t>(grid_width);
    shape.grid[1] = static_cast<std::uint32_t>(grid_height);
    for (int i = 0; i < 3; ++i) shape.block[i] = f->block[i];
    shape.dynamic_shared = f->shared;
    return run(*f, shape, f->params.data(), f->param_size);
}

CUresult Driver::launch_kernel(CUfunction function, const unsigned grid[3], const unsigned block[3], unsigned shared,
                               CUstream stream, void** params, void** extra)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    Function* f = nullptr;
    if (CUresult e = launch_target(function, stream, f)) return e;
    const ptx::Entry& entry = modules_.at(f->module).entries[f->entry];
    if (params && extra) {
        note = "both kernelParams and extra";
        return CUDA_ERROR_INVALID_VALUE;
    }
    // Each parameter is copied from its own pointer by its declared size, to
    // its place in the block the kernel declares.
    std::vector<std::byte> block_bytes;
    const std::byte* bytes = nullptr;
    std::size_t size = 0;
    if (extra) {
        if (CUresult e = extra_buffer(extra, bytes, size)) {
            note = "extra is not a buffer pointer and size ended by CU_LAUNCH_PARAM_END";
            return e;
        }
    } else if (!entry.params.empty()) {
        if (!params) {
            note = "kernel '" + entry.name + "' has parameters, but neither kernelParams nor extra is given";
            return CUDA_ERROR_INVALID_VALUE;
        }
        block_bytes.resize(entry.param_bytes);
        for (std::size_t i = 0; i < entry.params.size(); ++i) {
            const ptx::Param& p = entry.params[i];
            if (!params[i]) {
                note = "kernelParams[" + std::to_string(i) + "] is null";
                return CUDA_ERROR_INVALID_VALUE;
            }
            if (p.offset > block_bytes.size() || p.size > block_bytes.size() - p.offset) return CUDA_ERROR_LAUNCH_FAILED;
            std::memcpy(block_bytes.data() + p.offset, params[i], p.size);
        }
        bytes = block_bytes.data();
        size = block_bytes.size();
    }
    LaunchShape shape;
    for (int i = 0; i < 3; ++i) {
        shape.grid[i] = grid[i];
        shape.block[i] = block[i];
    }
    shape.dynamic_shared = shared;
    return run(*f, shape, bytes, size);
}

} // namespace simcuda
