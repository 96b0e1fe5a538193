// Arithmetic on .f16, .bf16 and their pairs: each half computed in double
// (exact for add, sub and mul of halves) and rounded once to its format.
#include "simcuda/ptx/alu.h"
#include "simcuda/ptx/half.h"

#include <cmath>

namespace simcuda::ptx {
namespace {

bool subnormal(Type t, std::uint16_t h) { return !is_bf16(t) && (h & 0x7C00) == 0 && (h & 0x3FF) != 0; }

std::uint16_t flush(Type t, std::uint16_t h, bool ftz) { return ftz && subnormal(t, h) ? static_cast<std::uint16_t>(h & 0x8000) : h; }

std::uint16_t one_half(const Insn& in, std::uint16_t x, std::uint16_t y, std::uint16_t z)
{
    const Type t = in.type;
    const Round r = in.round;
    x = flush(t, x, in.ftz);
    y = flush(t, y, in.ftz);
    z = flush(t, z, in.ftz);
    switch (in.op) {
    case Op::neg: return static_cast<std::uint16_t>(x ^ 0x8000);
    case Op::abs: return static_cast<std::uint16_t>(x & 0x7FFF);
    default: break;
    }
    const double a = half_value(t, x), b = half_value(t, y), c = half_value(t, z);
    double v = 0;
    switch (in.op) {
    case Op::add: v = a + b; break;
    case Op::sub: v = a - b; break;
    case Op::mul_lo: v = a * b; break;
    case Op::fma: v = std::fma(a, b, c); break;
    case Op::min: v = std::isnan(a) && std::isnan(b) ? NAN : std::fmin(a, b); break;
    case Op::max: v = std::isnan(a) && std::isnan(b) ? NAN : std::fmax(a, b); break;
    case Op::relu_min: v = std::isnan(a) || std::isnan(b) ? NAN : std::fmax(std::fmin(a, b), 0.0); break;
    case Op::relu_max: v = std::isnan(a) || std::isnan(b) ? NAN : std::fmax(std::fmax(a, b), 0.0); break;
    case Op::ex2: v = std::exp2(a); break;
    case Op::tanh: v = std::tanh(a); break;
    default: break;
    }
    if (in.sat)
        v = std::isnan(v) ? 0.0 : std::fmin(std::fmax(v, 0.0), 1.0);
    if (in.relu && v < 0)
        v = 0; // fma.relu: NaN stays NaN
    return flush(t, half_bits(t, v, r), in.ftz);
}

} // namespace

std::uint64_t Alu::half_add(const Insn& in, std::uint64_t a, std::uint64_t b)
{
    std::uint64_t r = one_half(in, static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b), 0);
    if (type_bytes(in.type) == 4)
        r |= std::uint64_t{one_half(in, static_cast<std::uint16_t>(a >> 16), static_cast<std::uint16_t>(b >> 16), 0)} << 16;
    return r;
}

void Alu::half_op(const Insn& in, std::uint32_t m)
{
    std::uint64_t* d = reg(in.d[0]);
    const std::uint64_t* a = reg(in.a);
    const std::uint64_t* b = reg(in.b);
    const std::uint64_t* c = reg(in.c);
    const bool pair = type_bytes(in.type) == 4;
    each_lane(m, [&](unsigned l) {
        std::uint64_t r = one_half(in, static_cast<std::uint16_t>(a[l]), static_cast<std::uint16_t>(b[l]),
                                   static_cast<std::uint16_t>(c[l]));
        if (pair)
            r |= std::uint64_t{one_half(in, static_cast<std::uint16_t>(a[l] >> 16), static_cast<std::uint16_t>(b[l] >> 16),
                                        static_cast<std::uint16_t>(c[l] >> 16))}
                 << 16;
        d[l] = r;
    });
}

void Alu::half_compare(const Insn& in, std::uint32_t m)
{
    std::uint64_t* d = reg(in.d[0]);
    std::uint64_t* q = in.pair ? reg(in.d[1]) : nullptr;
    const std::uint64_t* a = reg(in.a);
    const std::uint64_t* b = reg(in.b);
    const std::uint64_t* c = reg(in.c);
    const std::uint64_t flip = in.combine_negated ? 1 : 0;
    const bool pair = type_bytes(in.type) == 4;
    each_lane(m, [&](unsigned l) {
        const auto result = [&](unsigned shift) {
            return compare(in.cmp, half_value(in.type, a[l] >> shift), half_value(in.type, b[l] >> shift));
        };
        const std::uint64_t low = result(0);
        if (pair) {
            // p|q: the low halves' comparison and the high halves'
            d[l] = combine(in.combine, low, c[l] ^ flip);
            if (q)
                q[l] = combine(in.combine, result(16), c[l] ^ flip);
        } else {
            d[l] = combine(in.combine, low, c[l] ^ flip);
            if (q)
                q[l] = combine(in.combine, low ^ 1, c[l] ^ flip);
        }
    });
}

} // namespace simcuda::ptx
