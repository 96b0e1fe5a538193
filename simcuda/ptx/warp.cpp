#include "simcuda/ptx/warp.h"

#include "simcuda/ptx/alu.h"
#include "simcuda/ptx/lanes.h"
#include "simcuda/ptx/matrix.h"
#include "simcuda/ptx/values.h"
#include "simcuda/ptx/video.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

namespace simcuda::ptx {
namespace {

constexpr std::uint32_t no_pc = 0xFFFFFFFFu;
constexpr std::uint32_t turn_every = 64; // backward branches of a diverged warp between turns of its other lanes

class Runner : private Alu {
public:
    Runner(Warp& w, const BlockContext& ctx, Fault& fault)
        : Alu(w.regs.data()), w_(&w), ctx_(ctx), fault_(fault), code_(ctx.kernel->code.data()), lane_steps_(ctx.plan->steps.data()),
          run_length_(ctx.plan->kernel->run_length.data()), run_index_(ctx.plan->kernel->run_index.data()),
          run_steps_(ctx.plan->run_steps.data()), partial_adds_(ctx.plan->kernel->partial_adds.data()),
          moves_(lane_moves()), local_bytes_(ctx.kernel->local_bytes), max_steps_(ctx.max_steps)
    {
    }

    WarpStop run();
    // Runs another warp of the block: the runner holds nothing of a warp's own.
    void switch_to(Warp& w)
    {
        w_ = &w;
        use_registers(w.regs.data());
    }

private:
    bool branch(const Insn& in, std::uint32_t m);
    bool straight_run(std::uint32_t n);
    void leave_group(std::uint32_t m);
    bool execute(const Insn& in, std::uint32_t m);
    bool compute(const Insn& in, std::uint32_t m);
    bool unknown(const Insn& in, std::uint32_t m);
    void warp_wide(const Insn& in, std::uint32_t m);
    bool call(const Insn& in, std::uint32_t m);
    bool trap(const Insn& in, std::uint32_t m);
    void space_test(const Insn& in, std::uint32_t m);
    bool copy_async(const Insn& in, std::uint32_t m);
    bool matrix(const Insn& in, std::uint32_t m);
    void read_clock(const Insn& in, std::uint32_t m);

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

    [[gnu::noinline]] std::uint64_t clock_value(Clock c) const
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

    // bar.red: lanes arriving add their predicate and wait at the instruction;
    // once the barrier opens they run it again and read the block's result.
    [[gnu::noinline]] void reduce_at_barrier(const Insn& in, std::uint32_t m)
    {
        BarrierReduction::Slot* slots = ctx_.reduction->slot;
        if ((m & w_->reducing) != 0) {
            const BarrierReduction::Slot& done = slots[(w_->barriers - 1) & 1];
            const std::uint64_t v = in.target == 0 ? done.count : in.target == 1 ? done.all : done.any;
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

    [[gnu::noinline]] void exit_lanes(std::uint32_t m)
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
    [[gnu::noinline]] void ret_from_calls(const Insn&, std::uint32_t m)
    {
        w_->forget_checks();
        const std::uint32_t stay = w_->group & ~m;
        exit_lanes(m & ~w_->in_call);
        leave_call(*w_, ctx_, m & w_->in_call);
        each_lane(stay, [&](unsigned l) { w_->lane_pc[l] = w_->pc + 1; });
        regroup();
    }

    // The members a warp-wide instruction names wait for one another: true
    // (with the lanes to run, guard applied) when they are all here.
    [[gnu::noinline]] bool gather(const Insn& in, std::uint32_t& m)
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

    void advance()
    {
        if (++w_->pc == w_->other_min) {
            sync_group();
            regroup();
        }
    }

    bool address_fault(unsigned lane, std::uint64_t address, std::uint32_t size, Space space, bool store, const Insn& in)
    {
        fault_.kind = Fault::bad_address;
        fault_.lane = lane;
        fault_.address = address;
        fault_.size = size;
        fault_.space = space;
        fault_.store = store;
        fault_.line = in.line;
        return false;
    }

    // Addresses of the 32-bit state spaces (shared, local, param) wrap in 32
    // bits whatever the module's address size: `[%r+imm]` with a register
    // below a variable and an offset that brings it back inside is inside.
    std::uint64_t address_width(Space space) const
    {
        return ctx_.address_size == 32 || space == Space::shared || space == Space::local || space == Space::param ? 0xFFFFFFFFu
                                                                                                                  : ~std::uint64_t{0};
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

    // Host address of one lane's access, or null.
    std::byte* lane_memory(Space space, std::uint64_t a, std::uint32_t size, unsigned lane, bool store)
    {
        switch (space) {
        case Space::generic:
            if (a >= param_window && a < function_base)
                return lane_memory(Space::param, a - param_window, size, lane, store);
            if (a >= shared_window && a < local_window)
                return lane_memory(Space::shared, a - shared_window, size, lane, store);
            if (a >= local_window && a < window_end)
                return lane_memory(Space::local, a - local_window, size, lane, store);
            return device(a, size);
        case Space::shared:
            return inside(a, size, ctx_.shared_size) ? ctx_.shared + a : nullptr;
        case Space::local:
            if (!inside(a, size, local_bytes_))
                return nullptr;
            w_->local_written = w_->local_written || store;
            return w_->local.data() + static_cast<std::size_t>(lane) * local_bytes_ + a;
        case Space::param:
            // The parameter block is read-only to a kernel.
            return !store && inside(a, size, ctx_.param_size) ? const_cast<std::byte*>(ctx_.params) + a : nullptr;
        case Space::global:
        case Space::constant:
            return device(a, size);
        }
        return nullptr;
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

    enum class Layout { scattered, uniform, contiguous }; // contiguous: lane l at where[0] + l * size, all lanes

    // Resolves every active lane's access; false (with the fault) when one is outside memory.
    bool resolve(const Insn& in, std::uint32_t m, std::uint32_t size, bool store, std::byte** where, Layout& layout)
    {
        layout = Layout::scattered;
        const Space space = in.space;
        const std::uint64_t* base = reg(in.a);
        const std::uint64_t offset = static_cast<std::uint64_t>(in.offset);
        if (ctx_.plain)
            return each_lane_resolved(in, m, size, store, where);
        if (in.uniform_address && space != Space::local) {
            // A variable's address: the same for every lane.
            const unsigned first = static_cast<unsigned>(std::countr_zero(m));
            const std::uint64_t a = (base[first] + offset) & address_width(space);
            std::byte* p = lane_memory(space, a, size, first, store);
            if (p == nullptr)
                return address_fault(first, a, size, space, store, in);
            where[0] = p;
            layout = Layout::uniform;
            return true;
        }
        std::uint64_t first_address = 0;
        if (m == all_lanes && space != Space::local && contiguous_lanes(base, offset, size, first_address)) {
            // Lanes side by side, the usual a[i] of thread i: one lookup for the warp.
            if (std::byte* p = contiguous_memory(space, first_address, size, store)) {
                where[0] = p;
                layout = Layout::contiguous;
                return true;
            }
            // Across allocations or windows: lane by lane below, which also names the lane at fault.
        }
        std::uint64_t addr[warp_size];
        const std::uint64_t width = address_width(space);
        std::uint64_t strided = 0;
        const std::uint64_t first = (base[0] + offset) & width;
        each_lane(m, [&](unsigned l) {
            const std::uint64_t a = (base[l] + offset) & width;
            addr[l] = a;
            strided |= a ^ (first + std::uint64_t{l} * size);
        });
        const bool contiguous = m == all_lanes && strided == 0;
        std::uint64_t low = first, high = first + (warp_size - 1) * std::uint64_t{size};
        if (!contiguous) {
            low = ~std::uint64_t{0};
            high = 0;
            each_lane(m, [&](unsigned l) {
                low = std::min(low, addr[l]);
                high = std::max(high, addr[l]);
            });
        }
        if (space == Space::shared || space == Space::param) {
            std::byte* mem = space == Space::shared ? ctx_.shared : const_cast<std::byte*>(ctx_.params);
            const std::uint64_t limit = space == Space::shared ? ctx_.shared_size : (store ? 0 : ctx_.param_size);
            bool ok = true;
            each_lane(m, [&](unsigned l) {
                ok = ok && inside(addr[l], size, limit);
                where[l] = mem + (ok ? addr[l] : 0);
            });
            if (ok && contiguous)
                layout = Layout::contiguous;
            if (ok)
                return true;
        } else {
            const bool global_only = space == Space::global || space == Space::constant
                                     || (space == Space::generic && (high + size <= param_window || low >= window_end));
            if (global_only && high - low < (std::uint64_t{1} << 32)) {
                // One lookup for the warp when all its lanes fall in one allocation.
                if (std::byte* p = device(low, high - low + size)) {
                    if (contiguous) {
                        // Lanes side by side, the usual a[i] of thread i: one copy for the warp.
                        where[0] = p;
                        layout = Layout::contiguous;
                        return true;
                    }
                    each_lane(m, [&](unsigned l) { where[l] = p + (addr[l] - low); });
                    return true;
                }
            }
        }
        bool ok = true;
        each_lane(m, [&](unsigned l) {
            if (!ok)
                return;
            where[l] = lane_memory(space, addr[l], size, l, store);
            if (where[l] == nullptr)
                ok = address_fault(l, addr[l], size, space, store, in);
        });
        return ok;
    }

    // The reference path's: each lane's address made and looked up on its own.
    [[gnu::noinline]] bool each_lane_resolved(const Insn& in, std::uint32_t m, std::uint32_t size, bool store, std::byte** where)
    {
        bool ok = true;
        each_lane(m, [&](unsigned l) {
            if (!ok)
                return;
            const std::uint64_t a = lane_address(in, l);
            where[l] = lane_memory(in.space, a, size, l, store);
            if (where[l] == nullptr)
                ok = address_fault(l, a, size, in.space, store, in);
        });
        return ok;
    }

    template <class T> static std::uint64_t widen(T v)
    {
        if constexpr (std::is_signed_v<T>)
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        else
            return v;
    }

    template <class T> void load_lanes(const Insn& in, std::uint32_t m, std::byte* const* where, Layout layout)
    {
        constexpr unsigned elem = sizeof(T);
        for (unsigned e = 0; e < in.vec; ++e) {
            std::uint64_t* d = reg(in.d[e]);
            const unsigned off = e * elem;
            if (layout == Layout::uniform) {
                T v;
                std::memcpy(&v, where[0] + off, elem);
                const std::uint64_t x = widen(v);
                each_lane(m, [&](unsigned l) { d[l] = x; });
            } else if (layout == Layout::contiguous && in.vec == 1) {
                T v[warp_size];
                std::memcpy(v, where[0], sizeof v);
                each_lane(m, [&](unsigned l) { d[l] = widen(v[l]); });
            } else if (layout == Layout::contiguous) {
                const unsigned stride = elem * in.vec;
                each_lane(m, [&](unsigned l) { T v; std::memcpy(&v, where[0] + l * stride + off, elem); d[l] = widen(v); });
            } else {
                each_lane(m, [&](unsigned l) { T v; std::memcpy(&v, where[l] + off, elem); d[l] = widen(v); });
            }
        }
    }

    template <class T> void store_lanes(const Insn& in, std::uint32_t m, std::byte* const* where, Layout layout)
    {
        constexpr unsigned elem = sizeof(T);
        for (unsigned e = 0; e < in.vec; ++e) {
            const std::uint64_t* s = reg(in.d[e]);
            const unsigned off = e * elem;
            if (layout == Layout::uniform) {
                // Every lane writes the same place: the highest lane's value stays.
                const T v = static_cast<T>(s[31 - std::countl_zero(m)]);
                std::memcpy(where[0] + off, &v, elem);
            } else if (layout == Layout::contiguous && in.vec == 1) {
                T v[warp_size];
                each_lane(m, [&](unsigned l) { v[l] = static_cast<T>(s[l]); });
                std::memcpy(where[0], v, sizeof v);
            } else if (layout == Layout::contiguous) {
                const unsigned stride = elem * in.vec;
                each_lane(m, [&](unsigned l) { const T v = static_cast<T>(s[l]); std::memcpy(where[0] + l * stride + off, &v, elem); });
            } else {
                each_lane(m, [&](unsigned l) { const T v = static_cast<T>(s[l]); std::memcpy(where[l] + off, &v, elem); });
            }
        }
    }

    // The usual a[i] of thread i over a whole warp, an access of one element
    // per lane (access::whole_warp): lane l's address is the first lane's plus
    // l * size, all in one allocation or window. Null when it is not so simple.
    std::byte* side_by_side(const Insn& in, std::uint32_t size, std::uint64_t form)
    {
        const std::uint64_t* base = reg(in.a);
        const bool stable = (form & access::stable) != 0;
        if (stable && w_->checked_base == in.a && w_->checked_size == size) {
            // The same lanes as the access checked last: in device memory at
            // the same offset, the same bytes (memory stays put while a launch runs).
            if (w_->checked_host != nullptr && w_->checked_offset == in.offset && (form & access::device) != 0)
                return w_->checked_host;
        } else {
            const bool apart = (form & access::consecutive) != 0 ? base[warp_size - 1] - base[0] != std::uint64_t{warp_size - 1} * size
                                                                  : !moves_.side_by_side(base, size);
            if (apart)
                return nullptr;
            if (stable)
                w_->checked_base = in.a, w_->checked_size = size, w_->checked_host = nullptr;
        }
        std::uint64_t first = 0;
        if (!warp_start(base, static_cast<std::uint64_t>(in.offset), size, first))
            return nullptr;
        if ((form & access::device) == 0)
            return contiguous_memory(in.space, first, size, (form & access::store) != 0);
        std::byte* p = device(first, std::uint64_t{warp_size} * size);
        if (stable)
            w_->checked_host = p, w_->checked_offset = in.offset;
        return p;
    }

    // A load or store: a whole warp of lanes side by side (the usual a[i] of
    // thread i) moves straight between its register and one allocation or
    // window; the rest lane by lane.
    bool memory(const Insn& in, std::uint32_t m, std::uint64_t form)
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

    // Out of line: the whole-warp moves above stay small enough to inline.
    [[gnu::noinline]] bool lane_by_lane(const Insn& in, std::uint32_t m, std::uint64_t form)
    {
        if ((form & access::partial_address) != 0)
            whole_sum(access::partial_index(form));
        return in.op == Op::st ? store(in, m) : load(in, m);
    }

    // The lanes 0 and 31 of a partial add's sum, which is all that the
    // consecutive accesses reading it need.
    void partial_sum(const Insn& in, std::uint64_t value)
    {
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        const std::uint64_t* b = reg(in.b);
        d[0] = a[0] + b[0];
        d[warp_size - 1] = a[warp_size - 1] + b[warp_size - 1];
        w_->partial |= std::uint64_t{1} << access::partial_index(value);
    }

    // The lanes of m that take the branch at s: a guarded branch, or the setp
    // that decides the one after it (s then moves on to the branch).
    std::uint32_t taken_lanes(const RunStep*& s, std::uint32_t end, std::uint32_t m)
    {
        if ((s->value & access::compare) == 0)
            return guard_lanes(*s->in) & m;
        if (s->pc + 1 == end) {
            // The group stops at the branch, which then reads the predicate.
            lane_steps_[s->pc].op(w_->regs.data(), *s->in, m, 0);
            return 0;
        }
        const std::uint32_t lanes = s->test(w_->regs.data(), *s->in);
        ++s;
        return (s->in->guard_negated ? ~lanes : lanes) & m;
    }

    // An exit, or a ret outside calls, at the end of a straight run: the group ends there.
    bool leave_run(const RunStep& s, std::uint32_t end, std::uint32_t m)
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
    void whole_sum(unsigned i)
    {
        if ((w_->partial >> i & 1) == 0)
            return;
        const std::uint32_t pc = partial_adds_[i];
        lane_steps_[pc].op(w_->regs.data(), code_[pc], all_lanes, lane_steps_[pc].value);
        w_->partial &= ~(std::uint64_t{1} << i);
    }

    template <class T> bool load_as(const Insn& in, std::uint32_t m)
    {
        std::byte* where[warp_size];
        Layout layout;
        if (!resolve(in, m, sizeof(T) * in.vec, false, where, layout))
            return false;
        load_lanes<T>(in, m, where, layout);
        return true;
    }

    template <class T> bool store_as(const Insn& in, std::uint32_t m)
    {
        std::byte* where[warp_size];
        Layout layout;
        if (!resolve(in, m, sizeof(T) * in.vec, true, where, layout))
            return false;
        store_lanes<T>(in, m, where, layout);
        return true;
    }

    bool load(const Insn& in, std::uint32_t m)
    {
        switch (in.type) {
        case Type::s8: return load_as<std::int8_t>(in, m);
        case Type::s16: return load_as<std::int16_t>(in, m);
        case Type::s32: return load_as<std::int32_t>(in, m);
        default:
            switch (type_bytes(in.type)) {
            case 1: return load_as<std::uint8_t>(in, m);
            case 2: return load_as<std::uint16_t>(in, m);
            case 4: return load_as<std::uint32_t>(in, m);
            default: return load_as<std::uint64_t>(in, m);
            }
        }
    }

    bool store(const Insn& in, std::uint32_t m)
    {
        switch (type_bytes(in.type)) {
        case 1: return store_as<std::uint8_t>(in, m);
        case 2: return store_as<std::uint16_t>(in, m);
        case 4: return store_as<std::uint32_t>(in, m);
        default: return store_as<std::uint64_t>(in, m);
        }
    }

    // Lanes in order, each read-modify-write indivisible: blocks on other
    // workers may hit the same word.
    bool atomic(const Insn& in, std::uint32_t m)
    {
        const unsigned size = type_bytes(in.type);
        std::byte* where[warp_size];
        Layout layout;
        if (!resolve(in, m, size, true, where, layout))
            return false;
        bool ok = true;
        each_lane(m, [&](unsigned l) {
            if (!ok)
                return;
            std::byte* p = layout == Layout::uniform ? where[0] : layout == Layout::contiguous ? where[0] + l * size : where[l];
            if (reinterpret_cast<std::uintptr_t>(p) % size != 0) {
                ok = address_fault(l, lane_address(in, l), size, in.space, true, in);
                return;
            }
            const std::uint64_t b = reg(in.b)[l], c = reg(in.c)[l];
            const std::uint64_t old = size == 2   ? atomic_lane<std::uint16_t>(in, p, b, c)
                                      : size == 4 ? atomic_lane<std::uint32_t>(in, p, b, c)
                                                  : atomic_lane<std::uint64_t>(in, p, b, c);
            if (in.has_result)
                reg(in.d[0])[l] = old;
        });
        return ok;
    }

    template <class W> static std::uint64_t atomic_lane(const Insn& in, std::byte* p, std::uint64_t b, std::uint64_t c)
    {
        std::atomic_ref<W> word(*reinterpret_cast<W*>(p));
        const W x = static_cast<W>(b);
        switch (in.atomic) {
        case Atomic::exch: return word.exchange(x);
        case Atomic::cas: {
            W expected = x;
            word.compare_exchange_strong(expected, static_cast<W>(c));
            return expected;
        }
        case Atomic::and_: return word.fetch_and(x);
        case Atomic::or_: return word.fetch_or(x);
        case Atomic::xor_: return word.fetch_xor(x);
        default: break;
        }
        // The rest computes the new value from the old: a compare-exchange loop.
        W old = word.load();
        for (;;) {
            W next = old;
            if (is_half(in.type)) {
                // add.noftz on halves, one or two of them: rounded to nearest
                Insn add = in;
                add.op = Op::add;
                add.ftz = false;
                next = static_cast<W>(half_add(add, old, x));
                if (word.compare_exchange_weak(old, next))
                    return old;
                continue;
            }
            with_number(in.type, [&](auto z) {
                using T = decltype(z);
                if constexpr (sizeof(T) == sizeof(W)) {
                    const T o = get<T>(old), v = get<T>(x);
                    T r = o;
                    switch (in.atomic) {
                    case Atomic::add:
                        if constexpr (std::is_floating_point_v<T>)
                            r = o + v;
                        else
                            r = static_cast<T>(static_cast<wrap_t<T>>(o) + static_cast<wrap_t<T>>(v));
                        break;
                    case Atomic::min: r = std::min(o, v); break;
                    case Atomic::max: r = std::max(o, v); break;
                    case Atomic::inc:
                        if constexpr (!std::is_floating_point_v<T>)
                            r = o >= v ? T(0) : static_cast<T>(o + 1);
                        break;
                    case Atomic::dec:
                        if constexpr (!std::is_floating_point_v<T>)
                            r = (o == 0 || o > v) ? v : static_cast<T>(o - 1);
                        break;
                    default: break;
                    }
                    next = static_cast<W>(put<T>(r));
                }
            });
            if (word.compare_exchange_weak(old, next))
                return old;
        }
    }

};

// Instructions whose members wait for one another, even when the guard leaves none of them running.
bool gathers(Op op)
{
    return op == Op::shfl || op == Op::vote || op == Op::match || op == Op::redux || op == Op::warp_sync;
}

WarpStop Runner::run()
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
            s->op(regs, *s->in, m, s->value);
        } else if ((s->value & access::partial) != 0) {
            partial_sum(*s->in, s->value);
        } else if ((s->value & access::leaves) != 0) {
            return leave_run(*s, end, m);
        } else if ((s->value & access::branch) != 0) {
            if (const std::uint32_t taken = taken_lanes(s, end, m); taken != 0) {
                w_->steps -= end - s->pc - 1; // counted up to the branch
                w_->pc = s->pc;
                return branch(*s->in, taken);
            }
        } else if (!memory(*s->in, m, s->value)) {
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

bool Runner::branch(const Insn& in, std::uint32_t m)
{
    if (in.target <= w_->pc) {
        if (must_stop())
            return false;
        w_->forget_checks(); // registers written once may now be written again
        const std::uint32_t fall = w_->group & ~m;
        if ((fall != 0 || w_->other_min != no_pc) && (++w_->turns & (turn_every - 1)) == 0) {
            // Lanes that loop back would always be the lowest: now and then
            // the others go first, so that a lane spinning on another of its
            // warp (a lock it holds, a flag it raises) lets that one go on.
            each_lane(m, [&](unsigned l) { w_->lane_pc[l] = in.target; });
            each_lane(fall, [&](unsigned l) { w_->lane_pc[l] = w_->pc + 1; });
            w_->take_turns(m);
            return true;
        }
    }
    if (m == w_->group) {
        w_->pc = in.target;
        if (w_->pc >= w_->other_min) {
            sync_group();
            regroup();
        }
        return true;
    }
    const std::uint32_t fall = w_->group & ~m;
    each_lane(m, [&](unsigned l) { w_->lane_pc[l] = in.target; });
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
    w_->forget_checks();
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

void Runner::space_test(const Insn& in, std::uint32_t m)
{
    // Constant variables live in global memory here: .const is never a generic address's space.
    std::uint64_t* d = reg(in.d[0]);
    const std::uint64_t* a = reg(in.a);
    const Space space = in.space;
    each_lane(m, [&](unsigned l) {
        const std::uint64_t x = ctx_.address_size == 32 ? static_cast<std::uint32_t>(a[l]) : a[l];
        bool r = false;
        switch (space) {
        case Space::shared: r = x >= shared_window && x < local_window; break;
        case Space::local: r = x >= local_window && x < window_end; break;
        case Space::param: r = x >= param_window && x < function_base; break;
        case Space::global: r = x < param_window || x >= window_end; break;
        default: break;
        }
        d[l] = r ? 1 : 0;
    });
}

// Each lane copies at once: the first src-size bytes from global memory, zeros
// for the rest of its `vec` bytes. Both addresses aligned to the size.
bool Runner::copy_async(const Insn& in, std::uint32_t m)
{
    const std::uint64_t* dst = reg(in.a);
    const std::uint64_t* src = reg(in.b);
    const std::uint64_t* count = reg(in.c);
    const std::uint32_t size = in.vec;
    bool ok = true;
    each_lane(m, [&](unsigned l) {
        if (!ok)
            return;
        const std::uint64_t to = (dst[l] + in.target) & 0xFFFFFFFFu;
        const std::uint64_t from = (src[l] + static_cast<std::uint64_t>(in.offset)) & address_width(Space::global);
        const std::uint32_t read = static_cast<std::uint32_t>(std::min<std::uint64_t>(count[l] & 0xFFFFFFFFu, size));
        std::byte* d = to % size == 0 ? lane_memory(Space::shared, to, size, l, true) : nullptr;
        if (d == nullptr) {
            ok = address_fault(l, to, size, Space::shared, true, in);
            return;
        }
        const std::byte* s = read == 0 ? d : from % size == 0 ? lane_memory(Space::global, from, read, l, false) : nullptr;
        if (s == nullptr) {
            ok = address_fault(l, from, size, Space::global, false, in);
            return;
        }
        std::byte bytes[16] = {};
        std::memcpy(bytes, s, read);
        std::memcpy(d, bytes, size);
    });
    return ok;
}

bool Runner::matrix(const Insn& in, std::uint32_t m)
{
    struct Memory final : MatrixMemory {
        Runner& run;
        const Insn& in;
        Memory(Runner& r, const Insn& i) : run(r), in(i) {}
        std::byte* at(std::uint64_t address, std::uint32_t size, unsigned lane, bool store) override
        {
            const std::uint64_t a = address & run.address_width(in.space);
            return a % size == 0 ? run.lane_memory(in.space, a, size, lane, store) : nullptr;
        }
    } memory(*this, in);
    unsigned lane = 0;
    std::uint64_t address = 0;
    if (run_matrix(ctx_.kernel->matrices[in.target], in, w_->regs.data(), m, memory, lane, address))
        return true;
    const MatrixOp& op = ctx_.kernel->matrices[in.target];
    return address_fault(lane, address & address_width(in.space), op.type == Type::f32 ? 4 : 2, in.space, op.kind == MatrixOp::store_d, in);
}

void Runner::read_clock(const Insn& in, std::uint32_t m)
{
    std::uint64_t v = clock_value(static_cast<Clock>(in.target));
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
bool integer_family(Op op)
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

bool float_family(Op op)
{
    switch (op) {
    case Op::add: case Op::sub: case Op::mul_lo: case Op::div: case Op::fma: case Op::abs: case Op::neg:
    case Op::min: case Op::max: case Op::sqrt: case Op::rsqrt: case Op::rcp: case Op::sin: case Op::cos: case Op::ex2: case Op::lg2:
        return true;
    default:
        return false;
    }
}

bool half_family(Op op)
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
        if (in.target != 0)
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

} // namespace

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
