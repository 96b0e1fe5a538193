// Memory the host hands out: counted, so that memory a module never gives
// back (or gives back twice) is found. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace xlhost {

class Heap {
public:
    Heap() = default;
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;
    ~Heap() { clear(); }

    void* allocate(std::size_t bytes);
    // False when p is not a live block of this heap.
    bool release(void* p);
    bool owns(const void* p) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_.count(const_cast<void*>(p)) != 0;
    }
    std::size_t outstanding() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_.size();
    }
    void clear();

private:
    // Calculation threads take and give back host memory at once.
    mutable std::mutex mutex_;
    std::unordered_map<void*, std::size_t> blocks_;
};

} // namespace xlhost
