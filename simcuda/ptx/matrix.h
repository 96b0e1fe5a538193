// The warp matrix instructions at m16n16k16 (wmma.load, wmma.mma,
// wmma.store) over a warp's register file.
//
// The fragments' layout (which lane holds which elements) is left open by
// the instruction set; code may rely on it only through these instructions
// and element-wise work on a fragment. The one chosen here: a fragment of
// 16 elements a lane (f16 a and b) holds row (a) or column (b) `lane % 16`
// whole, lanes l and l + 16 alike; one of 8 elements a lane (bf16 a and b,
// f32 c and d) holds elements 8 * lane to 8 * lane + 7 of the matrix taken
// row by row (a, c, d) or column by column (b). Halves lie two to a
// register, the lower element in the low bits.
#pragma once

#include "simcuda/ptx/module.h"

#include <cstddef>
#include <cstdint>

namespace simcuda::ptx {

// Where a lane's element lies, or null (the access is then at fault).
class MatrixMemory {
public:
    virtual std::byte* at(std::uint64_t address, std::uint32_t size, unsigned lane, bool store) = 0;

protected:
    ~MatrixMemory() = default;
};

// Runs `op` for the lanes in m; false when an access fails, with its lane and address.
bool run_matrix(const MatrixOp& op, const Insn& in, std::uint64_t* regs, std::uint32_t m, MatrixMemory& memory, unsigned& lane,
                std::uint64_t& address);

} // namespace simcuda::ptx
