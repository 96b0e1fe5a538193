// A meaning (meanings.h) on register slots: each operand read as the type its
// parameter has, the result written as the type it returns. Both the general
// path (plain.cpp) and the lane loops (lane_loops.inc) run a lane this way,
// so that the two cannot differ; each makes its own loop around it.
#pragma once

#include "simcuda/ptx/meanings.h"

#include <cstdint>

namespace simcuda::ptx {

template <auto F, class = decltype(F)> struct on_slots;
template <auto F, class R, class A> struct on_slots<F, R (*)(A)> {
    static constexpr unsigned arity = 1;
    static std::uint64_t lane(std::uint64_t a, std::uint64_t, std::uint64_t) { return put<R>(F(get<A>(a))); }
};
template <auto F, class R, class A, class B> struct on_slots<F, R (*)(A, B)> {
    static constexpr unsigned arity = 2;
    static std::uint64_t lane(std::uint64_t a, std::uint64_t b, std::uint64_t) { return put<R>(F(get<A>(a), get<B>(b))); }
};
template <auto F, class R, class A, class B, class C> struct on_slots<F, R (*)(A, B, C)> {
    static constexpr unsigned arity = 3;
    static std::uint64_t lane(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return put<R>(F(get<A>(a), get<B>(b), get<C>(c))); }
};

template <class M> constexpr bool low_bits_only = [] {
    if constexpr (requires { M::low_bits_only; })
        return M::low_bits_only;
    else
        return false;
}();

// One lane of the plain form (no .sat, .ftz, rounded to nearest) of O for T.
template <Op O, class T> inline std::uint64_t plain_lane(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    using M = meaning<O>;
    if constexpr (std::is_floating_point_v<T>)
        return on_slots<&M::template floating<T>>::lane(a, b, c);
    else
        return on_slots<&M::template integer<T>>::lane(a, b, c);
}

// The general path: O over the lanes in m of a warp's register file (slot *
// 32 + lane), for the instruction's type and modifiers. False when O has no
// meaning for that type (the decoder refuses those).
bool run_lanes(std::uint64_t* regs, const Insn& in, std::uint32_t m);

// add on one half or a pair, as `in` (atom.add on halves).
std::uint64_t half_add(const Insn& in, std::uint64_t a, std::uint64_t b);

} // namespace simcuda::ptx
