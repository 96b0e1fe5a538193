// Memory the host hands out: counted, so that memory a module never gives
// back (or gives back twice) is found.
#pragma once

#include <cstddef>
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
    bool owns(const void* p) const { return blocks_.count(const_cast<void*>(p)) != 0; }
    std::size_t outstanding() const { return blocks_.size(); }
    void clear();

private:
    std::unordered_map<void*, std::size_t> blocks_;
};

} // namespace xlhost
