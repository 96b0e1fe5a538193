// Comparisons of .f16, .bf16 and their pairs, in double (exact).
#include "simcuda/ptx/alu.h"
#include "simcuda/ptx/half.h"

#include <cmath>

namespace simcuda::ptx {

void Alu::half_compare(const Insn& in, std::uint32_t m)
{
    std::uint64_t* d = reg(in.d[0]);
    std::uint64_t* q = in.pair ? reg(in.d[1]) : nullptr;
    const std::uint64_t* a = reg(in.a);
    const std::uint64_t* b = reg(in.b);
    const std::uint64_t* c = reg(in.c);
    const std::uint64_t flip = in.combine_negated ? 1 : 0;
    const bool pair = type_bytes(in.type) == 4;
    each_lane(m, [&](unsigned l) {
        const auto result = [&](unsigned shift) {
            return compare(in.cmp, half_value(in.type, a[l] >> shift), half_value(in.type, b[l] >> shift));
        };
        const std::uint64_t low = result(0);
        if (pair) {
            // p|q: the low halves' comparison and the high halves'
            d[l] = combine(in.combine, low, c[l] ^ flip);
            if (q)
                q[l] = combine(in.combine, result(16), c[l] ^ flip);
        } else {
            d[l] = combine(in.combine, low, c[l] ^ flip);
            if (q)
                q[l] = combine(in.combine, low ^ 1, c[l] ^ flip);
        }
    });
}

} // namespace simcuda::ptx
