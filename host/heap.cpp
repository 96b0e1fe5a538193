#include "host/heap.h"

#include <cstdlib>
#include <new>

namespace xlhost {

void* Heap::allocate(std::size_t bytes)
{
    void* p = std::calloc(1, bytes ? bytes : 1);
    if (!p)
        throw std::bad_alloc();
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.emplace(p, bytes);
    } catch (...) {
        std::free(p);
        throw;
    }
    return p;
}

bool Heap::release(void* p)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blocks_.find(p);
    if (it == blocks_.end())
        return false;
    blocks_.erase(it);
    std::free(p);
    return true;
}

void Heap::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [p, size] : blocks_)
        std::free(p);
    blocks_.clear();
}

} // namespace xlhost
