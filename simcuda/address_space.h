// Device memory: allocations at addresses of a device address space of our
// own (32-bit in 32-bit builds, since CUdeviceptr is pointer-sized), each
// backed by host memory. A device range resolves only inside one allocation.
//
// Kernels resolve addresses from their worker threads while other threads
// allocate and free, so the map has a lock of its own, held briefly. A launch
// keeps host pointers it resolved (the interpreter caches them), so a release
// takes the allocation out of the map at once, where later lookups miss it,
// but keeps its bytes until every launch that began before it has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace simcuda {

struct Allocation {
    std::uint64_t size = 0;
    std::uint64_t owner = 0; // the context's id
    bool module_variable = false;
    std::unique_ptr<std::byte[]> bytes;
    std::byte* data = nullptr; // inside `bytes`, on a cache line's start
};

class AddressSpace {
public:
    AddressSpace();

    // Address of a new allocation of `size` bytes, zero-filled, or 0 when the
    // address space or host memory is exhausted.
    std::uint64_t allocate(std::uint64_t size, std::uint64_t owner, bool module_variable);
    // The allocation that starts at `address`, or null. Valid until the next
    // release: the driver makes every allocation and release under its own
    // mutex, which its callers hold.
    const Allocation* at(std::uint64_t address) const;
    // Host memory that may be given back at once goes to `freed`, for the
    // caller to let go outside its own locks.
    using Freed = std::vector<std::unique_ptr<std::byte[]>>;
    bool release(std::uint64_t address, Freed& freed);
    bool release(std::uint64_t address)
    {
        Freed freed;
        return release(address, freed);
    }
    // Host memory of [address, address + size) when it lies inside one
    // allocation (size 0: address inside or just past its end), else null.
    std::byte* resolve(std::uint64_t address, std::uint64_t size);
    // The same, also giving the allocation's start and size.
    std::byte* resolve(std::uint64_t address, std::uint64_t size, std::uint64_t& start, std::uint64_t& length);
    // The same, only inside an allocation of `owner`: each context has an
    // address space of its own on the device.
    std::byte* resolve_owned(std::uint64_t owner, std::uint64_t address, std::uint64_t size);
    std::byte* resolve_owned(std::uint64_t owner, std::uint64_t address, std::uint64_t size, std::uint64_t& start,
                             std::uint64_t& length);
    // Releases every allocation for which `condition` holds.
    template <class F>
    void release_if(F&& condition)
    {
        std::vector<std::unique_ptr<std::byte[]>> freed;
        {
            std::unique_lock lock(mutex_);
            std::lock_guard uses(uses_mutex_);
            for (auto it = allocations_.begin(); it != allocations_.end();) {
                if (!condition(static_cast<const Allocation&>(it->second))) {
                    ++it;
                    continue;
                }
                retire(std::move(it->second.bytes), freed);
                it = allocations_.erase(it);
            }
        }
    }
    void clear()
    {
        release_if([](const Allocation&) { return true; });
    }

    // A launch (or a copy), from its start to its end: what it may have
    // resolved stays host memory until then. begin_use gives its ticket.
    std::uint64_t begin_use();
    void end_use(std::uint64_t ticket, Freed& freed) noexcept;

    static constexpr std::uint64_t alignment = 256;

private:
    struct Retired {
        std::uint64_t last_user = 0; // tickets up to this one may still hold it
        std::unique_ptr<std::byte[]> bytes;
    };

    std::uint64_t find_gap(std::uint64_t from, std::uint64_t size) const;
    // Under both locks: kept while a launch may hold it, else put in
    // `freed`, which the caller lets go once it has left them.
    void retire(std::unique_ptr<std::byte[]> bytes, std::vector<std::unique_ptr<std::byte[]>>& freed);

    mutable std::shared_mutex mutex_; // the map: shared for lookups
    std::mutex uses_mutex_;           // the launches and what is kept for them, apart: launches never wait for lookups
    std::uint64_t base_;
    std::uint64_t limit_;
    std::uint64_t cursor_; // next-fit: freed addresses are not handed out again at once
    std::map<std::uint64_t, Allocation> allocations_;
    std::uint64_t tickets_ = 0;     // launches begun so far
    std::vector<std::uint64_t> users_; // tickets of the launches running, oldest first
    std::vector<Retired> retired_;
};

} // namespace simcuda
