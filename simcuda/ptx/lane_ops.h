// Register-to-register instructions picked once per launch: a direct call of
// a loop made for the instruction's operation and type, in place of the
// switches on operation, type and modifiers that would run otherwise.
#pragma once

#include "simcuda/ptx/module.h"

#include <cstdint>

namespace simcuda::ptx {

// Runs an instruction over the lanes in m of a warp's register file (slot * 32 + lane).
using LaneOp = void (*)(std::uint64_t* regs, const Insn& in, std::uint32_t m);

// The loop for `in`, or null when the warp's own dispatch runs it: memory,
// control, and operations or modifiers too rare to be worth a loop of their own.
LaneOp lane_op(const Insn& in);

} // namespace simcuda::ptx
