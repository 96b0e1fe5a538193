// An allocator for arrays the lane loops read and write 32 or 64 bytes at a time:
// rows aligned to cache lines never split a vector access across two lines,
// which would also keep a store from being forwarded to the next load.
#pragma once

#include <cstddef>
#include <new>

namespace simcuda::ptx {

template <class T, std::size_t Align = 64> struct AlignedAllocator {
    using value_type = T;
    AlignedAllocator() = default;
    template <class U> AlignedAllocator(const AlignedAllocator<U, Align>&) noexcept {}
    template <class U> struct rebind { using other = AlignedAllocator<U, Align>; };

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{Align})); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{Align}); }

    friend bool operator==(const AlignedAllocator&, const AlignedAllocator&) { return true; }
};

} // namespace simcuda::ptx
