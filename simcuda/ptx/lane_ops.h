// Register-to-register instructions picked once per launch: a direct call of
// a loop made for the instruction's operation and type, in place of the
// switches on operation, type and modifiers that would run otherwise.
#pragma once

#include "simcuda/ptx/module.h"

#include <cstddef>
#include <cstdint>

namespace simcuda::ptx {

// Runs an instruction over the lanes in m of a warp's register file (slot *
// 32 + lane); `value` is what the launch fixed for the instruction, if anything.
using LaneOp = void (*)(std::uint64_t* regs, const Insn& in, std::uint32_t m, std::uint64_t value);

struct LaneStep {
    LaneOp op = nullptr;
    std::uint64_t value = 0;
};

// The loop for `in`, or null when the warp's own dispatch runs it: memory,
// control, and operations or modifiers too rare to be worth a loop of their own.
LaneOp lane_op(const Insn& in);

// A setp's comparison over every lane of a warp as a mask (bit l: lane l),
// with nothing written: for the guarded branch after it, when that is all
// that reads the predicate.
using LaneTest = std::uint32_t (*)(const std::uint64_t* regs, const Insn& in);
// The test for a setp that has a loop, or null.
LaneTest lane_test(const Insn& in);

// A shift by an immediate amount below the type's width: the same for every
// lane, so that the loop needs no per-lane test. None for other instructions.
LaneStep shift_step(const Insn& in, const Kernel& kernel);

// Whole-warp moves between registers and memory, for loads and stores whose
// lanes lie side by side, and for the registers a launch fills in: written
// with the vectors the lane loops use, so that a loop reading a register
// next takes the value straight from the store that wrote it.
struct LaneMoves {
    // Memory to registers, widened as a load widens: u8 s8 u16 s16 u32 s32 u64.
    void (*widen[7])(std::uint64_t* d, const std::byte* p);
    // Registers to memory, the low 1, 2, 4 or 8 bytes of each lane.
    void (*narrow[4])(std::byte* p, const std::uint64_t* s);
    // True when every lane's address is the first lane's plus lane * size.
    bool (*side_by_side)(const std::uint64_t* base, std::uint64_t size);
    std::uint32_t (*predicates)(const std::uint64_t* p); // bit l: bit 0 of lane l, as predicate_mask
    void (*count)(std::uint64_t* d, std::uint64_t first); // d[l] = first + l
    void (*same)(std::uint64_t* d, std::uint64_t value);
};
const LaneMoves& lane_moves();

// The family of loops in use: "avx512", "avx2" or "plain", the widest the
// processor has, or a narrower one that SIMCUDA_LANE_LOOPS names ("avx2",
// "plain"), so that each family can be tested on one machine.
const char* lane_loops();

// A load of a parameter named in [] reads the same value in every lane, warp
// and block of a launch: it is filled in (fill_op, the value in the step)
// from the launch's parameter block once. False for other instructions and
// for reads outside a block of `size` bytes, which the warp's own load reports.
bool parameter_address(const Insn& in, const Kernel& kernel, std::size_t size, int address_size, std::uint32_t& address);
// The parameter's value in its register, from its bytes at `at`.
std::uint64_t parameter_value(Type type, const std::byte* at);
LaneOp fill_op();

} // namespace simcuda::ptx
