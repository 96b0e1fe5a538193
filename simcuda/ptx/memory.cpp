// A warp's memory instructions lane by lane: every lane's address resolved
// to host bytes and checked (one lookup for a warp whose lanes fall in one
// allocation), loads and stores of every width and vector, atomics, cp.async,
// the warp matrices' loads and stores, and isspacep.
#include "simcuda/ptx/matrix.h"
#include "simcuda/ptx/runner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

namespace simcuda::ptx {

bool Runner::address_fault(unsigned lane, std::uint64_t address, std::uint32_t size, Space space, bool store, const Insn& in)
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

// Host address of one lane's access, or null.
std::byte* Runner::lane_memory(Space space, std::uint64_t a, std::uint32_t size, unsigned lane, bool store)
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

// Resolves every active lane's access; false (with the fault) when one is outside memory.
bool Runner::resolve(const Insn& in, std::uint32_t m, std::uint32_t size, bool store, std::byte** where, Layout& layout)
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
bool Runner::each_lane_resolved(const Insn& in, std::uint32_t m, std::uint32_t size, bool store, std::byte** where)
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

template <class T> std::uint64_t Runner::widen(T v)
{
    if constexpr (std::is_signed_v<T>)
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    else
        return v;
}

template <class T> void Runner::load_lanes(const Insn& in, std::uint32_t m, std::byte* const* where, Layout layout)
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

template <class T> void Runner::store_lanes(const Insn& in, std::uint32_t m, std::byte* const* where, Layout layout)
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

template <class T> bool Runner::load_as(const Insn& in, std::uint32_t m)
{
    std::byte* where[warp_size];
    Layout layout;
    if (!resolve(in, m, sizeof(T) * in.vec, false, where, layout))
        return false;
    load_lanes<T>(in, m, where, layout);
    return true;
}

template <class T> bool Runner::store_as(const Insn& in, std::uint32_t m)
{
    std::byte* where[warp_size];
    Layout layout;
    if (!resolve(in, m, sizeof(T) * in.vec, true, where, layout))
        return false;
    store_lanes<T>(in, m, where, layout);
    return true;
}

bool Runner::load(const Insn& in, std::uint32_t m)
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

bool Runner::store(const Insn& in, std::uint32_t m)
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
bool Runner::atomic(const Insn& in, std::uint32_t m)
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

template <class W> std::uint64_t Runner::atomic_lane(const Insn& in, std::byte* p, std::uint64_t b, std::uint64_t c)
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
        const std::uint64_t to = (dst[l] + in.shared_offset) & 0xFFFFFFFFu;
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
    if (run_matrix(ctx_.kernel->matrices[in.record], in, w_->regs.data(), m, memory, lane, address))
        return true;
    const MatrixOp& op = ctx_.kernel->matrices[in.record];
    return address_fault(lane, address & address_width(in.space), op.type == Type::f32 ? 4 : 2, in.space, op.kind == MatrixOp::store_d, in);
}

} // namespace simcuda::ptx
