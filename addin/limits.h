// A launch's shape against what the device can run, checked before the
// driver is asked: a refused shape names what is too large and the limit.
#pragma once

#include <cstdint>

namespace addin {

struct shape {
    std::int64_t grid[3] = {1, 1, 1};
    std::int64_t block[3] = {1, 1, 1};
    std::int64_t shared = 0; // dynamic shared memory bytes
};

// Throws when a dimension is below 1 or past the limits of the device of
// the current context (device 0 when no cell made the current context).
void check_shape(const char* function, const shape& s);

} // namespace addin
