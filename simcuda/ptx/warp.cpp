// The warp runner, compiled as one unit so that the runner stays internal to
// it and the compiler may take its parts into the run loop: control and
// divergence, the fast path, memory and the general path, each in a file of
// its own; and the runners of a block's warps.
#include "simcuda/ptx/runner.h"

#include "simcuda/ptx/matrix.h"
#include "simcuda/ptx/video.h"

#include "simcuda/ptx/control.inc"
#include "simcuda/ptx/straight_run.inc"
#include "simcuda/ptx/memory.inc"
#include "simcuda/ptx/general.inc"

namespace simcuda::ptx {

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
    // On the device a block's warps run alongside one another: one that spins
    // on a flag or a lock another warp of the block sets must let it run.
    constexpr std::uint32_t backs_per_turn = 1024;
    if (count > 1 && ctx.plan->kernel->may_wait)
        runner.yield_every(backs_per_turn);
    for (;;) {
        bool any_live = false;
        const std::uint64_t yields = runner.yields();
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
        if (runner.yields() != yields)
            continue; // the barrier waits for the warps that let the others go first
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
        if (WarpStop stop = runner.run(); stop != WarpStop::exited) { // the usual end tested first
            while (stop == WarpStop::yielded)
                stop = runner.run(); // it has the file to itself: on at once
            if (stop == WarpStop::fault) {
                at = i;
                return WarpStop::fault;
            }
        }
    }
    return WarpStop::exited;
}

} // namespace simcuda::ptx
