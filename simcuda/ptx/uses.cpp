#include "simcuda/ptx/uses.h"

namespace simcuda::ptx {

void matrix_slots(const Kernel& kernel, const Insn& in, const std::function<void(std::uint32_t slot, bool written)>& each)
{
    if (in.op != Op::wmma || in.record >= kernel.matrices.size())
        return;
    const MatrixOp& op = kernel.matrices[in.record];
    for (int list = 0; list < 4; ++list)
        for (std::uint8_t i = 0; i < op.count[list]; ++i)
            each(op.regs[list][i], list == 0 && op.kind != MatrixOp::store_d);
}

std::vector<std::uint32_t> write_counts(const Kernel& kernel)
{
    std::vector<std::uint32_t> writes(kernel.slots, 0);
    for (const Insn& in : kernel.code) {
        for (std::uint32_t d : in.d)
            if (d < kernel.slots)
                ++writes[d];
        if (in.op == Op::pack && in.a < kernel.slots)
            ++writes[in.a];
        matrix_slots(kernel, in, [&](std::uint32_t s, bool written) {
            if (written && s < kernel.slots)
                ++writes[s];
        });
    }
    return writes;
}

std::vector<std::uint32_t> name_counts(const Kernel& kernel)
{
    std::vector<std::uint32_t> named(kernel.slots, 0);
    const auto name = [&](std::uint32_t s) {
        if (s < kernel.slots)
            ++named[s];
    };
    for (const Insn& in : kernel.code) {
        for (std::uint32_t d : in.d)
            name(d);
        name(in.a), name(in.b), name(in.c), name(in.e);
        if (in.guard >= 0)
            name(static_cast<std::uint32_t>(in.guard));
        matrix_slots(kernel, in, [&](std::uint32_t s, bool) { name(s); });
    }
    return named;
}

std::vector<bool> entry_points(const Kernel& kernel)
{
    const std::size_t n = kernel.code.size();
    std::vector<bool> entered(n + 1, false);
    for (std::size_t pc = 0; pc < n; ++pc) {
        const Insn& in = kernel.code[pc];
        if (in.op == Op::bra && in.jump < n)
            entered[in.jump] = true;
        if (in.op == Op::call)
            entered[pc + 1] = true; // where the call returns
    }
    for (const Function& f : kernel.functions)
        if (f.pc < n)
            entered[f.pc] = true;
    return entered;
}

bool makes_calls(const Kernel& kernel)
{
    for (const Insn& in : kernel.code)
        if (in.op == Op::call)
            return true;
    return false;
}

} // namespace simcuda::ptx
