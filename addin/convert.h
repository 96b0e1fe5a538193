// Numbers from cells read as the integers the driver takes.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace addin {

// Truncation toward zero, keeping the low 64 bits (two's complement); NaN and
// infinities read as 0. Never undefined, whatever the cell holds.
inline std::uint64_t low64(double x)
{
    if (!std::isfinite(x))
        return 0;
    x = std::trunc(x);
    if (x < 0)
        return 0 - low64(-x);
    // fmod is exact, and every double below 2^64 converts without overflow.
    return static_cast<std::uint64_t>(std::fmod(x, 18446744073709551616.0));
}

inline std::int32_t low32(double x)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(low64(x)));
}

// The two 32-bit halves of a double's bit pattern.
inline std::uint32_t lo_bits(double x)
{
    return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x));
}
inline std::uint32_t hi_bits(double x)
{
    return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x) >> 32);
}

} // namespace addin
