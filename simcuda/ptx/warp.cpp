// The general path: every instruction that has no loop of its own, through
// the warp's own dispatch to its plain meaning; and the runners of a block's warps.
#include "simcuda/ptx/runner.h"

#include "simcuda/ptx/video.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

namespace simcuda::ptx {

std::uint64_t Runner::clock_value(Clock c) const
{
    constexpr std::uint64_t sm_count = 16;   // the device's multiprocessors
    constexpr std::uint64_t warps_per_sm = 32;
    const std::uint64_t static_shared = (ctx_.kernel->entry.static_shared + 15u) / 16u * 16u;
    switch (c) {
    case Clock::clock: return static_cast<std::uint32_t>(w_->steps);
    case Clock::clock_hi: return w_->steps >> 32;
    case Clock::clock64: return w_->steps; // counts the warp's instructions: rises, never wraps
    case Clock::globaltimer:
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch()).count());
    case Clock::smid: return ctx_.block_index % sm_count;
    case Clock::nsmid: return sm_count;
    case Clock::gridid: return ctx_.grid_id;
    case Clock::nwarpid: return warps_per_sm;
    case Clock::dynamic_smem: return ctx_.shared_size > static_shared ? ctx_.shared_size - static_shared : 0;
    case Clock::total_smem: return ctx_.shared_size;
    }
    return 0;
}

void Runner::read_clock(const Insn& in, std::uint32_t m)
{
    std::uint64_t v = clock_value(static_cast<Clock>(in.mode));
    if (type_bytes(in.type) == 4)
        v &= 0xFFFFFFFFu;
    std::uint64_t* d = reg(in.d[0]);
    each_lane(m, [&](unsigned l) { d[l] = v; });
}

// Memory, moves and conversions; the rest goes to compute. False on a fault.
bool Runner::execute(const Insn& in, std::uint32_t m)
{
    switch (in.op) {
    case Op::cvta:
    case Op::cvta_to: {
        // Global and constant addresses are generic ones already.
        const std::uint64_t base = in.space == Space::shared ? shared_window
                                   : in.space == Space::local ? local_window
                                   : in.space == Space::param ? param_window : 0;
        const std::uint64_t delta = in.op == Op::cvta ? base : std::uint64_t{0} - base;
        const std::uint64_t width = type_bytes(in.type) == 4 ? 0xFFFFFFFFu : ~std::uint64_t{0};
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        each_lane(m, [&](unsigned l) { d[l] = (a[l] + delta) & width; });
        break;
    }
    case Op::mov: {
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        const unsigned bytes = type_bytes(in.type);
        const std::uint64_t mask = bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
        each_lane(m, [&](unsigned l) { d[l] = a[l] & mask; });
        break;
    }
    case Op::ld:
    case Op::st:
        return memory(in, m, lane_steps_[w_->pc].value);
    case Op::atom:
        return atomic(in, m);
    case Op::trap:
        return trap(in, m);
    case Op::cvt: {
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        if (is_half(in.type) && type_bytes(in.type) == 4) {
            const std::uint64_t* b = reg(in.b);
            each_lane(m, [&](unsigned l) { d[l] = convert_pair(in, a[l], b[l]); });
        } else {
            each_lane(m, [&](unsigned l) { d[l] = convert(in, a[l]); });
        }
        break;
    }
    case Op::pack: {
        std::uint64_t* d = reg(in.a);
        const unsigned bits = 8 * type_bytes(in.type) / in.vec;
        const std::uint64_t piece = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        each_lane(m, [&](unsigned l) {
            std::uint64_t v = 0;
            for (unsigned e = 0; e < in.vec; ++e)
                v |= (reg(in.d[e])[l] & piece) << (e * bits);
            d[l] = v;
        });
        break;
    }
    case Op::unpack: {
        const std::uint64_t* a = reg(in.a);
        const unsigned bits = 8 * type_bytes(in.type) / in.vec;
        const std::uint64_t piece = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        // Read every lane first: a piece may be the whole's own register.
        std::uint64_t whole[warp_size];
        each_lane(m, [&](unsigned l) { whole[l] = a[l]; });
        for (unsigned e = 0; e < in.vec; ++e) {
            std::uint64_t* d = reg(in.d[e]);
            each_lane(m, [&](unsigned l) { d[l] = (whole[l] >> (e * bits)) & piece; });
        }
        break;
    }
    case Op::isspacep:
        space_test(in, m);
        break;
    case Op::cp_async:
        return copy_async(in, m);
    case Op::wmma:
        return matrix(in, m);
    case Op::video: {
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        const std::uint64_t* b = reg(in.b);
        const std::uint64_t* c = reg(in.c);
        each_lane(m, [&](unsigned l) {
            d[l] = video_lane(in, static_cast<std::uint32_t>(a[l]), static_cast<std::uint32_t>(b[l]), static_cast<std::uint32_t>(c[l]));
        });
        break;
    }
    case Op::sreg:
        read_clock(in, m);
        break;
    case Op::activemask:
        collective(in, w_->regs.data(), m);
        break;
    case Op::nop: break;
    default:
        return compute(in, m);
    }
    return true;
}

// The operations integer_op, float_op and half_op carry out; for any other
// the Alu would do nothing.
static bool integer_family(Op op)
{
    switch (op) {
    case Op::add: case Op::sub: case Op::mul_lo: case Op::mul_hi: case Op::mul24_lo: case Op::mul_wide: case Op::mad_wide:
    case Op::mad_lo: case Op::mad_hi: case Op::mad24_lo: case Op::div: case Op::rem: case Op::abs: case Op::neg: case Op::min:
    case Op::max: case Op::and_: case Op::or_: case Op::xor_: case Op::not_: case Op::cnot: case Op::shl: case Op::shr:
    case Op::popc: case Op::clz: case Op::brev:
        return true;
    default:
        return false;
    }
}

static bool float_family(Op op)
{
    switch (op) {
    case Op::add: case Op::sub: case Op::mul_lo: case Op::div: case Op::fma: case Op::abs: case Op::neg:
    case Op::min: case Op::max: case Op::sqrt: case Op::rsqrt: case Op::rcp: case Op::sin: case Op::cos: case Op::ex2: case Op::lg2:
        return true;
    default:
        return false;
    }
}

static bool half_family(Op op)
{
    switch (op) {
    case Op::add: case Op::sub: case Op::mul_lo: case Op::fma: case Op::abs: case Op::neg: case Op::min:
    case Op::max: case Op::ex2:
        return true;
    default:
        return false;
    }
}

// An instruction the decoder made and nothing here runs: a fault of the
// interpreter, never silently a no-op.
bool Runner::unknown(const Insn& in, std::uint32_t m)
{
    fault_.kind = Fault::trap;
    fault_.code = 719; // CUDA_ERROR_LAUNCH_FAILED
    fault_.message = "internal error: no general path for instruction " + std::to_string(static_cast<int>(in.op)) + " of type "
                     + std::to_string(static_cast<int>(in.type));
    fault_.lane = static_cast<unsigned>(std::countr_zero(m));
    fault_.line = in.line;
    return false;
}

// Arithmetic, logic and comparisons: the Alu's.
bool Runner::compute(const Insn& in, std::uint32_t m)
{
    switch (in.op) {
    case Op::setp:
        set_predicate(in, m);
        return true;
    case Op::set:
        set_value(in, m);
        return true;
    case Op::selp: {
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        const std::uint64_t* b = reg(in.b);
        const std::uint64_t* c = reg(in.c);
        each_lane(m, [&](unsigned l) { d[l] = (c[l] & 1) ? a[l] : b[l]; });
        return true;
    }
    case Op::prmt:
        if (in.mode != 0)
            extra_op(in, m);
        else
            bit_field(in, m);
        return true;
    case Op::bfind:
    case Op::dp4a:
    case Op::dp2a:
    case Op::mul24_hi:
    case Op::mad24_hi:
    case Op::slct:
    case Op::lop3:
    case Op::relu_min:
    case Op::relu_max:
    case Op::sad:
        extra_op(in, m);
        return true;
    case Op::addc:
    case Op::subc:
    case Op::madc:
        carry_op(in, m);
        return true;
    case Op::copysign:
    case Op::tanh:
    case Op::testp:
        float_extra(in, m);
        return true;
    case Op::bfe:
    case Op::bfi:
    case Op::shf_l:
    case Op::shf_r:
        bit_field(in, m);
        return true;
    default:
        break;
    }
    if (in.type == Type::pred) {
        // Predicates hold 0 or 1: logic on them stays within bit 0.
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        const std::uint64_t* b = reg(in.b);
        switch (in.op) {
        case Op::and_: each_lane(m, [&](unsigned l) { d[l] = a[l] & b[l] & 1; }); break;
        case Op::or_: each_lane(m, [&](unsigned l) { d[l] = (a[l] | b[l]) & 1; }); break;
        case Op::xor_: each_lane(m, [&](unsigned l) { d[l] = (a[l] ^ b[l]) & 1; }); break;
        case Op::not_: case Op::cnot: each_lane(m, [&](unsigned l) { d[l] = (a[l] & 1) ^ 1; }); break;
        default: return unknown(in, m);
        }
    } else if (is_half(in.type)) {
        if (!half_family(in.op))
            return unknown(in, m);
        half_op(in, m);
    } else if (is_float(in.type)) {
        if (!float_family(in.op))
            return unknown(in, m);
        float_op(in, m);
    } else {
        if (!integer_family(in.op))
            return unknown(in, m);
        integer_op(in, m);
    }
    return true;
}

void Warp::prepare(const Kernel& kernel)
{
    regs.assign(static_cast<std::size_t>(kernel.slots) * warp_size, 0);
    for (const auto& [slot, value] : kernel.constants)
        std::fill_n(regs.begin() + static_cast<std::ptrdiff_t>(slot) * warp_size, warp_size, value);
    local.assign(static_cast<std::size_t>(kernel.local_bytes) * warp_size, std::byte{0});
    const auto lanes = [&](Special s, auto value) {
        const std::uint32_t slot = kernel.special_slot[static_cast<int>(s)];
        if (slot != Kernel::unused)
            for (std::uint32_t l = 0; l < warp_size; ++l)
                regs[static_cast<std::size_t>(slot) * warp_size + l] = value(l);
    };
    lanes(Special::lanemask_eq, [](std::uint32_t l) { return 1u << l; });
    lanes(Special::lanemask_lt, [](std::uint32_t l) { return (1u << l) - 1; });
    lanes(Special::lanemask_le, [](std::uint32_t l) { return static_cast<std::uint32_t>((std::uint64_t{2} << l) - 1); });
    lanes(Special::lanemask_gt, [](std::uint32_t l) { return ~static_cast<std::uint32_t>((std::uint64_t{2} << l) - 1); });
    lanes(Special::lanemask_ge, [](std::uint32_t l) { return ~((1u << l) - 1); });
}

void Warp::leave_calls()
{
    each_lane(in_call, [&](unsigned l) {
        frames[l].clear();
        saved_regs[l].clear();
        saved_local[l].clear();
    });
    in_call = 0;
}

WarpStop run_block_warps(Warp* warps, std::uint32_t count, const BlockContext& ctx, Fault& fault, std::uint32_t& at)
{
    Runner runner(warps[0], ctx, fault); // made once for all the block's rounds
    for (;;) {
        bool any_live = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            Warp& warp = warps[i];
            if (warp.live == 0)
                continue;
            runner.switch_to(warp);
            if (runner.run() == WarpStop::fault) {
                at = i;
                return WarpStop::fault;
            }
            any_live = any_live || warp.live != 0;
        }
        if (!any_live)
            return WarpStop::exited;
        // Every warp is done or held at the barrier: it opens.
        for (std::uint32_t i = 0; i < count; ++i)
            if (warps[i].live != 0)
                warps[i].release();
    }
}

WarpStop run_warps_in_turn(Warp& warp, const BlockContext& ctx, Fault& fault, std::uint32_t count, ReadyWarp ready, void* context,
                           std::uint32_t& at)
{
    Runner runner(warp, ctx, fault); // the same file throughout: made once
    for (std::uint32_t i = 0; i < count; ++i) {
        ready(context, i);
        if (runner.run() == WarpStop::fault) {
            at = i;
            return WarpStop::fault;
        }
    }
    return WarpStop::exited;
}

} // namespace simcuda::ptx
