// Page-locked host buffers, device allocations and the copies between them.
#include "simcuda/driver.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace simcuda {

CUresult Driver::host_alloc(void** pointer, std::size_t size, unsigned flags)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    // Portable, device-map, write-combined.
    if (!pointer || size == 0 || (flags & ~7u) != 0) return CUDA_ERROR_INVALID_VALUE;
    Id context;
    if (CUresult e = usable_current(&context)) return e;
    // Pinned memory is scarce on a real machine: all page-locked buffers
    // together have a budget of their own, so an absurd request fails
    // instead of exhausting the host.
    if (size > settings_.host_mem - std::min(host_used_, settings_.host_mem)) {
        note = "page-locked memory exhausted (SIMCUDA_HOST_MEM)";
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    std::unique_ptr<std::byte[]> bytes(new (std::nothrow) std::byte[size]);
    if (!bytes) return CUDA_ERROR_OUT_OF_MEMORY;
    std::memset(bytes.get(), 0, size); // touched, as pinning does
    void* p = bytes.get();
    host_buffers_.emplace(p, HostBuffer{context, size, std::move(bytes)});
    host_used_ += size;
    created(Kind::host_buffer);
    *pointer = p;
    return CUDA_SUCCESS;
}

CUresult Driver::host_free(void* pointer)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (CUresult e = usable_current()) return e;
    auto it = host_buffers_.find(pointer);
    if (it == host_buffers_.end()) return CUDA_ERROR_INVALID_VALUE;
    host_used_ -= it->second.size;
    host_buffers_.erase(it);
    destroyed(Kind::host_buffer);
    return CUDA_SUCCESS;
}

CUresult Driver::mem_alloc(CUdeviceptr* pointer, std::size_t size)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!pointer || size == 0) return CUDA_ERROR_INVALID_VALUE;
    Id id;
    if (CUresult e = usable_current(&id)) return e;
    auto& used = device_used_[contexts_.at(id).device];
    if (size > settings_.total_mem - std::min(used, settings_.total_mem)) {
        note = "device memory exhausted";
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    std::uint64_t address = space_.allocate(size, id, false);
    if (address == 0) {
        note = "address space or host memory exhausted";
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    used += size;
    created(Kind::device_buffer);
    *pointer = static_cast<CUdeviceptr>(address);
    return CUDA_SUCCESS;
}

CUresult Driver::mem_free(CUdeviceptr pointer)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    Id context;
    if (CUresult e = usable_current(&context)) return e;
    const Allocation* a = space_.at(pointer);
    if (!a || a->module_variable) return CUDA_ERROR_INVALID_VALUE;
    // Another context's memory is freed too: the address tells its context,
    // as unified addressing does for the driver.
    auto owner = contexts_.find(a->owner);
    if (owner != contexts_.end()) device_used_[owner->second.device] -= a->size;
    space_.release(pointer, after_lock_.freed);
    destroyed(Kind::device_buffer);
    return CUDA_SUCCESS;
}

// The bytes move once the mutex is let go: a free meanwhile keeps them.
void Driver::copy_after_lock(void* to, const void* from, std::size_t size)
{
    if (size == 0) return;
    after_lock_.ticket = space_.begin_use();
    after_lock_.to = static_cast<std::byte*>(to);
    after_lock_.from = static_cast<const std::byte*>(from);
    after_lock_.size = size;
}

void Driver::finish(AfterLock& work) noexcept
{
    if (work.ticket != 0) {
        std::memmove(work.to, work.from, work.size);
        space_.end_use(work.ticket, work.freed);
    }
    // work.freed goes with the caller's object.
}

CUresult Driver::copy_to_device(CUdeviceptr destination, const void* source, std::size_t size)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    Id context;
    if (CUresult e = usable_current(&context)) return e;
    std::byte* target = space_.resolve_owned(context, destination, size);
    if (!target || (!source && size != 0)) {
        note = "device range not inside one allocation of the current context, or no host memory";
        return CUDA_ERROR_INVALID_VALUE;
    }
    copy_after_lock(target, source, size);
    return CUDA_SUCCESS;
}

CUresult Driver::copy_to_host(void* destination, CUdeviceptr source, std::size_t size)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    Id context;
    if (CUresult e = usable_current(&context)) return e;
    const std::byte* from = space_.resolve_owned(context, source, size);
    if (!from || (!destination && size != 0)) {
        note = "device range not inside one allocation of the current context, or no host memory";
        return CUDA_ERROR_INVALID_VALUE;
    }
    copy_after_lock(destination, from, size);
    return CUDA_SUCCESS;
}

// A kernel sees only its own context's memory: another context's address
// faults, as it would on the device.
std::byte* ModuleMemory::resolve(std::uint64_t address, std::uint64_t size)
{
    return space_.resolve_owned(context_, address, size);
}

ptx::DeviceMemory::Extent ModuleMemory::extent(std::uint64_t address, std::uint64_t size)
{
    Extent e;
    std::uint64_t start = 0, length = 0;
    if (std::byte* p = space_.resolve_owned(context_, address, size, start, length))
        e = {p - (address - start), start, length};
    return e;
}

std::uint64_t ModuleMemory::allocate(std::size_t size)
{
    std::uint64_t bytes = size == 0 ? 1 : size;
    if (bytes > budget_.total - std::min(budget_.used, budget_.total)) return 0;
    std::uint64_t address = space_.allocate(bytes, context_, true);
    if (address != 0) budget_.used += bytes;
    return address;
}

void ModuleMemory::release(std::uint64_t address)
{
    if (const Allocation* a = space_.at(address)) budget_.used -= a->size;
    space_.release(address);
}

} // namespace simcuda
