// What a launch fixes about its kernel's instructions before any block runs:
// each instruction's picked loop, the registers that hold the same values in
// every block (filled in once per warp), and the straight runs of
// instructions a warp takes in one go.
#pragma once

#include "simcuda/ptx/lane_ops.h"
#include "simcuda/ptx/module.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simcuda::ptx {

// One instruction of a straight run: its loop, or (op null) a load or store.
struct RunStep {
    LaneOp op = nullptr;
    const Insn* in = nullptr;
    std::uint64_t value = 0;
};

struct LaunchPlan {
    std::vector<LaneStep> steps; // per instruction: its loop, or none (the warp's own dispatch)
    // Instructions whose result depends only on the launch and the warp (the
    // parameters, constants, block size, thread and lane indices) and whose
    // register nothing else writes: run for every lane when a warp is
    // prepared, in this order, and passed over by straight runs.
    std::vector<std::uint32_t> prefill;
    // Per instruction and one past the end: how many instructions from here
    // on are unguarded and either have a loop, are loads or stores, or are
    // filled in beforehand; and where the instruction's step lies in
    // run_steps (those filled in beforehand have none).
    std::vector<std::uint32_t> run_length;
    std::vector<std::uint32_t> run_index;
    std::vector<RunStep> run_steps;
};

LaunchPlan plan_launch(const Kernel& kernel, const std::byte* params, std::size_t param_size, int address_size);

} // namespace simcuda::ptx
