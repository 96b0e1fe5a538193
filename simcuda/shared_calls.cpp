// The shared forms of the calls that many threads make at once, with the
// driver mutex held shared. Each reads the driver's tables and changes only
// what is the calling thread's own (its stack of contexts) or has a lock of
// its own (the address space, the running launches). Anything out of the
// ordinary (a failure, a wait, a large copy) is left to the call made alone,
// which answers it as always, with its note. The launch is in launches.cpp.
#include "simcuda/driver.h"

#include <cstring>

namespace simcuda {
namespace {

template <class T>
Id handle_id(T* handle)
{
    return reinterpret_cast<Id>(handle);
}

// Larger copies move with the mutex let go, as the call made alone does,
// so that they keep no writer waiting.
constexpr std::size_t copied_shared = std::size_t{1} << 20;

} // namespace

bool Driver::plain() const
{
    return initialised_ && settings_loaded_ && failures_.empty() && !tracing();
}

Id Driver::usable_current_shared()
{
    Id id = 0;
    return current(&id) && usable(id, nullptr) == CUDA_SUCCESS ? id : 0;
}

bool Driver::shared_ctx_push(CUcontext context)
{
    std::vector<Id>* s = own_stack();
    const Id id = handle_id(context);
    if (!s || !contexts_.count(id)) return false;
    s->push_back(id); // nothing changed if it throws
    return true;
}

bool Driver::shared_ctx_pop(CUcontext* context)
{
    std::vector<Id>* s = own_stack();
    if (!s || s->empty() || !contexts_.count(s->back())) return false;
    if (context) *context = reinterpret_cast<CUcontext>(s->back());
    s->pop_back();
    return true;
}

std::byte* Driver::shared_range(CUdeviceptr address, std::size_t size)
{
    const Id context = usable_current_shared();
    return context ? space_.resolve_owned(context, address, size) : nullptr;
}

bool Driver::shared_copy_to_device(CUdeviceptr destination, const void* source, std::size_t size)
{
    if (!source || size > copied_shared) return false;
    std::byte* to = shared_range(destination, size);
    if (!to) return false;
    std::memmove(to, source, size);
    return true;
}

bool Driver::shared_copy_to_host(void* destination, CUdeviceptr source, std::size_t size)
{
    if (!destination || size > copied_shared) return false;
    const std::byte* from = shared_range(source, size);
    if (!from) return false;
    std::memmove(destination, from, size);
    return true;
}

bool Driver::shared_stream_synchronize(CUstream stream)
{
    Id context = 0;
    if (!stream) {
        context = usable_current_shared();
    } else {
        auto s = streams_.find(handle_id(stream));
        if (s == streams_.end()) return false;
        if (usable(s->second.context, nullptr) == CUDA_SUCCESS) context = s->second.context;
    }
    if (context == 0) return false;
    // A launch of it running: the call made alone waits for it.
    const Id id = handle_id(stream);
    return !running_now([&](const Running& r) { return id ? r.stream == id : r.context == context; });
}

} // namespace simcuda
