#include "simcuda/ptx/copies.h"

#include "simcuda/ptx/uses.h"

#include <vector>

namespace simcuda::ptx {
namespace {

// Instructions whose a, b and c are only ever registers they read.
bool reads_plain_sources(Op op)
{
    switch (op) {
    case Op::mov: case Op::cvta: case Op::cvta_to:
    case Op::add: case Op::sub: case Op::mul_lo: case Op::mul_hi: case Op::mul_wide: case Op::mad_lo:
    case Op::and_: case Op::or_: case Op::xor_: case Op::min: case Op::max: case Op::shl: case Op::shr:
    case Op::fma: case Op::setp: case Op::selp:
        return true;
    default:
        return false;
    }
}

} // namespace

void forward_copies(Kernel& kernel)
{
    const std::vector<std::uint32_t> writes = write_counts(kernel);
    // Special registers and immediates that nothing writes: a copy of one
    // reads what the slot holds wherever it runs. 32-bit copies take only
    // values that their cut to 32 bits leaves as they are.
    std::vector<bool> fixed(kernel.slots, false), narrow(kernel.slots, false);
    for (std::uint32_t s : kernel.special_slot)
        if (s != Kernel::unused && s < kernel.slots && writes[s] == 0)
            fixed[s] = narrow[s] = true;
    for (const auto& [s, value] : kernel.constants)
        if (s < kernel.slots && writes[s] == 0) {
            fixed[s] = true;
            narrow[s] = value <= 0xFFFFFFFFu;
        }
    constexpr std::uint32_t none = 0xFFFFFFFFu;
    std::vector<std::uint32_t> source(kernel.slots, none); // per slot: the fixed slot its one copy reads
    std::vector<bool> is_copy(kernel.code.size(), false);
    for (std::size_t pc = 0; pc < kernel.code.size(); ++pc) {
        const Insn& copy = kernel.code[pc];
        const unsigned bytes = type_bytes(copy.type);
        const std::uint32_t d = copy.d[0], s = copy.a;
        if (copy.op != Op::mov || copy.guard >= 0 || (bytes != 4 && bytes != 8) || d >= kernel.slots || s >= kernel.slots
            || writes[d] != 1 || !fixed[s] || (bytes == 4 && !narrow[s]))
            continue;
        source[d] = s;
        is_copy[pc] = true;
    }
    // Then every plain read of such a slot reads the source; what else still
    // names the slot (unused fields name slot 0 and count too) keeps its copy.
    std::vector<bool> named(kernel.slots, false);
    const auto name = [&](std::uint32_t s) {
        if (s < kernel.slots)
            named[s] = true;
    };
    for (std::size_t pc = 0; pc < kernel.code.size(); ++pc) {
        if (is_copy[pc])
            continue;
        Insn& in = kernel.code[pc];
        if (reads_plain_sources(in.op))
            for (std::uint32_t* field : {&in.a, &in.b, &in.c})
                if (*field < kernel.slots && source[*field] != none)
                    *field = source[*field];
        for (std::uint32_t d : in.d)
            name(d);
        name(in.a), name(in.b), name(in.c), name(in.e);
        if (in.guard >= 0)
            name(static_cast<std::uint32_t>(in.guard));
        matrix_slots(kernel, in, [&](std::uint32_t s, bool) { name(s); });
    }
    for (std::size_t pc = 0; pc < kernel.code.size(); ++pc)
        if (is_copy[pc] && !named[kernel.code[pc].d[0]])
            kernel.code[pc].op = Op::nop; // nothing reads what it wrote
}

} // namespace simcuda::ptx
