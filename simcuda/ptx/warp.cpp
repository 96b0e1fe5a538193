#include "simcuda/ptx/warp.h"

#include "simcuda/ptx/values.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

namespace simcuda::ptx {
namespace {

constexpr std::uint32_t no_pc = 0xFFFFFFFFu;
constexpr std::uint32_t all_lanes = 0xFFFFFFFFu;

template <class F> inline void each_lane(std::uint32_t m, F&& f)
{
    if (m == all_lanes) {
        // Lanes never overlap one another: each writes only its own element.
#pragma GCC ivdep
#pragma GCC unroll 8
        for (unsigned l = 0; l < warp_size; ++l)
            f(l);
    } else {
        while (m) {
            const unsigned l = static_cast<unsigned>(std::countr_zero(m));
            m &= m - 1;
            f(l);
        }
    }
}

inline std::uint32_t predicate_mask(const std::uint64_t* p, bool negated)
{
    std::uint32_t m = 0;
    for (unsigned l = 0; l < warp_size; ++l)
        m |= static_cast<std::uint32_t>(p[l] & 1) << l;
    return negated ? ~m : m;
}

template <class T> inline T flush_denormal(T v, bool ftz)
{
    if constexpr (std::is_same_v<T, float>)
        if (ftz && std::fpclassify(v) == FP_SUBNORMAL)
            return std::copysign(0.0f, v);
    return v;
}

template <class T> inline T saturate(T v, bool sat)
{
    if (!sat)
        return v;
    if (std::isnan(v))
        return T(0);
    return v < T(0) ? T(0) : v > T(1) ? T(1) : v;
}

inline std::uint64_t mul_high_u64(std::uint64_t a, std::uint64_t b)
{
    // Four 32-bit partial products: __int128 is missing from 32-bit targets.
    const std::uint64_t al = a & 0xFFFFFFFFu, ah = a >> 32, bl = b & 0xFFFFFFFFu, bh = b >> 32;
    const std::uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// High half of the double-width product.
template <class T> inline T mul_high(T a, T b)
{
    if constexpr (sizeof(T) == 8) {
        const std::uint64_t ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
        std::uint64_t h = mul_high_u64(ua, ub);
        if constexpr (std::is_signed_v<T>) {
            if (a < 0)
                h -= ub;
            if (b < 0)
                h -= ua;
        }
        return static_cast<T>(h);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<T>((static_cast<std::int64_t>(a) * b) >> (8 * sizeof(T)));
    } else {
        return static_cast<T>((static_cast<std::uint64_t>(a) * b) >> (8 * sizeof(T)));
    }
}

template <class T> inline std::uint64_t compare(Cmp c, T a, T b)
{
    if constexpr (std::is_floating_point_v<T>) {
        const bool unordered = std::isnan(a) || std::isnan(b);
        switch (c) {
        case Cmp::eq: return !unordered && a == b;
        case Cmp::ne: return !unordered && a != b;
        case Cmp::lt: return !unordered && a < b;
        case Cmp::le: return !unordered && a <= b;
        case Cmp::gt: return !unordered && a > b;
        case Cmp::ge: return !unordered && a >= b;
        case Cmp::equ: return unordered || a == b;
        case Cmp::neu: return unordered || a != b;
        case Cmp::ltu: return unordered || a < b;
        case Cmp::leu: return unordered || a <= b;
        case Cmp::gtu: return unordered || a > b;
        case Cmp::geu: return unordered || a >= b;
        case Cmp::num: return !unordered;
        case Cmp::nan: return unordered;
        default: return false;
        }
    } else {
        using U = std::make_unsigned_t<T>;
        switch (c) {
        case Cmp::eq: return a == b;
        case Cmp::ne: return a != b;
        case Cmp::lt: return a < b;
        case Cmp::le: return a <= b;
        case Cmp::gt: return a > b;
        case Cmp::ge: return a >= b;
        case Cmp::lo: return static_cast<U>(a) < static_cast<U>(b);
        case Cmp::ls: return static_cast<U>(a) <= static_cast<U>(b);
        case Cmp::hi: return static_cast<U>(a) > static_cast<U>(b);
        case Cmp::hs: return static_cast<U>(a) >= static_cast<U>(b);
        default: return false;
        }
    }
}

template <class T> inline T saturating_add(T a, T b, bool sub)
{
    const std::int64_t r = sub ? static_cast<std::int64_t>(a) - b : static_cast<std::int64_t>(a) + b;
    return static_cast<T>(std::clamp<std::int64_t>(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

class Runner {
public:
    Runner(Warp& w, const BlockContext& ctx, Fault& fault)
        : w_(w), ctx_(ctx), fault_(fault), code_(ctx.kernel->code.data()), r_(w.regs.data()),
          local_bytes_(ctx.kernel->local_bytes), max_steps_(ctx.max_steps)
    {
    }

    WarpStop run();

private:
    Warp& w_;
    const BlockContext& ctx_;
    Fault& fault_;
    const Insn* code_;
    std::uint64_t* r_;
    std::uint32_t local_bytes_;
    std::uint64_t max_steps_;

    std::uint64_t* reg(std::uint32_t slot) { return r_ + static_cast<std::size_t>(slot) * warp_size; }

    void sync_group()
    {
        each_lane(w_.group, [&](unsigned l) { w_.lane_pc[l] = w_.pc; });
    }

    // Picks the lanes at the lowest pc; lane_pc must be current for every ready lane.
    void regroup()
    {
        const std::uint32_t ready = w_.live & ~w_.waiting;
        std::uint32_t low = no_pc;
        each_lane(ready, [&](unsigned l) { low = std::min(low, w_.lane_pc[l]); });
        std::uint32_t group = 0, other = no_pc;
        each_lane(ready, [&](unsigned l) {
            if (w_.lane_pc[l] == low)
                group |= 1u << l;
            else
                other = std::min(other, w_.lane_pc[l]);
        });
        w_.group = group;
        w_.pc = low;
        w_.other_min = other;
    }

    void advance()
    {
        if (++w_.pc == w_.other_min) {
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

    std::uint64_t lane_address(const Insn& in, unsigned l)
    {
        const std::uint64_t a = reg(in.a)[l] + static_cast<std::uint64_t>(in.offset);
        return ctx_.address_size == 32 ? static_cast<std::uint32_t>(a) : a;
    }

    static bool inside(std::uint64_t a, std::uint64_t size, std::uint64_t limit) { return a <= limit && size <= limit - a; }

    // Host address of one lane's access, or null.
    std::byte* lane_memory(Space space, std::uint64_t a, std::uint32_t size, unsigned lane, bool store)
    {
        switch (space) {
        case Space::generic:
            if (a >= shared_window && a < local_window)
                return lane_memory(Space::shared, a - shared_window, size, lane, store);
            if (a >= local_window && a < window_end)
                return lane_memory(Space::local, a - local_window, size, lane, store);
            return ctx_.memory->resolve(a, size);
        case Space::shared:
            return inside(a, size, ctx_.shared_size) ? ctx_.shared + a : nullptr;
        case Space::local:
            return inside(a, size, local_bytes_) ? w_.local.data() + static_cast<std::size_t>(lane) * local_bytes_ + a : nullptr;
        case Space::param:
            // The parameter block is read-only to a kernel.
            return !store && inside(a, size, ctx_.param_size) ? const_cast<std::byte*>(ctx_.params) + a : nullptr;
        case Space::global:
        case Space::constant:
            return ctx_.memory->resolve(a, size);
        }
        return nullptr;
    }

    enum class Layout { scattered, uniform, contiguous }; // contiguous: lane l at where[0] + l * size, all lanes

    // Resolves every active lane's access; false (with the fault) when one is outside memory.
    bool resolve(const Insn& in, std::uint32_t m, std::uint32_t size, bool store, std::byte** where, Layout& layout)
    {
        layout = Layout::scattered;
        const Space space = in.space;
        const std::uint64_t* base = reg(in.a);
        const std::uint64_t offset = static_cast<std::uint64_t>(in.offset);
        if (in.uniform_address && space != Space::local) {
            // A variable's address: the same for every lane.
            const unsigned first = static_cast<unsigned>(std::countr_zero(m));
            std::uint64_t a = base[first] + offset;
            if (ctx_.address_size == 32)
                a = static_cast<std::uint32_t>(a);
            std::byte* p = lane_memory(space, a, size, first, store);
            if (p == nullptr)
                return address_fault(first, a, size, space, store, in);
            where[0] = p;
            layout = Layout::uniform;
            return true;
        }
        std::uint64_t addr[warp_size];
        const std::uint64_t width = ctx_.address_size == 32 ? 0xFFFFFFFFu : ~std::uint64_t{0};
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
                                     || (space == Space::generic && (high + size <= shared_window || low >= window_end));
            if (global_only && high - low < (std::uint64_t{1} << 32)) {
                // One lookup for the warp when all its lanes fall in one allocation.
                if (std::byte* p = ctx_.memory->resolve(low, high - low + size)) {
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

    bool load(const Insn& in, std::uint32_t m)
    {
        const unsigned elem = type_bytes(in.type);
        std::byte* where[warp_size];
        Layout layout;
        if (!resolve(in, m, elem * in.vec, false, where, layout))
            return false;
        switch (in.type) {
        case Type::s8: load_lanes<std::int8_t>(in, m, where, layout); break;
        case Type::s16: load_lanes<std::int16_t>(in, m, where, layout); break;
        case Type::s32: load_lanes<std::int32_t>(in, m, where, layout); break;
        default:
            switch (elem) {
            case 1: load_lanes<std::uint8_t>(in, m, where, layout); break;
            case 2: load_lanes<std::uint16_t>(in, m, where, layout); break;
            case 4: load_lanes<std::uint32_t>(in, m, where, layout); break;
            default: load_lanes<std::uint64_t>(in, m, where, layout); break;
            }
        }
        return true;
    }

    bool store(const Insn& in, std::uint32_t m)
    {
        const unsigned elem = type_bytes(in.type);
        std::byte* where[warp_size];
        Layout layout;
        if (!resolve(in, m, elem * in.vec, true, where, layout))
            return false;
        switch (elem) {
        case 1: store_lanes<std::uint8_t>(in, m, where, layout); break;
        case 2: store_lanes<std::uint16_t>(in, m, where, layout); break;
        case 4: store_lanes<std::uint32_t>(in, m, where, layout); break;
        default: store_lanes<std::uint64_t>(in, m, where, layout); break;
        }
        return true;
    }

    // d = f(a, b) over the lanes for the instruction's type.
    template <class T, class F> void binary(const Insn& in, std::uint32_t m, F&& f)
    {
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        const std::uint64_t* b = reg(in.b);
        each_lane(m, [&](unsigned l) { d[l] = put<T>(f(get<T>(a[l]), get<T>(b[l]))); });
    }
    template <class T, class F> void unary(const Insn& in, std::uint32_t m, F&& f)
    {
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        each_lane(m, [&](unsigned l) { d[l] = put<T>(f(get<T>(a[l]))); });
    }

    template <class T, Cmp C> void compare_lanes(const Insn& in, std::uint32_t m)
    {
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        const std::uint64_t* b = reg(in.b);
        const std::uint64_t* c = reg(in.c);
        switch (in.combine) {
        case 0: each_lane(m, [&](unsigned l) { d[l] = compare(C, get<T>(a[l]), get<T>(b[l])); }); break;
        case 1: each_lane(m, [&](unsigned l) { d[l] = compare(C, get<T>(a[l]), get<T>(b[l])) & c[l] & 1; }); break;
        case 2: each_lane(m, [&](unsigned l) { d[l] = (compare(C, get<T>(a[l]), get<T>(b[l])) | c[l]) & 1; }); break;
        default: each_lane(m, [&](unsigned l) { d[l] = (compare(C, get<T>(a[l]), get<T>(b[l])) ^ c[l]) & 1; }); break;
        }
    }

    void set_predicate(const Insn& in, std::uint32_t m)
    {
        with_number(in.type, [&](auto z) {
            using T = decltype(z);
            switch (in.cmp) {
            case Cmp::eq: compare_lanes<T, Cmp::eq>(in, m); break;
            case Cmp::ne: compare_lanes<T, Cmp::ne>(in, m); break;
            case Cmp::lt: compare_lanes<T, Cmp::lt>(in, m); break;
            case Cmp::le: compare_lanes<T, Cmp::le>(in, m); break;
            case Cmp::gt: compare_lanes<T, Cmp::gt>(in, m); break;
            case Cmp::ge: compare_lanes<T, Cmp::ge>(in, m); break;
            case Cmp::lo: compare_lanes<T, Cmp::lo>(in, m); break;
            case Cmp::ls: compare_lanes<T, Cmp::ls>(in, m); break;
            case Cmp::hi: compare_lanes<T, Cmp::hi>(in, m); break;
            case Cmp::hs: compare_lanes<T, Cmp::hs>(in, m); break;
            case Cmp::equ: compare_lanes<T, Cmp::equ>(in, m); break;
            case Cmp::neu: compare_lanes<T, Cmp::neu>(in, m); break;
            case Cmp::ltu: compare_lanes<T, Cmp::ltu>(in, m); break;
            case Cmp::leu: compare_lanes<T, Cmp::leu>(in, m); break;
            case Cmp::gtu: compare_lanes<T, Cmp::gtu>(in, m); break;
            case Cmp::geu: compare_lanes<T, Cmp::geu>(in, m); break;
            case Cmp::num: compare_lanes<T, Cmp::num>(in, m); break;
            case Cmp::nan: compare_lanes<T, Cmp::nan>(in, m); break;
            }
        });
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
            const std::uint64_t old = size == 4 ? atomic_lane<std::uint32_t>(in, p, reg(in.b)[l], reg(in.c)[l])
                                                : atomic_lane<std::uint64_t>(in, p, reg(in.b)[l], reg(in.c)[l]);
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

    void bit_field(const Insn& in, std::uint32_t m)
    {
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        const std::uint64_t* b = reg(in.b);
        const std::uint64_t* c = reg(in.c);
        const unsigned bits = 8 * type_bytes(in.type);
        const std::uint64_t full = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        switch (in.op) {
        case Op::bfe: {
            const bool sign = is_signed(in.type);
            each_lane(m, [&](unsigned l) {
                const unsigned pos = static_cast<unsigned>(b[l] & 0xFF), len = static_cast<unsigned>(c[l] & 0xFF);
                const std::uint64_t x = a[l] & full;
                const std::uint64_t fill = sign && len != 0 ? (x >> std::min(pos + len - 1, bits - 1)) & 1 : 0;
                std::uint64_t r = 0;
                for (unsigned i = 0; i < bits; ++i) {
                    const std::uint64_t bit = i < len && pos + i < bits ? (x >> (pos + i)) & 1 : fill;
                    r |= bit << i;
                }
                d[l] = r & full;
            });
            break;
        }
        case Op::bfi: {
            const std::uint64_t* len_slot = reg(in.d[1]);
            each_lane(m, [&](unsigned l) {
                const unsigned pos = static_cast<unsigned>(c[l] & 0xFF), len = static_cast<unsigned>(len_slot[l] & 0xFF);
                std::uint64_t r = b[l] & full;
                for (unsigned i = 0; i < len && pos + i < bits; ++i)
                    r = (r & ~(std::uint64_t{1} << (pos + i))) | (((a[l] >> i) & 1) << (pos + i));
                d[l] = r;
            });
            break;
        }
        case Op::prmt:
            each_lane(m, [&](unsigned l) {
                const std::uint64_t bytes = (a[l] & 0xFFFFFFFFu) | ((b[l] & 0xFFFFFFFFu) << 32);
                std::uint32_t r = 0;
                for (unsigned i = 0; i < 4; ++i) {
                    const unsigned nibble = static_cast<unsigned>(c[l] >> (4 * i)) & 0xF;
                    std::uint32_t byte = static_cast<std::uint32_t>(bytes >> (8 * (nibble & 7))) & 0xFF;
                    if (nibble & 8)
                        byte = (byte & 0x80) ? 0xFF : 0;
                    r |= byte << (8 * i);
                }
                d[l] = r;
            });
            break;
        case Op::shf_l:
        case Op::shf_r: {
            const bool left = in.op == Op::shf_l, clamp = in.sat;
            each_lane(m, [&](unsigned l) {
                const std::uint32_t s = static_cast<std::uint32_t>(c[l]);
                const unsigned n = clamp ? std::min<std::uint32_t>(s, 32) : (s & 31);
                const std::uint64_t joined = (a[l] & 0xFFFFFFFFu) | ((b[l] & 0xFFFFFFFFu) << 32);
                d[l] = left ? static_cast<std::uint32_t>((joined << n) >> 32) : static_cast<std::uint32_t>(joined >> n);
            });
            break;
        }
        default: break;
        }
    }

    void integer_op(const Insn& in, std::uint32_t m);
    void float_op(const Insn& in, std::uint32_t m);
};

void Runner::integer_op(const Insn& in, std::uint32_t m)
{
    with_integer(in.type, [&](auto z) {
        using T = decltype(z);
        using U = wrap_t<T>;
        constexpr unsigned bits = 8 * sizeof(T);
        switch (in.op) {
        case Op::add:
            if (in.sat && std::is_same_v<T, std::int32_t>)
                binary<T>(in, m, [](T a, T b) { return saturating_add(a, b, false); });
            else
                binary<T>(in, m, [](T a, T b) { return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b))); });
            break;
        case Op::sub:
            if (in.sat && std::is_same_v<T, std::int32_t>)
                binary<T>(in, m, [](T a, T b) { return saturating_add(a, b, true); });
            else
                binary<T>(in, m, [](T a, T b) { return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b))); });
            break;
        case Op::mul_lo:
            // Promoted to unsigned of at least int's width: no signed overflow.
            binary<T>(in, m, [](T a, T b) {
                using P = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, U>;
                return static_cast<T>(static_cast<U>(static_cast<P>(static_cast<U>(a)) * static_cast<P>(static_cast<U>(b))));
            });
            break;
        case Op::mul_hi: binary<T>(in, m, [](T a, T b) { return mul_high(a, b); }); break;
        case Op::mul24_lo:
            binary<T>(in, m, [](T a, T b) {
                const std::int64_t x = std::is_signed_v<T> ? (static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << 40) >> 40) : (a & 0xFFFFFF);
                const std::int64_t y = std::is_signed_v<T> ? (static_cast<std::int64_t>(static_cast<std::uint64_t>(b) << 40) >> 40) : (b & 0xFFFFFF);
                return static_cast<T>(static_cast<std::uint64_t>(x * y));
            });
            break;
        case Op::mul_wide:
        case Op::mad_wide:
            if constexpr (sizeof(T) <= 4) {
                using W = std::conditional_t<std::is_signed_v<T>, std::conditional_t<sizeof(T) == 4, std::int64_t, std::int32_t>,
                                             std::conditional_t<sizeof(T) == 4, std::uint64_t, std::uint32_t>>;
                using WU = std::make_unsigned_t<W>;
                std::uint64_t* d = reg(in.d[0]);
                const std::uint64_t* a = reg(in.a);
                const std::uint64_t* b = reg(in.b);
                const std::uint64_t* c = reg(in.c);
                if (in.op == Op::mad_wide)
                    each_lane(m, [&](unsigned l) {
                        const WU p = static_cast<WU>(static_cast<W>(get<T>(a[l])) * static_cast<W>(get<T>(b[l])));
                        d[l] = put<W>(static_cast<W>(static_cast<WU>(p + static_cast<WU>(get<W>(c[l])))));
                    });
                else
                    each_lane(m, [&](unsigned l) { d[l] = put<W>(static_cast<W>(static_cast<W>(get<T>(a[l])) * static_cast<W>(get<T>(b[l])))); });
            }
            break;
        case Op::mad_lo:
        case Op::mad_hi:
        case Op::mad24_lo: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            const std::uint64_t* b = reg(in.b);
            const std::uint64_t* c = reg(in.c);
            using P = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, U>;
            if (in.op == Op::mad_lo)
                each_lane(m, [&](unsigned l) {
                    const U p = static_cast<U>(static_cast<P>(static_cast<U>(get<T>(a[l]))) * static_cast<P>(static_cast<U>(get<T>(b[l]))));
                    d[l] = put<T>(static_cast<T>(static_cast<U>(p + static_cast<U>(get<T>(c[l])))));
                });
            else if (in.op == Op::mad_hi)
                each_lane(m, [&](unsigned l) {
                    const U p = static_cast<U>(mul_high(get<T>(a[l]), get<T>(b[l])));
                    d[l] = put<T>(static_cast<T>(static_cast<U>(p + static_cast<U>(get<T>(c[l])))));
                });
            else
                each_lane(m, [&](unsigned l) {
                    const U p = static_cast<U>((static_cast<std::uint64_t>(get<T>(a[l])) & 0xFFFFFF) * (static_cast<std::uint64_t>(get<T>(b[l])) & 0xFFFFFF));
                    d[l] = put<T>(static_cast<T>(static_cast<U>(p + static_cast<U>(get<T>(c[l])))));
                });
            break;
        }
        case Op::div: binary<T>(in, m, [](T a, T b) { return int_div(a, b); }); break;
        case Op::rem: binary<T>(in, m, [](T a, T b) { return int_rem(a, b); }); break;
        case Op::abs:
            unary<T>(in, m, [](T a) { return a < 0 ? static_cast<T>(U(0) - static_cast<U>(a)) : a; });
            break;
        case Op::neg: unary<T>(in, m, [](T a) { return static_cast<T>(U(0) - static_cast<U>(a)); }); break;
        case Op::min: binary<T>(in, m, [](T a, T b) { return std::min(a, b); }); break;
        case Op::max: binary<T>(in, m, [](T a, T b) { return std::max(a, b); }); break;
        case Op::and_: binary<T>(in, m, [](T a, T b) { return static_cast<T>(a & b); }); break;
        case Op::or_: binary<T>(in, m, [](T a, T b) { return static_cast<T>(a | b); }); break;
        case Op::xor_: binary<T>(in, m, [](T a, T b) { return static_cast<T>(a ^ b); }); break;
        case Op::not_: unary<T>(in, m, [](T a) { return static_cast<T>(~a); }); break;
        case Op::cnot: unary<T>(in, m, [](T a) { return static_cast<T>(a == 0 ? 1 : 0); }); break;
        case Op::shl: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            const std::uint64_t* b = reg(in.b);
            each_lane(m, [&](unsigned l) {
                const std::uint32_t s = static_cast<std::uint32_t>(b[l]);
                d[l] = put<T>(s >= bits ? T(0) : static_cast<T>(static_cast<U>(get<T>(a[l])) << s));
            });
            break;
        }
        case Op::shr: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            const std::uint64_t* b = reg(in.b);
            each_lane(m, [&](unsigned l) {
                const std::uint32_t s = std::min<std::uint32_t>(static_cast<std::uint32_t>(b[l]), bits);
                const T x = get<T>(a[l]);
                if constexpr (std::is_signed_v<T>)
                    d[l] = put<T>(s >= bits ? static_cast<T>(x < 0 ? -1 : 0) : static_cast<T>(x >> s));
                else
                    d[l] = put<T>(s >= bits ? T(0) : static_cast<T>(x >> s));
            });
            break;
        }
        case Op::popc: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            each_lane(m, [&](unsigned l) { d[l] = static_cast<std::uint64_t>(std::popcount(static_cast<U>(get<T>(a[l])))); });
            break;
        }
        case Op::clz: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            each_lane(m, [&](unsigned l) { d[l] = static_cast<std::uint64_t>(std::countl_zero(static_cast<U>(get<T>(a[l])))); });
            break;
        }
        case Op::brev:
            unary<T>(in, m, [](T a) {
                U x = static_cast<U>(a), y = 0;
                for (unsigned i = 0; i < bits; ++i, x >>= 1)
                    y = static_cast<U>((y << 1) | (x & 1));
                return static_cast<T>(y);
            });
            break;
        default: break;
        }
    });
}

void Runner::float_op(const Insn& in, std::uint32_t m)
{
    with_float(in.type, [&](auto z) {
        using T = decltype(z);
        const bool ftz = in.ftz, sat = in.sat;
        const Round rd = in.round;
        const bool nearest = rd == Round::none || rd == Round::rn;
        auto fin = [ftz, sat](T v) { return saturate(flush_denormal(v, ftz), sat); };
        auto arg = [ftz](T v) { return flush_denormal(v, ftz); };
        switch (in.op) {
        case Op::add:
            if (nearest) binary<T>(in, m, [&](T a, T b) { return fin(arg(a) + arg(b)); });
            else binary<T>(in, m, [&](T a, T b) { return fin(round_add(arg(a), arg(b), rd)); });
            break;
        case Op::sub:
            if (nearest) binary<T>(in, m, [&](T a, T b) { return fin(arg(a) - arg(b)); });
            else binary<T>(in, m, [&](T a, T b) { return fin(round_sub(arg(a), arg(b), rd)); });
            break;
        case Op::mul_lo:
            if (nearest) binary<T>(in, m, [&](T a, T b) { return fin(arg(a) * arg(b)); });
            else binary<T>(in, m, [&](T a, T b) { return fin(round_mul(arg(a), arg(b), rd)); });
            break;
        case Op::div:
            if (nearest) binary<T>(in, m, [&](T a, T b) { return fin(arg(a) / arg(b)); });
            else binary<T>(in, m, [&](T a, T b) { return fin(round_div(arg(a), arg(b), rd)); });
            break;
        case Op::fma: {
            std::uint64_t* d = reg(in.d[0]);
            const std::uint64_t* a = reg(in.a);
            const std::uint64_t* b = reg(in.b);
            const std::uint64_t* c = reg(in.c);
            if (nearest)
                each_lane(m, [&](unsigned l) { d[l] = put<T>(fin(std::fma(arg(get<T>(a[l])), arg(get<T>(b[l])), arg(get<T>(c[l]))))); });
            else
                each_lane(m, [&](unsigned l) { d[l] = put<T>(fin(round_fma(arg(get<T>(a[l])), arg(get<T>(b[l])), arg(get<T>(c[l])), rd))); });
            break;
        }
        case Op::abs: unary<T>(in, m, [&](T a) { return fin(std::fabs(arg(a))); }); break;
        case Op::neg: unary<T>(in, m, [&](T a) { return fin(-arg(a)); }); break;
        case Op::min: binary<T>(in, m, [&](T a, T b) { return fin(std::fmin(arg(a), arg(b))); }); break;
        case Op::max: binary<T>(in, m, [&](T a, T b) { return fin(std::fmax(arg(a), arg(b))); }); break;
        case Op::sqrt:
            if (nearest) unary<T>(in, m, [&](T a) { return fin(std::sqrt(arg(a))); });
            else unary<T>(in, m, [&](T a) { return fin(round_sqrt(arg(a), rd)); });
            break;
        case Op::rsqrt: unary<T>(in, m, [&](T a) { return fin(T(1) / std::sqrt(arg(a))); }); break;
        case Op::rcp:
            if (nearest) unary<T>(in, m, [&](T a) { return fin(T(1) / arg(a)); });
            else unary<T>(in, m, [&](T a) { return fin(round_div(T(1), arg(a), rd)); });
            break;
        case Op::sin: unary<T>(in, m, [&](T a) { return fin(std::sin(arg(a))); }); break;
        case Op::cos: unary<T>(in, m, [&](T a) { return fin(std::cos(arg(a))); }); break;
        case Op::ex2: unary<T>(in, m, [&](T a) { return fin(std::exp2(arg(a))); }); break;
        case Op::lg2: unary<T>(in, m, [&](T a) { return fin(std::log2(arg(a))); }); break;
        default: break;
        }
    });
}

WarpStop Runner::run()
{
    for (;;) {
        if (w_.group == 0)
            return w_.live == 0 ? WarpStop::exited : WarpStop::barrier;
        const Insn& in = code_[w_.pc];
        if (++w_.steps > max_steps_) {
            fault_.kind = Fault::timeout;
            fault_.lane = static_cast<unsigned>(std::countr_zero(w_.group));
            fault_.line = in.line;
            return WarpStop::fault;
        }
        std::uint32_t m = w_.group;
        if (in.guard >= 0)
            m &= predicate_mask(reg(static_cast<std::uint32_t>(in.guard)), in.guard_negated);
        switch (in.op) {
        case Op::bra:
            if (m == w_.group) {
                if (in.target <= w_.pc && (ctx_.first_failed->load(std::memory_order_relaxed) < ctx_.block_index
                                           || ctx_.abort->load(std::memory_order_relaxed))) {
                    fault_.kind = Fault::cancelled;
                    return WarpStop::fault;
                }
                w_.pc = in.target;
                if (w_.pc >= w_.other_min) {
                    sync_group();
                    regroup();
                }
            } else if (m == 0) {
                advance();
            } else {
                const std::uint32_t fall = w_.group & ~m;
                each_lane(m, [&](unsigned l) { w_.lane_pc[l] = in.target; });
                each_lane(fall, [&](unsigned l) { w_.lane_pc[l] = w_.pc + 1; });
                regroup();
            }
            continue;
        case Op::ret: {
            w_.live &= ~m;
            const std::uint32_t rest = w_.group & ~m;
            if (rest == 0) {
                regroup();
            } else {
                w_.group = rest;
                advance();
            }
            continue;
        }
        case Op::bar: {
            each_lane(m, [&](unsigned l) { w_.lane_pc[l] = w_.pc + 1; });
            w_.waiting |= m;
            const std::uint32_t rest = w_.group & ~m;
            if (rest == 0) {
                regroup();
            } else {
                w_.group = rest;
                advance();
            }
            continue;
        }
        default: break;
        }
        if (m != 0) {
            switch (in.op) {
            case Op::mov: {
                std::uint64_t* d = reg(in.d[0]);
                const std::uint64_t* a = reg(in.a);
                const unsigned bytes = type_bytes(in.type);
                const std::uint64_t mask = bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
                each_lane(m, [&](unsigned l) { d[l] = a[l] & mask; });
                break;
            }
            case Op::ld:
                if (!load(in, m))
                    return WarpStop::fault;
                break;
            case Op::st:
                if (!store(in, m))
                    return WarpStop::fault;
                break;
            case Op::cvta:
            case Op::cvta_to: {
                const std::uint64_t base = in.space == Space::shared ? shared_window : in.space == Space::local ? local_window : 0;
                const std::uint64_t delta = in.op == Op::cvta ? base : std::uint64_t{0} - base;
                const bool narrow = in.type == Type::u32 || in.type == Type::b32;
                std::uint64_t* d = reg(in.d[0]);
                const std::uint64_t* a = reg(in.a);
                each_lane(m, [&](unsigned l) {
                    const std::uint64_t v = a[l] + delta;
                    d[l] = narrow ? static_cast<std::uint32_t>(v) : v;
                });
                break;
            }
            case Op::cvt: {
                std::uint64_t* d = reg(in.d[0]);
                const std::uint64_t* a = reg(in.a);
                each_lane(m, [&](unsigned l) { d[l] = convert(in, a[l]); });
                break;
            }
            case Op::setp:
                set_predicate(in, m);
                break;
            case Op::selp: {
                std::uint64_t* d = reg(in.d[0]);
                const std::uint64_t* a = reg(in.a);
                const std::uint64_t* b = reg(in.b);
                const std::uint64_t* c = reg(in.c);
                each_lane(m, [&](unsigned l) { d[l] = (c[l] & 1) ? a[l] : b[l]; });
                break;
            }
            case Op::bfe:
            case Op::bfi:
            case Op::prmt:
            case Op::shf_l:
            case Op::shf_r:
                bit_field(in, m);
                break;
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
            case Op::atom:
                if (!atomic(in, m))
                    return WarpStop::fault;
                break;
            case Op::nop: break;
            default:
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
                    default: break;
                    }
                } else if (is_float(in.type)) {
                    float_op(in, m);
                } else {
                    integer_op(in, m);
                }
                break;
            }
        }
        advance();
    }
}

} // namespace

void Warp::prepare(const Kernel& kernel)
{
    regs.assign(static_cast<std::size_t>(kernel.slots) * warp_size, 0);
    for (const auto& [slot, value] : kernel.constants)
        std::fill_n(regs.begin() + static_cast<std::ptrdiff_t>(slot) * warp_size, warp_size, value);
    local.assign(static_cast<std::size_t>(kernel.local_bytes) * warp_size, std::byte{0});
}

void Warp::start(std::uint32_t live_lanes)
{
    pc = 0;
    live = live_lanes;
    group = live_lanes;
    waiting = 0;
    other_min = no_pc;
    steps = 0;
}

void Warp::release()
{
    waiting = 0;
    const std::uint32_t ready = live;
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

WarpStop run_warp(Warp& warp, const BlockContext& ctx, Fault& fault)
{
    Runner runner(warp, ctx, fault);
    return runner.run();
}

} // namespace simcuda::ptx
