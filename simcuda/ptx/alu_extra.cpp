// Integer and float instructions of forms of their own: bit search, byte
// dot products, truth tables, carry chains, selection by sign, float classes.
#include "simcuda/ptx/alu.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace simcuda::ptx {
namespace {

std::uint32_t bfind(std::uint64_t x, unsigned bits, bool sign, bool shift_amount)
{
    if (bits == 32)
        x &= 0xFFFFFFFFu;
    if (sign && (x >> (bits - 1)) & 1)
        x = ~x & (bits == 64 ? ~std::uint64_t{0} : 0xFFFFFFFFu);
    if (x == 0)
        return 0xFFFFFFFFu;
    const unsigned pos = 63 - static_cast<unsigned>(std::countl_zero(x));
    return shift_amount ? bits - 1 - pos : pos;
}

std::int64_t part(std::uint64_t v, unsigned index, unsigned bits, bool sign)
{
    const std::uint64_t x = (v >> (index * bits)) & ((std::uint64_t{1} << bits) - 1);
    if (sign && (x >> (bits - 1)) & 1)
        return static_cast<std::int64_t>(x) - (std::int64_t{1} << bits);
    return static_cast<std::int64_t>(x);
}

// One byte of prmt's {b, a} in each mode but the default.
unsigned prmt_index(unsigned mode, unsigned s, unsigned i)
{
    switch (mode) {
    case 1: return (s + i) & 7;                     // f4e
    case 2: return (s - i) & 7;                     // b4e
    case 3: return s;                               // rc8
    case 4: return std::max(i, s);                  // ecl
    case 5: return std::min(i, s);                  // ecr
    default: return (i & 1) + 2 * (s & 1);          // rc16
    }
}

} // namespace

void Alu::extra_op(const Insn& in, std::uint32_t m)
{
    std::uint64_t* d = reg(in.d[0]);
    const std::uint64_t* a = reg(in.a);
    const std::uint64_t* b = reg(in.b);
    const std::uint64_t* c = reg(in.c);
    const unsigned bits = 8 * type_bytes(in.type);
    switch (in.op) {
    case Op::bfind: {
        const bool sign = is_signed(in.type), shift = in.shift_amount;
        each_lane(m, [&](unsigned l) { d[l] = bfind(a[l], bits, sign, shift); });
        break;
    }
    case Op::dp4a:
    case Op::dp2a: {
        // stype: b's signedness; type: a's; high: dp2a.hi
        const bool sa = is_signed(in.type), sb = is_signed(in.stype);
        const bool four = in.op == Op::dp4a;
        const unsigned high = in.high ? 1 : 0;
        each_lane(m, [&](unsigned l) {
            std::int64_t sum = part(c[l], 0, 32, sa || sb);
            for (unsigned i = 0; i < (four ? 4u : 2u); ++i)
                sum += part(a[l], i, four ? 8 : 16, sa) * part(b[l], four ? i : i + 2 * high, 8, sb);
            d[l] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum));
        });
        break;
    }
    case Op::slct:
        if (in.stype == Type::f32)
            each_lane(m, [&](unsigned l) {
                const float x = flush_denormal(get<float>(c[l]), in.ftz);
                d[l] = x >= 0.0f ? a[l] : b[l];
            });
        else
            each_lane(m, [&](unsigned l) { d[l] = static_cast<std::int32_t>(c[l]) >= 0 ? a[l] : b[l]; });
        break;
    case Op::lop3:
        // The immediate is a truth table: bit (a<<2 | b<<1 | c) of it is the result.
        each_lane(m, [&](unsigned l) {
            const std::uint32_t lut = static_cast<std::uint32_t>(reg(in.e)[l]);
            std::uint32_t r = 0;
            for (unsigned k = 0; k < 8; ++k) {
                if (!((lut >> k) & 1))
                    continue;
                const std::uint32_t x = (k & 4) ? static_cast<std::uint32_t>(a[l]) : ~static_cast<std::uint32_t>(a[l]);
                const std::uint32_t y = (k & 2) ? static_cast<std::uint32_t>(b[l]) : ~static_cast<std::uint32_t>(b[l]);
                const std::uint32_t z = (k & 1) ? static_cast<std::uint32_t>(c[l]) : ~static_cast<std::uint32_t>(c[l]);
                r |= x & y & z;
            }
            d[l] = r;
        });
        break;
    case Op::prmt:
        each_lane(m, [&](unsigned l) {
            const std::uint64_t bytes = (a[l] & 0xFFFFFFFFu) | ((b[l] & 0xFFFFFFFFu) << 32);
            const unsigned s = static_cast<unsigned>(c[l]) & 3u;
            std::uint32_t r = 0;
            for (unsigned i = 0; i < 4; ++i)
                r |= static_cast<std::uint32_t>((bytes >> (8 * prmt_index(in.mode, s, i))) & 0xFF) << (8 * i);
            d[l] = r;
        });
        break;
    default: break;
    }
}

void Alu::carry_op(const Insn& in, std::uint32_t m)
{
    std::uint64_t* d = reg(in.d[0]);
    std::uint64_t* cc = reg(in.d[1]);
    const std::uint64_t* a = reg(in.a);
    const std::uint64_t* b = reg(in.b);
    const std::uint64_t* c = reg(in.c);
    const bool wide = type_bytes(in.type) == 8;
    const std::uint64_t full = wide ? ~std::uint64_t{0} : 0xFFFFFFFFu;
    const bool in_carry = in.carry_in, out_carry = in.carry_out;
    each_lane(m, [&](unsigned l) {
        const std::uint64_t cin = in_carry ? cc[l] & 1 : 0;
        std::uint64_t x = a[l] & full, y = b[l] & full;
        if (in.op == Op::madc) {
            // mad.lo.cc, madc.hi: the product's half plus c and the carry
            std::uint64_t hi;
            if (wide)
                hi = is_signed(in.type) ? static_cast<std::uint64_t>(mul_high(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y)))
                                        : mul_high_u64(x, y);
            else
                hi = is_signed(in.type) ? static_cast<std::uint64_t>(mul_high(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)))
                                        : (x * y) >> 32;
            x = in.high ? hi & full : (x * y) & full;
            y = c[l] & full;
        }
        std::uint64_t r, carry;
        if (in.op == Op::subc) {
            // As the device does it, a + ~b + 1 for sub.cc and a + ~b + CF for
            // subc: the flag is the carry of that sum (1: no borrow), so that
            // add and subtract chains may feed one another.
            const std::uint64_t ncin = in_carry ? cin : 1;
            r = (x + (~y & full) + ncin) & full;
            carry = (x > y || (x == y && ncin)) ? 1 : 0;
        } else {
            const std::uint64_t s = (x + y) & full;
            r = (s + cin) & full;
            carry = (s < x || (cin && r == 0)) ? 1 : 0;
        }
        d[l] = r;
        if (out_carry)
            cc[l] = carry;
    });
}

void Alu::float_class(const Insn& in, std::uint32_t m)
{
    std::uint64_t* d = reg(in.d[0]);
    const std::uint64_t* a = reg(in.a);
    with_float(in.type, [&](auto z) {
        using T = decltype(z);
        each_lane(m, [&](unsigned l) {
            const T x = get<T>(a[l]);
            const int k = std::fpclassify(x);
            bool r = false;
            switch (static_cast<TestClass>(in.mode)) {
            case TestClass::finite: r = std::isfinite(x); break;
            case TestClass::infinite: r = std::isinf(x); break;
            case TestClass::number: r = !std::isnan(x); break;
            case TestClass::notanumber: r = std::isnan(x); break;
            case TestClass::normal: r = k == FP_NORMAL; break;
            case TestClass::subnormal: r = k == FP_SUBNORMAL; break;
            }
            d[l] = r ? 1 : 0;
        });
    });
}

} // namespace simcuda::ptx
