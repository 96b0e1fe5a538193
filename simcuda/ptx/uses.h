// How a kernel's instructions use its registers and reach one another:
// the counts the planning at load decides by.
#pragma once

#include "simcuda/ptx/module.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace simcuda::ptx {

// The registers a wmma names, beyond the Insn's own fields: `written` for
// those it writes. Nothing for other instructions.
void matrix_slots(const Kernel& kernel, const Insn& in, const std::function<void(std::uint32_t slot, bool written)>& each);

// How many instructions may write each slot, counted generously: every
// destination field whether used or not (unused ones name slot 0), the
// whole of a pack and a wmma's fragment.
std::vector<std::uint32_t> write_counts(const Kernel& kernel);

// How many fields of all instructions name each slot: destinations, sources
// and guards, used or not (unused ones name slot 0).
std::vector<std::uint32_t> name_counts(const Kernel& kernel);

// Per instruction, and one past the end: whether a lane may come to it other
// than from the instruction before (a branch target, a function's start, the
// return from a call).
std::vector<bool> entry_points(const Kernel& kernel);

// Whether any instruction is a call (a call saves and restores the callee's registers whole).
bool makes_calls(const Kernel& kernel);

} // namespace simcuda::ptx
