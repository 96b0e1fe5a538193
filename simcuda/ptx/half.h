// Half precision (.f16: 5-bit exponent, 10-bit fraction; .bf16: 8 and 7)
// to and from double with each IEEE rounding, done on the bits so that no
// rounding mode of the host is involved.
#pragma once

#include "simcuda/ptx/module.h"

#include <cstdint>

namespace simcuda::ptx {

std::uint16_t to_f16(double x, Round r);
std::uint16_t to_bf16(double x, Round r);
double from_f16(std::uint16_t h);
double from_bf16(std::uint16_t h);

// One half of the type: .f16 and .f16x2 are f16, the others bf16.
inline bool is_bf16(Type t) { return t == Type::bf16 || t == Type::bf16x2; }
inline double half_value(Type t, std::uint64_t bits) { return is_bf16(t) ? from_bf16(static_cast<std::uint16_t>(bits)) : from_f16(static_cast<std::uint16_t>(bits)); }
inline std::uint16_t half_bits(Type t, double v, Round r) { return is_bf16(t) ? to_bf16(v, r) : to_f16(v, r); }

} // namespace simcuda::ptx
