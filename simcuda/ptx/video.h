// The SIMD video instructions (vadd4, vabsdiff2, vset4 ...) on one lane's
// 32-bit operands.
#pragma once

#include "simcuda/ptx/module.h"

#include <cstdint>

namespace simcuda::ptx {

std::uint32_t video_lane(const Insn& in, std::uint32_t a, std::uint32_t b, std::uint32_t c);

} // namespace simcuda::ptx
