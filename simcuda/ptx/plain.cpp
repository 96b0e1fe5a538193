// The general path of the instructions whose meaning is lane by lane
// (Meaning::lanes): from the row to meaning<Op>, by the instruction's type,
// with its modifiers around the meaning. What the reference path runs, and
// the fast path for every form without a loop of its own.
#include "simcuda/ptx/lane_meaning.h"

#include "simcuda/ptx/half.h"
#include "simcuda/ptx/lanes.h"

#include <array>
#include <cmath>
#include <utility>

namespace simcuda::ptx {
namespace {

struct Lanes {
    std::uint64_t* d;
    const std::uint64_t *a, *b, *c;
    Lanes(std::uint64_t* r, const Insn& in)
        : d(r + std::size_t{in.d[0]} * warp_size), a(r + std::size_t{in.a} * warp_size), b(r + std::size_t{in.b} * warp_size),
          c(r + std::size_t{in.c} * warp_size)
    {
    }
};

// f with the first n of x, y, z.
template <unsigned N, class F, class V> inline auto first_of(F&& f, V x, V y, V z)
{
    if constexpr (N == 1)
        return f(x);
    else if constexpr (N == 2)
        return f(x, y);
    else
        return f(x, y, z);
}

template <Op O, class T> bool integers(std::uint64_t* r, const Insn& in, std::uint32_t m)
{
    using M = meaning<O>;
    if constexpr (!detail::integer_meaning<M, T>) {
        return false;
    } else {
        const Lanes s(r, in);
        if constexpr (std::is_same_v<T, std::int32_t> && requires { &M::saturated; }) {
            if (in.sat) {
                each_lane(m, [&](unsigned l) { s.d[l] = on_slots<&M::saturated>::lane(s.a[l], s.b[l], s.c[l]); });
                return true;
            }
        }
        each_lane(m, [&](unsigned l) { s.d[l] = plain_lane<O, T>(s.a[l], s.b[l], s.c[l]); });
        return true;
    }
}

template <Op O, class T> bool floats(std::uint64_t* r, const Insn& in, std::uint32_t m)
{
    using M = meaning<O>;
    if constexpr (!detail::float_meaning<M, T>) {
        return false;
    } else {
        const Lanes s(r, in);
        const bool nearest = in.round == Round::none || in.round == Round::rn;
        if (!in.ftz && !in.sat && nearest) {
            // The usual case: loops the compiler can vectorise.
            each_lane(m, [&](unsigned l) { s.d[l] = plain_lane<O, T>(s.a[l], s.b[l], s.c[l]); });
            return true;
        }
        constexpr unsigned n = on_slots<&M::template floating<T>>::arity;
        const bool ftz = in.ftz, sat = in.sat;
        const Round rd = in.round;
        const auto arg = [ftz](std::uint64_t v) { return flush_denormal(get<T>(v), ftz); };
        const auto fin = [ftz, sat](T v) { return put<T>(saturate(flush_denormal(v, ftz), sat)); };
        if constexpr (requires { M::rounded(T{}, Round{}); } || requires { M::rounded(T{}, T{}, Round{}); }
                      || requires { M::rounded(T{}, T{}, T{}, Round{}); }) {
            if (!nearest) {
                const auto f = [rd](auto... v) { return M::rounded(v..., rd); };
                each_lane(m, [&](unsigned l) { s.d[l] = fin(first_of<n>(f, arg(s.a[l]), arg(s.b[l]), arg(s.c[l]))); });
                return true;
            }
        }
        // Forms without a directed rounding take none.
        const auto f = [](auto... v) { return M::floating(v...); };
        each_lane(m, [&](unsigned l) { s.d[l] = fin(first_of<n>(f, arg(s.a[l]), arg(s.b[l]), arg(s.c[l]))); });
        return true;
    }
}

bool subnormal(Type t, std::uint16_t h) { return !is_bf16(t) && (h & 0x7C00) == 0 && (h & 0x3FF) != 0; }

std::uint16_t flush(Type t, std::uint16_t h, bool ftz) { return ftz && subnormal(t, h) ? static_cast<std::uint16_t>(h & 0x8000) : h; }

// One half: computed in double (exact for add, sub, mul and fma of halves) and rounded once.
template <Op O> std::uint16_t one_half(const Insn& in, std::uint16_t x, std::uint16_t y, std::uint16_t z)
{
    using M = meaning<O>;
    const Type t = in.type;
    x = flush(t, x, in.ftz);
    if constexpr (requires { &M::half_sign; }) {
        return M::half_sign(x);
    } else {
        y = flush(t, y, in.ftz);
        z = flush(t, z, in.ftz);
        constexpr unsigned n = detail::signature<decltype(&M::half)>::arity;
        double v = first_of<n>([](auto... h) { return M::half(h...); }, half_value(t, x), half_value(t, y), half_value(t, z));
        if (in.sat)
            v = std::isnan(v) ? 0.0 : std::fmin(std::fmax(v, 0.0), 1.0);
        if (in.relu && v < 0)
            v = 0; // fma.relu: NaN stays NaN
        return flush(t, half_bits(t, v, in.round), in.ftz);
    }
}

// A half, or a pair of them in the low and high 16 bits.
template <Op O> std::uint64_t halves(const Insn& in, std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    std::uint64_t r = one_half<O>(in, static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(c));
    if (type_bytes(in.type) == 4)
        r |= std::uint64_t{one_half<O>(in, static_cast<std::uint16_t>(a >> 16), static_cast<std::uint16_t>(b >> 16),
                                      static_cast<std::uint16_t>(c >> 16))}
             << 16;
    return r;
}

template <Op O> bool run(std::uint64_t* r, const Insn& in, std::uint32_t m)
{
    using M = meaning<O>;
    bool ran = false;
    switch (type_class(in.type)) {
    case types::integer:
        with_integer(in.type, [&](auto z) { ran = integers<O, decltype(z)>(r, in, m); });
        return ran;
    case types::floating:
        with_float(in.type, [&](auto z) { ran = floats<O, decltype(z)>(r, in, m); });
        return ran;
    case types::half:
        if constexpr (detail::half_meaning<M>) {
            const Lanes s(r, in);
            each_lane(m, [&](unsigned l) { s.d[l] = halves<O>(in, s.a[l], s.b[l], s.c[l]); });
            return true;
        }
        return false;
    case types::predicate:
        if constexpr (detail::predicate_meaning<M>) {
            const Lanes s(r, in);
            each_lane(m, [&](unsigned l) { s.d[l] = on_slots<&M::predicate>::lane(s.a[l], s.b[l], s.c[l]); });
            return true;
        }
        return false;
    default:
        return false;
    }
}

using Run = bool (*)(std::uint64_t*, const Insn&, std::uint32_t);

template <Op O> constexpr Run run_of()
{
    if constexpr (instruction(O).meaning == Meaning::lanes)
        return run<O>;
    else
        return nullptr;
}

template <std::size_t... I> constexpr std::array<Run, sizeof...(I)> runs_of(std::index_sequence<I...>)
{
    return {run_of<static_cast<Op>(I)>()...};
}

constexpr auto runs = runs_of(std::make_index_sequence<static_cast<std::size_t>(Op::count)>{});

} // namespace

bool run_lanes(std::uint64_t* regs, const Insn& in, std::uint32_t m)
{
    const Run f = runs[static_cast<std::size_t>(in.op)];
    return f != nullptr && f(regs, in, m);
}

std::uint64_t half_add(const Insn& in, std::uint64_t a, std::uint64_t b) { return halves<Op::add>(in, a, b, 0); }

} // namespace simcuda::ptx
