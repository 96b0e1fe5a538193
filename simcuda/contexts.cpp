// Contexts, the per-thread current context, streams and events. A launch
// returns when its kernel is done, but kernels of other threads may be
// running: synchronisation and event records wait for those of their stream
// (the null stream: of the context) that began before them, so that an event
// is complete when recorded.
#include "simcuda/driver.h"

#include <vector>

namespace simcuda {
namespace {

// The calling thread's number in the driver's stacks, 0 until it needs one.
// Trivially destructible, so that thread exit runs no code of ours.
thread_local std::uint64_t thread_number = 0;

// Callers' handles are ids dressed as pointers, not addresses of objects. They may be cast back
// and looked up in a map, but must not be dereferenced. A null handle becomes 0, an id new_id
// never gives out, so its lookup fails like that of any unknown handle.
template <class T>
Id handle_id(T* handle)
{
    return reinterpret_cast<Id>(handle);
}

template <class T>
T* as_handle(Id id)
{
    return reinterpret_cast<T*>(id);
}

} // namespace

std::vector<Id>& Driver::stack()
{
    if (thread_number == 0) thread_number = ++threads_seen_;
    return stacks_[thread_number];
}

// A lookup only, which other threads may make at the same time; each thread
// changes its own stack alone.
std::vector<Id>* Driver::own_stack()
{
    auto s = stacks_.find(thread_number);
    return thread_number == 0 || s == stacks_.end() ? nullptr : &s->second;
}

Context* Driver::current(Id* id)
{
    auto s = stacks_.find(thread_number);
    if (thread_number == 0 || s == stacks_.end() || s->second.empty()) return nullptr;
    auto it = contexts_.find(s->second.back());
    if (it == contexts_.end()) return nullptr;
    if (id) *id = it->first;
    return &it->second;
}

CUresult Driver::usable(Id context, std::string* why) const
{
    auto it = contexts_.find(context);
    if (it == contexts_.end()) return CUDA_ERROR_INVALID_CONTEXT;
    if (it->second.closing) {
        if (why) *why = "the context is being destroyed";
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    if (it->second.sticky != CUDA_SUCCESS && why)
        *why = "an earlier launch failed in this context: destroy it and create another";
    return it->second.sticky;
}

// `*id` is written as soon as a live context is found, even when its sticky error is then
// returned, so callers must test the code before using it.
CUresult Driver::usable_current(Id* id)
{
    Id context;
    if (!current(&context)) return CUDA_ERROR_INVALID_CONTEXT;
    if (id) *id = context;
    return usable(context);
}

CUresult Driver::ctx_create(CUcontext* context, unsigned flags, CUdevice device)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!context) return CUDA_ERROR_INVALID_VALUE;
    unsigned schedule = flags & 7u;
    bool known_schedule = schedule == CU_CTX_SCHED_AUTO || schedule == CU_CTX_SCHED_SPIN ||
                          schedule == CU_CTX_SCHED_YIELD || schedule == CU_CTX_BLOCKING_SYNC;
    if ((flags & ~31u) != 0 || !known_schedule) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
    Id id = new_id();
    std::vector<Id>& s = stack();
    s.reserve(s.size() + 1); // nothing is made if the push cannot be
    contexts_.emplace(id, Context{device, flags});
    s.push_back(id);
    created(Kind::context);
    *context = as_handle<CUctx_st>(id);
    return CUDA_SUCCESS;
}

// Having no current context is a success with a null handle. A sticky error is not reported here
// either, so a caller can still get the handle it needs for ctx_destroy.
CUresult Driver::ctx_get_current(CUcontext* context)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!context) return CUDA_ERROR_INVALID_VALUE;
    Id id = 0;
    *context = current(&id) ? as_handle<CUctx_st>(id) : nullptr;
    return CUDA_SUCCESS;
}

CUresult Driver::ctx_destroy(CUcontext context)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    Id id = handle_id(context);
    auto it = contexts_.find(id);
    if (it == contexts_.end() || it->second.closing) return CUDA_ERROR_INVALID_CONTEXT;
    if (it->second.primary) {
        // Its other holders would find it gone without having released it.
        note = "a primary context is released with cuDevicePrimaryCtxRelease, not destroyed";
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    close_context(id, true);
    return CUDA_SUCCESS;
}

CUresult Driver::primary_retain(CUcontext* context, CUdevice device)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!context) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
    Id& id = primary_[static_cast<std::size_t>(device)];
    if (id == 0) {
        Id made = new_id();
        Context c{device, 0};
        c.primary = true;
        contexts_.emplace(made, c);
        created(Kind::context);
        id = made;
    }
    ++contexts_.at(id).references;
    *context = as_handle<CUctx_st>(id);
    return CUDA_SUCCESS;
}

CUresult Driver::primary_release(CUdevice device)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
    const Id id = primary_[static_cast<std::size_t>(device)];
    if (id == 0) {
        note = "the device's primary context is not retained";
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    // The last reference resets it: everything made in it goes, and a later
    // retain makes a new one. Threads that had it current find it gone.
    if (--contexts_.at(id).references == 0) {
        primary_[static_cast<std::size_t>(device)] = 0;
        close_context(id, false);
    }
    return CUDA_SUCCESS;
}

CUresult Driver::ctx_push(CUcontext context)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    const Id id = handle_id(context);
    if (!contexts_.count(id)) return CUDA_ERROR_INVALID_CONTEXT;
    stack().push_back(id);
    return CUDA_SUCCESS;
}

CUresult Driver::ctx_pop(CUcontext* context)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    std::vector<Id>& s = stack();
    if (s.empty()) {
        note = "no context is current on this thread";
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    const Id id = s.back();
    s.pop_back();
    // A context destroyed by another thread still leaves; its handle is not given out.
    if (!contexts_.count(id)) {
        note = "the current context was destroyed";
        return CUDA_ERROR_INVALID_CONTEXT;
    }
    if (context) *context = as_handle<CUctx_st>(id);
    return CUDA_SUCCESS;
}

// As the device does, the context's running launches end before it goes;
// it takes no work meanwhile.
void Driver::close_context(Id id, bool pop)
{
    contexts_.at(id).closing = true;
    wait_for_launches([id](const Running& r) { return r.context == id; });
    destroy_context(id, pop);
}

void Driver::destroy_context(Id id, bool pop)
{
    auto found = contexts_.find(id);
    if (found == contexts_.end()) return;
    Context& context = found->second;

    long long n = static_cast<long long>(erase_if(streams_, [id](const auto& s) { return s.second.context == id; }));
    destroyed(Kind::stream, n);
    n = static_cast<long long>(erase_if(events_, [id](const auto& e) { return e.second.context == id; }));
    destroyed(Kind::event, n);
    std::vector<Id> modules;
    for (const auto& [module_id, module] : modules_)
        if (module.context == id) modules.push_back(module_id);
    for (Id module_id : modules) destroy_module(module_id);
    n = std::erase_if(host_buffers_, [&](const auto& h) {
        if (h.second.context != id) return false;
        host_used_ -= h.second.size;
        return true;
    });
    destroyed(Kind::host_buffer, n);
    n = 0;
    space_.release_if([&](const Allocation& a) {
        if (a.owner != id) return false;
        if (!a.module_variable) {
            ++n;
            device_used_[context.device] -= a.size;
        }
        return true;
    });
    destroyed(Kind::device_buffer, n);

    // Off the calling thread's stack, wherever it lies there; threads it is
    // current on elsewhere find it gone at their next call.
    if (pop) std::erase(stack(), id);
    if (context.primary && primary_[static_cast<std::size_t>(context.device)] == id)
        primary_[static_cast<std::size_t>(context.device)] = 0;
    contexts_.erase(found);
    destroyed(Kind::context);
}

// Only flag values 0 and 1 pass. The stream belongs to the context current at this moment and
// keeps it, whatever becomes current later.
CUresult Driver::stream_create(CUstream* stream, unsigned flags)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!stream || (flags & ~1u) != 0) return CUDA_ERROR_INVALID_VALUE;
    Id context;
    if (CUresult e = usable_current(&context)) return e;
    Id id = new_id();
    streams_.emplace(id, Stream{context});
    created(Kind::stream);
    *stream = as_handle<CUstream_st>(id);
    return CUDA_SUCCESS;
}

// A null stream is an invalid handle here, unlike in stream_synchronize. In a context with a
// sticky error the stream stays until the context itself is destroyed.
CUresult Driver::stream_destroy(CUstream stream)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    auto it = streams_.find(handle_id(stream));
    if (it == streams_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult e = usable(it->second.context)) return e;
    streams_.erase(it);
    destroyed(Kind::stream);
    return CUDA_SUCCESS;
}

// A launch of the stream, or for the null stream of the context, is running.
bool Driver::stream_busy(Id context, Id stream, bool wait)
{
    const auto picked = [&](const Running& r) { return stream ? r.stream == stream : r.context == context; };
    if (wait) wait_for_launches(picked);
    return running_now(picked);
}

CUresult Driver::stream_synchronize(CUstream stream)
{
    return stream_wait(stream, true);
}

CUresult Driver::stream_query(CUstream stream)
{
    return stream_wait(stream, false);
}

CUresult Driver::stream_wait(CUstream stream, bool wait)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    Id context = 0;
    if (!stream) {
        if (CUresult e = usable_current(&context)) return e;
    } else {
        auto it = streams_.find(handle_id(stream));
        if (it == streams_.end()) return CUDA_ERROR_INVALID_HANDLE;
        context = it->second.context;
        if (CUresult e = usable(context)) return e;
    }
    const bool busy = stream_busy(context, handle_id(stream), wait);
    // What the launches waited for left in the context.
    if (CUresult e = usable(context)) return e;
    return busy ? CUDA_ERROR_NOT_READY : CUDA_SUCCESS;
}

CUresult Driver::event_create(CUevent* event, unsigned flags)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    // Blocking sync, disable timing, interprocess.
    if (!event || (flags & ~7u) != 0) return CUDA_ERROR_INVALID_VALUE;
    Id context;
    if (CUresult e = usable_current(&context)) return e;
    Id id = new_id();
    // The event starts unrecorded with an empty time. The flags are kept because event_elapsed
    // looks for the disable-timing bit in them.
    events_.emplace(id, Event{context, flags, false, {}});
    created(Kind::event);
    *event = as_handle<CUevent_st>(id);
    return CUDA_SUCCESS;
}

CUresult Driver::event_destroy(CUevent event)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    auto it = events_.find(handle_id(event));
    if (it == events_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult e = usable(it->second.context)) return e;
    events_.erase(it);
    destroyed(Kind::event);
    return CUDA_SUCCESS;
}

CUresult Driver::event_record(CUevent event, CUstream stream)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    auto it = events_.find(handle_id(event));
    if (it == events_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult e = usable(it->second.context)) return e;
    if (stream) {
        auto s = streams_.find(handle_id(stream));
        if (s == streams_.end() || s->second.context != it->second.context)
            return CUDA_ERROR_INVALID_HANDLE;
    }
    // Recorded once the launches before it have ended, so that it is
    // complete when recorded.
    const Id event_id = it->first, context = it->second.context;
    stream_busy(context, handle_id(stream), true);
    it = events_.find(event_id);
    if (it == events_.end()) return CUDA_ERROR_INVALID_HANDLE;
    if (CUresult e = usable(context)) return e;
    it->second.recorded = true;
    it->second.time = Clock::now();
    return CUDA_SUCCESS;
}

CUresult Driver::event_synchronize(CUevent event)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    // An event never recorded has nothing to wait for: success, as documented.
    auto it = events_.find(handle_id(event));
    return it == events_.end() ? CUDA_ERROR_INVALID_HANDLE : usable(it->second.context);
}

// All work is done when its call returns: an event is complete once
// recorded, and one never recorded has nothing to wait for.
CUresult Driver::event_query(CUevent event)
{
    return event_synchronize(event);
}

CUresult Driver::event_elapsed(float* ms, CUevent start, CUevent end)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!ms) return CUDA_ERROR_INVALID_VALUE;
    auto a = events_.find(handle_id(start));
    auto b = events_.find(handle_id(end));
    if (a == events_.end() || b == events_.end()) return CUDA_ERROR_INVALID_HANDLE;
    // Testing the first event's context is enough, as the pair is refused below unless both share
    // it.
    if (CUresult e = usable(a->second.context)) return e;
    constexpr unsigned disable_timing = 2;
    const Event& first = a->second;
    const Event& second = b->second;
    // Either event can rule out timing: flags 0 and 2 combine to 2, which has the bit set.
    if (first.context != second.context || ((first.flags | second.flags) & disable_timing)) {
        note = "events of different contexts, or without timing";
        return CUDA_ERROR_INVALID_HANDLE;
    }
    // Both times must be set, or the difference would rest on an empty one. The result is signed:
    // it is below zero when `end` has the earlier time.
    if (!first.recorded || !second.recorded) {
        note = "event not recorded";
        return CUDA_ERROR_INVALID_HANDLE;
    }
    *ms = std::chrono::duration<float, std::milli>(second.time - first.time).count();
    return CUDA_SUCCESS;
}

} // namespace simcuda
