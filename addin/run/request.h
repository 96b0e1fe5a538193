// One cuRun call as the engine takes it: everything read from the cells,
// checked against the Signature, in the kernel's own types.
#pragma once

#include "addin/run/signature.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace run {

// The most bytes of arrays one call may hand the device.
inline constexpr std::size_t max_call_bytes = std::size_t{1} << 30;
// The host's largest sheet: a result or an `out` count fits in it.
inline constexpr std::int64_t max_rows = 1048576, max_columns = 16384;

// Leaves elements uninitialised when a vector grows: an array's bytes are
// all written when it is read, so zeroing them first costs for nothing.
template <class T> struct uninitialised : std::allocator<T> {
    template <class U> struct rebind {
        using other = uninitialised<U>;
    };
    uninitialised() = default;
    template <class U> uninitialised(const uninitialised<U>&) noexcept {}
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A> void construct(U* p, A&&... a)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

struct argument {
    // A scalar's bits, in the low bytes (little-endian, as the driver reads).
    std::uint64_t scalar = 0;
    // An array's elements in the parameter's type, row order; for `out`
    // arrays zeros of that many elements.
    std::vector<unsigned char, uninitialised<unsigned char>> bytes;
    std::int64_t rows = 0, columns = 0;
    std::int64_t count() const noexcept { return rows * columns; }
};

struct request {
    // CUDA C or PTX, as the cells hold it (the cache's key), lines joined
    // by newlines; as UTF-8 only when it is compiled or loaded. Owned, or
    // for a call that runs before its cells go, the one cell's own units.
    std::u16string owned_source;
    std::u16string_view borrowed_source;
    std::u16string_view source() const noexcept { return borrowed_source.empty() ? owned_source : borrowed_source; }
    std::string source_text() const;
    // The source's units as bytes: the module cache's key.
    std::string_view source_key() const noexcept
    {
        const std::u16string_view s = source();
        return {reinterpret_cast<const char*>(s.data()), s.size() * sizeof(char16_t)};
    }
    std::string kernel;
    std::string options;
    // The Signature's parameters, shared with every call of the same text.
    std::shared_ptr<const std::vector<parameter>> signature;
    std::vector<argument> args; // one per parameter
    const std::vector<parameter>& params() const noexcept { return signature ? *signature : none_; }
    unsigned grid[3] = {0, 1, 1}; // grid[0] 0: enough blocks for the first array
    unsigned block[3] = {1, 1, 1};

private:
    static inline const std::vector<parameter> none_{};
};

// The grid the launch gets: Grid as given, or enough blocks of block[0]
// threads to cover the first array argument's elements. Refuses a grid
// left out when there is no array to cover.
void resolve_grid(request& r);

} // namespace run
