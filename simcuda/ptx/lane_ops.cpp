#include "simcuda/ptx/lane_ops.h"

#include "simcuda/ptx/alu.h"
#include "simcuda/ptx/lane_meaning.h"
#include "simcuda/ptx/lanes.h"
#include "simcuda/ptx/values.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
#define SIMCUDA_WIDE_LANES 1
#include <immintrin.h>
#endif

namespace simcuda::ptx {
namespace {

namespace plain {
#include "simcuda/ptx/lane_loops.inc"
} // namespace plain

// Four lanes of 64 bits a step in place of two, and the fused multiply-add,
// chosen when the launch picks its loops on machines that have both (every
// one with AVX2 in practice). Not on Windows, where the compiler cannot keep
// the stack aligned for them. The loops here are single operations, so the
// compiler has no products and sums to fuse of its own.
#if defined(SIMCUDA_WIDE_LANES)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#define SIMCUDA_AVX2_LOOPS 1 // the compiler defines no __AVX2__ for a target pragma
namespace wide {
#include "simcuda/ptx/lane_loops.inc"
} // namespace wide
#pragma GCC pop_options

// Eight lanes of 64 bits a step, and masks: a 32-bit value's slot half is
// worked on alone. The AVX2 bodies serve where these have none of their own.
// Zero-masked forms throughout: the plain ones make the compiler's headers
// warn of the undefined vector they start from.
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512vl,avx512bw,avx512dq")
namespace widest {
#define SIMCUDA_AVX512_LOOPS 1
#include "simcuda/ptx/lane_loops.inc"
#undef SIMCUDA_AVX512_LOOPS
} // namespace widest
#undef SIMCUDA_AVX2_LOOPS
#pragma GCC pop_options

const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
const bool has_avx512 = has_avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")
                        && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
#endif

enum class Family { plain, avx2, avx512 };

// Read once, before any launch picks its loops.
Family chosen_family()
{
    Family f = Family::plain;
#if defined(SIMCUDA_WIDE_LANES)
    f = has_avx512 ? Family::avx512 : has_avx2 ? Family::avx2 : Family::plain;
#endif
    if (const char* v = std::getenv("SIMCUDA_LANE_LOOPS")) {
        if (std::strcmp(v, "plain") == 0)
            f = Family::plain;
        else if (std::strcmp(v, "avx2") == 0 && f == Family::avx512)
            f = Family::avx2;
    }
    return f;
}

const Family family = chosen_family();

} // namespace

const char* lane_loops()
{
    switch (family) {
    case Family::avx512: return "avx512";
    case Family::avx2: return "avx2";
    case Family::plain: break;
    }
    return "plain";
}

LaneOp lane_op(const Insn& in)
{
#if defined(SIMCUDA_WIDE_LANES)
    if (family == Family::avx512)
        return widest::picked_op(in);
    if (family == Family::avx2)
        return wide::picked_op(in);
#endif
    return plain::picked_op(in);
}

LaneTest lane_test(const Insn& in)
{
#if defined(SIMCUDA_WIDE_LANES)
    if (family == Family::avx512)
        return widest::picked_test(in);
    if (family == Family::avx2)
        return wide::picked_test(in);
#endif
    return plain::picked_test(in);
}

const LaneMoves& lane_moves()
{
#if defined(SIMCUDA_WIDE_LANES)
    if (family == Family::avx512)
        return widest::moves;
    if (family == Family::avx2)
        return wide::moves;
#endif
    return plain::moves;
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
        if (family == Family::avx512)
            return {widest::picked_shift(in), amount};
        if (family == Family::avx2)
            return {wide::picked_shift(in), amount};
#endif
        return {plain::picked_shift(in), amount};
    }
    return {};
}

bool parameter_address(const Insn& in, const Kernel& kernel, std::size_t size, int address_size, std::uint32_t& address)
{
    if (in.op != Op::ld || in.space != Space::param || !in.uniform_address || in.vec != 1)
        return false;
    std::uint64_t a = 0;
    for (const auto& [slot, value] : kernel.constants)
        if (slot == in.a)
            a = value;
    a += static_cast<std::uint64_t>(in.offset);
    if (address_size == 32)
        a = static_cast<std::uint32_t>(a);
    const unsigned bytes = type_bytes(in.type);
    if (bytes == 0 || a > size || bytes > size - a)
        return false; // the warp's own load reports it
    address = static_cast<std::uint32_t>(a);
    return true;
}

std::uint64_t parameter_value(Type type, const std::byte* at)
{
    std::uint64_t raw = 0;
    std::memcpy(&raw, at, type_bytes(type)); // little-endian, as every host this runs on
    // Widened as a load widens: signed types by their sign, the rest with zeros.
    switch (type) {
    case Type::s8: return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(raw)));
    case Type::s16: return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(raw)));
    case Type::s32: return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(raw)));
    default: return raw;
    }
}

LaneOp fill_op() { return plain::fill; }

} // namespace simcuda::ptx
