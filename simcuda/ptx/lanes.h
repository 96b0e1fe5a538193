// Helpers of the lane loops: an instruction's work over the active lanes of
// a warp, and the per-lane arithmetic the instruction set defines.
#pragma once

#include "simcuda/ptx/module.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace simcuda::ptx {

// Lane masks hold one bit per lane in 32 bits, so this cannot grow without widening every mask.
constexpr unsigned warp_size = 32;
constexpr std::uint32_t all_lanes = 0xFFFFFFFFu;

template <class F> inline void each_lane(std::uint32_t m, F&& f)
{
    if (m == all_lanes) {
        // Lanes never overlap one another: each writes only its own element.
#if !defined(__clang__) // clang vectorises these unasked; forced, it warns where a body cannot be
#pragma GCC ivdep
#pragma GCC unroll 8
#endif
        for (unsigned l = 0; l < warp_size; ++l)
            f(l);
    } else {
        while (m) {
            const unsigned l = static_cast<unsigned>(std::countr_zero(m));
            m &= m - 1;
            f(l);
        }
    }
}

// Reads all 32 slots whatever lanes are active, and negation flips all 32 bits, so the caller has
// to apply its own lane mask to the result.
inline std::uint32_t predicate_mask(const std::uint64_t* p, bool negated)
{
    std::uint32_t m = 0;
#if defined(__SSE2__)
    // Sixteen lanes at a time: the low halves of the slots, bit 0 of each,
    // packed to bytes whose top bits movemask gathers.
    const __m128i one = _mm_set1_epi32(1);
    for (unsigned l = 0; l < warp_size; l += 16) {
        __m128i quad[4];
        for (unsigned q = 0; q < 4; ++q) {
            const __m128 lo = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + l + 4 * q)));
            const __m128 hi = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + l + 4 * q + 2)));
            quad[q] = _mm_and_si128(_mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))), one);
        }
        const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(quad[0], quad[1]), _mm_packs_epi32(quad[2], quad[3]));
        // Each byte is 0 or 1, so the 16-bit shift carries nothing into a neighbour: 0x0101
        // becomes 0x8080.
        m |= static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(bytes, 7))) << l;
    }
#else
    for (unsigned l = 0; l < warp_size; ++l)
        m |= static_cast<std::uint32_t>(p[l] & 1) << l;
#endif
    return negated ? ~m : m;
}

// .ftz: f32 everywhere, f64 in rcp.approx.ftz and rsqrt.approx.ftz, the only f64 forms that take it.
template <class T> inline T flush_denormal(T v, bool ftz)
{
    // The sign survives: a negative subnormal becomes -0.
    if (ftz && std::fpclassify(v) == FP_SUBNORMAL)
        return std::copysign(T(0), v);
    return v;
}

template <class T> inline T saturate(T v, bool sat)
{
    if (!sat)
        return v;
    // Tested first because both comparisons below are false for NaN and would let it through.
    if (std::isnan(v))
        return T(0);
    return v < T(0) ? T(0) : v > T(1) ? T(1) : v;
}

inline std::uint64_t mul_high_u64(std::uint64_t a, std::uint64_t b)
{
    // Four 32-bit partial products: __int128 is missing from 32-bit targets.
    const std::uint64_t al = a & 0xFFFFFFFFu, ah = a >> 32, bl = b & 0xFFFFFFFFu, bh = b >> 32;
    const std::uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    // Three terms below 2^32 cannot overflow 64 bits, and what exceeds 32 bits is the carry into
    // the high half. With a and b both 2^64 - 1, mid is 0x100000000, so the carry is 1 and the
    // result 2^64 - 2.
    const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// High half of the double-width product.
template <class T> inline T mul_high(T a, T b)
{
    if constexpr (sizeof(T) == 8) {
        const std::uint64_t ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
        std::uint64_t h = mul_high_u64(ua, ub);
        // Reading a negative operand as unsigned adds 2^64 to it, which adds the other operand to
        // the high half; that is taken off again. For -1 * 1 the unsigned high half is 0, and
        // subtracting 1 gives -1.
        if constexpr (std::is_signed_v<T>) {
            if (a < 0)
                h -= ub;
            if (b < 0)
                h -= ua;
        }
        return static_cast<T>(h);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<T>((static_cast<std::int64_t>(a) * b) >> (8 * sizeof(T)));
    } else {
        return static_cast<T>((static_cast<std::uint64_t>(a) * b) >> (8 * sizeof(T)));
    }
}

// Gives 0 or 1. A comparison that does not exist for the kind of type, such as lo on floats or equ
// on integers, gives 0.
template <class T> inline std::uint64_t compare(Cmp c, T a, T b)
{
    if constexpr (std::is_floating_point_v<T>) {
        const bool unordered = std::isnan(a) || std::isnan(b);
        switch (c) {
        case Cmp::eq: return !unordered && a == b;
        // The ordered test matters here: in C++ a NaN is != to everything.
        case Cmp::ne: return !unordered && a != b;
        case Cmp::lt: return !unordered && a < b;
        case Cmp::le: return !unordered && a <= b;
        case Cmp::gt: return !unordered && a > b;
        case Cmp::ge: return !unordered && a >= b;
        case Cmp::equ: return unordered || a == b;
        case Cmp::neu: return unordered || a != b;
        case Cmp::ltu: return unordered || a < b;
        case Cmp::leu: return unordered || a <= b;
        case Cmp::gtu: return unordered || a > b;
        case Cmp::geu: return unordered || a >= b;
        case Cmp::num: return !unordered;
        case Cmp::nan: return unordered;
        default: return false;
        }
    } else {
        using U = std::make_unsigned_t<T>;
        switch (c) {
        case Cmp::eq: return a == b;
        case Cmp::ne: return a != b;
        case Cmp::lt: return a < b;
        case Cmp::le: return a <= b;
        case Cmp::gt: return a > b;
        case Cmp::ge: return a >= b;
        // These four order by bit pattern even when T is signed: -1 is not lo 1, as it reads as
        // the largest unsigned value.
        case Cmp::lo: return static_cast<U>(a) < static_cast<U>(b);
        case Cmp::ls: return static_cast<U>(a) <= static_cast<U>(b);
        case Cmp::hi: return static_cast<U>(a) > static_cast<U>(b);
        case Cmp::hs: return static_cast<U>(a) >= static_cast<U>(b);
        default: return false;
        }
    }
}

// The sum is formed in 64 bits and then clamped, so T may have at most 32 bits. For s32,
// 2147483647 + 1 stays 2147483647; for u32, 0 - 1 gives 0.
template <class T> inline T saturating_add(T a, T b, bool sub)
{
    const std::int64_t r = sub ? static_cast<std::int64_t>(a) - b : static_cast<std::int64_t>(a) + b;
    return static_cast<T>(std::clamp<std::int64_t>(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

} // namespace simcuda::ptx
