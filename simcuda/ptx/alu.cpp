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
    case Op::bfi: {
        const std::uint64_t* len_slot = reg(in.e);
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

} // namespace simcuda::ptx
