// The fast path: straight runs of instructions a warp takes in one go, and
// the whole-warp moves of loads and stores whose lanes lie side by side,
// with what it learns about the warp it runs kept in the runner (FastState).
#include "simcuda/ptx/runner.h"

namespace simcuda::ptx {

// The usual a[i] of thread i over a whole warp, an access of one element
// per lane (access::whole_warp): lane l's address is the first lane's plus
// l * size, all in one allocation or window. Null when it is not so simple.
[[gnu::always_inline]] inline std::byte* Runner::side_by_side(const Insn& in, std::uint32_t size, std::uint64_t form)
{
    const std::uint64_t* base = reg(in.a);
    const bool stable = (form & access::stable) != 0;
    if (stable && fast_.checked_base == in.a && fast_.checked_size == size) {
        // The same lanes as the access checked last: in device memory at
        // the same offset, the same bytes (memory stays put while a launch runs).
        if (fast_.checked_host != nullptr && fast_.checked_offset == in.offset && (form & access::device) != 0)
            return fast_.checked_host;
    } else {
        const bool apart = (form & access::consecutive) != 0 ? base[warp_size - 1] - base[0] != std::uint64_t{warp_size - 1} * size
                                                              : !moves_.side_by_side(base, size);
        if (apart)
            return nullptr;
        if (stable)
            fast_.checked_base = in.a, fast_.checked_size = size, fast_.checked_host = nullptr;
    }
    std::uint64_t first = 0;
    if (!warp_start(base, static_cast<std::uint64_t>(in.offset), size, first))
        return nullptr;
    if ((form & access::device) == 0)
        return contiguous_memory(in.space, first, size, (form & access::store) != 0);
    std::byte* p = device(first, std::uint64_t{warp_size} * size);
    if (stable)
        fast_.checked_host = p, fast_.checked_offset = in.offset;
    return p;
}

// A load or store: a whole warp of lanes side by side (the usual a[i] of
// thread i) moves straight between its register and one allocation or
// window; the rest lane by lane.
[[gnu::always_inline]] inline bool Runner::move(const Insn& in, std::uint32_t m, std::uint64_t form)
{
    if (m == all_lanes && (form & access::whole_warp) != 0) {
        const unsigned k = access::size_shift(form);
        if (std::byte* p = side_by_side(in, 1u << k, form)) {
            if ((form & access::store) != 0)
                moves_.narrow[k](p, reg(in.d[0]));
            else
                moves_.widen[access::move(form)](reg(in.d[0]), p);
            return true;
        }
    }
    return lane_by_lane(in, m, form);
}

// The general path's: the same moves, out of line.
bool Runner::memory(const Insn& in, std::uint32_t m, std::uint64_t form)
{
    return move(in, m, form);
}

// Out of line: the whole-warp moves above stay small enough to inline.
bool Runner::lane_by_lane(const Insn& in, std::uint32_t m, std::uint64_t form)
{
    if ((form & access::partial_address) != 0)
        whole_sum(access::partial_index(form));
    return in.op == Op::st ? store(in, m) : load(in, m);
}

// The lanes 0 and 31 of a partial add's sum, which is all that the
// consecutive accesses reading it need.
[[gnu::always_inline]] inline void Runner::partial_sum(const Insn& in, std::uint64_t value)
{
    std::uint64_t* d = reg(in.d[0]);
    const std::uint64_t* a = reg(in.a);
    const std::uint64_t* b = reg(in.b);
    d[0] = a[0] + b[0];
    d[warp_size - 1] = a[warp_size - 1] + b[warp_size - 1];
    fast_.partial |= std::uint64_t{1} << access::partial_index(value);
}

// The lanes of m that take the branch at s: a guarded branch, or the setp
// that decides the one after it (s then moves on to the branch).
[[gnu::always_inline]] inline std::uint32_t Runner::taken_lanes(const RunStep*& s, std::uint32_t end, std::uint32_t m)
{
    if ((s->value & access::compare) == 0)
        return guard_lanes(code_[s->pc]) & m;
    if (s->pc + 1 == end) {
        // The group stops at the branch, which then reads the predicate.
        lane_steps_[s->pc].op(w_->regs.data(), code_[s->pc], m, 0);
        return 0;
    }
    const std::uint32_t lanes = s->test(w_->regs.data(), code_[s->pc]);
    ++s;
    return (code_[s->pc].guard_negated ? ~lanes : lanes) & m;
}

// An exit, or a ret outside calls, at the end of a straight run: the group ends there.
bool Runner::leave_run(const RunStep& s, std::uint32_t end, std::uint32_t m)
{
    w_->steps -= end - s.pc - 1; // counted up to here
    w_->pc = s.pc;
    exit_lanes(m);
    if (w_->live == 0)
        w_->group = 0; // the last lanes ended: nothing is left to regroup
    else
        leave_group(m);
    return true;
}

// Every lane of the sum: its sources are written once and still hold
// what they held when the add ran.
void Runner::whole_sum(unsigned i)
{
    if ((fast_.partial >> i & 1) == 0)
        return;
    const std::uint32_t pc = partial_adds_[i];
    lane_steps_[pc].op(w_->regs.data(), code_[pc], all_lanes, lane_steps_[pc].value);
    fast_.partial &= ~(std::uint64_t{1} << i);
}

// The group runs the next n instructions (fewer when other lanes wait on the
// way) without a guard to test but those of branches, which end the run when
// a lane takes them; false on a fault.
bool Runner::straight_run(std::uint32_t n)
{
    const std::uint32_t pc = w_->pc;
    std::uint32_t end = pc + n;
    if (w_->other_min > pc && w_->other_min < end)
        end = w_->other_min;
    const std::uint32_t m = w_->group;
    std::uint64_t* regs = w_->regs.data();
    w_->steps += end - pc;
    for (const RunStep *s = run_steps_ + run_index_[pc], *last = run_steps_ + run_index_[end]; s != last; ++s) {
        if (s->op != nullptr) {
            s->op(regs, code_[s->pc], m, s->value);
        } else if ((s->value & access::partial) != 0) {
            partial_sum(code_[s->pc], s->value);
        } else if ((s->value & access::leaves) != 0) {
            return leave_run(*s, end, m);
        } else if ((s->value & access::branch) != 0) {
            if (const std::uint32_t taken = taken_lanes(s, end, m); taken != 0) {
                w_->steps -= end - s->pc - 1; // counted up to the branch
                w_->pc = s->pc;
                return branch(code_[s->pc], taken);
            }
        } else if (!move(code_[s->pc], m, s->value)) {
            w_->pc = s->pc;
            return false;
        }
    }
    w_->pc = end;
    if (end == w_->other_min) {
        sync_group();
        regroup();
    }
    return true;
}

} // namespace simcuda::ptx
