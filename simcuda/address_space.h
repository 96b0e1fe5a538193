// Device memory: allocations at addresses of a device address space of our
// own (32-bit in 32-bit builds, since CUdeviceptr is pointer-sized), each
// backed by host memory. A device range resolves only inside one allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace simcuda {

struct Allocation {
    std::uint64_t size = 0;
    std::uint64_t owner = 0; // the context's id
    bool module_variable = false;
    std::unique_ptr<std::byte[]> bytes;
};

class AddressSpace {
public:
    AddressSpace();

    // Address of a new allocation of `size` bytes, zero-filled, or 0 when the
    // address space or host memory is exhausted.
    std::uint64_t allocate(std::uint64_t size, std::uint64_t owner, bool module_variable);
    // The allocation that starts at `address`, or null.
    Allocation* at(std::uint64_t address);
    bool release(std::uint64_t address);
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
    template <class F>
    void release_if(F&& condition)
    {
        for (auto it = allocations_.begin(); it != allocations_.end();)
            it = condition(it->second) ? allocations_.erase(it) : std::next(it);
    }
    void clear() { allocations_.clear(); }

    static constexpr std::uint64_t alignment = 256;

private:
    std::uint64_t find_gap(std::uint64_t from, std::uint64_t size) const;

    std::uint64_t base_;
    std::uint64_t limit_;
    std::uint64_t cursor_; // next-fit: freed addresses are not handed out again at once
    std::map<std::uint64_t, Allocation> allocations_;
};

} // namespace simcuda
