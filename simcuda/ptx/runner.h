// The runner of a block's warps, shared by the files that make it up:
// control and divergence (control.inc), the straight runs and whole-warp
// moves of the fast path (straight_run.inc), memory (memory.inc), and the
// general path's dispatch of every other instruction (general.inc); all of
// them one unit (warp.cpp), which alone includes this header.
#pragma once

#include "simcuda/ptx/alu.h"
#include "simcuda/ptx/lanes.h"
#include "simcuda/ptx/warp.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>

namespace simcuda::ptx {

inline constexpr std::uint32_t no_pc = 0xFFFFFFFFu;
namespace {

// What the fast path has learnt about the warp it runs: the address register
// last found side by side, its element size, and where its lanes lay in
// device memory at checked_offset (or null). Forgotten whenever the warp goes
// back (access::stable) and when the runner takes up a warp. (Which partial
// sums hold lanes 0 and 31 alone is the warp's own: Warp::partial.)
struct FastState {
    std::uint32_t checked_base = no_pc, checked_size = 0;
    std::byte* checked_host = nullptr;
    std::int64_t checked_offset = 0;
    void forget_checks() { checked_base = no_pc; }
};

class Runner : private Alu {
public:
    Runner(Warp& w, const BlockContext& ctx, Fault& fault)
        : Alu(w.regs.data()), w_(&w), ctx_(ctx), fault_(fault), code_(ctx.kernel->code.data()), lane_steps_(ctx.plan->steps.data()),
          run_length_(ctx.plan->kernel->run_length.data()), run_index_(ctx.plan->kernel->run_index.data()),
          run_steps_(ctx.plan->run_steps.data()), partial_adds_(ctx.plan->kernel->partial_adds.data()),
          moves_(lane_moves()), local_bytes_(ctx.kernel->local_bytes), max_steps_(ctx.max_steps),
          fresh_{ctx.max_steps, 0xFFFFFFFFu}
    {
    }

    // Runs the warp until it ends, waits at a barrier or faults (control.inc).
    WarpStop run();
    // Runs another warp of the block: the runner holds nothing of a warp's own between runs.
    void switch_to(Warp& w)
    {
        w_ = &w;
        use_registers(w.regs.data());
    }
    // A run ends (WarpStop::yielded) after this many backward branches.
    void yield_every(std::uint32_t backs) { fresh_.backs_left = backs; }
    std::uint64_t yields() const { return yields_; } // runs that ended so, so far

private:
    // control.inc
    bool branch(const Insn& in, std::uint32_t m);
    void leave_group(std::uint32_t m);
    void warp_wide(const Insn& in, std::uint32_t m);
    bool call(const Insn& in, std::uint32_t m);
    bool trap(const Insn& in, std::uint32_t m);
    void reduce_at_barrier(const Insn& in, std::uint32_t m);
    void exit_lanes(std::uint32_t m);
    void ret_from_calls(const Insn& in, std::uint32_t m);
    bool gather(const Insn& in, std::uint32_t& m);

    // general.inc: the general path
    bool execute(const Insn& in, std::uint32_t m);
    bool unknown(const Insn& in, std::uint32_t m);
    void read_clock(const Insn& in, std::uint32_t m);
    std::uint64_t clock_value(Clock c) const;

    // straight_run.inc: the fast path
    bool straight_run(std::uint32_t n);
    std::byte* side_by_side(const Insn& in, std::uint32_t size, std::uint64_t form);
    bool move(const Insn& in, std::uint32_t m, std::uint64_t form); // inline: the fast path's
    bool memory(const Insn& in, std::uint32_t m, std::uint64_t form);
    bool lane_by_lane(const Insn& in, std::uint32_t m, std::uint64_t form);
    void partial_sum(const Insn& in, std::uint64_t value);
    std::uint32_t taken_lanes(const RunStep*& s, std::uint32_t end, std::uint32_t m);
    bool leave_run(const RunStep& s, std::uint32_t end, std::uint32_t m);
    void whole_sum(unsigned i);

    // memory.inc
    enum class Layout { scattered, uniform, contiguous }; // contiguous: lane l at where[0] + l * size, all lanes
    bool address_fault(unsigned lane, std::uint64_t address, std::uint32_t size, Space space, bool store, const Insn& in);
    std::byte* lane_memory(Space space, std::uint64_t a, std::uint32_t size, unsigned lane, bool store);
    bool resolve(const Insn& in, std::uint32_t m, std::uint32_t size, bool store, std::byte** where, Layout& layout);
    bool each_lane_resolved(const Insn& in, std::uint32_t m, std::uint32_t size, bool store, std::byte** where);
    template <class T> static std::uint64_t widen(T v);
    template <class T> void load_lanes(const Insn& in, std::uint32_t m, std::byte* const* where, Layout layout);
    template <class T> void store_lanes(const Insn& in, std::uint32_t m, std::byte* const* where, Layout layout);
    template <class T> bool load_as(const Insn& in, std::uint32_t m);
    template <class T> bool store_as(const Insn& in, std::uint32_t m);
    bool load(const Insn& in, std::uint32_t m);
    bool store(const Insn& in, std::uint32_t m);
    bool atomic(const Insn& in, std::uint32_t m);
    template <class W> static std::uint64_t atomic_lane(const Insn& in, std::byte* p, std::uint64_t b, std::uint64_t c);
    void space_test(const Insn& in, std::uint32_t m);
    bool copy_async(const Insn& in, std::uint32_t m);
    bool matrix(const Insn& in, std::uint32_t m);

    Warp* w_;
    const BlockContext& ctx_;
    Fault& fault_;
    const Insn* code_;
    const LaneStep* lane_steps_;
    const std::uint32_t* run_length_;
    const std::uint32_t* run_index_;
    const RunStep* run_steps_;
    const std::uint32_t* partial_adds_;
    const LaneMoves& moves_;
    std::uint32_t local_bytes_;
    std::uint64_t max_steps_;
    // What a run may still take: its step limit (max_steps_, or the steps so
    // far once the run's turn is over: the run loop's test of the limit then
    // ends the run, at no cost of its own) and the backward branches left
    // before its turn is over. One record, so that a run starts with one copy.
    struct Budget {
        std::uint64_t step_limit;
        std::uint32_t backs_left;
    };
    Budget fresh_; // what every run starts with
    Budget left_{};
    std::uint64_t yields_ = 0;

    // At backward branches and calls, the only ways a lane runs long (a
    // stretch of code without either is as short as the module): another
    // block failed, or the launch's time is up, the clock read at every
    // `every`-th (a power of two) of them only.
    bool must_stop(std::uint32_t every = 1024)
    {
        if (ctx_.first_failed->load(std::memory_order_relaxed) < ctx_.block_index || ctx_.abort->load(std::memory_order_relaxed)) {
            fault_.kind = Fault::cancelled;
            return true;
        }
        if (ctx_.timed && (++w_->loops & (every - 1)) == 0 && std::chrono::steady_clock::now() >= ctx_.deadline) {
            fault_.kind = Fault::expired;
            fault_.lane = static_cast<unsigned>(std::countr_zero(w_->group));
            return true;
        }
        return false;
    }

    // The instruction of a straight run's step.
    static const Insn& step_insn(const RunStep& s) { return *s.in; }

    // The lanes whose guard lets them run `in` (guarded).
    std::uint32_t guard_lanes(const Insn& in)
    {
        const std::uint32_t m = moves_.predicates(reg(static_cast<std::uint32_t>(in.guard)));
        return in.guard_negated ? ~m : m;
    }

    void sync_group()
    {
        each_lane(w_->group, [&](unsigned l) { w_->lane_pc[l] = w_->pc; });
    }

    void regroup() { w_->regroup(); }

    void advance()
    {
        if (++w_->pc == w_->other_min) {
            sync_group();
            regroup();
        }
    }

    // Addresses of the 32-bit state spaces (shared, local, param) wrap in 32
    // bits whatever the module's address size: `[%r+imm]` with a register
    // below a variable and an offset that brings it back inside is inside.
    std::uint64_t address_width(Space space) const
    {
        constexpr unsigned narrow = 1u << static_cast<unsigned>(Space::shared) | 1u << static_cast<unsigned>(Space::local)
                                    | 1u << static_cast<unsigned>(Space::param);
        return ctx_.address_size == 32 || (narrow >> static_cast<unsigned>(space) & 1) != 0 ? 0xFFFFFFFFu : ~std::uint64_t{0};
    }

    std::uint64_t lane_address(const Insn& in, unsigned l)
    {
        return (reg(in.a)[l] + static_cast<std::uint64_t>(in.offset)) & address_width(in.space);
    }

    static bool inside(std::uint64_t a, std::uint64_t size, std::uint64_t limit) { return a <= limit && size <= limit - a; }

    // Host address of device memory [a, a + size), or null: from the
    // allocations looked up lately when it falls in one of them.
    std::byte* device(std::uint64_t a, std::uint64_t size)
    {
        ExtentCache& cache = *ctx_.extents;
        // An empty slot (size 0) holds no access: every access has a byte at least.
        for (const DeviceMemory::Extent& e : cache.slot)
            if (a >= e.address && inside(a - e.address, size, e.size))
                return e.host + (a - e.address);
        const DeviceMemory::Extent e = ctx_.memory->extent(a, size);
        if (e.host == nullptr || a < e.address || !inside(a - e.address, size, e.size))
            return nullptr;
        cache.slot[cache.next++ % std::size(cache.slot)] = e;
        return e.host + (a - e.address);
    }


    // The first lane's address of a warp's side-by-side accesses of `size`
    // bytes; false when the warp's bytes would run past the address width.
    bool warp_start(const std::uint64_t* base, std::uint64_t offset, std::uint32_t size, std::uint64_t& first) const
    {
        first = base[0] + offset;
        if (ctx_.address_size == 32) {
            first = static_cast<std::uint32_t>(first);
            return first + std::uint64_t{warp_size} * size <= window_end;
        }
        return first <= ~std::uint64_t{0} - std::uint64_t{warp_size} * size;
    }

    // True when lane l's address is the first lane's plus l * size, all within the address width.
    bool contiguous_lanes(const std::uint64_t* base, std::uint64_t offset, std::uint32_t size, std::uint64_t& first) const
    {
        return moves_.side_by_side(base, size) && warp_start(base, offset, size, first);
    }

    // Host address of a warp's side-by-side accesses from `first` on, or null.
    std::byte* contiguous_memory(Space space, std::uint64_t first, std::uint32_t size, bool store)
    {
        const std::uint64_t bytes = std::uint64_t{warp_size} * size;
        switch (space) {
        case Space::generic:
            if (first + bytes <= param_window || first >= window_end)
                return device(first, bytes);
            if (first >= shared_window && first + bytes <= local_window)
                return contiguous_memory(Space::shared, first - shared_window, size, store);
            return nullptr;
        case Space::global:
        case Space::constant:
            return device(first, bytes);
        case Space::shared:
            return inside(first, bytes, ctx_.shared_size) ? ctx_.shared + first : nullptr;
        case Space::param:
            return !store && inside(first, bytes, ctx_.param_size) ? const_cast<std::byte*>(ctx_.params) + first : nullptr;
        default:
            return nullptr;
        }
    }


    FastState fast_;
};
} // namespace

} // namespace simcuda::ptx
