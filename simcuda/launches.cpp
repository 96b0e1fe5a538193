// Kernel launches: the legacy ones, whose shape and parameters were set by
// earlier calls, and cuLaunchKernel, which brings its own. Each is checked
// against the device's limits before the interpreter runs it.
#include "simcuda/driver.h"

#include <cstdio>
#include <cstring>
#include <new>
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

// A launch's kernel running with the driver mutex let go: noted as running
// first, so that unloads, destroys, synchronisations and frees see it, and
// noted as ended once the mutex is held again, however the run ends.
struct Flight {
    Driver& driver;
    std::uint64_t ticket;
    Flight(Driver& d, Driver::Running r) : driver(d), ticket(r.ticket)
    {
        try {
            std::lock_guard lock(driver.running_mutex_);
            driver.running_.push_back(r);
        } catch (...) {
            driver.space_.end_use(ticket, driver.after_lock_.freed);
            throw;
        }
        driver.mutex.unlock();
    }
    ~Flight()
    {
        driver.mutex.lock();
        driver.launch_ended(ticket, driver.after_lock_.freed);
    }
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
};

void Driver::launch_ended(std::uint64_t ticket, AddressSpace::Freed& freed) noexcept
{
    space_.end_use(ticket, freed);
    std::lock_guard lock(running_mutex_);
    std::erase_if(running_, [&](const Running& r) { return r.ticket == ticket; });
    if (waiting_ != 0) ended_.notify_all();
}

void Driver::injected_launch_failure(CUfunction function, CUresult code)
{
    if (!leaves_context_unusable(code)) return;
    auto f = functions_.find(handle_id(function));
    if (f == functions_.end()) return;
    auto c = contexts_.find(f->second.context);
    if (c != contexts_.end() && c->second.sticky == CUDA_SUCCESS) c->second.sticky = code;
}

CUresult Driver::launch_target(CUfunction function, CUstream stream, Function*& target, std::string* why)
{
    auto it = functions_.find(handle_id(function));
    if (it == functions_.end()) return CUDA_ERROR_INVALID_HANDLE;
    Function& f = it->second;
    if (modules_.at(f.module).closing) {
        if (why) *why = "the function's module is being unloaded";
        return CUDA_ERROR_INVALID_HANDLE;
    }
    Id context;
    if (!current(&context)) return CUDA_ERROR_INVALID_CONTEXT;
    if (f.context != context) {
        if (why) *why = "the function's context is not current";
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    if (CUresult e = usable(context, why)) return e;
    if (stream) {
        auto s = streams_.find(handle_id(stream));
        if (s == streams_.end() || s->second.context != context) return CUDA_ERROR_INVALID_HANDLE;
    }
    target = &f;
    return CUDA_SUCCESS;
}

CUresult Driver::check_shape(const LaunchShape& shape, const ptx::Entry& entry, std::string* why) const
{
    const auto fault = [&](CUresult code, const auto& text) {
        if (why) *why = text();
        return code;
    };
    std::uint64_t threads = 1;
    for (int i = 0; i < 3; ++i) {
        if (shape.grid[i] < 1 || shape.grid[i] > static_cast<std::uint32_t>(max_grid_dim[i]))
            return fault(CUDA_ERROR_INVALID_VALUE, [&] { return "grid " + triple(shape.grid) + " outside the device's limits"; });
        if (shape.block[i] < 1 || shape.block[i] > static_cast<std::uint32_t>(max_block_dim[i]))
            return fault(CUDA_ERROR_INVALID_VALUE, [&] { return "block " + triple(shape.block) + " outside the device's limits"; });
        threads *= shape.block[i];
    }
    if (threads > static_cast<std::uint64_t>(max_threads_per_block))
        return fault(CUDA_ERROR_INVALID_VALUE, [&] { return "block " + triple(shape.block) + " has more than 1024 threads"; });
    if (static_cast<std::uint64_t>(shape.dynamic_shared) + entry.static_shared > max_shared_per_block)
        return fault(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, [] { return std::string("shared memory above 49152 bytes per block"); });
    return CUDA_SUCCESS;
}

#if SIMCUDA_HAVE_PTX
ptx::Launch Driver::interpreter_launch(const LaunchShape& shape, const std::byte* params, std::size_t param_size) const
{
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
    return launch;
}
#endif

CUresult Driver::run(Function& f, const LaunchShape& shape, const std::byte* params, std::size_t param_size,
                     CUstream stream)
{
    Module& m = modules_.at(f.module);
    const ptx::Entry& entry = m.entries[f.entry];
    if (CUresult e = check_shape(shape, entry, &note)) return e;
    ++launches_;
#if SIMCUDA_HAVE_PTX
    // The function's own block may be set again by another thread meanwhile.
    const std::vector<std::byte> block(params, params + param_size);
    const ptx::Launch launch = interpreter_launch(shape, block.data(), param_size);
    // Unload, context destroy and reset wait for the launch, so the module,
    // its memory window and the entry stay as they are while it runs.
    const Id context = f.context;
    ptx::LaunchResult result;
    {
        Flight flight(*this, Running{space_.begin_use(), context, f.module, handle_id(stream)});
        result = ptx::run(*m.code, entry, launch, *m.memory);
    }
    // Launches end before they return here, so this is the synchronisation
    // at which the device's printf buffer reaches the host's output.
    if (!result.output.empty()) {
        std::fwrite(result.output.data(), 1, result.output.size(), stdout);
        std::fflush(stdout);
    }
    note = result.message;
    if (leaves_context_unusable(result.code)) {
        auto c = contexts_.find(context);
        if (c != contexts_.end() && c->second.sticky == CUDA_SUCCESS) c->second.sticky = result.code;
    }
    return result.code;
#else
    (void)params;
    (void)param_size;
    (void)stream;
    note = "built without the PTX interpreter: launch checked, not run";
    return CUDA_SUCCESS;
#endif
}

// One stream's launches run in order: a launch on a stream starts once the
// one running there has ended. The null stream is each thread's own, whose
// launches are in order as each returns when done.
void Driver::wait_for_stream(CUstream stream)
{
    if (!stream) return;
    const Id id = handle_id(stream);
    wait_until([&] { return !running([&](const Running& r) { return r.stream == id; }); });
}

CUresult Driver::launch(CUfunction function, int grid_width, int grid_height, CUstream stream)
{
    wait_for_stream(stream);
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    Function* f = nullptr;
    if (CUresult e = launch_target(function, stream, f, &note)) return e;
    if (grid_width < 1 || grid_height < 1) {
        note = "grid outside the device's limits";
        return CUDA_ERROR_INVALID_VALUE;
    }
    LaunchShape shape;
    shape.grid[0] = static_cast<std::uint32_t>(grid_width);
    shape.grid[1] = static_cast<std::uint32_t>(grid_height);
    for (int i = 0; i < 3; ++i) shape.block[i] = f->block[i];
    shape.dynamic_shared = f->shared;
    return run(*f, shape, f->params.data(), f->param_size, stream);
}

CUresult Driver::param_block(const ptx::Entry& entry, void** params, std::vector<std::byte>& block,
                             std::string* why) const
{
    if (!params) {
        if (why) *why = "kernel '" + entry.name + "' has parameters, but neither kernelParams nor extra is given";
        return CUDA_ERROR_INVALID_VALUE;
    }
    block.resize(entry.param_bytes);
    for (std::size_t i = 0; i < entry.params.size(); ++i) {
        const ptx::Param& p = entry.params[i];
        if (!params[i]) {
            if (why) *why = "kernelParams[" + std::to_string(i) + "] is null";
            return CUDA_ERROR_INVALID_VALUE;
        }
        if (p.offset > block.size() || p.size > block.size() - p.offset) return CUDA_ERROR_LAUNCH_FAILED;
        std::memcpy(block.data() + p.offset, params[i], p.size);
    }
    return CUDA_SUCCESS;
}

CUresult Driver::launch_kernel(CUfunction function, const unsigned grid[3], const unsigned block[3], unsigned shared,
                               CUstream stream, void** params, void** extra)
{
    wait_for_stream(stream);
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    Function* f = nullptr;
    if (CUresult e = launch_target(function, stream, f, &note)) return e;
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
        if (CUresult e = param_block(entry, params, block_bytes, &note)) return e;
        bytes = block_bytes.data();
        size = block_bytes.size();
    }
    LaunchShape shape;
    for (int i = 0; i < 3; ++i) {
        shape.grid[i] = grid[i];
        shape.block[i] = block[i];
    }
    shape.dynamic_shared = shared;
    return run(*f, shape, bytes, size, stream);
}

// The shared form of a kernel's launch: checked with the mutex held shared,
// noted as running, then run with it let go. A launch that fails in a way
// that leaves its context unusable marks it so alone, before waiters see
// the launch end.
struct SharedFlight {
    Driver& driver;
    std::uint64_t ticket;
    Id context;
    CUresult code = CUDA_SUCCESS;
    SharedFlight(Driver& d, std::uint64_t t, Id c) : driver(d), ticket(t), context(c) {}
    ~SharedFlight()
    {
        AddressSpace::Freed freed; // let go after every lock
        if (leaves_context_unusable(code)) {
            try {
                std::lock_guard alone(driver.mutex);
                auto c = driver.contexts_.find(context);
                if (c != driver.contexts_.end() && c->second.sticky == CUDA_SUCCESS) c->second.sticky = code;
                driver.launch_ended(ticket, freed);
                return;
            } catch (...) {
                // Without the mutex the launch still ends; its context stays usable.
            }
        }
        driver.launch_ended(ticket, freed);
    }
    SharedFlight(const SharedFlight&) = delete;
    SharedFlight& operator=(const SharedFlight&) = delete;
};

bool Driver::shared_launch_kernel(std::shared_lock<DriverMutex>& lock, CUresult& code, CUfunction function,
                                  const unsigned grid[3], const unsigned block[3], unsigned shared, CUstream stream,
                                  void** params)
{
#if SIMCUDA_HAVE_PTX
    Function* f = nullptr;
    if (launch_target(function, stream, f, nullptr) != CUDA_SUCCESS) return false;
    const Id context = f->context, stream_id = handle_id(stream);
    Module& module = modules_.at(f->module);
    const ptx::Entry& entry = module.entries[f->entry];
    LaunchShape shape;
    for (int i = 0; i < 3; ++i) {
        shape.grid[i] = grid[i];
        shape.block[i] = block[i];
    }
    shape.dynamic_shared = shared;
    if (check_shape(shape, entry, nullptr) != CUDA_SUCCESS) return false;
    std::vector<std::byte> bytes;
    if (!entry.params.empty() && param_block(entry, params, bytes, nullptr) != CUDA_SUCCESS) return false;
    const ptx::Launch launch = interpreter_launch(shape, bytes.data(), bytes.size());
    std::uint64_t ticket = 0;
    {
        std::lock_guard running_lock(running_mutex_);
        // One stream's launches in order: the call made alone waits.
        if (stream && running([&](const Running& r) { return r.stream == stream_id; })) return false;
        running_.reserve(running_.size() + 1);
        ticket = space_.begin_use();
        running_.push_back(Running{ticket, context, f->module, stream_id});
    }
    ++launches_;
    SharedFlight flight{*this, ticket, context};
    lock.unlock();
    // From here the call is this one's, however it ends: never made again alone.
    try {
        ptx::LaunchResult result = ptx::run(*module.code, entry, launch, *module.memory);
        if (!result.output.empty()) {
            std::fwrite(result.output.data(), 1, result.output.size(), stdout);
            std::fflush(stdout);
        }
        code = flight.code = result.code;
    } catch (const std::bad_alloc&) {
        code = CUDA_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        code = CUDA_ERROR_UNKNOWN;
    }
    return true;
#else
    (void)lock, (void)code, (void)function, (void)grid, (void)block, (void)shared, (void)stream, (void)params;
    return false;
#endif
}

} // namespace simcuda
