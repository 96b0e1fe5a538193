// The plain meaning, one lane at a time, of every instruction whose row in
// the table of instructions says Meaning::lanes: a specialisation of
// `meaning` per operation, with a member for each class of types its row
// claims. The general path (plain.cpp) and the lane loops (lane_loops.inc)
// are both made from these, so that each meaning is written here only.
//
// The members, each for the rows that claim its class:
//   integer<T>(a, ...)   .b .u .s; the operands' and the result's types are the
//                        member's own (a shift's amount is u32, .wide's result
//                        twice as wide), read from and written to the slots
//   saturated(a, b)      integer .sat (s32)
//   floating<T>(a, ...)  .f32 .f64 rounded to nearest; .ftz and .sat are
//                        applied around it
//   rounded<T>(a, ..., r) the same in a directed rounding, where the row has one
//   half(a, ...)         each half of .f16 .bf16 (and their pairs) exactly in
//                        double, rounded once to its format after; or
//   half_sign(x)         on the half's bits, for those that only touch its sign
//   predicate(a, ...)    .pred
//   low_bits_only        integer: the result's low 32 bits depend on the
//                        operands' low 32 bits alone (the loops then skip the
//                        narrowing of 32-bit lanes)
// The number of operands is that of the member's parameters (before r).
#pragma once

#include "simcuda/ptx/instructions.h"
#include "simcuda/ptx/lanes.h"
#include "simcuda/ptx/values.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace simcuda::ptx {

template <Op> struct meaning; // a row of Meaning::lanes without one fails to compile (below)

// The double-width type of .wide: s32 to s64, u16 to u32 ...
template <class T> using wide_t = std::conditional_t<std::is_signed_v<T>, std::conditional_t<sizeof(T) == 4, std::int64_t, std::int32_t>,
                                                     std::conditional_t<sizeof(T) == 4, std::uint64_t, std::uint32_t>>;
// A product in unsigned of at least int's width: no signed overflow, no promotion to int.
template <class T> using product_t = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, wrap_t<T>>;

template <class T> inline T wrapped_mul(T a, T b)
{
    return static_cast<T>(static_cast<wrap_t<T>>(static_cast<product_t<T>>(static_cast<wrap_t<T>>(a)) * static_cast<product_t<T>>(static_cast<wrap_t<T>>(b))));
}
template <class T> inline T wrapped_add(T a, T b) { return static_cast<T>(static_cast<wrap_t<T>>(static_cast<wrap_t<T>>(a) + static_cast<wrap_t<T>>(b))); }

// The low 24 bits of a 32-bit value, sign-extended for signed types.
template <class T> inline std::int64_t low24(T v)
{
    const auto x = static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    return std::is_signed_v<T> ? static_cast<std::int64_t>(x << 40) >> 40 : static_cast<std::int64_t>(x);
}

template <> struct meaning<Op::add> {
    static constexpr bool low_bits_only = true;
    template <class T> static T integer(T a, T b) { return wrapped_add(a, b); }
    static std::int32_t saturated(std::int32_t a, std::int32_t b) { return saturating_add(a, b, false); }
    template <class T> static T floating(T a, T b) { return a + b; }
    template <class T> static T rounded(T a, T b, Round r) { return round_add(a, b, r); }
    static double half(double a, double b) { return a + b; }
};

template <> struct meaning<Op::sub> {
    static constexpr bool low_bits_only = true;
    template <class T> static T integer(T a, T b) { return static_cast<T>(static_cast<wrap_t<T>>(static_cast<wrap_t<T>>(a) - static_cast<wrap_t<T>>(b))); }
    static std::int32_t saturated(std::int32_t a, std::int32_t b) { return saturating_add(a, b, true); }
    template <class T> static T floating(T a, T b) { return a - b; }
    template <class T> static T rounded(T a, T b, Round r) { return round_sub(a, b, r); }
    static double half(double a, double b) { return a - b; }
};

template <> struct meaning<Op::mul_lo> {
    static constexpr bool low_bits_only = true;
    template <class T> static T integer(T a, T b) { return wrapped_mul(a, b); }
    template <class T> static T floating(T a, T b) { return a * b; }
    template <class T> static T rounded(T a, T b, Round r) { return round_mul(a, b, r); }
    static double half(double a, double b) { return a * b; }
};

template <> struct meaning<Op::mul_hi> {
    template <class T> static T integer(T a, T b) { return mul_high(a, b); }
};

template <> struct meaning<Op::mul_wide> {
    template <class T> requires(sizeof(T) <= 4) static wide_t<T> integer(T a, T b)
    {
        return static_cast<wide_t<T>>(static_cast<wide_t<T>>(a) * static_cast<wide_t<T>>(b));
    }
};

template <> struct meaning<Op::mad_lo> {
    static constexpr bool low_bits_only = true;
    template <class T> static T integer(T a, T b, T c) { return wrapped_add(wrapped_mul(a, b), c); }
};

template <> struct meaning<Op::mad_hi> {
    template <class T> static T integer(T a, T b, T c) { return wrapped_add(mul_high(a, b), c); }
};

template <> struct meaning<Op::mad_wide> {
    template <class T> requires(sizeof(T) <= 4) static wide_t<T> integer(T a, T b, wide_t<T> c)
    {
        return wrapped_add(meaning<Op::mul_wide>::integer(a, b), c);
    }
};

template <> struct meaning<Op::mul24_lo> {
    template <class T> static T integer(T a, T b) { return static_cast<T>(static_cast<std::uint64_t>(low24(a) * low24(b))); }
};

template <> struct meaning<Op::mad24_lo> {
    template <class T> static T integer(T a, T b, T c) { return wrapped_add(meaning<Op::mul24_lo>::integer(a, b), c); }
};

// Bits 16 to 47 of the 48-bit product.
template <> struct meaning<Op::mul24_hi> {
    template <class T> static T integer(T a, T b) { return static_cast<T>(static_cast<std::uint64_t>(low24(a) * low24(b)) >> 16); }
};

template <> struct meaning<Op::mad24_hi> {
    template <class T> static T integer(T a, T b, T c) { return wrapped_add(meaning<Op::mul24_hi>::integer(a, b), c); }
};

template <> struct meaning<Op::div> {
    template <class T> static T integer(T a, T b) { return int_div(a, b); }
    template <class T> static T floating(T a, T b) { return a / b; }
    template <class T> static T rounded(T a, T b, Round r) { return round_div(a, b, r); }
};

template <> struct meaning<Op::rem> {
    template <class T> static T integer(T a, T b) { return int_rem(a, b); }
};

template <> struct meaning<Op::abs> {
    template <class T> static T integer(T a) { return a < 0 ? static_cast<T>(wrap_t<T>(0) - static_cast<wrap_t<T>>(a)) : a; }
    template <class T> static T floating(T a) { return std::fabs(a); }
    static std::uint16_t half_sign(std::uint16_t x) { return static_cast<std::uint16_t>(x & 0x7FFF); }
};

template <> struct meaning<Op::neg> {
    template <class T> static T integer(T a) { return static_cast<T>(wrap_t<T>(0) - static_cast<wrap_t<T>>(a)); }
    template <class T> static T floating(T a) { return -a; }
    static std::uint16_t half_sign(std::uint16_t x) { return static_cast<std::uint16_t>(x ^ 0x8000); }
};

// Halves: NaN only when both are (as fmin), relu: when either is.
template <> struct meaning<Op::min> {
    template <class T> static T integer(T a, T b) { return std::min(a, b); }
    template <class T> static T floating(T a, T b) { return std::fmin(a, b); }
    static double half(double a, double b) { return std::isnan(a) && std::isnan(b) ? NAN : std::fmin(a, b); }
};

template <> struct meaning<Op::max> {
    template <class T> static T integer(T a, T b) { return std::max(a, b); }
    template <class T> static T floating(T a, T b) { return std::fmax(a, b); }
    static double half(double a, double b) { return std::isnan(a) && std::isnan(b) ? NAN : std::fmax(a, b); }
};

template <> struct meaning<Op::relu_min> {
    template <class T> static T integer(T a, T b) { return std::max(std::min(a, b), T(0)); }
    static double half(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : std::fmax(std::fmin(a, b), 0.0); }
};

template <> struct meaning<Op::relu_max> {
    template <class T> static T integer(T a, T b) { return std::max(std::max(a, b), T(0)); }
    static double half(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : std::fmax(std::fmax(a, b), 0.0); }
};

template <> struct meaning<Op::and_> {
    static constexpr bool low_bits_only = true;
    template <class T> static T integer(T a, T b) { return static_cast<T>(a & b); }
    static bool predicate(bool a, bool b) { return a && b; }
};

template <> struct meaning<Op::or_> {
    static constexpr bool low_bits_only = true;
    template <class T> static T integer(T a, T b) { return static_cast<T>(a | b); }
    static bool predicate(bool a, bool b) { return a || b; }
};

template <> struct meaning<Op::xor_> {
    static constexpr bool low_bits_only = true;
    template <class T> static T integer(T a, T b) { return static_cast<T>(a ^ b); }
    static bool predicate(bool a, bool b) { return a != b; }
};

template <> struct meaning<Op::not_> {
    template <class T> static T integer(T a) { return static_cast<T>(~a); }
    static bool predicate(bool a) { return !a; }
};

template <> struct meaning<Op::cnot> {
    template <class T> static T integer(T a) { return static_cast<T>(a == 0 ? 1 : 0); }
    static bool predicate(bool a) { return !a; }
};

// Amounts past the width shift every bit out (the sign's copies, for signed shr).
template <> struct meaning<Op::shl> {
    static constexpr bool low_bits_only = true;
    template <class T> static T integer(T a, std::uint32_t s)
    {
        return s >= 8 * sizeof(T) ? T(0) : static_cast<T>(static_cast<wrap_t<T>>(a) << s);
    }
};

template <> struct meaning<Op::shr> {
    template <class T> static T integer(T a, std::uint32_t s)
    {
        if (s >= 8 * sizeof(T))
            return std::is_signed_v<T> && a < 0 ? T(-1) : T(0);
        return static_cast<T>(a >> s);
    }
};

template <> struct meaning<Op::popc> {
    template <class T> static std::uint32_t integer(T a) { return static_cast<std::uint32_t>(std::popcount(static_cast<wrap_t<T>>(a))); }
};

template <> struct meaning<Op::clz> {
    template <class T> static std::uint32_t integer(T a) { return static_cast<std::uint32_t>(std::countl_zero(static_cast<wrap_t<T>>(a))); }
};

template <> struct meaning<Op::brev> {
    template <class T> static T integer(T a)
    {
        wrap_t<T> x = static_cast<wrap_t<T>>(a), y = 0;
        for (unsigned i = 0; i < 8 * sizeof(T); ++i, x = static_cast<wrap_t<T>>(x >> 1))
            y = static_cast<wrap_t<T>>((y << 1) | (x & 1));
        return static_cast<T>(y);
    }
};

// bfe d, a, pos, len: len bits of a from pos on (the low 8 bits of each), the
// rest filled with the field's top bit for signed types (past the width: a's).
template <> struct meaning<Op::bfe> {
    template <class T> static T integer(T a, std::uint32_t position, std::uint32_t length)
    {
        constexpr unsigned bits = 8 * sizeof(T);
        const unsigned pos = position & 0xFF, len = length & 0xFF;
        const auto x = static_cast<wrap_t<T>>(a);
        const unsigned top = std::min(pos + len - 1, bits - 1);
        const wrap_t<T> fill = std::is_signed_v<T> && len != 0 ? (x >> top) & 1 : 0;
        wrap_t<T> r = 0;
        for (unsigned i = 0; i < bits; ++i) {
            const wrap_t<T> bit = i < len && pos + i < bits ? (x >> (pos + i)) & 1 : fill;
            r = static_cast<wrap_t<T>>(r | (bit << i));
        }
        return static_cast<T>(r);
    }
};

// sad d, a, b, c: |a - b| + c.
template <> struct meaning<Op::sad> {
    template <class T> static T integer(T a, T b, T c)
    {
        using U = wrap_t<T>;
        const U diff = a > b ? static_cast<U>(static_cast<U>(a) - static_cast<U>(b)) : static_cast<U>(static_cast<U>(b) - static_cast<U>(a));
        return wrapped_add(static_cast<T>(diff), c);
    }
};

template <> struct meaning<Op::fma> {
    template <class T> static T floating(T a, T b, T c) { return std::fma(a, b, c); }
    template <class T> static T rounded(T a, T b, T c, Round r) { return round_fma(a, b, c, r); }
    static double half(double a, double b, double c) { return std::fma(a, b, c); }
};

template <> struct meaning<Op::sqrt> {
    template <class T> static T floating(T a) { return std::sqrt(a); }
    template <class T> static T rounded(T a, Round r) { return round_sqrt(a, r); }
};

// The .approx forms computed exactly: well within the errors allowed.
template <> struct meaning<Op::rsqrt> {
    template <class T> static T floating(T a) { return T(1) / std::sqrt(a); }
};

template <> struct meaning<Op::rcp> {
    template <class T> static T floating(T a) { return T(1) / a; }
    template <class T> static T rounded(T a, Round r) { return round_div(T(1), a, r); }
};

template <> struct meaning<Op::sin> {
    template <class T> static T floating(T a) { return std::sin(a); }
};

template <> struct meaning<Op::cos> {
    template <class T> static T floating(T a) { return std::cos(a); }
};

template <> struct meaning<Op::ex2> {
    template <class T> static T floating(T a) { return std::exp2(a); }
    static double half(double a) { return std::exp2(a); }
};

template <> struct meaning<Op::lg2> {
    template <class T> static T floating(T a) { return std::log2(a); }
};

template <> struct meaning<Op::tanh> {
    template <class T> static T floating(T a) { return std::tanh(a); }
    static double half(double a) { return std::tanh(a); }
};

// copysign d, a, b: b's magnitude with a's sign.
template <> struct meaning<Op::copysign> {
    template <class T> static T floating(T a, T b) { return std::copysign(b, a); }
};

// ---- What the rows ask of their meanings, checked when this compiles ----

namespace detail {

template <class F> struct signature;
template <class R, class... A> struct signature<R (*)(A...)> {
    using result = R;
    static constexpr unsigned arity = sizeof...(A);
};

template <class M, class T> concept integer_meaning = requires { &M::template integer<T>; };
template <class M, class T> concept float_meaning = requires { &M::template floating<T>; };
template <class M> concept half_meaning = requires { &M::half; } || requires { &M::half_sign; };
template <class M> concept predicate_meaning = requires { &M::predicate; };

// The operands a meaning of class C takes (its parameters before a rounding).
template <class M, std::uint8_t C> constexpr unsigned arity_of()
{
    if constexpr (C == types::integer)
        return signature<decltype(&M::template integer<std::uint32_t>)>::arity;
    else if constexpr (C == types::floating)
        return signature<decltype(&M::template floating<float>)>::arity;
    else if constexpr (C == types::predicate)
        return signature<decltype(&M::predicate)>::arity;
    else if constexpr (requires { &M::half; })
        return signature<decltype(&M::half)>::arity;
    else
        return 1; // half_sign
}

template <class M, std::uint8_t C> constexpr bool has_class()
{
    if constexpr (C == types::integer)
        return integer_meaning<M, std::uint32_t> && integer_meaning<M, std::int32_t>;
    else if constexpr (C == types::floating)
        return float_meaning<M, float> && float_meaning<M, double>;
    else if constexpr (C == types::half)
        return half_meaning<M>;
    else
        return predicate_meaning<M>;
}

// A row claiming class C (in `classes`) has its meaning, taking `operands` (0: any).
template <class M, std::uint8_t C> constexpr bool takes(std::uint8_t classes, unsigned operands)
{
    if constexpr (!has_class<M, C>())
        return (classes & C) == 0;
    else
        return (classes & C) == 0 || operands == 0 || arity_of<M, C>() == operands;
}

template <Op O> constexpr bool has_every_meaning()
{
    constexpr Instruction row = instruction(O);
    if constexpr (row.meaning != Meaning::lanes) {
        // A plain form is decoded from its row alone: its meaning lies here too.
        static_assert(row.form == Form::own, "a plain form's row has Meaning::lanes");
        return true;
    } else {
        using M = meaning<O>;
        // A plain form reads as many operands as its meaning takes.
        constexpr unsigned operands = row.form == Form::unary ? 1 : row.form == Form::binary ? 2 : row.form == Form::ternary ? 3 : 0;
        constexpr bool ok = takes<M, types::integer>(row.types, operands) && takes<M, types::floating>(row.types, operands)
                            && takes<M, types::half>(row.types, operands) && takes<M, types::predicate>(row.types, operands)
                            && (row.types & types::none) == 0;
        static_assert(ok, "meaning<Op> has a member for every class of types its row claims, taking its form's operands");
        return ok;
    }
}

template <std::size_t... I> constexpr bool every_row_has_its_meaning(std::index_sequence<I...>)
{
    return (has_every_meaning<static_cast<Op>(I)>() && ...);
}

} // namespace detail

static_assert(detail::every_row_has_its_meaning(std::make_index_sequence<static_cast<std::size_t>(Op::count)>{}),
              "every row of Meaning::lanes has a meaning for each class of types it claims, with its form's operands");

} // namespace simcuda::ptx
