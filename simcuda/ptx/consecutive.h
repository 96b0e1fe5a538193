// Loads and stores whose lanes lie side by side whenever the first and the
// last lane do: the address is a value the same in every lane plus a small
// multiple of the thread's x index or lane number, made by instructions that
// each write their register once and run before the access on every way
// there. One comparison of two lanes then stands for the test of all 32.
#pragma once

#include "simcuda/ptx/module.h"

#include <cstdint>
#include <vector>

namespace simcuda::ptx {

// Per instruction: true for the loads and stores that qualify. `writes` as
// write_counts gives them; `preset` marks the instructions run for every lane
// before a warp starts (the plan's prefill and parameter fills).
std::vector<bool> consecutive_accesses(const Kernel& kernel, const std::vector<std::uint32_t>& writes, const std::vector<bool>& preset);

} // namespace simcuda::ptx
