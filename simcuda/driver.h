// The driver's state and one operation per entry point. Every operation runs
// under the driver mutex, checks every handle against the live objects and
// answers with the code the driver documents for each failure. A launch lets
// the mutex go while its kernel runs, so that other threads' calls, other
// launches included, go on meanwhile; what the kernel uses stays alive until
// it has ended (unload, destroy and reset wait for it, frees keep the bytes).
// The calls many threads make at once also have a shared form (shared_calls.cpp).
#pragma once

#include "simcuda/address_space.h"
#include "simcuda/driver_mutex.h"
#include "simcuda/entry.h"
#include "simcuda/failures.h"
#include "simcuda/id_map.h"
#include "simcuda/objects.h"
#include "simcuda/settings.h"
#include "simcuda/trace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace simcuda {

enum class Kind : int { context, stream, event, module, host_buffer, device_buffer, count };

struct Counter {
    long long live = 0;
    long long created = 0;
    long long destroyed = 0;
};

class Driver {
public:
    // The process's driver.
    static Driver& instance();

    DriverMutex mutex;

    // What a call leaves for after the mutex: a copy's bytes (its ticket
    // keeps the device memory's host bytes meanwhile) and host memory to give
    // back, so that other threads' calls need not wait for either.
    struct AfterLock {
        std::byte* to = nullptr;
        const std::byte* from = nullptr;
        std::size_t size = 0;
        std::uint64_t ticket = 0; // 0: no copy
        AddressSpace::Freed freed;
    };
    // Under the mutex, as the call's body ends (however it ends).
    AfterLock take_after_lock() noexcept { return std::exchange(after_lock_, AfterLock{}); }
    // With the mutex let go.
    void finish(AfterLock& work) noexcept;

    // Before an entry point's body: counts the call and returns the injected
    // failure, if any. Loads the settings at the first call after a reset.
    CUresult enter(Entry entry);
    // Counts a call that the shared form did.
    void count(Entry entry) { calls_[static_cast<std::size_t>(entry)].n.fetch_add(1, std::memory_order_relaxed); }
    void trace(const TraceLine& line, CUresult code);
    bool tracing() const;
    std::string note; // explains the last failure in its trace line

    // A launch of `function` failed by injection with `code`: when the code
    // is one that leaves a context unusable, its context becomes so.
    void injected_launch_failure(CUfunction function, CUresult code);

    // Back to the state before cuInit. `settings` replace the environment
    // until the next reset; without them it is read at the next call.
    void reset(std::optional<Settings> settings);
    bool set_trace(const char* path);
    void set_failures(std::vector<FailRule> rules);
    Counter counter(Kind kind) const { return counters_[static_cast<int>(kind)]; }
    std::uint64_t calls(Entry entry) const { return calls_[static_cast<std::size_t>(entry)].n.load(); }
    std::uint64_t launches() const { return launches_.load(); }
    const Settings& settings() const { return settings_; }
    const Function* find_function(CUfunction function) const;

    // The entry points, without failure injection or trace.
    CUresult init(unsigned flags);
    CUresult device_count(int* count);
    CUresult driver_version(int* version);
    CUresult device_get(CUdevice* device, int ordinal);
    CUresult device_name(char* name, int len, CUdevice device);
    CUresult compute_capability(int* major, int* minor, CUdevice device);
    CUresult total_mem(std::size_t* bytes, CUdevice device);
    CUresult attribute(int* value, CUdevice_attribute attribute, CUdevice device);
    CUresult ctx_create(CUcontext* context, unsigned flags, CUdevice device);
    CUresult ctx_destroy(CUcontext context);
    CUresult ctx_get_current(CUcontext* context);
    CUresult stream_create(CUstream* stream, unsigned flags);
    CUresult stream_destroy(CUstream stream);
    CUresult stream_synchronize(CUstream stream);
    CUresult stream_query(CUstream stream);
    CUresult event_create(CUevent* event, unsigned flags);
    CUresult event_destroy(CUevent event);
    CUresult event_record(CUevent event, CUstream stream);
    CUresult event_synchronize(CUevent event);
    CUresult event_query(CUevent event);
    CUresult event_elapsed(float* ms, CUevent start, CUevent end);
    CUresult error_text(CUresult error, const char** text, bool description);
    CUresult module_load(CUmodule* module, const char* path);
    CUresult module_load_data(CUmodule* module, const void* image);
    // Also gives the reason of a failed load in the error log option, and
    // an empty information log.
    CUresult module_load_data_ex(CUmodule* module, const void* image, unsigned count, CUjit_option* options,
                                 void** values);
    CUresult module_global(CUdeviceptr* pointer, std::size_t* bytes, CUmodule module, const char* name);
    CUresult module_unload(CUmodule module);
    CUresult module_function(CUfunction* function, CUmodule module, const char* name);
    CUresult host_alloc(void** pointer, std::size_t size, unsigned flags);
    CUresult host_free(void* pointer);
    CUresult mem_alloc(CUdeviceptr* pointer, std::size_t size);
    CUresult mem_free(CUdeviceptr pointer);
    CUresult copy_to_device(CUdeviceptr destination, const void* source, std::size_t size);
    CUresult copy_to_host(void* destination, CUdeviceptr source, std::size_t size);
    CUresult param_set(CUfunction function, int offset, const void* value, std::size_t size);
    CUresult param_size(CUfunction function, unsigned size);
    CUresult block_shape(CUfunction function, int x, int y, int z);
    CUresult shared_size(CUfunction function, unsigned bytes);
    CUresult launch(CUfunction function, int grid_width, int grid_height, CUstream stream);
    CUresult launch_kernel(CUfunction function, const unsigned grid[3], const unsigned block[3],
                           unsigned shared, CUstream stream, void** params, void** extra);
    CUresult param_info(CUfunction function, std::size_t index, std::size_t* offset, std::size_t* size);
    CUresult function_attribute(int* value, CUfunction_attribute attribute, CUfunction function);
    CUresult primary_retain(CUcontext* context, CUdevice device);
    CUresult primary_release(CUdevice device);
    CUresult ctx_push(CUcontext context);
    CUresult ctx_pop(CUcontext* context);

    // The shared forms, with the mutex held shared: each either does the
    // whole call and returns true, or changes nothing and returns false, and
    // the call is then made alone, which also gives its failure and its
    // note. Only while plain(): no failure is injected and no call traced.
    bool plain() const;
    bool shared_ctx_push(CUcontext context);
    bool shared_ctx_pop(CUcontext* context);
    bool shared_copy_to_device(CUdeviceptr destination, const void* source, std::size_t size);
    bool shared_copy_to_host(void* destination, CUdeviceptr source, std::size_t size);
    bool shared_stream_synchronize(CUstream stream);
    // Lets the mutex go while the kernel runs; true with the launch's result
    // in `code` once it has run.
    bool shared_launch_kernel(std::shared_lock<DriverMutex>& lock, CUresult& code, CUfunction function,
                              const unsigned grid[3], const unsigned block[3], unsigned shared, CUstream stream,
                              void** params);

    // The device limits a launch is checked against.
    static constexpr int max_threads_per_block = 1024;
    static constexpr int max_block_dim[3] = {1024, 1024, 64};
    static constexpr int max_grid_dim[3] = {2147483647, 65535, 65535};
    static constexpr unsigned max_shared_per_block = 48 * 1024;
    static constexpr int driver_version_number = 12000;

private:
    Driver();
    ~Driver();

    void load_environment();
    Id new_id();
    void created(Kind kind);
    void destroyed(Kind kind, long long n = 1);
    // The calling thread's current context when it is live, else null.
    Context* current(Id* id = nullptr);
    // Whether work may be given to a context: CUDA_SUCCESS, or the sticky
    // error a failed launch left in it. The second form takes the current one.
    // `why`, when given, gets the note of a failure.
    CUresult usable(Id context, std::string* why) const;
    CUresult usable(Id context) { return usable(context, &note); }
    CUresult usable_current(Id* id = nullptr);
    // A module's text, checked and parsed, as a new module of `context`.
    CUresult load_module(CUmodule* module, Id context, std::string_view text, std::string origin);
    // The handle, context and stream checks every launch makes first; `why`,
    // when given, gets the note of a failure.
    CUresult launch_target(CUfunction function, CUstream stream, Function*& target, std::string* why);
    // The device's limits, then the run; a timeout makes the context unusable.
    CUresult run(Function& function, const LaunchShape& shape, const std::byte* params, std::size_t param_size,
                 CUstream stream);
    // A launch whose kernel runs with the mutex released.
    struct Running {
        std::uint64_t ticket = 0; // its address space ticket, in the order launches began
        Id context = 0;
        Id module = 0;
        Id stream = 0; // 0: the calling thread's null stream
    };
    friend struct Flight;
    friend struct SharedFlight;
    // The calling thread's stack, or null when it has none yet (the call
    // made alone makes it).
    std::vector<Id>* own_stack();
    // The current context's id when it is live and usable, else 0.
    Id usable_current_shared();
    // The host memory of a copy's device range in the current context, or null.
    std::byte* shared_range(CUdeviceptr address, std::size_t size);
    // A launch's shape against the device's limits, and its parameter block
    // from kernelParams; `why`, when given, gets the note of a failure.
    CUresult check_shape(const LaunchShape& shape, const ptx::Entry& entry, std::string* why) const;
    CUresult param_block(const ptx::Entry& entry, void** params, std::vector<std::byte>& block,
                         std::string* why) const;
    ptx::Launch interpreter_launch(const LaunchShape& shape, const std::byte* params, std::size_t param_size) const;
    void wait_for_stream(CUstream stream);
    void copy_after_lock(void* to, const void* from, std::size_t size);
    // Whether a launch that `which` picks is running; with running_mutex_.
    template <class F>
    bool running(F&& which) const
    {
        for (const Running& r : running_)
            if (which(r)) return true;
        return false;
    }
    template <class F>
    bool running_now(F&& which)
    {
        std::lock_guard lock(running_mutex_);
        return running(which);
    }
    // Waits, the mutex let go meanwhile, until no launch that `which` picks
    // and that began before this call is running. The calling thread's note
    // is kept: other calls set theirs meanwhile.
    template <class F>
    void wait_for_launches(F&& which)
    {
        std::uint64_t last = 0;
        {
            std::lock_guard lock(running_mutex_);
            if (running_.empty()) return;
            for (const Running& r : running_) last = std::max(last, r.ticket);
        }
        wait_until([&] { return !running([&](const Running& r) { return r.ticket <= last && which(r); }); });
    }
    // Waits for `done` (which reads running_), the mutex let go meanwhile,
    // re-checked as launches end; the calling thread's note is kept. Holds
    // the mutex alone before and after.
    template <class F>
    void wait_until(F&& done)
    {
        std::string kept;
        {
            std::unique_lock lock(running_mutex_);
            if (done()) return;
            kept = std::move(note);
            mutex.unlock();
            ++waiting_;
            ended_.wait(lock, done);
            --waiting_;
        }
        mutex.lock();
        note = std::move(kept);
    }
    // A launch noted as running, after it: what it held is given back and
    // waiters see it gone.
    void launch_ended(std::uint64_t ticket, AddressSpace::Freed& freed) noexcept;
    bool valid_device(CUdevice device) const;
    // The calling thread's stack of current contexts, top last.
    std::vector<Id>& stack();
    // pop: also takes the context off the calling thread's stack, as
    // cuCtxDestroy does (a released primary context stays on it).
    void destroy_context(Id id, bool pop = true);
    // Marks it closing, waits for its launches, then destroys it.
    void close_context(Id id, bool pop);
    // Whether a launch of `stream` (0: any of `context`) runs, after waiting
    // for those that began before the call when `wait`.
    bool stream_busy(Id context, Id stream, bool wait);
    CUresult stream_wait(CUstream stream, bool wait);
    void destroy_module(Id id);
    void clear_objects();

    bool initialised_ = false;
    bool settings_loaded_ = false; // since the last reset
    bool settings_given_ = false;  // through the C API, instead of the environment
    bool failures_given_ = false;
    bool trace_given_ = false;
    Settings settings_;
    Failures failures_;
    TraceFile trace_;
    struct alignas(64) CallCount {
        std::atomic<std::uint64_t> n{0};
    };
    std::array<CallCount, entry_count> calls_{}; // apart: threads count different calls at once
    std::array<Counter, static_cast<int>(Kind::count)> counters_{};
    std::atomic<std::uint64_t> launches_{0};
    Id next_id_ = 0;

    AddressSpace space_;
    std::array<std::uint64_t, 64> device_used_{}; // bytes allocated per device, module variables included
    std::uint64_t host_used_ = 0;                // page-locked bytes, all contexts
    std::unordered_map<Id, Context> contexts_;
    // Per thread, by a number never reused (a thread's own storage would need
    // code of ours at its exit). Threads keep dead contexts on their stacks:
    // a context destroyed elsewhere is not current, not replaced.
    std::unordered_map<std::uint64_t, std::vector<Id>> stacks_;
    std::uint64_t threads_seen_ = 0;
    std::array<Id, 64> primary_{}; // per device, 0: none
    IdMap<Stream> streams_;
    IdMap<Event> events_;
    std::unordered_map<Id, Module> modules_;
    std::unordered_map<Id, Function> functions_;
    std::unordered_map<const void*, HostBuffer> host_buffers_;
    AfterLock after_lock_;
    BriefMutex running_mutex_; // running_ and waiting_: after the driver mutex, never before it
    std::vector<Running> running_;
    std::condition_variable_any ended_; // a running launch has ended
    unsigned waiting_ = 0;          // threads waiting for it
};

} // namespace simcuda
