// Instructions that exchange values among a warp's lanes. `lanes` are the
// lanes present; each lane takes part with the members of its own mask
// (e) that are present, as the device leaves absent members undefined.
#include "simcuda/ptx/warp.h"
#include "simcuda/ptx/values.h"

#include <algorithm>

namespace simcuda::ptx {
namespace {

std::uint64_t* reg(std::uint64_t* regs, std::uint32_t slot) { return regs + static_cast<std::size_t>(slot) * warp_size; }

void shuffle(const Insn& in, std::uint64_t* regs, std::uint32_t lanes)
{
    std::uint64_t value[warp_size];
    const std::uint64_t* a = reg(regs, in.a);
    std::copy(a, a + warp_size, value); // every source read before any lane writes
    const std::uint64_t* b = reg(regs, in.b);
    const std::uint64_t* c = reg(regs, in.c);
    std::uint64_t* d = reg(regs, in.d[0]);
    std::uint64_t* p = in.pair ? reg(regs, in.d[1]) : nullptr;
    const auto mode = static_cast<Shuffle>(in.mode);
    each_lane(lanes, [&](unsigned l) {
        const int lane = static_cast<int>(l);
        const int bval = static_cast<int>(b[l] & 31), cval = static_cast<int>(c[l] & 31);
        const int segmask = static_cast<int>((c[l] >> 8) & 31);
        const int max_lane = (lane & segmask) | (cval & ~segmask);
        const int min_lane = lane & segmask;
        int j = lane;
        bool in_range = false;
        switch (mode) {
        case Shuffle::up: j = lane - bval; in_range = j >= max_lane; break;
        case Shuffle::down: j = lane + bval; in_range = j <= max_lane; break;
        case Shuffle::bfly: j = lane ^ bval; in_range = j <= max_lane; break;
        case Shuffle::idx: j = min_lane | (bval & ~segmask); in_range = j <= max_lane; break;
        }
        if (!in_range)
            j = lane;
        d[l] = value[j] & 0xFFFFFFFFu;
        if (p)
            p[l] = in_range ? 1 : 0;
    });
}

void vote(const Insn& in, std::uint64_t* regs, std::uint32_t lanes)
{
    const std::uint64_t* a = reg(regs, in.a);
    const std::uint64_t* mask = reg(regs, in.e);
    std::uint32_t yes = 0;
    each_lane(lanes, [&](unsigned l) { yes |= static_cast<std::uint32_t>((a[l] & 1) ^ (in.combine_negated ? 1 : 0)) << l; });
    std::uint64_t* d = reg(regs, in.d[0]);
    const auto mode = static_cast<VoteMode>(in.mode);
    each_lane(lanes, [&](unsigned l) {
        const std::uint32_t members = static_cast<std::uint32_t>(mask[l]) & lanes;
        switch (mode) {
        case VoteMode::all: d[l] = (yes & members) == members; break;
        case VoteMode::any: d[l] = (yes & members) != 0; break;
        case VoteMode::uni: d[l] = (yes & members) == 0 || (yes & members) == members; break;
        case VoteMode::ballot: d[l] = yes & members; break;
        }
    });
}

void match(const Insn& in, std::uint64_t* regs, std::uint32_t lanes)
{
    const std::uint64_t* a = reg(regs, in.a);
    const std::uint64_t* mask = reg(regs, in.e);
    const std::uint64_t width = type_bytes(in.type) == 8 ? ~std::uint64_t{0} : 0xFFFFFFFFu;
    std::uint64_t* d = reg(regs, in.d[0]);
    std::uint64_t* p = in.pair ? reg(regs, in.d[1]) : nullptr;
    std::uint64_t result[warp_size] = {}, all_same[warp_size] = {};
    each_lane(lanes, [&](unsigned l) {
        const std::uint32_t members = static_cast<std::uint32_t>(mask[l]) & lanes;
        std::uint32_t same = 0;
        each_lane(members, [&](unsigned j) { same |= static_cast<std::uint32_t>(((a[j] ^ a[l]) & width) == 0) << j; });
        if (in.mode == 0) {
            result[l] = same;
        } else {
            all_same[l] = same == members;
            result[l] = same == members ? members : 0;
        }
    });
    each_lane(lanes, [&](unsigned l) {
        d[l] = result[l];
        if (p)
            p[l] = all_same[l];
    });
}

void reduce(const Insn& in, std::uint64_t* regs, std::uint32_t lanes)
{
    const std::uint64_t* a = reg(regs, in.a);
    const std::uint64_t* mask = reg(regs, in.e);
    std::uint64_t result[warp_size] = {};
    const bool sign = is_signed(in.type);
    each_lane(lanes, [&](unsigned l) {
        const std::uint32_t members = static_cast<std::uint32_t>(mask[l]) & lanes;
        std::uint32_t r = 0;
        bool first = true;
        each_lane(members, [&](unsigned j) {
            const auto v = static_cast<std::uint32_t>(a[j]);
            const auto sv = static_cast<std::int32_t>(v), sr = static_cast<std::int32_t>(r);
            if (first) {
                r = v;
                first = false;
                return;
            }
            switch (in.atomic) {
            case Atomic::add: r += v; break;
            case Atomic::min: r = sign ? static_cast<std::uint32_t>(std::min(sr, sv)) : std::min(r, v); break;
            case Atomic::max: r = sign ? static_cast<std::uint32_t>(std::max(sr, sv)) : std::max(r, v); break;
            case Atomic::and_: r &= v; break;
            case Atomic::or_: r |= v; break;
            default: r ^= v; break;
            }
        });
        result[l] = r;
    });
    std::uint64_t* d = reg(regs, in.d[0]);
    each_lane(lanes, [&](unsigned l) { d[l] = result[l]; });
}

} // namespace

void collective(const Insn& in, std::uint64_t* regs, std::uint32_t lanes)
{
    switch (in.op) {
    case Op::shfl: shuffle(in, regs, lanes); break;
    case Op::vote: vote(in, regs, lanes); break;
    case Op::match: match(in, regs, lanes); break;
    case Op::redux: reduce(in, regs, lanes); break;
    case Op::activemask: {
        std::uint64_t* d = reg(regs, in.d[0]);
        each_lane(lanes, [&](unsigned l) { d[l] = lanes; });
        break;
    }
    default: break;
    }
}

} // namespace simcuda::ptx
