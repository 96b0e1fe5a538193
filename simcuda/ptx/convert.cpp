// cvt: integer widths with sign or zero extension and saturation, float to
// integer with the integer rounding and clamping, integer and float to float
// in the IEEE rounding modes (built with -frounding-math, see rounding.cpp).
#include "simcuda/ptx/half.h"
#include "simcuda/ptx/round_mode.h"
#include "simcuda/ptx/values.h"

#include <cmath>

namespace simcuda::ptx {
namespace {

struct Number {
    bool is_float = false;
    bool negative_int = false; // signed source below zero
    std::int64_t s = 0;
    std::uint64_t u = 0;
    double f = 0;
};

double round_integral(double x, Round r)
{
    switch (r) {
    case Round::rni: return std::nearbyint(x); // to nearest even under the default mode
    case Round::rmi: return std::floor(x);
    case Round::rpi: return std::ceil(x);
    default: return std::trunc(x);
    }
}

float flush(float f)
{
    return std::fpclassify(f) == FP_SUBNORMAL ? std::copysign(0.0f, f) : f;
}

template <class D> std::uint64_t float_to_int(double x)
{
    if (std::isnan(x))
        return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<D>::min());
    // 2^bits (unsigned) or 2^(bits-1) (signed), exactly representable.
    constexpr double hi = std::is_signed_v<D> ? -lo : 2.0 * (static_cast<double>(std::numeric_limits<D>::max() / 2 + 1));
    if (x <= lo)
        return put<D>(std::numeric_limits<D>::min());
    if (x >= hi)
        return put<D>(std::numeric_limits<D>::max());
    return put<D>(static_cast<D>(x));
}

template <class D> std::uint64_t int_to_int(const Number& n, bool sat)
{
    if (sat) {
        if (n.negative_int) {
            if constexpr (!std::is_signed_v<D>)
                return 0;
            else if (n.s < static_cast<std::int64_t>(std::numeric_limits<D>::min()))
                return put<D>(std::numeric_limits<D>::min());
        } else if (n.u > static_cast<std::uint64_t>(std::numeric_limits<D>::max())) {
            return put<D>(std::numeric_limits<D>::max());
        }
    }
    return put<D>(static_cast<D>(n.u));
}

// A half's value is exact in a double; integers up to 2^53 are too.
double source_value(const Insn& in, std::uint64_t v)
{
    if (is_half(in.stype))
        return half_value(in.stype, v);
    if (in.stype == Type::f32) {
        const float f = get<float>(v);
        return in.ftz ? flush(f) : f;
    }
    if (in.stype == Type::f64)
        return get<double>(v);
    double d = 0;
    with_integer(in.stype, [&](auto z) {
        using S = decltype(z);
        d = static_cast<double>(get<S>(v));
    });
    return d;
}

std::uint64_t convert_half(const Insn& in, std::uint64_t v)
{
    const bool integral = in.round == Round::rni || in.round == Round::rzi || in.round == Round::rmi || in.round == Round::rpi;
    double x = source_value(in, v);
    if (integral)
        x = round_integral(x, in.round);
    if (is_half(in.type)) {
        if (in.sat)
            x = std::isnan(x) ? 0.0 : std::fmin(std::fmax(x, 0.0), 1.0);
        if (in.relu && !std::isnan(x) && x < 0)
            x = 0;
        return half_bits(in.type, x, integral ? Round::rn : in.round);
    }
    if (in.type == Type::f64)
        return put(x);
    if (in.type == Type::f32) {
        float f = static_cast<float>(x); // exact: a half always fits
        if (in.sat)
            f = std::isnan(f) ? 0.0f : std::fmin(std::fmax(f, 0.0f), 1.0f);
        return put(in.ftz ? flush(f) : f);
    }
    std::uint64_t out = 0;
    with_integer(in.type, [&](auto z) {
        using D = decltype(z);
        out = float_to_int<D>(round_integral(x, in.round));
    });
    return out;
}

} // namespace

std::uint64_t convert_pair(const Insn& in, std::uint64_t a, std::uint64_t b)
{
    // The first source goes to the upper half.
    Insn one = in;
    one.type = in.type == Type::f16x2 ? Type::f16 : Type::bf16;
    return (convert(one, a) << 16) | convert(one, b);
}

std::uint64_t convert(const Insn& in, std::uint64_t v)
{
    if (is_half(in.type) || is_half(in.stype))
        return convert_half(in, v);
    Number n;
    with_integer(in.stype, [&](auto z) {
        using S = decltype(z);
        const S x = get<S>(v);
        if constexpr (std::is_signed_v<S>) {
            n.s = x;
            n.u = static_cast<std::uint64_t>(n.s);
            n.negative_int = x < 0;
        } else {
            n.u = x;
            n.s = static_cast<std::int64_t>(n.u);
        }
    });
    float f32 = 0;
    if (in.stype == Type::f32) {
        f32 = get<float>(v);
        if (in.ftz)
            f32 = flush(f32);
        n.is_float = true;
        n.f = f32;
    } else if (in.stype == Type::f64) {
        n.is_float = true;
        n.f = get<double>(v);
    }
    std::uint64_t out = 0;
    if (!is_float(in.type)) {
        with_integer(in.type, [&](auto z) {
            using D = decltype(z);
            out = n.is_float ? float_to_int<D>(round_integral(n.f, in.round)) : int_to_int<D>(n, in.sat);
        });
        return out;
    }
    const bool integral = in.round == Round::rni || in.round == Round::rzi || in.round == Round::rmi || in.round == Round::rpi;
    if (in.type == Type::f64) {
        double d;
        if (n.is_float)
            d = integral ? round_integral(n.f, in.round) : n.f;
        else if (is_signed(in.stype))
            d = in_mode(in.round, [&] { volatile std::int64_t s = n.s; return static_cast<double>(s); });
        else
            d = in_mode(in.round, [&] { volatile std::uint64_t u = n.u; return static_cast<double>(u); });
        if (in.sat)
            d = std::isnan(d) ? 0.0 : std::fmin(std::fmax(d, 0.0), 1.0);
        return put(d);
    }
    float f;
    if (in.stype == Type::f32)
        f = integral ? static_cast<float>(round_integral(f32, in.round)) : f32;
    else if (n.is_float)
        f = integral ? static_cast<float>(round_integral(n.f, in.round))
                     : in_mode(in.round, [&] { volatile double d = n.f; return static_cast<float>(d); });
    else if (is_signed(in.stype))
        f = in_mode(in.round, [&] { volatile std::int64_t s = n.s; return static_cast<float>(s); });
    else
        f = in_mode(in.round, [&] { volatile std::uint64_t u = n.u; return static_cast<float>(u); });
    if (in.sat)
        f = std::isnan(f) ? 0.0f : std::fmin(std::fmax(f, 0.0f), 1.0f);
    if (in.ftz)
        f = flush(f);
    return put(f);
}

} // namespace simcuda::ptx
