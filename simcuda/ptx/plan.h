// What is fixed about a kernel's instructions before any block runs: each
// instruction's picked loop, the registers that hold the same values in every
// block (filled in once per warp), and the straight runs of instructions a
// warp takes in one go. Planned once at load; a launch only adds the values
// of the parameters its loads read.
#pragma once

#include "simcuda/ptx/lane_ops.h"
#include "simcuda/ptx/module.h"
#include "simcuda/ptx/uses.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simcuda::ptx {

// One instruction of a straight run: its loop, or (op null) a load or store,
// a guarded branch, or a setp that decides the branch after it (test).
struct RunStep {
    LaneOp op = nullptr;
    const Insn* in = nullptr; // the kernel's instruction at pc, in its code (set at load): the run reads it at once
    std::uint32_t pc = 0;     // the kernel's instruction
    std::uint64_t value = 0;
    LaneTest test = nullptr;
    RunStep(LaneOp o, std::uint32_t i, std::uint64_t v, LaneTest t = nullptr) : op(o), pc(i), value(v), test(t) {}
};

struct KernelPlan {
    std::vector<LaneStep> steps; // per instruction: its loop, or none (the warp's own dispatch)
    // Instructions whose result depends only on the launch and the warp (the
    // parameters, constants, block size, thread and lane indices) and whose
    // register nothing else writes: run for every lane when a warp is
    // prepared, in this order, and passed over by straight runs.
    std::vector<std::uint32_t> prefill;
    std::vector<std::uint32_t> warp_prefill; // those of them that differ from warp to warp (thread indices)
    // An instruction through which a warp may wait for another of its block:
    // a load of what other threads store as they run, or an atomic that reads
    // (a flag, a lock). Such a warp, going back many times, lets the block's
    // other warps run, as they run alongside it on the device.
    bool may_wait = false;
    // No barrier anywhere in the code and nothing to wait for: a block's
    // warps can run one after another, each to its end, in one register file.
    bool warps_in_turn = true;
    // Per instruction and one past the end: how many instructions from here
    // on are unguarded and either have a loop, are loads or stores, or are
    // filled in beforehand, or are guarded branches; and where the
    // instruction's step lies in run_steps (those filled in beforehand have none).
    std::vector<std::uint32_t> run_length;
    std::vector<std::uint32_t> run_index;
    std::vector<RunStep> run_steps;
    // Loads of a parameter: the step's value is the launch's.
    struct Fill {
        std::uint32_t pc = 0;
        std::uint32_t address = 0;     // in the parameter block
        std::uint32_t run_step = none; // in run_steps, or none
    };
    static constexpr std::uint32_t none = 0xFFFFFFFFu;
    std::vector<Fill> fills;
    std::vector<std::uint32_t> partial_adds; // by access::partial_index: the add's pc
};

// The value of a load's or store's step: what its whole-warp move needs,
// worked out once. Zero when the access never moves a warp at once (vectors,
// a variable's address, local memory).
namespace access {
inline constexpr std::uint64_t whole_warp = 1u << 6; // may move as a warp: one element, lanes may lie side by side
inline constexpr std::uint64_t store = 1u << 5;
inline constexpr std::uint64_t device = 1u << 7; // global or const space: the driver's allocations alone
// The address register is written by one instruction at most: until the warp
// goes back (a backward branch, a call, a return), its lanes keep the values
// a check found side by side.
inline constexpr std::uint64_t stable = 1u << 8;
// The address is one the first and last lane stand for (consecutive.h):
// their two addresses are all that a test of side-by-side lanes compares.
inline constexpr std::uint64_t consecutive = 1u << 11;
// Not an access: a guarded branch inside a straight run, which the run goes
// past when no lane takes it and ends at otherwise. Every step of a run that
// is neither a loop nor an access has it (the run tells them apart by it).
inline constexpr std::uint64_t branch = 1u << 9;
// With branch: the setp just before a guarded branch, whose predicate nothing
// else reads. A run that goes on past the branch takes its lanes from the
// test and writes no predicate; one that stops at the branch runs the setp.
inline constexpr std::uint64_t compare = 1u << 10;
// With branch: an unguarded exit, or a ret in a kernel that calls nothing;
// the run ends there.
inline constexpr std::uint64_t leaves = 1u << 12;
// With branch: a 64-bit add whose sum only consecutive accesses read as their
// address (KernelPlan::partial_adds): a straight run adds lanes 0 and 31
// alone, all those accesses look at, and marks the sum partial.
inline constexpr std::uint64_t partial = 1u << 13;
// An access whose address is such a sum: the sum is made whole for the lanes
// that go lane by lane.
inline constexpr std::uint64_t partial_address = 1u << 14;
inline unsigned partial_index(std::uint64_t v) { return static_cast<unsigned>(v >> 16 & 63); } // in partial_adds
inline unsigned size_shift(std::uint64_t v) { return static_cast<unsigned>(v & 3); } // element bytes: 1 << shift
inline unsigned move(std::uint64_t v) { return static_cast<unsigned>(v >> 2 & 7); }  // in LaneMoves::widen or ::narrow
} // namespace access
std::uint64_t access_value(const Insn& in, bool stable_address);

KernelPlan plan_kernel(const Kernel& kernel, int address_size);
// The reference path's: every instruction through the warp's own dispatch,
// no fills, no straight runs, warps of a block each in a register file of its own.
KernelPlan plain_plan(const Kernel& kernel);

// A launch's steps: the kernel's with its parameters' values.
struct LaunchPlan {
    const KernelPlan* kernel = nullptr;
    std::vector<LaneStep> steps;
    std::vector<RunStep> run_steps;
};

void plan_launch(LaunchPlan& plan, const Kernel& kernel, const std::byte* params);

} // namespace simcuda::ptx
