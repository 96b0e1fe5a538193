#include "simcuda/ptx/lane_ops.h"

#include "simcuda/ptx/alu.h"
#include "simcuda/ptx/lanes.h"
#include "simcuda/ptx/values.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace simcuda::ptx {
namespace {

std::uint64_t* slot(std::uint64_t* regs, std::uint32_t s) { return regs + static_cast<std::size_t>(s) * warp_size; }

// The operations, as the Alu computes them for 32- and 64-bit types and
// floats rounded to nearest without .ftz or .sat.
struct Add {
    template <class T> T operator()(T a, T b) const
    {
        if constexpr (std::is_floating_point_v<T>)
            return a + b;
        else
            return static_cast<T>(static_cast<wrap_t<T>>(a) + static_cast<wrap_t<T>>(b));
    }
};
struct Sub {
    template <class T> T operator()(T a, T b) const
    {
        if constexpr (std::is_floating_point_v<T>)
            return a - b;
        else
            return static_cast<T>(static_cast<wrap_t<T>>(a) - static_cast<wrap_t<T>>(b));
    }
};
struct Mul {
    template <class T> T operator()(T a, T b) const
    {
        if constexpr (std::is_floating_point_v<T>)
            return a * b;
        else
            return static_cast<T>(static_cast<wrap_t<T>>(a) * static_cast<wrap_t<T>>(b));
    }
};
struct Div {
    template <class T> T operator()(T a, T b) const { return a / b; } // floats only: integers divide by zero
};
struct And {
    template <class T> T operator()(T a, T b) const { return static_cast<T>(a & b); }
};
struct Or {
    template <class T> T operator()(T a, T b) const { return static_cast<T>(a | b); }
};
struct Xor {
    template <class T> T operator()(T a, T b) const { return static_cast<T>(a ^ b); }
};
struct Min {
    template <class T> T operator()(T a, T b) const { return std::min(a, b); }
};
struct Max {
    template <class T> T operator()(T a, T b) const { return std::max(a, b); }
};

template <class T, class F> void binary(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t)
{
    std::uint64_t* d = slot(r, in.d[0]);
    const std::uint64_t* a = slot(r, in.a);
    const std::uint64_t* b = slot(r, in.b);
    each_lane(m, [&](unsigned l) { d[l] = put<T>(F{}(get<T>(a[l]), get<T>(b[l]))); });
}

template <class T> void mad_lo(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t)
{
    using U = wrap_t<T>;
    std::uint64_t* d = slot(r, in.d[0]);
    const std::uint64_t* a = slot(r, in.a);
    const std::uint64_t* b = slot(r, in.b);
    const std::uint64_t* c = slot(r, in.c);
    each_lane(m, [&](unsigned l) {
        d[l] = put<T>(static_cast<T>(static_cast<U>(static_cast<U>(get<T>(a[l])) * static_cast<U>(get<T>(b[l])) + static_cast<U>(get<T>(c[l])))));
    });
}

// The product of two 32-bit values in 64 bits (W: the signed or unsigned 64-bit type).
template <class T, class W> void mul_wide(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t)
{
    std::uint64_t* d = slot(r, in.d[0]);
    const std::uint64_t* a = slot(r, in.a);
    const std::uint64_t* b = slot(r, in.b);
    each_lane(m, [&](unsigned l) { d[l] = put<W>(static_cast<W>(static_cast<W>(get<T>(a[l])) * static_cast<W>(get<T>(b[l])))); });
}

template <class T> void shl(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t)
{
    constexpr unsigned bits = 8 * sizeof(T);
    std::uint64_t* d = slot(r, in.d[0]);
    const std::uint64_t* a = slot(r, in.a);
    const std::uint64_t* b = slot(r, in.b);
    each_lane(m, [&](unsigned l) {
        const std::uint32_t s = static_cast<std::uint32_t>(b[l]);
        d[l] = put<T>(s >= bits ? T(0) : static_cast<T>(static_cast<wrap_t<T>>(get<T>(a[l])) << s));
    });
}

// Shifts by an immediate amount, below the type's width, fixed in `value`: the same for every lane.
template <class T> void shl_by(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t value)
{
    std::uint64_t* d = slot(r, in.d[0]);
    const std::uint64_t* a = slot(r, in.a);
    const unsigned s = static_cast<unsigned>(value);
    each_lane(m, [&](unsigned l) { d[l] = put<T>(static_cast<T>(static_cast<wrap_t<T>>(get<T>(a[l])) << s)); });
}

template <class T> void shr_by(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t value)
{
    std::uint64_t* d = slot(r, in.d[0]);
    const std::uint64_t* a = slot(r, in.a);
    const unsigned s = static_cast<unsigned>(value);
    each_lane(m, [&](unsigned l) { d[l] = put<T>(static_cast<T>(get<T>(a[l]) >> s)); });
}

template <class T> void shr(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t)
{
    constexpr unsigned bits = 8 * sizeof(T);
    std::uint64_t* d = slot(r, in.d[0]);
    const std::uint64_t* a = slot(r, in.a);
    const std::uint64_t* b = slot(r, in.b);
    each_lane(m, [&](unsigned l) {
        const std::uint32_t s = std::min<std::uint32_t>(static_cast<std::uint32_t>(b[l]), bits);
        const T x = get<T>(a[l]);
        if constexpr (std::is_signed_v<T>)
            d[l] = put<T>(s >= bits ? static_cast<T>(x < 0 ? -1 : 0) : static_cast<T>(x >> s));
        else
            d[l] = put<T>(s >= bits ? T(0) : static_cast<T>(x >> s));
    });
}

template <class T, Cmp C> void setp(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t)
{
    std::uint64_t* d = slot(r, in.d[0]);
    const std::uint64_t* a = slot(r, in.a);
    const std::uint64_t* b = slot(r, in.b);
    each_lane(m, [&](unsigned l) { d[l] = compare(C, get<T>(a[l]), get<T>(b[l])); });
}

template <std::uint64_t Mask> void mov(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t)
{
    std::uint64_t* d = slot(r, in.d[0]);
    const std::uint64_t* a = slot(r, in.a);
    each_lane(m, [&](unsigned l) { d[l] = a[l] & Mask; });
}

void selp(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t)
{
    std::uint64_t* d = slot(r, in.d[0]);
    const std::uint64_t* a = slot(r, in.a);
    const std::uint64_t* b = slot(r, in.b);
    const std::uint64_t* c = slot(r, in.c);
    each_lane(m, [&](unsigned l) { d[l] = (c[l] & 1) ? a[l] : b[l]; });
}

void cvta(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t)
{
    const std::uint64_t base = in.space == Space::shared ? shared_window
                               : in.space == Space::local ? local_window
                               : in.space == Space::param ? param_window : 0;
    const std::uint64_t delta = in.op == Op::cvta ? base : std::uint64_t{0} - base;
    const std::uint64_t width = in.type == Type::u32 || in.type == Type::b32 ? 0xFFFFFFFFu : ~std::uint64_t{0};
    std::uint64_t* d = slot(r, in.d[0]);
    const std::uint64_t* a = slot(r, in.a);
    each_lane(m, [&](unsigned l) { d[l] = (a[l] + delta) & width; });
}

// A parameter's value, read once for the launch.
void fill(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t value)
{
    std::uint64_t* d = slot(r, in.d[0]);
    each_lane(m, [&](unsigned l) { d[l] = value; });
}

void float_generic(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t) { Alu(r).float_op(in, m); }

template <class T> void fma(std::uint64_t* r, const Insn& in, std::uint32_t m, std::uint64_t)
{
    if constexpr (std::is_same_v<T, float>)
        fma_lanes_f32(slot(r, in.d[0]), slot(r, in.a), slot(r, in.b), slot(r, in.c), m);
    else
        fma_lanes_f64(slot(r, in.d[0]), slot(r, in.a), slot(r, in.b), slot(r, in.c), m);
}

template <class T> LaneOp compare_op(Cmp c)
{
    switch (c) {
    case Cmp::eq: return setp<T, Cmp::eq>;
    case Cmp::ne: return setp<T, Cmp::ne>;
    case Cmp::lt: return setp<T, Cmp::lt>;
    case Cmp::le: return setp<T, Cmp::le>;
    case Cmp::gt: return setp<T, Cmp::gt>;
    case Cmp::ge: return setp<T, Cmp::ge>;
    default: break;
    }
    if constexpr (!std::is_floating_point_v<T>) {
        switch (c) {
        case Cmp::lo: return setp<T, Cmp::lo>;
        case Cmp::ls: return setp<T, Cmp::ls>;
        case Cmp::hi: return setp<T, Cmp::hi>;
        case Cmp::hs: return setp<T, Cmp::hs>;
        default: break;
        }
    }
    return nullptr;
}

template <class T> LaneOp integer_op(const Insn& in)
{
    if (in.sat)
        return nullptr;
    switch (in.op) {
    case Op::add: return binary<T, Add>;
    case Op::sub: return binary<T, Sub>;
    case Op::mul_lo: return binary<T, Mul>;
    case Op::mad_lo: return mad_lo<T>;
    case Op::and_: return binary<T, And>;
    case Op::or_: return binary<T, Or>;
    case Op::xor_: return binary<T, Xor>;
    case Op::min: return binary<T, Min>;
    case Op::max: return binary<T, Max>;
    case Op::shl: return shl<T>;
    case Op::shr: return shr<T>;
    case Op::mul_wide:
        if constexpr (sizeof(T) == 4)
            return mul_wide<T, std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;
        return nullptr;
    case Op::setp: return in.combine == 0 && in.vec == 1 ? compare_op<T>(in.cmp) : nullptr;
    default: return nullptr;
    }
}

template <class T> LaneOp float_op(const Insn& in)
{
    const bool plain = !in.ftz && !in.sat && (in.round == Round::none || in.round == Round::rn);
    switch (in.op) {
    case Op::add: return plain ? binary<T, Add> : float_generic;
    case Op::sub: return plain ? binary<T, Sub> : float_generic;
    case Op::mul_lo: return plain ? binary<T, Mul> : float_generic;
    case Op::div: return plain ? binary<T, Div> : float_generic;
    case Op::fma: return plain ? fma<T> : float_generic;
    case Op::abs: case Op::neg: case Op::min: case Op::max: case Op::sqrt: case Op::rsqrt: case Op::rcp:
    case Op::sin: case Op::cos: case Op::ex2: case Op::lg2:
        return float_generic;
    case Op::setp: return in.combine == 0 && in.vec == 1 && !in.ftz ? compare_op<T>(in.cmp) : nullptr;
    default: return nullptr;
    }
}

LaneOp typed_op(const Insn& in)
{
    switch (in.type) {
    case Type::u32: case Type::b32: return integer_op<std::uint32_t>(in);
    case Type::s32: return integer_op<std::int32_t>(in);
    case Type::u64: case Type::b64: return integer_op<std::uint64_t>(in);
    case Type::s64: return integer_op<std::int64_t>(in);
    case Type::f32: return float_op<float>(in);
    case Type::f64: return float_op<double>(in);
    default: return nullptr;
    }
}

} // namespace

LaneOp lane_op(const Insn& in)
{
    switch (in.op) {
    case Op::mov: {
        const unsigned bytes = type_bytes(in.type);
        return bytes == 8 ? mov<~std::uint64_t{0}> : bytes == 4 ? mov<0xFFFFFFFFu> : nullptr;
    }
    case Op::selp: return selp;
    case Op::cvta: case Op::cvta_to: return cvta;
    default: return typed_op(in);
    }
}

LaneStep shift_step(const Insn& in, const Kernel& kernel)
{
    if ((in.op != Op::shl && in.op != Op::shr) || lane_op(in) == nullptr)
        return {};
    for (const auto& [slot, value] : kernel.constants) {
        if (slot != in.b)
            continue;
        const std::uint32_t amount = static_cast<std::uint32_t>(value);
        if (amount >= 8 * type_bytes(in.type))
            return {};
        switch (in.type) {
        case Type::u32: case Type::b32: return {in.op == Op::shl ? shl_by<std::uint32_t> : shr_by<std::uint32_t>, amount};
        case Type::s32: return {in.op == Op::shl ? shl_by<std::int32_t> : shr_by<std::int32_t>, amount};
        case Type::u64: case Type::b64: return {in.op == Op::shl ? shl_by<std::uint64_t> : shr_by<std::uint64_t>, amount};
        case Type::s64: return {in.op == Op::shl ? shl_by<std::int64_t> : shr_by<std::int64_t>, amount};
        default: return {};
        }
    }
    return {};
}

LaneStep parameter_step(const Insn& in, const Kernel& kernel, const std::byte* params, std::size_t size, int address_size)
{
    if (in.op != Op::ld || in.space != Space::param || !in.uniform_address || in.vec != 1)
        return {};
    std::uint64_t address = 0;
    for (const auto& [slot, value] : kernel.constants)
        if (slot == in.a)
            address = value;
    address += static_cast<std::uint64_t>(in.offset);
    if (address_size == 32)
        address = static_cast<std::uint32_t>(address);
    const unsigned bytes = type_bytes(in.type);
    if (bytes == 0 || address > size || bytes > size - address)
        return {}; // the warp's own load reports it
    std::uint64_t raw = 0;
    std::memcpy(&raw, params + address, bytes); // little-endian, as every host this runs on
    // Widened as a load widens: signed types by their sign, the rest with zeros.
    std::uint64_t value = raw;
    switch (in.type) {
    case Type::s8: value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(raw))); break;
    case Type::s16: value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(raw))); break;
    case Type::s32: value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(raw))); break;
    default: break;
    }
    return {fill, value};
}

} // namespace simcuda::ptx
