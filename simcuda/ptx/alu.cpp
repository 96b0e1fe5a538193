#include "simcuda/ptx/alu.h"
#include "simcuda/ptx/half.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace simcuda::ptx {
namespace {

// libm's fma is a call per lane; the machine's own instruction, where it has
// one, gives the same single rounding. Not on Windows: there the C library's
// fma rounds otherwise, and results stay those of the library everywhere in
// that build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define SIMCUDA_FUSED_LANES 1
const bool has_fma = __builtin_cpu_supports("fma");

// Plain loops: a lambda would not share this function's target.
__attribute__((target("fma"))) void fused_lanes(float* /*type tag*/, std::uint64_t* d, const std::uint64_t* a,
                                                const std::uint64_t* b, const std::uint64_t* c, std::uint32_t m)
{
    if (m == all_lanes) {
        for (unsigned l = 0; l < warp_size; ++l)
            d[l] = put<float>(__builtin_fmaf(get<float>(a[l]), get<float>(b[l]), get<float>(c[l])));
        return;
    }
    for (; m != 0; m &= m - 1) {
        const unsigned l = static_cast<unsigned>(std::countr_zero(m));
        d[l] = put<float>(__builtin_fmaf(get<float>(a[l]), get<float>(b[l]), get<float>(c[l])));
    }
}

__attribute__((target("fma"))) void fused_lanes(double* /*type tag*/, std::uint64_t* d, const std::uint64_t* a,
                                                const std::uint64_t* b, const std::uint64_t* c, std::uint32_t m)
{
    if (m == all_lanes) {
        for (unsigned l = 0; l < warp_size; ++l)
            d[l] = put<double>(__builtin_fma(get<double>(a[l]), get<double>(b[l]), get<double>(c[l])));
        return;
    }
    for (; m != 0; m &= m - 1) {
        const unsigned l = static_cast<unsigned>(std::countr_zero(m));
        d[l] = put<double>(__builtin_fma(get<double>(a[l]), get<double>(b[l]), get<double>(c[l])));
    }
}
#endif

template <class T>
void fma_lanes(std::uint64_t* d, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c, std::uint32_t m)
{
#if defined(SIMCUDA_FUSED_LANES)
    if (has_fma) {
        fused_lanes(static_cast<T*>(nullptr), d, a, b, c, m);
        return;
    }
#endif
    each_lane(m, [&](unsigned l) { d[l] = put<T>(std::fma(get<T>(a[l]), get<T>(b[l]), get<T>(c[l]))); });
}

} // namespace

void fma_lanes_f32(std::uint64_t* d, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c, std::uint32_t m)
{
    fma_lanes<float>(d, a, b, c, m);
}

void fma_lanes_f64(std::uint64_t* d, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c, std::uint32_t m)
{
    fma_lanes<double>(d, a, b, c, m);
}

void Alu::set_value(const Insn& in, std::uint32_t m)
{
    std::uint64_t* d = reg(in.d[0]);
    const std::uint64_t* a = reg(in.a);
    const std::uint64_t* b = reg(in.b);
    const std::uint64_t* c = reg(in.c);
    const std::uint64_t flip = in.combine_negated ? 1 : 0;
    const bool float_result = in.type == Type::f32;
    const std::uint64_t yes = float_result ? 0x3F800000u : 0xFFFFFFFFu;
    each_lane(m, [&](unsigned l) {
        if (type_bytes(in.stype) == 4 && is_half(in.stype)) {
            // A pair: each half 0xFFFF (or 1.0 in a half result) where it holds
            std::uint64_t r = 0;
            for (unsigned shift : {0u, 16u}) {
                const std::uint64_t t = combine(in.combine, compare(in.cmp, half_value(in.stype, a[l] >> shift),
                                                                    half_value(in.stype, b[l] >> shift)), c[l] ^ flip);
                r |= (t ? (is_half(in.type) ? 0x3C00u : 0xFFFFu) : 0u) << shift;
            }
            d[l] = r;
            return;
        }
        std::uint64_t t = 0;
        if (is_half(in.stype))
            t = compare(in.cmp, half_value(in.stype, a[l]), half_value(in.stype, b[l]));
        else
            with_number(in.stype, [&](auto z) {
                using T = decltype(z);
                t = compare(in.cmp, get<T>(a[l]), get<T>(b[l]));
            });
        d[l] = combine(in.combine, t, c[l] ^ flip) ? yes : 0;
    });
}

void Alu::set_predicate(const Insn& in, std::uint32_t m)
{
    if (is_half(in.type)) {
        half_compare(in, m);
        return;
    }
    with_number(in.type, [&](auto z) {
        using T = decltype(z);
        switch (in.cmp) {
        case Cmp::eq: compare_lanes<T, Cmp::eq>(in, m); break;
        case Cmp::ne: compare_lanes<T, Cmp::ne>(in, m); break;
        case Cmp::lt: compare_lanes<T, Cmp::lt>(in, m); break;
        case Cmp::le: compare_lanes<T, Cmp::le>(in, m); break;
        case Cmp::gt: compare_lanes<T, Cmp::gt>(in, m); break;
        case Cmp::ge: compare_lanes<T, Cmp::ge>(in, m); break;
        case Cmp::lo: compare_lanes<T, Cmp::lo>(in, m); break;
        case Cmp::ls: compare_lanes<T, Cmp::ls>(in, m); break;
        case Cmp::hi: compare_lanes<T, Cmp::hi>(in, m); break;
        case Cmp::hs: compare_lanes<T, Cmp::hs>(in, m); break;
        case Cmp::equ: compare_lanes<T, Cmp::equ>(in, m); break;
        case Cmp::neu: compare_lanes<T, Cmp::neu>(in, m); break;
        case Cmp::ltu: compare_lanes<T, Cmp::ltu>(in, m); break;
        case Cmp::leu: compare_lanes<T, Cmp::leu>(in, m); break;
        case Cmp::gtu: compare_lanes<T, Cmp::gtu>(in, m); break;
        case Cmp::geu: compare_lanes<T, Cmp::geu>(in, m); break;
        case Cmp::num: compare_lanes<T, Cmp::num>(in, m); break;
        case Cmp::nan: compare_lanes<T, Cmp::nan>(in, m); break;
        }
    });
}

void Alu::bit_field(const Insn& in, std::uint32_t m)
{
    std::uint64_t* d = reg(in.d[0]);
    const std::uint64_t* a = reg(in.a);
    const std::uint64_t* b = reg(in.b);
    const std::uint64_t* c = reg(in.c);
    const unsigned bits = 8 * type_bytes(in.type);
    const std::uint64_t full = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    switch (in.op) {
    case Op::bfe: {
        const bool sign = is_signed(in.type);
        each_lane(m, [&](unsigned l) {
            const unsigned pos = static_cast<unsigned>(b[l] & 0xFF), len = static_cast<unsigned>(c[l] & 0xFF);
            const std::uint64_t x = a[l] & full;
            const std::uint64_t fill = sign && len != 0 ? (x >> std::min(pos + len - 1, bits - 1)) & 1 : 0;
            std::uint64_t r = 0;
            for (unsigned i = 0; i < bits; ++i) {
                const std::uint64_t bit = i < len && pos + i < bits ? (x >> (pos + i)) & 1 : fill;
                r |= bit << i;
            }
            d[l] = r & full;
        });
        break;
    }
    case Op::bfi: {
        const std::uint64_t* len_slot = reg(in.d[1]);
        each_lane(m, [&](unsigned l) {
            const unsigned pos = static_cast<unsigned>(c[l] & 0xFF), len = static_cast<unsigned>(len_slot[l] & 0xFF);
            std::uint64_t r = b[l] & full;
            for (unsigned i = 0; i < len && pos + i < bits; ++i)
                r = (r & ~(std::uint64_t{1} << (pos + i))) | (((a[l] >> i) & 1) << (pos + i));
            d[l] = r;
        });
        break;
    }
    case Op::prmt:
        each_lane(m, [&](unsigned l) {
            const std::uint64_t bytes = (a[l] & 0xFFFFFFFFu) | ((b[l] & 0xFFFFFFFFu) << 32);
            std::uint32_t r = 0;
            for (unsigned i = 0; i < 4; ++i) {
                const unsigned nibble = static_cast<unsigned>(c[l] >> (4 * i)) & 0xF;
                std::uint32_t byte = static_cast<std::uint32_t>(bytes >> (8 * (nibble & 7))) & 0xFF;
                if (nibble & 8)
                    byte = (byte & 0x80) ? 0xFF : 0;
                r |= byte << (8 * i);
            }
            d[l] = r;
        });
        break;
    case Op::shf_l:
    case Op::shf_r: {
        const bool left = in.op == Op::shf_l, clamp = in.clamp;
        each_lane(m, [&](unsigned l) {
            const std::uint32_t s = static_cast<std::uint32_t>(c[l]);
            const unsigned n = clamp ? std::min<std::uint32_t>(s, 32) : (s & 31);
            const std::uint64_t joined = (a[l] & 0xFFFFFFFFu) | ((b[l] & 0xFFFFFFFFu) << 32);
            d[l] = left ? static_cast<std::uint32_t>((joined << n) >> 32) : static_cast<std::uint32_t>(joined >> n);
        });
        break;
    }
    default: break;
    }
}

void Alu::integer_op(const Insn& in, std::uint32_t m)
{
    with_integer(in.type, [&](auto z) {
        using T = decltype(z);
        using U = wrap_t<T>;
        constexpr unsigned bits = 8 * sizeof(T);
        switch (in.op) {
        case Op::add:
            if (in.sat && std::is_same_v<T, std::int32_t>)
                binary<T>(in, m, [](T a, T b) { return saturating_add(a, b, false); });
            else
                binary<T>(in, m, [](T a, T b) { return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b))); });
            break;
        case Op::sub:
            if (in.sat && std::is_same_v<T, std::int32_t>)
                binary<T>(in, m, [](T a, T b) { return saturating_add(a, b, true); });
            else
                binary<T>(in, m, [](T a, T b) { return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b))); });
            break;
        case Op::mul_lo:
            // Promoted to unsigned of at least int's width: no signed overflow.
            binary<T>(in, m, [](T a, T b) {
                using P = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, U>;
                return static_cast<T>(static_cast<U>(static_cast<P>(static_cast<U>(a)) * static_cast<P>(static_cast<U>(b))));
            });
            break;
        case Op::mul_hi: binary<T>(in, m, [](T a, T b) { return mul_high(a, b); }); break;
        case Op::mul24_lo:
            binary<T>(in, m, [](T a, T b) {
                const std::int64_t x = std::is_signed_v<T> ? (static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << 40) >> 40) : (a & 0xFFFFFF);
                const std::int64_t y = std::is_signed_v<T> ? (static_cast<std::int64_t>(static_cast<std::uint64_t>(b) << 40) >> 40) : (b & 0xFFFFFF);
                return static_cast<T>(static_cast<std::uint64_t>(x * y));
            });
            break;
        case Op::mul_wide:
        case Op::mad_wide:
            if constexpr (sizeof(T) <= 4) {
                using W = std::conditional_t<std::is_signed_v<T>, std::conditional_t<sizeof(T) == 4, std::int64_t, std::int32_t>,
                                             std::conditional_t<sizeof(T) == 4, std::uint64_t, std::uint32_t>>;
                using WU = std::make_unsigned_t<W>;
                std::uint64_t* d = reg(in.d[0]);
                const std::uint64_t* a = reg(in.a);
                const std::uint64_t* b = reg(in.b);
                const std::uint64_t* c = reg(in.c);
                if (in.op == Op::mad_wide)
                    each_lane(m, [&](unsigned l) {
                        const WU p = static_cast<WU>(static_cast<W>(get<T>(a[l])) * static_cast<W>(get<T>(b[l])));
                        d[l] = put<W>(static_cast<W>(static_cast<WU>(p + static_cast<WU>(get<W>(c[l])))));
                    });
                else
                    each_lane(m, [&](unsigned l) { d[l] = put<W>(static_cast<W>(static_cast<W>(get<T>(a[l])) * static_cast<W>(get<T>(b[l])))); });
            }
            break;
        case Op::mad_lo:
        case Op::mad_hi:
        case Op::mad24_lo: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            const std::uint64_t* b = reg(in.b);
            const std::uint64_t* c = reg(in.c);
            using P = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, U>;
            if (in.op == Op::mad_lo)
                each_lane(m, [&](unsigned l) {
                    const U p = static_cast<U>(static_cast<P>(static_cast<U>(get<T>(a[l]))) * static_cast<P>(static_cast<U>(get<T>(b[l]))));
                    d[l] = put<T>(static_cast<T>(static_cast<U>(p + static_cast<U>(get<T>(c[l])))));
                });
            else if (in.op == Op::mad_hi)
                each_lane(m, [&](unsigned l) {
                    const U p = static_cast<U>(mul_high(get<T>(a[l]), get<T>(b[l])));
                    d[l] = put<T>(static_cast<T>(static_cast<U>(p + static_cast<U>(get<T>(c[l])))));
                });
            else
                each_lane(m, [&](unsigned l) {
                    const U p = static_cast<U>((static_cast<std::uint64_t>(get<T>(a[l])) & 0xFFFFFF) * (static_cast<std::uint64_t>(get<T>(b[l])) & 0xFFFFFF));
                    d[l] = put<T>(static_cast<T>(static_cast<U>(p + static_cast<U>(get<T>(c[l])))));
                });
            break;
        }
        case Op::div: binary<T>(in, m, [](T a, T b) { return int_div(a, b); }); break;
        case Op::rem: binary<T>(in, m, [](T a, T b) { return int_rem(a, b); }); break;
        case Op::abs:
            unary<T>(in, m, [](T a) { return a < 0 ? static_cast<T>(U(0) - static_cast<U>(a)) : a; });
            break;
        case Op::neg: unary<T>(in, m, [](T a) { return static_cast<T>(U(0) - static_cast<U>(a)); }); break;
        case Op::min: binary<T>(in, m, [](T a, T b) { return std::min(a, b); }); break;
        case Op::max: binary<T>(in, m, [](T a, T b) { return std::max(a, b); }); break;
        case Op::and_: binary<T>(in, m, [](T a, T b) { return static_cast<T>(a & b); }); break;
        case Op::or_: binary<T>(in, m, [](T a, T b) { return static_cast<T>(a | b); }); break;
        case Op::xor_: binary<T>(in, m, [](T a, T b) { return static_cast<T>(a ^ b); }); break;
        case Op::not_: unary<T>(in, m, [](T a) { return static_cast<T>(~a); }); break;
        case Op::cnot: unary<T>(in, m, [](T a) { return static_cast<T>(a == 0 ? 1 : 0); }); break;
        case Op::shl: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            const std::uint64_t* b = reg(in.b);
            each_lane(m, [&](unsigned l) {
                const std::uint32_t s = static_cast<std::uint32_t>(b[l]);
                d[l] = put<T>(s >= bits ? T(0) : static_cast<T>(static_cast<U>(get<T>(a[l])) << s));
            });
            break;
        }
        case Op::shr: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            const std::uint64_t* b = reg(in.b);
            each_lane(m, [&](unsigned l) {
                const std::uint32_t s = std::min<std::uint32_t>(static_cast<std::uint32_t>(b[l]), bits);
                const T x = get<T>(a[l]);
                if constexpr (std::is_signed_v<T>)
                    d[l] = put<T>(s >= bits ? static_cast<T>(x < 0 ? -1 : 0) : static_cast<T>(x >> s));
                else
                    d[l] = put<T>(s >= bits ? T(0) : static_cast<T>(x >> s));
            });
            break;
        }
        case Op::popc: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            each_lane(m, [&](unsigned l) { d[l] = static_cast<std::uint64_t>(std::popcount(static_cast<U>(get<T>(a[l])))); });
            break;
        }
        case Op::clz: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            each_lane(m, [&](unsigned l) { d[l] = static_cast<std::uint64_t>(std::countl_zero(static_cast<U>(get<T>(a[l])))); });
            break;
        }
        case Op::brev:
            unary<T>(in, m, [](T a) {
                U x = static_cast<U>(a), y = 0;
                for (unsigned i = 0; i < bits; ++i, x >>= 1)
                    y = static_cast<U>((y << 1) | (x & 1));
                return static_cast<T>(y);
            });
            break;
        default: break;
        }
    });
}

// The usual case, round to nearest without .ftz or .sat: loops the compiler
// can vectorise. False for the rest.
template <class T> bool Alu::plain_float_op(const Insn& in, std::uint32_t m)
{
    switch (in.op) {
    case Op::add: binary<T>(in, m, [](T a, T b) { return a + b; }); return true;
    case Op::sub: binary<T>(in, m, [](T a, T b) { return a - b; }); return true;
    case Op::mul_lo: binary<T>(in, m, [](T a, T b) { return a * b; }); return true;
    case Op::div: binary<T>(in, m, [](T a, T b) { return a / b; }); return true;
    case Op::fma: fma_lanes<T>(reg(in.d[0]), reg(in.a), reg(in.b), reg(in.c), m); return true;
    default: return false;
    }
}

void Alu::float_op(const Insn& in, std::uint32_t m)
{
    with_float(in.type, [&](auto z) {
        using T = decltype(z);
        if (!in.ftz && !in.sat && (in.round == Round::none || in.round == Round::rn) && plain_float_op<T>(in, m))
            return;
        const bool ftz = in.ftz, sat = in.sat;
        const Round rd = in.round;
        const bool nearest = rd == Round::none || rd == Round::rn;
        auto fin = [ftz, sat](T v) { return saturate(flush_denormal(v, ftz), sat); };
        auto arg = [ftz](T v) { return flush_denormal(v, ftz); };
        switch (in.op) {
        case Op::add:
            if (nearest) binary<T>(in, m, [&](T a, T b) { return fin(arg(a) + arg(b)); });
            else binary<T>(in, m, [&](T a, T b) { return fin(round_add(arg(a), arg(b), rd)); });
            break;
        case Op::sub:
            if (nearest) binary<T>(in, m, [&](T a, T b) { return fin(arg(a) - arg(b)); });
            else binary<T>(in, m, [&](T a, T b) { return fin(round_sub(arg(a), arg(b), rd)); });
            break;
        case Op::mul_lo:
            if (nearest) binary<T>(in, m, [&](T a, T b) { return fin(arg(a) * arg(b)); });
            else binary<T>(in, m, [&](T a, T b) { return fin(round_mul(arg(a), arg(b), rd)); });
            break;
        case Op::div:
            if (nearest) binary<T>(in, m, [&](T a, T b) { return fin(arg(a) / arg(b)); });
            else binary<T>(in, m, [&](T a, T b) { return fin(round_div(arg(a), arg(b), rd)); });
            break;
        case Op::fma: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            const std::uint64_t* b = reg(in.b);
            const std::uint64_t* c = reg(in.c);
            if (nearest)
                each_lane(m, [&](unsigned l) { d[l] = put<T>(fin(std::fma(arg(get<T>(a[l])), arg(get<T>(b[l])), arg(get<T>(c[l]))))); });
            else
                each_lane(m, [&](unsigned l) { d[l] = put<T>(fin(round_fma(arg(get<T>(a[l])), arg(get<T>(b[l])), arg(get<T>(c[l])), rd))); });
            break;
        }
        case Op::abs: unary<T>(in, m, [&](T a) { return fin(std::fabs(arg(a))); }); break;
        case Op::neg: unary<T>(in, m, [&](T a) { return fin(-arg(a)); }); break;
        case Op::min: binary<T>(in, m, [&](T a, T b) { return fin(std::fmin(arg(a), arg(b))); }); break;
        case Op::max: binary<T>(in, m, [&](T a, T b) { return fin(std::fmax(arg(a), arg(b))); }); break;
        case Op::sqrt:
            if (nearest) unary<T>(in, m, [&](T a) { return fin(std::sqrt(arg(a))); });
            else unary<T>(in, m, [&](T a) { return fin(round_sqrt(arg(a), rd)); });
            break;
        case Op::rsqrt: unary<T>(in, m, [&](T a) { return fin(T(1) / std::sqrt(arg(a))); }); break;
        case Op::rcp:
            if (nearest) unary<T>(in, m, [&](T a) { return fin(T(1) / arg(a)); });
            else unary<T>(in, m, [&](T a) { return fin(round_div(T(1), arg(a), rd)); });
            break;
        case Op::sin: unary<T>(in, m, [&](T a) { return fin(std::sin(arg(a))); }); break;
        case Op::cos: unary<T>(in, m, [&](T a) { return fin(std::cos(arg(a))); }); break;
        case Op::ex2: unary<T>(in, m, [&](T a) { return fin(std::exp2(arg(a))); }); break;
        case Op::lg2: unary<T>(in, m, [&](T a) { return fin(std::log2(arg(a))); }); break;
        default: break;
        }
    });
}

} // namespace simcuda::ptx
