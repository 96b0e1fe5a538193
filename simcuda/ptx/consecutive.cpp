#include "simcuda/ptx/consecutive.h"

#include "simcuda/ptx/dominators.h"

namespace simcuda::ptx {
namespace {

constexpr std::uint32_t none = 0xFFFFFFFFu;

// What a register holds across the lanes of a full warp. With t(l) the x
// index or lane number of lane l: narrow is u + scale * t(l) in 32 bits; wide
// is u + c * ext(n(l)) in 64, with n a narrow value, ext its widening by sign
// or zeros, and scale = c times n's scale. Scales stay at most 8, so that the
// lanes of a warp span less than 2^8 * 32: in a warp where t(l) = t(0) + l,
// the widening jumps at most once, which moves the last lane off its place
// (as does a row of threads ending inside the warp), and where the first and
// last lane lie (scale * 31) apart, every lane lies where the scale puts it.
enum class Kind : std::uint8_t { unknown, uniform, narrow, wide };

struct Fact {
    Kind kind = Kind::unknown;
    Special source = Special::tid_x;
    std::uint64_t scale = 0;
    bool constant = false; // uniform with a known value
    std::uint64_t value = 0;
};

constexpr std::uint64_t max_scale = 8;

Fact uniform() { return {Kind::uniform}; }

bool is_integer(Type t)
{
    switch (t) {
    case Type::b32: case Type::u32: case Type::s32: case Type::b64: case Type::u64: case Type::s64: return true;
    default: return false;
    }
}

Fact sum(const Fact& a, const Fact& b, unsigned bytes, bool subtract)
{
    const Kind own = bytes == 4 ? Kind::narrow : Kind::wide;
    Fact f;
    if (a.kind == Kind::uniform && b.kind == Kind::uniform) {
        f = uniform();
        f.constant = a.constant && b.constant;
        f.value = subtract ? a.value - b.value : a.value + b.value;
        if (bytes == 4)
            f.value &= 0xFFFFFFFFu;
    } else if (a.kind == own && b.kind == Kind::uniform) {
        f = a;
    } else if (!subtract && a.kind == Kind::uniform && b.kind == own) {
        f = b;
    } else if (!subtract && own == Kind::narrow && a.kind == own && b.kind == own && a.source == b.source
               && a.scale + b.scale <= max_scale) {
        f = a;
        f.scale = a.scale + b.scale;
    } else {
        return {};
    }
    return f;
}

// a * b with the product in `bytes` (mul.lo, shl), or widened (mul.wide: bytes 8, narrow factors).
Fact product(const Fact& a, const Fact& b, unsigned bytes, bool widening)
{
    Fact f;
    if (a.kind == Kind::uniform && b.kind == Kind::uniform) {
        f = uniform();
        f.constant = a.constant && b.constant && !widening;
        f.value = a.value * b.value;
        if (bytes == 4)
            f.value &= 0xFFFFFFFFu;
        return f;
    }
    const Fact& x = a.kind == Kind::uniform ? b : a;
    const Fact& c = a.kind == Kind::uniform ? a : b;
    const Kind from = widening || bytes == 4 ? Kind::narrow : Kind::wide;
    if (x.kind != from || !c.constant || c.value == 0 || c.value > max_scale || x.scale * c.value > max_scale)
        return {};
    f = x;
    f.kind = bytes == 4 ? Kind::narrow : Kind::wide;
    f.scale = x.scale * c.value;
    return f;
}

class Analysis {
public:
    Analysis(const Kernel& kernel, const std::vector<std::uint32_t>& writes, const std::vector<bool>& preset)
        : kernel_(kernel), writes_(writes), preset_(preset), dominators_(kernel), writer_(kernel.slots, none), special_(kernel.slots, Special::count),
          constant_(kernel.slots, false), value_(kernel.slots, 0), facts_(kernel.slots), state_(kernel.slots, 0)
    {
        for (std::uint32_t pc = 0; pc < kernel.code.size(); ++pc) {
            const std::uint32_t d = kernel.code[pc].d[0];
            if (d < kernel.slots && writes[d] == 1)
                writer_[d] = pc;
        }
        for (int s = 0; s < static_cast<int>(Special::count); ++s)
            if (const std::uint32_t slot = kernel.special_slot[s]; slot < kernel.slots)
                special_[slot] = static_cast<Special>(s);
        for (const auto& [slot, value] : kernel.constants)
            if (slot < kernel.slots) {
                constant_[slot] = true;
                value_[slot] = value;
            }
    }

    Fact fact(std::uint32_t slot)
    {
        if (slot >= kernel_.slots)
            return {};
        if (state_[slot] == 2)
            return facts_[slot];
        // A register that depends on itself, or a chain too long to follow
        // on the stack: nothing known (the access then checks every lane).
        if (state_[slot] == 1 || depth_ == max_depth)
            return {};
        state_[slot] = 1;
        ++depth_;
        facts_[slot] = writes_[slot] == 0 ? leaf(slot) : writer_[slot] == none ? Fact{} : written(writer_[slot]);
        --depth_;
        state_[slot] = 2;
        return facts_[slot];
    }

    // The slot holds its value at pc: nothing writes it, or its writer runs
    // before the warp starts or before pc on every way there.
    bool ready_at(std::uint32_t slot, std::uint32_t pc) const
    {
        if (slot >= kernel_.slots || writes_[slot] == 0)
            return true;
        const std::uint32_t w = writer_[slot];
        return w != none && (preset_[w] || (w != pc && dominators_.dominates(w, pc)));
    }

private:
    Fact leaf(std::uint32_t slot) const
    {
        switch (special_[slot]) {
        case Special::tid_x: return {Kind::narrow, Special::tid_x, 1};
        case Special::laneid: return {Kind::narrow, Special::laneid, 1};
        case Special::ntid_x: case Special::ntid_y: case Special::ntid_z: case Special::ctaid_x: case Special::ctaid_y:
        case Special::ctaid_z: case Special::nctaid_x: case Special::nctaid_y: case Special::nctaid_z: case Special::warpid:
            return uniform();
        case Special::count: break;
        default: return {};
        }
        if (!constant_[slot])
            return {};
        Fact f = uniform();
        f.constant = true;
        f.value = value_[slot];
        return f;
    }

    // A source of the instruction at pc: written on every way there, or before the warp starts.
    Fact source(std::uint32_t slot, std::uint32_t pc) { return ready_at(slot, pc) ? fact(slot) : Fact{}; }

    Fact written(std::uint32_t pc)
    {
        const Insn& in = kernel_.code[pc];
        if (in.guard >= 0)
            return {};
        return preset_[pc] && in.op == Op::ld ? uniform() : computed(in, pc);
    }

    Fact computed(const Insn& in, std::uint32_t pc)
    {
        const unsigned bytes = type_bytes(in.type);
        switch (in.op) {
        case Op::mov:
        case Op::cvta:
        case Op::cvta_to: {
            // cvta moves an address by a constant: what lies side by side stays so.
            const Fact a = source(in.a, pc);
            const bool fits = a.kind == Kind::uniform || (a.kind == Kind::narrow && bytes == 4) || (a.kind == Kind::wide && bytes == 8);
            if (!fits || (bytes != 4 && bytes != 8))
                return {};
            Fact f = a;
            f.constant = f.constant && in.op == Op::mov && (bytes == 8 || f.value <= 0xFFFFFFFFu);
            return f;
        }
        case Op::add:
        case Op::sub:
            if (!is_integer(in.type) || in.sat)
                return {};
            return sum(source(in.a, pc), source(in.b, pc), bytes, in.op == Op::sub);
        case Op::mul_lo:
            if (!is_integer(in.type))
                return {};
            return product(source(in.a, pc), source(in.b, pc), bytes, false);
        case Op::shl: {
            const Fact b = source(in.b, pc);
            if (!is_integer(in.type) || !b.constant || b.value >= 4)
                return {};
            Fact times = b;
            times.value = std::uint64_t{1} << b.value;
            return product(source(in.a, pc), times, bytes, false);
        }
        case Op::mad_lo:
            if (!is_integer(in.type) || in.sat)
                return {};
            return sum(product(source(in.a, pc), source(in.b, pc), bytes, false), source(in.c, pc), bytes, false);
        case Op::mul_wide:
            if (bytes != 4)
                return {};
            return product(source(in.a, pc), source(in.b, pc), 8, true);
        case Op::cvt: {
            const bool widens = (in.type == Type::u64 || in.type == Type::s64 || in.type == Type::b64)
                                && (in.stype == Type::u32 || in.stype == Type::s32) && !in.sat && in.round == Round::none;
            Fact a = source(in.a, pc);
            if (!widens || (a.kind != Kind::uniform && a.kind != Kind::narrow))
                return {};
            a.kind = a.kind == Kind::narrow ? Kind::wide : Kind::uniform;
            a.constant = false;
            return a;
        }
        default:
            return {};
        }
    }

    const Kernel& kernel_;
    const std::vector<std::uint32_t>& writes_;
    const std::vector<bool>& preset_;
    const Dominators dominators_;
    std::vector<std::uint32_t> writer_;
    std::vector<Special> special_;
    std::vector<bool> constant_; // an immediate's slot, with its value
    std::vector<std::uint64_t> value_;
    std::vector<Fact> facts_;
    std::vector<std::uint8_t> state_; // 0 not looked at, 1 being worked out, 2 known
    static constexpr unsigned max_depth = 32;
    unsigned depth_ = 0;
};

} // namespace

std::vector<bool> consecutive_accesses(const Kernel& kernel, const std::vector<std::uint32_t>& writes, const std::vector<bool>& preset)
{
    const std::size_t n = kernel.code.size();
    std::vector<bool> found(n, false);
    Analysis analysis(kernel, writes, preset);
    for (std::uint32_t pc = 0; pc < n; ++pc) {
        const Insn& in = kernel.code[pc];
        if ((in.op != Op::ld && in.op != Op::st) || in.vec != 1 || in.uniform_address || in.space == Space::local)
            continue;
        const Fact f = analysis.fact(in.a);
        found[pc] = (f.kind == Kind::narrow || f.kind == Kind::wide) && f.scale == type_bytes(in.type) && analysis.ready_at(in.a, pc);
    }
    return found;
}

} // namespace simcuda::ptx
