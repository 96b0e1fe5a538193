#include "simcuda/ptx/video.h"

#include <algorithm>
#include <cstdlib>

namespace simcuda::ptx {
namespace {

// Piece i of x, `bits` wide, as a number of its sign.
std::int64_t piece(std::uint32_t x, unsigned i, unsigned bits, bool is_signed)
{
    const std::uint32_t mask = (1u << bits) - 1;
    const std::uint32_t v = (x >> (i * bits)) & mask;
    return is_signed && (v >> (bits - 1)) != 0 ? static_cast<std::int64_t>(v) - (std::int64_t{1} << bits) : v;
}

bool compare(Cmp c, std::int64_t a, std::int64_t b)
{
    switch (c) {
    case Cmp::eq: return a == b;
    case Cmp::ne: return a != b;
    case Cmp::lt: case Cmp::lo: return a < b;
    case Cmp::le: case Cmp::ls: return a <= b;
    case Cmp::gt: case Cmp::hi: return a > b;
    default: return a >= b;
    }
}

} // namespace

// Each piece is computed exactly from a's and b's pieces (each of its own
// type); .sat clamps it to the result type's range of a piece. With .add
// those exact results are summed into c; without, each cut to its piece
// makes the result in its place.
std::uint32_t video_lane(const Insn& in, std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    const unsigned pieces = in.pieces, bits = 32 / pieces;
    const bool a_signed = in.stype == Type::s32, b_signed = in.b_signed, d_signed = in.type == Type::s32;
    const auto op = static_cast<Video>(in.mode);
    std::uint32_t packed = 0;
    std::int64_t sum = 0;
    for (unsigned i = 0; i < pieces; ++i) {
        const std::int64_t x = piece(a, i, bits, a_signed), y = piece(b, i, bits, b_signed);
        std::int64_t r = 0;
        switch (op) {
        case Video::add: r = x + y; break;
        case Video::sub: r = x - y; break;
        case Video::avrg: {
            // Halves rounded away from zero: (s + 1) >> 1, or s >> 1 below zero.
            const std::int64_t s = x + y;
            r = s >= 0 ? (s + 1) / 2 : -((-s + 1) / 2);
            break;
        }
        case Video::absdiff: r = std::llabs(x - y); break;
        case Video::min: r = std::min(x, y); break;
        case Video::max: r = std::max(x, y); break;
        case Video::set: r = compare(in.cmp, x, y) ? 1 : 0; break;
        }
        const std::int64_t low = d_signed ? -(std::int64_t{1} << (bits - 1)) : 0;
        const std::int64_t high = d_signed ? (std::int64_t{1} << (bits - 1)) - 1 : (std::int64_t{1} << bits) - 1;
        if (in.sat)
            r = std::clamp(r, low, high);
        packed |= (static_cast<std::uint32_t>(r) & ((1u << bits) - 1)) << (i * bits);
        sum += r;
    }
    return in.accumulate ? static_cast<std::uint32_t>(static_cast<std::int64_t>(c) + sum) : packed;
}

} // namespace simcuda::ptx
