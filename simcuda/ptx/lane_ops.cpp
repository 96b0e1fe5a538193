#include "simcuda/ptx/lane_ops.h"

#include "simcuda/ptx/alu.h"
#include "simcuda/ptx/lanes.h"
#include "simcuda/ptx/values.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace simcuda::ptx {
namespace {

namespace plain {
#include "simcuda/ptx/lane_loops.inc"
} // namespace plain

// Four lanes of 64 bits a step in place of two, chosen when the launch picks
// its loops. Not on Windows, where the compiler cannot keep the stack aligned
// for them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
#define SIMCUDA_WIDE_LANES 1
#pragma GCC push_options
#pragma GCC target("avx2")
namespace wide {
#include "simcuda/ptx/lane_loops.inc"
} // namespace wide
#pragma GCC pop_options
const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

} // namespace

LaneOp lane_op(const Insn& in)
{
#if defined(SIMCUDA_WIDE_LANES)
    if (has_avx2)
        return wide::picked_op(in);
#endif
    return plain::picked_op(in);
}

LaneStep shift_step(const Insn& in, const Kernel& kernel)
{
    if ((in.op != Op::shl && in.op != Op::shr) || lane_op(in) == nullptr)
        return {};
    for (const auto& [slot, value] : kernel.constants) {
        if (slot != in.b)
            continue;
        const std::uint32_t amount = static_cast<std::uint32_t>(value);
        if (amount >= 8 * type_bytes(in.type))
            return {};
#if defined(SIMCUDA_WIDE_LANES)
        if (has_avx2)
            return {wide::picked_shift(in), amount};
#endif
        return {plain::picked_shift(in), amount};
    }
    return {};
}

LaneStep parameter_step(const Insn& in, const Kernel& kernel, const std::byte* params, std::size_t size, int address_size)
{
    if (in.op != Op::ld || in.space != Space::param || !in.uniform_address || in.vec != 1)
        return {};
    std::uint64_t address = 0;
    for (const auto& [slot, value] : kernel.constants)
        if (slot == in.a)
            address = value;
    address += static_cast<std::uint64_t>(in.offset);
    if (address_size == 32)
        address = static_cast<std::uint32_t>(address);
    const unsigned bytes = type_bytes(in.type);
    if (bytes == 0 || address > size || bytes > size - address)
        return {}; // the warp's own load reports it
    std::uint64_t raw = 0;
    std::memcpy(&raw, params + address, bytes); // little-endian, as every host this runs on
    // Widened as a load widens: signed types by their sign, the rest with zeros.
    std::uint64_t value = raw;
    switch (in.type) {
    case Type::s8: value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(raw))); break;
    case Type::s16: value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(raw))); break;
    case Type::s32: value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(raw))); break;
    default: break;
    }
    return {plain::fill, value};
}

} // namespace simcuda::ptx
