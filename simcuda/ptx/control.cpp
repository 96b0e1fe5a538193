// Control and divergence: the warp's run loop, branches, the lanes' own pcs
// and the group at the lowest, turns for lanes that wait elsewhere, exits,
// calls and returns, barriers, and the warp-wide instructions' waits.
#include "simcuda/ptx/runner.h"

#include <algorithm>

namespace simcuda::ptx {
namespace {

constexpr std::uint32_t turn_every = 64; // backward branches of a diverged warp between turns of its other lanes

} // namespace

// bar.red: lanes arriving add their predicate and wait at the instruction;
// once the barrier opens they run it again and read the block's result.
void Runner::reduce_at_barrier(const Insn& in, std::uint32_t m)
{
    BarrierReduction::Slot* slots = ctx_.reduction->slot;
    if ((m & w_->reducing) != 0) {
        const BarrierReduction::Slot& done = slots[(w_->barriers - 1) & 1];
        const std::uint64_t v = in.mode == 0 ? done.count : in.mode == 1 ? done.all : done.any;
        std::uint64_t* d = reg(in.d[0]);
        each_lane(m & w_->reducing, [&](unsigned l) { d[l] = v; });
        w_->reducing &= ~m;
        advance();
        return;
    }
    BarrierReduction::Slot& s = slots[w_->barriers & 1];
    if (s.barrier != w_->barriers)
        s = {w_->barriers, 0, true, false};
    const std::uint64_t* p = reg(in.c);
    const std::uint64_t flip = in.combine_negated ? 1 : 0;
    each_lane(m, [&](unsigned l) {
        const bool yes = ((p[l] ^ flip) & 1) != 0;
        s.count += yes ? 1 : 0;
        s.all = s.all && yes;
        s.any = s.any || yes;
        w_->lane_pc[l] = w_->pc;
    });
    w_->waiting |= m;
    w_->reducing |= m;
    leave_group(m);
}

void Runner::exit_lanes(std::uint32_t m)
{
    w_->live &= ~m;
    if ((w_->in_call & m) != 0) {
        each_lane(w_->in_call & m, [&](unsigned l) {
            w_->frames[l].clear();
            w_->saved_regs[l].clear();
            w_->saved_local[l].clear();
        });
        w_->in_call &= ~m;
    }
}

// `ret` with lanes inside calls: they go back to their callers, the rest end.
void Runner::ret_from_calls(const Insn&, std::uint32_t m)
{
    fast_.forget_checks();
    const std::uint32_t stay = w_->group & ~m;
    exit_lanes(m & ~w_->in_call);
    leave_call(*w_, ctx_, m & w_->in_call);
    each_lane(stay, [&](unsigned l) { w_->lane_pc[l] = w_->pc + 1; });
    regroup();
}

// The members a warp-wide instruction names wait for one another: true
// (with the lanes to run, guard applied) when they are all here.
bool Runner::gather(const Insn& in, std::uint32_t& m)
{
    std::uint32_t here = 0;
    each_lane(w_->parked, [&](unsigned l) {
        if (w_->lane_pc[l] == w_->pc)
            here |= 1u << l;
    });
    const std::uint32_t present = w_->group | here;
    std::uint32_t need = 0;
    const std::uint64_t* mask = reg(in.d[3]);
    each_lane(present, [&](unsigned l) { need |= static_cast<std::uint32_t>(mask[l]); });
    need &= w_->live;
    if ((need & ~present) != 0 && !w_->forced) {
        sync_group();
        w_->parked |= w_->group;
        w_->group = 0;
        regroup();
        return false;
    }
    w_->forced = false;
    w_->parked &= ~here;
    w_->group = present;
    m = present;
    if (in.guard >= 0)
        m &= guard_lanes(in);
    return true;
}

// Instructions whose members wait for one another, even when the guard leaves none of them running.
static bool gathers(Op op)
{
    return op == Op::shfl || op == Op::vote || op == Op::match || op == Op::redux || op == Op::warp_sync;
}

WarpStop Runner::run()
{
    const WarpStop stop = run_warp();
    // What the fast path learnt is this warp's alone, and the next run may be
    // another's: sums left partial are made whole while their registers are here.
    if (stop == WarpStop::barrier)
        for (std::uint64_t p = fast_.partial; p != 0; p &= p - 1)
            whole_sum(static_cast<unsigned>(std::countr_zero(p)));
    fast_ = {};
    return stop;
}

WarpStop Runner::run_warp()
{
    for (;;) {
        if (w_->group == 0)
            return w_->live == 0 ? WarpStop::exited : WarpStop::barrier;
        if (const std::uint32_t n = run_length_[w_->pc]; n != 0 && w_->steps + n <= max_steps_) {
            if (!straight_run(n))
                return WarpStop::fault;
            continue;
        }
        const Insn& in = code_[w_->pc];
        if (++w_->steps > max_steps_) {
            fault_.kind = Fault::timeout;
            fault_.lane = static_cast<unsigned>(std::countr_zero(w_->group));
            fault_.line = in.line;
            return WarpStop::fault;
        }
        std::uint32_t m = w_->group;
        if (in.guard >= 0)
            m &= guard_lanes(in);
        if (m == 0 && !gathers(in.op)) {
            // No lane runs it: for a branch, an exit or a barrier alike, the group goes on.
            advance();
            continue;
        }
        if (const LaneStep& step = lane_steps_[w_->pc]; step.op != nullptr) {
            step.op(w_->regs.data(), in, m, step.value);
            advance();
            continue;
        }
        switch (in.op) {
        case Op::bra:
            if (!branch(in, m))
                return WarpStop::fault;
            continue;
        case Op::ret:
            if ((m & w_->in_call) != 0) {
                ret_from_calls(in, m);
                continue;
            }
            [[fallthrough]];
        case Op::exit:
            exit_lanes(m);
            if (w_->live == 0) {
                w_->group = 0; // the last lanes ended: nothing is left to regroup
                return WarpStop::exited;
            }
            leave_group(m);
            continue;
        case Op::bar:
            w_->waiting |= m;
            if (m == w_->live && w_->parked == 0) {
                // The whole warp waits at one place: it goes on from there
                // together, so no lane is outside the group to need its pc.
                w_->together = w_->pc + 1;
                w_->group = 0;
                return WarpStop::barrier;
            }
            each_lane(m, [&](unsigned l) { w_->lane_pc[l] = w_->pc + 1; });
            leave_group(m);
            continue;
        case Op::bar_red:
            reduce_at_barrier(in, m);
            continue;
        case Op::call:
            if (!call(in, m))
                return WarpStop::fault;
            continue;
        case Op::shfl:
        case Op::vote:
        case Op::match:
        case Op::redux:
        case Op::warp_sync:
            warp_wide(in, m);
            continue;
        default:
            if (!execute(in, m))
                return WarpStop::fault;
            advance();
        }
    }
}


bool Runner::branch(const Insn& in, std::uint32_t m)
{
    if (in.jump <= w_->pc) {
        if (must_stop())
            return false;
        fast_.forget_checks(); // registers written once may now be written again
        const std::uint32_t fall = w_->group & ~m;
        if ((fall != 0 || w_->other_min != no_pc) && (++w_->turns & (turn_every - 1)) == 0) {
            // Lanes that loop back would always be the lowest: now and then
            // the others go first, so that a lane spinning on another of its
            // warp (a lock it holds, a flag it raises) lets that one go on.
            each_lane(m, [&](unsigned l) { w_->lane_pc[l] = in.jump; });
            each_lane(fall, [&](unsigned l) { w_->lane_pc[l] = w_->pc + 1; });
            w_->take_turns(m);
            return true;
        }
    }
    if (m == w_->group) {
        w_->pc = in.jump;
        if (w_->pc >= w_->other_min) {
            sync_group();
            regroup();
        }
        return true;
    }
    const std::uint32_t fall = w_->group & ~m;
    each_lane(m, [&](unsigned l) { w_->lane_pc[l] = in.jump; });
    each_lane(fall, [&](unsigned l) { w_->lane_pc[l] = w_->pc + 1; });
    regroup();
    return true;
}

// Lanes m stop here (exited or held at a barrier); the rest of the group goes on.
void Runner::leave_group(std::uint32_t m)
{
    const std::uint32_t rest = w_->group & ~m;
    if (rest == 0) {
        regroup();
    } else {
        w_->group = rest;
        advance();
    }
}

// Lanes m enter the call; the rest of the group goes past it.
bool Runner::call(const Insn& in, std::uint32_t m)
{
    // A call tree runs long without a backward branch; a call costs more than
    // a branch (frames, or printf), so the clock is read more often.
    if (must_stop(16))
        return false;
    fast_.forget_checks();
    const std::uint32_t stay = w_->group & ~m;
    const bool ok = enter_call(*w_, ctx_, in, m, fault_);
    each_lane(stay, [&](unsigned l) { w_->lane_pc[l] = w_->pc + 1; });
    if (!ok)
        return false;
    regroup();
    return true;
}

void Runner::warp_wide(const Insn& in, std::uint32_t m)
{
    if (!gather(in, m))
        return;
    if (in.op != Op::warp_sync && m != 0)
        collective(in, w_->regs.data(), m);
    advance();
}

bool Runner::trap(const Insn& in, std::uint32_t m)
{
    fault_.kind = Fault::trap;
    fault_.code = 719; // CUDA_ERROR_LAUNCH_FAILED
    fault_.message = "trap";
    fault_.lane = static_cast<unsigned>(std::countr_zero(m));
    fault_.line = in.line;
    return false;
}

void Warp::release()
{
    waiting = 0;
    ++barriers;
    group = 0;
    if (together != no_pc) {
        group = live;
        pc = together;
        other_min = no_pc;
        forced = false;
        together = no_pc;
        return;
    }
    regroup();
}

void Warp::regroup()
{
    std::uint32_t ready = live & ~waiting & ~parked;
    forced = false;
    if (ready == 0 && parked != 0) {
        // Only lanes held at warp-wide instructions are left: the lowest goes
        // on with the members that are there.
        std::uint32_t low = no_pc;
        each_lane(parked, [&](unsigned l) { low = std::min(low, lane_pc[l]); });
        each_lane(parked, [&](unsigned l) {
            if (lane_pc[l] == low)
                ready |= 1u << l;
        });
        parked &= ~ready;
        forced = true;
    }
    if (ready == all_lanes) {
        // Usually every lane is at one pc (a barrier opened, lanes met again).
        const std::uint32_t first = lane_pc[0];
        std::uint32_t apart = 0;
        for (unsigned l = 0; l < warp_size; ++l)
            apart |= lane_pc[l] ^ first;
        if (apart == 0) {
            group = ready;
            pc = first;
            other_min = no_pc;
            return;
        }
    }
    std::uint32_t low = no_pc;
    each_lane(ready, [&](unsigned l) { low = std::min(low, lane_pc[l]); });
    std::uint32_t g = 0, other = no_pc;
    each_lane(ready, [&](unsigned l) {
        if (lane_pc[l] == low)
            g |= 1u << l;
        else
            other = std::min(other, lane_pc[l]);
    });
    group = g;
    pc = low;
    other_min = other;
}

void Warp::take_turns(std::uint32_t back)
{
    const std::uint32_t ready = live & ~waiting & ~parked;
    const std::uint32_t others = ready & ~back;
    std::uint32_t next = no_pc, low = no_pc;
    each_lane(others, [&](unsigned l) {
        low = std::min(low, lane_pc[l]);
        if (lane_pc[l] > turn_pc)
            next = std::min(next, lane_pc[l]);
    });
    if (others == 0) {
        regroup();
        return;
    }
    pc = turn_pc = next != no_pc ? next : low;
    std::uint32_t g = 0, other = no_pc;
    each_lane(ready, [&](unsigned l) {
        if (lane_pc[l] == pc && (back >> l & 1) == 0)
            g |= 1u << l;
        else
            other = std::min(other, lane_pc[l]);
    });
    group = g;
    other_min = other;
    forced = false;
}

} // namespace simcuda::ptx
