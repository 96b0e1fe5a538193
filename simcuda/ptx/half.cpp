#include "simcuda/ptx/half.h"

#include <cmath>

namespace simcuda::ptx {
namespace {

struct Format {
    int fraction;  // bits after the point
    int exponent;  // bits of the exponent
    std::uint16_t nan;
    int bias() const { return (1 << (exponent - 1)) - 1; }
    int min_exponent() const { return 1 - bias(); }
    std::uint16_t infinity() const { return static_cast<std::uint16_t>(((1 << exponent) - 1) << fraction); }
};

constexpr Format f16{10, 5, 0x7FFF};
constexpr Format bf16{7, 8, 0x7FFF};

// q rounded to an integer in mode r, for a value of the given sign.
double round_to_integer(double q, bool negative, Round r)
{
    switch (r) {
    case Round::rz: return std::trunc(q);
    case Round::rm: return negative ? std::ceil(q) : std::floor(q);
    case Round::rp: return negative ? std::floor(q) : std::ceil(q);
    default: return std::nearbyint(q); // ties to even under the default mode
    }
}

std::uint16_t encode(double x, Round r, const Format& f)
{
    if (std::isnan(x))
        return f.nan;
    const bool negative = std::signbit(x);
    const std::uint16_t sign = negative ? static_cast<std::uint16_t>(0x8000) : 0;
    const double a = std::fabs(x);
    const std::uint16_t largest = static_cast<std::uint16_t>(f.infinity() - 1);
    // Overflow goes to infinity or stops at the largest finite value, by mode.
    const bool to_infinity = r == Round::none || r == Round::rn || r == Round::rni || (r == Round::rp && !negative)
                             || (r == Round::rm && negative);
    const auto overflow = [&] { return static_cast<std::uint16_t>(sign | (to_infinity ? f.infinity() : largest)); };
    if (std::isinf(a))
        return static_cast<std::uint16_t>(sign | f.infinity());
    if (a == 0)
        return sign;
    int e;
    std::frexp(a, &e); // a = m * 2^e, m in [0.5, 1)
    e -= 1;            // a = m' * 2^e, m' in [1, 2)
    if (e > f.bias())
        return overflow();
    const int scale = (e < f.min_exponent() ? f.min_exponent() : e) - f.fraction;
    const double q = round_to_integer(std::ldexp(a, -scale), negative, r);
    if (q == 0)
        return sign;
    // q counts units of 2^scale: at most 2^(fraction+1), which carries into the exponent.
    int biased = scale + f.fraction + f.bias();
    std::uint32_t units = static_cast<std::uint32_t>(q);
    if (e < f.min_exponent()) {
        // Subnormal: 2^fraction units is the smallest normal, which the encoding already says.
        return static_cast<std::uint16_t>(sign | units);
    }
    if (units == (2u << f.fraction)) {
        units >>= 1;
        ++biased;
    }
    if (biased >= (1 << f.exponent) - 1)
        return overflow();
    return static_cast<std::uint16_t>(sign | (biased << f.fraction) | (units - (1u << f.fraction)));
}

double decode(std::uint16_t h, const Format& f)
{
    const bool negative = h & 0x8000;
    const int biased = (h >> f.fraction) & ((1 << f.exponent) - 1);
    const std::uint32_t fraction = h & ((1u << f.fraction) - 1);
    double v;
    if (biased == (1 << f.exponent) - 1)
        v = fraction ? std::nan("") : INFINITY;
    else if (biased == 0)
        v = std::ldexp(static_cast<double>(fraction), f.min_exponent() - f.fraction);
    else
        v = std::ldexp(static_cast<double>(fraction | (1u << f.fraction)), biased - f.bias() - f.fraction);
    return negative ? -v : v;
}

} // namespace

std::uint16_t to_f16(double x, Round r) { return encode(x, r, f16); }
std::uint16_t to_bf16(double x, Round r) { return encode(x, r, bf16); }
double from_f16(std::uint16_t h) { return decode(h, f16); }
double from_bf16(std::uint16_t h) { return decode(h, bf16); }

} // namespace simcuda::ptx
