#include "simcuda/ptx/heap.h"

namespace simcuda::ptx {

std::uint64_t DeviceHeap::allocate(std::uint64_t size)
{
    if (size == 0 || size > size_)
        return 0;
    const std::uint64_t bytes = (size + 15) / 16 * 16;
    std::lock_guard lock(mutex_);
    std::uint64_t at = 0;
    for (const auto& [offset, used] : used_) {
        if (offset - at >= bytes)
            break;
        at = offset + used;
    }
    if (at > size_ || size_ - at < bytes)
        return 0;
    used_.emplace(at, bytes);
    return base_ + at;
}

void DeviceHeap::release(std::uint64_t address)
{
    if (address < base_)
        return;
    std::lock_guard lock(mutex_);
    used_.erase(address - base_);
}

} // namespace simcuda::ptx
