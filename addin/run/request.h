// One cuRun call as the engine takes it: everything read from the cells,
// checked against the Signature, in the kernel's own types.
#pragma once

#include "addin/run/signature.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace run {

// The most arguments after Block.
inline constexpr int max_arguments = 16;
// The most bytes of arrays one call may hand the device.
inline constexpr std::size_t max_call_bytes = std::size_t{1} << 30;
// The host's largest sheet: a result or an `out` count fits in it.
inline constexpr std::int64_t max_rows = 1048576, max_columns = 16384;

struct argument {
    // A scalar's bits, in the low bytes (little-endian, as the driver reads).
    std::uint64_t scalar = 0;
    // An array's elements in the parameter's type, row order; for `out`
    // arrays zeros of that many elements.
    std::vector<unsigned char> bytes;
    std::int64_t rows = 0, columns = 0;
    std::int64_t count() const noexcept { return rows * columns; }
};

struct request {
    std::string source;  // CUDA C or PTX
    std::string kernel;
    std::string options;
    std::vector<parameter> params;
    std::vector<argument> args; // one per parameter
    unsigned grid[3] = {0, 1, 1}; // grid[0] 0: enough blocks for the first array
    unsigned block[3] = {1, 1, 1};
};

// The grid the launch gets: Grid as given, or enough blocks of block[0]
// threads to cover the first array argument's elements. Refuses a grid
// left out when there is no array to cover.
void resolve_grid(request& r);

} // namespace run
