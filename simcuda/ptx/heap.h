// The device heap of a module whose kernels call malloc and free: one
// device allocation made at load, shared out first-fit. Launches of the
// module's kernels may run at once, so every call takes the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace simcuda::ptx {

class DeviceHeap {
public:
    DeviceHeap(std::uint64_t base, std::uint64_t size) : base_(base), size_(size) {}

    // A block of `size` bytes aligned to 16, or 0 when the heap is full.
    std::uint64_t allocate(std::uint64_t size);
    // Gives a block back; 0 and addresses malloc did not return are ignored.
    void release(std::uint64_t address);

    static constexpr std::uint64_t default_size = 8u << 20; // as the device's default heap

private:
    std::uint64_t base_;
    std::uint64_t size_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::uint64_t> used_; // offset -> bytes
};

} // namespace simcuda::ptx
