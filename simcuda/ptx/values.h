// Register values: every slot holds 64 bits; an instruction reads and writes
// the low bits of its type, integers sign- or zero-extended to fill the slot.
#pragma once

#include "simcuda/ptx/module.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace simcuda::ptx {

template <class T> inline T get(std::uint64_t v)
{
    if constexpr (std::is_same_v<T, float>)
        return std::bit_cast<float>(static_cast<std::uint32_t>(v));
    else if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<double>(v);
    else if constexpr (std::is_same_v<T, bool>)
        return (v & 1) != 0; // a predicate's slot holds 0 or 1
    else
        return static_cast<T>(v);
}

template <class T> inline std::uint64_t put(T v)
{
    if constexpr (std::is_same_v<T, float>)
        return std::bit_cast<std::uint32_t>(v);
    else if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<std::uint64_t>(v);
    else if constexpr (std::is_same_v<T, bool>)
        return v ? 1 : 0;
    else
        return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v));
}

// Calls f with a value of the C++ type of an integer PTX type.
template <class F> inline bool with_integer(Type t, F&& f)
{
    switch (t) {
    case Type::b8: case Type::u8: f(std::uint8_t{}); return true;
    case Type::b16: case Type::u16: f(std::uint16_t{}); return true;
    case Type::b32: case Type::u32: f(std::uint32_t{}); return true;
    case Type::b64: case Type::u64: f(std::uint64_t{}); return true;
    case Type::s8: f(std::int8_t{}); return true;
    case Type::s16: f(std::int16_t{}); return true;
    case Type::s32: f(std::int32_t{}); return true;
    case Type::s64: f(std::int64_t{}); return true;
    default: return false;
    }
}

template <class F> inline bool with_float(Type t, F&& f)
{
    switch (t) {
    case Type::f32: f(float{}); return true;
    case Type::f64: f(double{}); return true;
    default: return false;
    }
}

template <class F> inline bool with_number(Type t, F&& f)
{
    return with_integer(t, f) || with_float(t, f);
}

// Wrap-around arithmetic is done unsigned, where C++ defines it.
template <class T> using wrap_t = std::make_unsigned_t<T>;

// Division by zero gives all ones (the quotient) and the dividend (the
// remainder); the one signed overflow, MIN / -1, gives MIN and 0.
template <class T> inline T int_div(T a, T b)
{
    if (b == 0)
        return static_cast<T>(-1);
    if constexpr (std::is_signed_v<T>)
        if (a == std::numeric_limits<T>::min() && b == -1)
            return a;
    return static_cast<T>(a / b);
}

template <class T> inline T int_rem(T a, T b)
{
    if (b == 0)
        return a;
    if constexpr (std::is_signed_v<T>)
        if (b == -1)
            return 0;
    return static_cast<T>(a % b);
}

// IEEE results in the directed rounding modes (rounding.cpp).
float round_add(float a, float b, Round r);
double round_add(double a, double b, Round r);
float round_sub(float a, float b, Round r);
double round_sub(double a, double b, Round r);
float round_mul(float a, float b, Round r);
double round_mul(double a, double b, Round r);
float round_fma(float a, float b, float c, Round r);
double round_fma(double a, double b, double c, Round r);
float round_div(float a, float b, Round r);
double round_div(double a, double b, Round r);
float round_sqrt(float a, Round r);
double round_sqrt(double a, Round r);

// cvt between any two supported types, with its rounding, .sat and .ftz.
std::uint64_t convert(const Insn& in, std::uint64_t value);
// cvt to .f16x2 or .bf16x2 from two sources: a to the upper half, b to the lower.
std::uint64_t convert_pair(const Insn& in, std::uint64_t a, std::uint64_t b);

} // namespace simcuda::ptx
