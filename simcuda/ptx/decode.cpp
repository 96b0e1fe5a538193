// One written instruction to its decoded record: opcode and modifiers to
// enums, operands to slots (registers, constants, special registers).
#include "simcuda/ptx/half.h"
#include "simcuda/ptx/instructions.h"
#include "simcuda/ptx/statement.h"

#include <bit>
#include <optional>

namespace simcuda::ptx {

std::uint32_t KernelScope::add_register(const std::string& name)
{
    const std::uint32_t slot = kernel_.slots++;
    registers[name] = slot;
    return slot;
}

std::uint32_t KernelScope::constant(std::uint64_t value)
{
    auto it = constant_slots_.find(value);
    if (it != constant_slots_.end())
        return it->second;
    const std::uint32_t slot = kernel_.slots++;
    constant_slots_.emplace(value, slot);
    kernel_.constants.emplace_back(slot, value);
    return slot;
}

std::uint32_t KernelScope::special(Special which)
{
    const int i = static_cast<int>(which);
    if (!special_used_[i]) {
        special_used_[i] = true;
        kernel_.special_slot[i] = kernel_.slots++;
    }
    return kernel_.special_slot[i];
}

namespace {

constexpr std::uint64_t warp_lanes = 32;

struct Modifiers {
    std::string_view name;
    Type types[2] = {Type::none, Type::none};
    int type_count = 0;
    Space space = Space::generic;
    bool has_space = false;
    bool has_cmp = false;
    Cmp cmp = Cmp::eq;
    Round round = Round::none;
    bool ftz = false, sat = false, wide = false, lo = false, hi = false, to = false;
    std::uint32_t combine = 0;
    std::uint8_t vec = 1;
    bool wrap = false, clamp = false, shf_left = false, shf_right = false;
    bool cc = false, relu = false;
    std::uint32_t mode = 0; // prmt's mode, testp's class
    bool has_atomic = false;
    Atomic atomic = Atomic::add;
};

Type type_of(std::string_view t)
{
    static const std::pair<std::string_view, Type> names[] = {
        {"pred", Type::pred}, {"b8", Type::b8},   {"b16", Type::b16}, {"b32", Type::b32},
        {"b64", Type::b64},   {"u8", Type::u8},   {"u16", Type::u16}, {"u32", Type::u32},
        {"u64", Type::u64},   {"s8", Type::s8},   {"s16", Type::s16}, {"s32", Type::s32},
        {"s64", Type::s64},   {"f16", Type::f16}, {"f32", Type::f32}, {"f64", Type::f64},
        {"bf16", Type::bf16}, {"f16x2", Type::f16x2}, {"bf16x2", Type::bf16x2},
    };
    for (const auto& [name, type] : names)
        if (name == t)
            return type;
    return Type::none;
}

bool modifier(std::string_view m, Modifiers& mods)
{
    static const std::pair<std::string_view, Cmp> cmps[] = {
        {"eq", Cmp::eq},   {"ne", Cmp::ne},   {"lt", Cmp::lt},   {"le", Cmp::le},   {"gt", Cmp::gt},
        {"ge", Cmp::ge},   {"lo", Cmp::lo},   {"ls", Cmp::ls},   {"hi", Cmp::hi},   {"hs", Cmp::hs},
        {"equ", Cmp::equ}, {"neu", Cmp::neu}, {"ltu", Cmp::ltu}, {"leu", Cmp::leu}, {"gtu", Cmp::gtu},
        {"geu", Cmp::geu}, {"num", Cmp::num}, {"nan", Cmp::nan},
    };
    static const std::pair<std::string_view, Round> rounds[] = {
        {"rn", Round::rn},   {"rz", Round::rz},   {"rm", Round::rm},   {"rp", Round::rp},
        {"rni", Round::rni}, {"rzi", Round::rzi}, {"rmi", Round::rmi}, {"rpi", Round::rpi},
    };
    static const std::pair<std::string_view, Space> spaces[] = {
        {"global", Space::global}, {"shared", Space::shared}, {"local", Space::local},
        {"param", Space::param},   {"const", Space::constant},
    };
    // Hints about caching, ordering and scope: the interpreter has one memory and runs in order.
    static const std::string_view ignored[] = {
        "nc", "ca", "cg", "cs", "lu", "cv", "wb", "wt", "volatile", "relaxed", "weak", "cta",
        "gpu", "sys", "gl", "aligned", "sync", "uni", "approx", "full", "shiftamt", "acquire", "release", "acq_rel", "noftz",
        "sc", "mmio", "proxy", "async", "L1", "L2", "cluster",
    };
    if (m.find("::") != std::string_view::npos)
        return true; // eviction and prefetch hints
    if ((mods.name == "atom" || mods.name == "red") && !mods.has_atomic) {
        static const std::pair<std::string_view, Atomic> ops[] = {
            {"add", Atomic::add}, {"min", Atomic::min}, {"max", Atomic::max},   {"inc", Atomic::inc},   {"dec", Atomic::dec},
            {"and", Atomic::and_}, {"or", Atomic::or_}, {"xor", Atomic::xor_}, {"exch", Atomic::exch}, {"cas", Atomic::cas},
        };
        for (const auto& [name, op] : ops)
            if (name == m) {
                mods.atomic = op;
                mods.has_atomic = true;
                return true;
            }
    }
    if (Type t = type_of(m); t != Type::none) {
        if (mods.type_count == 2)
            return false;
        mods.types[mods.type_count++] = t;
        return true;
    }
    if (mods.name == "shfl" || mods.name == "vote" || mods.name == "match" || mods.name == "redux" || mods.name == "bar") {
        // Their modes: the decoder reads them from the opcode.
        static const std::string_view modes[] = {"up", "down", "bfly", "idx", "all", "any", "ballot", "warp",
                                                 "add", "min", "max", "and", "or", "xor", "red", "popc"};
        for (std::string_view name : modes)
            if (name == m)
                return true;
    }
    // Comparison names overlap `lo`/`hi` of mul/mad: those keep them as their own.
    if ((mods.name == "setp" || mods.name == "set") && !mods.has_cmp) {
        for (const auto& [name, cmp] : cmps)
            if (name == m) {
                mods.cmp = cmp;
                mods.has_cmp = true;
                return true;
            }
    }
    for (const auto& [name, round] : rounds)
        if (name == m) {
            mods.round = round;
            return true;
        }
    for (const auto& [name, space] : spaces)
        if (name == m) {
            mods.space = space;
            mods.has_space = true;
            return true;
        }
    for (std::string_view name : ignored)
        if (name == m)
            return true;
    if (mods.name == "prmt") {
        static const std::string_view modes[] = {"f4e", "b4e", "rc8", "ecl", "ecr", "rc16"};
        for (std::uint32_t i = 0; i < 6; ++i)
            if (modes[i] == m)
                return (mods.mode = i + 1), true;
    }
    if (mods.name == "testp") {
        static const std::string_view classes[] = {"finite", "infinite", "number", "notanumber", "normal", "subnormal"};
        for (std::uint32_t i = 0; i < 6; ++i)
            if (classes[i] == m)
                return (mods.mode = i), true;
    }
    if (m == "cc") return mods.cc = true;
    if (m == "relu") return mods.relu = true;
    if (mods.name == "shf") {
        if (m == "l") return mods.shf_left = true;
        if (m == "r") return mods.shf_right = true;
        if (m == "wrap") return mods.wrap = true;
        if (m == "clamp") return mods.clamp = true;
    }
    if (m == "ftz") return mods.ftz = true;
    if (m == "sat") return mods.sat = true;
    if (m == "wide") return mods.wide = true;
    if (m == "lo") return mods.lo = true;
    if (m == "hi") return mods.hi = true;
    if (m == "to") return mods.to = true;
    if (m == "v2") return (mods.vec = 2), true;
    if (m == "v4") return (mods.vec = 4), true;
    if (mods.name == "setp" && mods.has_cmp) {
        if (m == "and") return (mods.combine = 1), true;
        if (m == "or") return (mods.combine = 2), true;
        if (m == "xor") return (mods.combine = 3), true;
    }
    return false;
}

bool special_of(std::string_view n, Special& out)
{
    static const std::pair<std::string_view, Special> names[] = {
        {"%tid.x", Special::tid_x},       {"%tid.y", Special::tid_y},       {"%tid.z", Special::tid_z},
        {"%ntid.x", Special::ntid_x},     {"%ntid.y", Special::ntid_y},     {"%ntid.z", Special::ntid_z},
        {"%ctaid.x", Special::ctaid_x},   {"%ctaid.y", Special::ctaid_y},   {"%ctaid.z", Special::ctaid_z},
        {"%nctaid.x", Special::nctaid_x}, {"%nctaid.y", Special::nctaid_y}, {"%nctaid.z", Special::nctaid_z},
        {"%laneid", Special::laneid},     {"%warpid", Special::warpid},
        {"%lanemask_eq", Special::lanemask_eq}, {"%lanemask_lt", Special::lanemask_lt}, {"%lanemask_le", Special::lanemask_le},
        {"%lanemask_gt", Special::lanemask_gt}, {"%lanemask_ge", Special::lanemask_ge},
    };
    for (const auto& [name, s] : names)
        if (name == n) {
            out = s;
            return true;
        }
    return false;
}

// Special registers whose value changes while the kernel runs, or that
// belong to the launch rather than the thread: read by an instruction.
bool clock_of(std::string_view n, Clock& out)
{
    static const std::pair<std::string_view, Clock> names[] = {
        {"%clock", Clock::clock},     {"%clock64", Clock::clock64}, {"%globaltimer", Clock::globaltimer},
        {"%smid", Clock::smid},       {"%nsmid", Clock::nsmid},     {"%gridid", Clock::gridid},
        {"%nwarpid", Clock::nwarpid}, {"%dynamic_smem_size", Clock::dynamic_smem}, {"%total_smem_size", Clock::total_smem},
        {"%globaltimer_lo", Clock::globaltimer}, {"%clock_hi", Clock::clock_hi},
    };
    for (const auto& [name, c] : names)
        if (name == n) {
            out = c;
            return true;
        }
    return false;
}

Type wider(Type t)
{
    switch (t) {
    case Type::u16: return Type::u32;
    case Type::s16: return Type::s32;
    case Type::u32: return Type::u64;
    case Type::s32: return Type::s64;
    case Type::b16: return Type::b32;
    case Type::b32: return Type::b64;
    default: return Type::none;
    }
}

class Decoder {
public:
    Decoder(const Statement& st, KernelScope& scope, int address_size, std::string& error)
        : st_(st), scope_(scope), address_size_(address_size), error_(error) {}

    bool run(Insn& in);

private:
    std::optional<bool> moves(Insn& in, const Modifiers& m);
    std::optional<bool> integers(Insn& in, const Modifiers& m);
    std::optional<bool> arithmetic(Insn& in, const Modifiers& m);
    std::optional<bool> control(Insn& in, const Modifiers& m);
    bool copy_async(Insn& in);
    bool video(Insn& in);
    bool matrix(Insn& in);
    bool register_list(const Operand& op, std::size_t want, bool written, std::uint8_t& count, std::uint32_t* regs);


private:
    const Statement& st_;
    KernelScope& scope_;
    int address_size_;
    std::string& error_;

    bool fail(std::string what)
    {
        error_ = std::move(what);
        return false;
    }
    bool unsupported() { return fail("unsupported instruction '" + std::string(st_.opcode) + "'"); }
    // mul.hi.f32 and the like: a float multiply has no halves to choose from.
    bool integer_forms() { return fail("unsupported instruction '" + std::string(st_.opcode) + "': .hi, .lo and .wide are forms of integer multiplies"); }

    bool count(std::size_t n)
    {
        if (st_.operands.size() != n)
            return fail("'" + std::string(st_.opcode) + "' takes " + std::to_string(n) + " operands, not "
                        + std::to_string(st_.operands.size()));
        return true;
    }

    // The plain forms, of one type that is not a half: d = op a, d = a op b, d = op(a, b, c).
    bool unary(Insn& in, const Modifiers& m, Op op)
    {
        const std::vector<Operand>& o = st_.operands;
        in.op = op;
        return m.type_count == 1 && !is_half(in.type) && count(2) && dest(o[0], in.d[0]) && source(o[1], in.type, in.a);
    }
    bool binary(Insn& in, const Modifiers& m, Op op)
    {
        const std::vector<Operand>& o = st_.operands;
        in.op = op;
        return m.type_count == 1 && !is_half(in.type) && count(3) && dest(o[0], in.d[0]) && source(o[1], in.type, in.a)
               && source(o[2], in.type, in.b);
    }
    bool ternary(Insn& in, const Modifiers& m, Op op)
    {
        const std::vector<Operand>& o = st_.operands;
        in.op = op;
        return m.type_count == 1 && !is_half(in.type) && count(4) && dest(o[0], in.d[0]) && source(o[1], in.type, in.a)
               && source(o[2], in.type, in.b) && source(o[3], in.type, in.c);
    }

    bool dest(const Operand& op, std::uint32_t& slot)
    {
        if (op.kind == Operand::name) {
            auto it = scope_.registers.find(std::string(op.text));
            if (it != scope_.registers.end()) {
                slot = it->second;
                return true;
            }
        }
        if (op.kind == Operand::sink) {
            slot = scope_.add_register("_" + std::to_string(scope_.registers.size()));
            return true;
        }
        return fail("'" + std::string(op.kind == Operand::name ? op.text : st_.opcode) + "' is not a register");
    }

    // A source of type `t`: register, special register, variable address or literal.
    bool source(const Operand& op, Type t, std::uint32_t& slot)
    {
        switch (op.kind) {
        case Operand::name: {
            const std::string name(op.text);
            if (auto it = scope_.registers.find(name); it != scope_.registers.end()) {
                slot = it->second;
                return true;
            }
            Special sp;
            if (special_of(op.text, sp)) {
                slot = scope_.special(sp);
                return true;
            }
            if (auto it = scope_.symbols.find(name); it != scope_.symbols.end()) {
                slot = scope_.constant(it->second.address);
                return true;
            }
            if (scope_.functions) {
                if (auto it = scope_.functions->find(name); it != scope_.functions->end()) {
                    slot = scope_.constant(function_address(it->second));
                    return true;
                }
            }
            if (name == "WARP_SZ") {
                slot = scope_.constant(warp_lanes);
                return true;
            }
            if (!op.text.empty() && op.text[0] == '%')
                return fail("unknown or unsupported register '" + name + "'");
            return fail("unknown name '" + name + "'");
        }
        case Operand::integer:
        case Operand::real:
        case Operand::f32_bits:
        case Operand::f64_bits: {
            std::uint64_t v = 0;
            if (!literal(op, t, v))
                return false;
            slot = scope_.constant(v);
            return true;
        }
        default:
            return fail("bad operand of '" + std::string(st_.opcode) + "'");
        }
    }

    bool literal(const Operand& op, Type t, std::uint64_t& v)
    {
        if (t == Type::f32) {
            float f = 0;
            switch (op.kind) {
            case Operand::f32_bits: f = std::bit_cast<float>(static_cast<std::uint32_t>(op.bits)); break;
            case Operand::f64_bits: f = static_cast<float>(std::bit_cast<double>(op.bits)); break;
            case Operand::real: f = static_cast<float>(op.real_value); break;
            default: f = static_cast<float>(static_cast<std::int64_t>(op.bits)); break;
            }
            v = std::bit_cast<std::uint32_t>(f);
            return true;
        }
        if (t == Type::f64) {
            double f = 0;
            switch (op.kind) {
            case Operand::f32_bits: f = std::bit_cast<float>(static_cast<std::uint32_t>(op.bits)); break;
            case Operand::f64_bits: f = std::bit_cast<double>(op.bits); break;
            case Operand::real: f = op.real_value; break;
            default: f = static_cast<double>(static_cast<std::int64_t>(op.bits)); break;
            }
            v = std::bit_cast<std::uint64_t>(f);
            return true;
        }
        if (is_half(t)) {
            // A half's bits as an integer, or a number rounded to it (pairs get it twice)
            if (op.kind == Operand::integer) {
                v = op.bits;
                return true;
            }
            double x = op.kind == Operand::real ? op.real_value
                       : op.kind == Operand::f32_bits ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(op.bits)))
                                                      : std::bit_cast<double>(op.bits);
            v = half_bits(t, x, Round::rn);
            if (type_bytes(t) == 4)
                v |= v << 16;
            return true;
        }
        if (op.kind == Operand::real)
            return fail("a real number where '" + std::string(st_.opcode) + "' wants an integer");
        v = op.bits;
        return true;
    }

    static bool is_clock(std::string_view name)
    {
        Clock c;
        return clock_of(name, c);
    }

    // A predicate source that may be written !p.
    // A predicate source that may be written `!p`: Insn::combine_negated says which.
    bool predicate(const Operand& op, std::uint32_t& slot, Insn& in)
    {
        in.combine_negated = op.negated;
        return source(op, Type::pred, slot);
    }

    // shfl, vote, match, redux and activemask; the member mask goes to e.
    bool warp_op(Insn& in, const Modifiers& m)
    {
        const std::vector<Operand>& o = st_.operands;
        const std::string_view n = m.name;
        const std::string_view full = st_.opcode;
        auto has = [&](std::string_view part) {
            const std::string dotted = "." + std::string(part);
            return full.find(dotted + ".") != std::string_view::npos || full.ends_with(dotted);
        };
        if (n == "activemask") {
            in.op = Op::activemask;
            return count(1) && dest(o[0], in.d[0]);
        }
        if (!has("sync"))
            return fail("unsupported: '" + std::string(full) + "' without .sync");
        // d|p: the second destination
        auto dest_pair = [&](const Operand& op) {
            if (!dest(op, in.d[0]))
                return false;
            if (op.pair.empty())
                return true;
            Operand p;
            p.text = op.pair;
            in.pair = true;
            return dest(p, in.d[1]);
        };
        if (n == "shfl") {
            static const std::pair<std::string_view, Shuffle> modes[] = {
                {"up", Shuffle::up}, {"down", Shuffle::down}, {"bfly", Shuffle::bfly}, {"idx", Shuffle::idx}};
            bool found = false;
            for (const auto& [name, mode] : modes)
                if (has(name)) {
                    in.mode = static_cast<std::uint32_t>(mode);
                    found = true;
                }
            if (!found || type_bytes(in.type) != 4)
                return unsupported();
            in.op = Op::shfl;
            return count(5) && dest_pair(o[0]) && source(o[1], Type::b32, in.a) && source(o[2], Type::b32, in.b)
                   && source(o[3], Type::b32, in.c) && source(o[4], Type::b32, in.e);
        }
        if (n == "vote") {
            static const std::pair<std::string_view, VoteMode> modes[] = {
                {"all", VoteMode::all}, {"any", VoteMode::any}, {"uni", VoteMode::uni}, {"ballot", VoteMode::ballot}};
            bool found = false;
            for (const auto& [name, mode] : modes)
                if (has(name)) {
                    in.mode = static_cast<std::uint32_t>(mode);
                    found = true;
                }
            if (!found)
                return unsupported();
            in.op = Op::vote;
            return count(3) && dest(o[0], in.d[0]) && predicate(o[1], in.a, in)
                   && source(o[2], Type::b32, in.e);
        }
        if (n == "match") {
            if (!has("any") && !has("all"))
                return unsupported();
            in.op = Op::match;
            in.mode = has("all") ? 1 : 0;
            return count(3) && dest_pair(o[0]) && source(o[1], in.type, in.a) && source(o[2], Type::b32, in.e);
        }
        // redux.sync.op.type
        static const std::pair<std::string_view, Atomic> ops[] = {
            {"add", Atomic::add}, {"min", Atomic::min}, {"max", Atomic::max},
            {"and", Atomic::and_}, {"or", Atomic::or_}, {"xor", Atomic::xor_}};
        bool found = false;
        for (const auto& [name, op] : ops)
            if (has(name)) {
                in.atomic = op;
                found = true;
            }
        if (!found || type_bytes(in.type) != 4 || is_float(in.type))
            return unsupported();
        in.op = Op::redux;
        return count(3) && dest(o[0], in.d[0]) && source(o[1], in.type, in.a) && source(o[2], Type::b32, in.e);
    }

    // .f16, .bf16 and pairs: add sub mul fma neg abs min max ex2 tanh
    bool half_arith(Insn& in, const Modifiers& m)
    {
        const std::vector<Operand>& o = st_.operands;
        const std::string_view n = m.name;
        const Type t = in.type;
        static const std::pair<std::string_view, Op> ops[] = {
            {"add", Op::add}, {"sub", Op::sub}, {"mul", Op::mul_lo}, {"fma", Op::fma}, {"neg", Op::neg}, {"abs", Op::abs},
            {"min", Op::min}, {"max", Op::max}, {"ex2", Op::ex2}, {"tanh", Op::tanh},
        };
        std::size_t sources = 0;
        for (const auto& [name, op] : ops)
            if (name == n) {
                in.op = op;
                sources = op == Op::fma ? 3 : (op == Op::neg || op == Op::abs || op == Op::ex2 || op == Op::tanh) ? 1 : 2;
            }
        if (sources == 0)
            return unsupported();
        if (m.hi || m.lo || m.wide)
            return integer_forms();
        if (m.relu)
            in.op = in.op == Op::min ? Op::relu_min : in.op == Op::max ? Op::relu_max : in.op;
        in.relu = m.relu && in.op == Op::fma;
        if (!count(sources + 1) || !dest(o[0], in.d[0]) || !source(o[1], t, in.a))
            return false;
        in.b = in.a;
        in.c = in.a;
        return (sources < 2 || source(o[2], t, in.b)) && (sources < 3 || source(o[3], t, in.c));
    }

    // add.cc, addc, sub.cc, subc, mad.cc, madc: the carry flag is the kernel's one hidden register.
    bool carry(Insn& in, Op op, bool reads)
    {
        const std::vector<Operand>& o = st_.operands;
        const Type t = in.type;
        if (type_bytes(t) < 4 || is_float(t) || t == Type::pred)
            return unsupported();
        in.op = op;
        in.d[1] = scope_.cc_slot;
        in.carry_in = reads;
        in.carry_out = st_.opcode.find(".cc") != std::string_view::npos;
        if (op == Op::madc)
            return count(4) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b) && source(o[3], t, in.c);
        return count(3) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b);
    }

    // One name of a call's ( ) list: a `.param` variable of the caller.
    bool param_slot(const Operand& op, ParamSlot& out)
    {
        auto it = op.kind == Operand::name ? scope_.symbols.find(std::string(op.text)) : scope_.symbols.end();
        if (it == scope_.symbols.end() || !it->second.param_alias)
            return fail("'call' wants .param variables in ( ), not '" + std::string(op.text) + "'");
        out = {static_cast<std::uint32_t>(it->second.address), it->second.size};
        return true;
    }

    // call (results)?, target, (arguments)? (, prototype)?
    bool call(Insn& in)
    {
        const std::vector<Operand>& o = st_.operands;
        std::size_t i = 0;
        const Operand* rets = i < o.size() && o[i].kind == Operand::list ? &o[i++] : nullptr;
        if (i >= o.size() || o[i].kind != Operand::name)
            return fail("'call' wants a function");
        const std::string target(o[i++].text);
        const Operand* args = i < o.size() && o[i].kind == Operand::list ? &o[i++] : nullptr;
        if (i < o.size() && o[i].kind == Operand::name)
            ++i; // the prototype of an indirect call: the callee's own declaration decides
        if (i != o.size())
            return fail("bad operands of 'call'");
        CallSite cs;
        Kernel& k = scope_.kernel();
        if (scope_.functions)
            if (auto f = scope_.functions->find(target); f != scope_.functions->end())
                cs.callee = static_cast<std::int32_t>(f->second);
        if (cs.callee < 0) {
            auto r = scope_.registers.find(target);
            if (r == scope_.registers.end())
                return fail("unknown function '" + target + "'");
            in.a = r->second;
        }
        if (rets && rets->elements.size() > 1)
            return fail("unsupported: more than one return value");
        if (rets && !rets->elements.empty() && !param_slot(rets->elements[0], cs.ret))
            return false;
        if (args)
            for (const Operand& a : args->elements)
                if (!param_slot(a, cs.args.emplace_back()))
                    return false;
        if (cs.callee >= 0) {
            const Function& f = k.functions[static_cast<std::size_t>(cs.callee)];
            const std::size_t want = f.builtin == Builtin::vprintf      ? 2
                                     : f.builtin == Builtin::assertfail ? 5
                                     : f.builtin != Builtin::none       ? 1
                                                                        : f.params.size();
            if (cs.args.size() != want)
                return fail("'" + target + "' takes " + std::to_string(want) + " arguments, not " + std::to_string(cs.args.size()));
        }
        in.op = Op::call;
        in.record = static_cast<std::uint32_t>(k.calls.size());
        k.calls.push_back(std::move(cs));
        return true;
    }

    bool address(const Operand& op, Space space, Insn& in)
    {
        if (op.kind != Operand::address)
            return fail("'" + std::string(st_.opcode) + "' wants an address in []");
        in.offset = op.offset;
        if (op.text.empty()) {
            in.a = scope_.constant(0);
            in.uniform_address = true;
            return true;
        }
        const std::string name(op.text);
        if (auto it = scope_.registers.find(name); it != scope_.registers.end()) {
            in.a = it->second;
            return true;
        }
        auto it = scope_.symbols.find(name);
        if (it == scope_.symbols.end())
            return fail("unknown name '" + name + "'");
        if (it->second.param_alias && (space == Space::param || space == Space::local)) {
            // A function's parameter or a call's argument: the thread's own local bytes.
            in.space = Space::local;
            in.a = scope_.constant(it->second.address);
            in.uniform_address = true;
            return true;
        }
        const Space sym = it->second.param_alias ? Space::local : it->second.space;
        // A variable named in [] must live in the space the instruction reads.
        const bool fits = space == sym || (space == Space::generic && (sym == Space::global || sym == Space::constant))
                          || (space == Space::global && sym == Space::constant)
                          || (space == Space::constant && sym == Space::global);
        if (!fits)
            return fail("'" + name + "' is not in the state space of '" + std::string(st_.opcode) + "'");
        in.a = scope_.constant(it->second.address);
        in.uniform_address = true;
        return true;
    }
};

// Moves, memory and conversions. Empty when the opcode is not one of them.
std::optional<bool> Decoder::moves(Insn& in, const Modifiers& m)
{
    const std::vector<Operand>& o = st_.operands;
    const std::string_view n = m.name, full = st_.opcode;
    const Type t = in.type;
    const bool one_type = m.type_count == 1 && !is_half(t);
    const bool half = m.type_count == 1 && is_half(t);
    bool ok = false;

    if (half && n != "ld" && n != "st" && n != "mov" && n != "setp" && n != "selp" && n != "atom" && n != "red") {
        return half_arith(in, m);
    } else if (n == "mov" && one_type && o.size() == 2 && (o[0].kind == Operand::vector || o[1].kind == Operand::vector)) {
        // Pieces in {} are packed low first: {lo, hi}.
        const bool pack = o[1].kind == Operand::vector;
        const Operand& pieces = pack ? o[1] : o[0];
        const std::size_t count = pieces.elements.size();
        if (count != 2 && count != 4)
            return fail("'" + std::string(full) + "' wants 2 or 4 registers in {}");
        const unsigned piece_bits = 8 * type_bytes(t) / static_cast<unsigned>(count);
        if (piece_bits < 8)
            return unsupported();
        in.op = pack ? Op::pack : Op::unpack;
        in.vec = static_cast<std::uint8_t>(count);
        const Type piece_type = piece_bits == 32 ? Type::b32 : piece_bits == 16 ? Type::b16 : Type::b8;
        ok = pack ? dest(o[0], in.a) : source(o[1], t, in.a);
        for (std::size_t i = 0; ok && i < count; ++i)
            ok = pack ? source(pieces.elements[i], piece_type, in.d[i]) : dest(pieces.elements[i], in.d[i]);
    } else if (n == "mov" && o.size() == 2 && o[1].kind == Operand::name && is_clock(o[1].text)) {
        Clock c;
        clock_of(o[1].text, c);
        in.op = Op::sreg;
        in.mode = static_cast<std::uint32_t>(c);
        ok = m.type_count == 1 && count(2) && dest(o[0], in.d[0]);
    } else if (n == "mov" || (n == "selp" && half)) {
        in.type = half ? (type_bytes(t) == 2 ? Type::b16 : Type::b32) : t; // bits moved as they are
        if (n == "selp") {
            in.op = Op::selp;
            ok = count(4) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b) && source(o[3], Type::pred, in.c);
        } else {
            in.op = Op::mov;
            ok = m.type_count == 1 && count(2) && dest(o[0], in.d[0]) && source(o[1], t, in.a);
        }
    } else if (n == "atom" || n == "red") {
        if (!m.has_atomic || m.type_count != 1 || t == Type::pred || m.space == Space::param || m.space == Space::local
            || m.space == Space::constant || (type_bytes(t) < 4 && !half && !(type_bytes(t) == 2 && m.atomic == Atomic::cas))
            || (half && m.atomic != Atomic::add))
            return unsupported();
        if (is_float(t) && m.atomic != Atomic::add && m.atomic != Atomic::exch)
            return unsupported();
        in.op = Op::atom;
        in.atomic = m.atomic;
        in.has_result = n == "atom";
        const std::size_t first = in.has_result ? 1 : 0;
        const std::size_t want = first + (m.atomic == Atomic::cas ? 3 : 2);
        if (!count(want))
            return false;
        ok = (!in.has_result || dest(o[0], in.d[0])) && address(o[first], m.space, in) && source(o[first + 1], t, in.b)
             && (m.atomic != Atomic::cas || source(o[first + 2], t, in.c));
    } else if (n == "ld" || n == "st") {
        if (m.type_count != 1 || !count(2))
            return m.type_count == 1 ? false : unsupported();
        in.op = n == "ld" ? Op::ld : Op::st;
        in.ordered = n == "ld" && (full.find(".volatile") != std::string_view::npos || full.find(".relaxed") != std::string_view::npos
                                   || full.find(".acquire") != std::string_view::npos);
        const Operand& value = n == "ld" ? o[0] : o[1];
        if (!address(n == "ld" ? o[1] : o[0], m.space, in))
            return false;
        if (m.vec > 1) {
            if (value.kind != Operand::vector || value.elements.size() != m.vec)
                return fail("'" + std::string(full) + "' wants " + std::to_string(m.vec) + " registers in {}");
            for (unsigned i = 0; i < m.vec; ++i)
                if (!(n == "ld" ? dest(value.elements[i], in.d[i]) : source(value.elements[i], t, in.d[i])))
                    return false;
            ok = true;
        } else {
            ok = n == "ld" ? dest(value, in.d[0]) : source(value, t, in.d[0]);
        }
    } else if (n == "isspacep") {
        if (!m.has_space)
            return unsupported();
        in.op = Op::isspacep;
        ok = count(2) && dest(o[0], in.d[0]) && source(o[1], address_size_ == 32 ? Type::u32 : Type::u64, in.a);
    } else if (n == "cvta") {
        if (!m.has_space)
            return unsupported();
        ok = unary(in, m, m.to ? Op::cvta_to : Op::cvta);
    } else if (n == "cvt") {
        if (m.type_count != 2 || m.types[0] == Type::pred || m.types[1] == Type::pred
            || (is_half(m.types[1]) && type_bytes(m.types[1]) == 4))
            return unsupported();
        in.op = Op::cvt;
        in.stype = m.types[1];
        in.relu = m.relu;
        if (is_half(t) && type_bytes(t) == 4)
            ok = count(3) && dest(o[0], in.d[0]) && source(o[1], in.stype, in.a) && source(o[2], in.stype, in.b);
        else
            ok = count(2) && dest(o[0], in.d[0]) && source(o[1], in.stype, in.a);
    } else {
        return std::nullopt;
    }
    return ok;
}

// Integer arithmetic and carries, and the instructions beside them. Empty when the opcode is not one of them.
std::optional<bool> Decoder::integers(Insn& in, const Modifiers& m)
{
    const std::vector<Operand>& o = st_.operands;
    const std::string_view n = m.name, full = st_.opcode;
    const Type t = in.type;
    const bool one_type = m.type_count == 1 && !is_half(t);
    bool ok = false;

    if ((n == "add" || n == "sub") && m.cc) {
        ok = carry(in, n == "add" ? Op::addc : Op::subc, false);
    } else if (n == "addc" || n == "subc") {
        ok = carry(in, n == "addc" ? Op::addc : Op::subc, true);
    } else if ((n == "mad" && m.cc) || n == "madc") {
        if (!m.lo && !m.hi)
            return unsupported();
        in.high = m.hi;
        ok = carry(in, Op::madc, n == "madc");
    } else if (n == "bfind") {
        if (!one_type || is_float(t) || type_bytes(t) < 4)
            return unsupported();
        in.shift_amount = full.find(".shiftamt") != std::string_view::npos;
        ok = unary(in, m, Op::bfind);
    } else if (n == "dp4a" || n == "dp2a") {
        if (m.type_count != 2 || type_bytes(m.types[0]) != 4 || type_bytes(m.types[1]) != 4 || (n == "dp2a" && m.lo == m.hi))
            return unsupported();
        in.op = n == "dp4a" ? Op::dp4a : Op::dp2a;
        in.stype = m.types[1];
        in.high = m.hi;
        ok = count(4) && dest(o[0], in.d[0]) && source(o[1], Type::b32, in.a) && source(o[2], Type::b32, in.b)
             && source(o[3], Type::b32, in.c);
    } else if (n == "slct") {
        if (m.type_count != 2 || (m.types[1] != Type::s32 && m.types[1] != Type::f32))
            return unsupported();
        in.op = Op::slct;
        in.stype = m.types[1];
        ok = count(4) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b) && source(o[3], in.stype, in.c);
    } else if (n == "testp") {
        if (!one_type || (t != Type::f32 && t != Type::f64))
            return unsupported();
        in.op = Op::testp;
        in.mode = m.mode;
        ok = count(2) && dest(o[0], in.d[0]) && source(o[1], t, in.a);
    } else if (n == "tanh") {
        if (t != Type::f32)
            return unsupported();
        ok = unary(in, m, Op::tanh);
    } else if (n == "lop3") {
        if (t != Type::b32 || full != "lop3.b32")
            return unsupported();
        in.op = Op::lop3;
        ok = count(5) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b) && source(o[3], t, in.c)
             && source(o[4], Type::b32, in.e);
    } else if (n == "mul" || n == "mad") {
        const bool mad = n == "mad";
        if (!one_type)
            return unsupported();
        Op op;
        Type ct = t;
        if (is_float(t) && (m.hi || m.lo || m.wide))
            return integer_forms();
        if (is_float(t))
            op = mad ? Op::fma : Op::mul_lo;
        else if (m.wide) {
            op = mad ? Op::mad_wide : Op::mul_wide;
            ct = wider(t);
            if (ct == Type::none)
                return unsupported();
        } else if (m.hi)
            op = mad ? Op::mad_hi : Op::mul_hi;
        else if (m.lo)
            op = mad ? Op::mad_lo : Op::mul_lo;
        else
            return unsupported();
        in.op = op;
        if (mad)
            ok = count(4) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b)
                 && source(o[3], ct, in.c);
        else
            ok = count(3) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b);
    } else if ((n == "mul24" || n == "mad24") && m.hi) {
        if (t != Type::u32 && t != Type::s32)
            return unsupported();
        if (n == "mul24")
            ok = binary(in, m, Op::mul24_hi);
        else {
            in.op = Op::mad24_hi;
            ok = count(4) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b) && source(o[3], t, in.c);
        }
    } else if (n == "mul24" || n == "mad24") {
        if (!m.lo || (t != Type::u32 && t != Type::s32))
            return unsupported();
        if (n == "mul24")
            ok = binary(in, m, Op::mul24_lo);
        else {
            in.op = Op::mad24_lo;
            ok = count(4) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b) && source(o[3], t, in.c);
        }
    } else {
        return std::nullopt;
    }
    return ok;
}

// Float arithmetic, logic and bit fields. Empty when the opcode is not one of them.
std::optional<bool> Decoder::arithmetic(Insn& in, const Modifiers& m)
{
    const std::vector<Operand>& o = st_.operands;
    const std::string_view n = m.name;
    const Type t = in.type;
    const bool one_type = m.type_count == 1 && !is_half(t);
    bool ok = false;

    if ((n == "min" || n == "max") && m.relu) {
        if (t != Type::s32)
            return unsupported();
        ok = binary(in, m, n == "min" ? Op::relu_min : Op::relu_max);
    } else if (const Instruction* row = plain_form(n)) {
        // The plain forms, from their rows: every operand of the one type.
        if (!row->takes(t))
            return unsupported();
        ok = row->form == Form::unary ? unary(in, m, row->op) : row->form == Form::binary ? binary(in, m, row->op) : ternary(in, m, row->op);
    } else if (n == "shl" || n == "shr") {
        in.op = n == "shl" ? Op::shl : Op::shr;
        ok = one_type && !is_float(t) && t != Type::pred && count(3) && dest(o[0], in.d[0]) && source(o[1], t, in.a)
             && source(o[2], Type::u32, in.b);
    } else if (n == "bfe") {
        if (!one_type || is_float(t) || type_bytes(t) < 4)
            return unsupported();
        in.op = Op::bfe;
        ok = count(4) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], Type::u32, in.b)
             && source(o[3], Type::u32, in.c);
    } else if (n == "bfi") {
        if (!one_type || (t != Type::b32 && t != Type::b64))
            return unsupported();
        in.op = Op::bfi;
        ok = count(5) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b)
             && source(o[3], Type::u32, in.c) && source(o[4], Type::u32, in.e);
    } else if (n == "prmt") {
        if (t != Type::b32 || m.type_count != 1)
            return unsupported();
        in.op = Op::prmt;
        in.mode = m.mode;
        ok = count(4) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b)
             && source(o[3], Type::b32, in.c);
    } else if (n == "shf") {
        if (t != Type::b32 || m.shf_left == m.shf_right || m.wrap == m.clamp)
            return unsupported();
        in.op = m.shf_left ? Op::shf_l : Op::shf_r;
        in.clamp = m.clamp;
        ok = count(4) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b)
             && source(o[3], Type::u32, in.c);
    } else {
        return std::nullopt;
    }
    return ok;
}

// Comparisons, control flow, barriers and warps. Empty when the opcode is not one of them.
std::optional<bool> Decoder::control(Insn& in, const Modifiers& m)
{
    const std::vector<Operand>& o = st_.operands;
    const std::string_view n = m.name, full = st_.opcode;
    const Type t = in.type;
    const bool one_type = m.type_count == 1 && !is_half(t);
    bool ok = false;

    if (n == "set") {
        if (!m.has_cmp || m.type_count != 2)
            return unsupported();
        in.op = Op::set;
        in.cmp = m.cmp;
        in.combine = m.combine;
        in.stype = m.types[1];
        ok = count(m.combine ? 4 : 3) && dest(o[0], in.d[0]) && source(o[1], in.stype, in.a) && source(o[2], in.stype, in.b);
        if (ok && m.combine)
            ok = predicate(o[3], in.c, in);
    } else if (n == "setp") {
        if (!m.has_cmp || m.type_count != 1)
            return unsupported();
        if (type_bytes(t) == 4 && is_half(t) && o.size() >= 1 && o[0].pair.empty())
            return fail("'" + std::string(full) + "' wants two predicates p|q");
        in.op = Op::setp;
        in.cmp = m.cmp;
        in.combine = m.combine;
        const std::size_t want = m.combine ? 4 : 3;
        ok = count(want) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b);
        if (ok && m.combine)
            ok = predicate(o[3], in.c, in);
        if (ok && !o[0].pair.empty()) {
            // p|q: q takes the comparison's complement, combined the same way
            Operand q;
            q.text = o[0].pair;
            in.pair = true;
            ok = dest(q, in.d[1]);
        }
    } else if (n == "selp") {
        in.op = Op::selp;
        ok = one_type && count(4) && dest(o[0], in.d[0]) && source(o[1], t, in.a) && source(o[2], t, in.b)
             && source(o[3], Type::pred, in.c);
    } else if (n == "bra") {
        in.op = Op::bra;
        if (!count(1))
            return false;
        if (o[0].kind != Operand::name)
            return fail("'bra' wants a label");
        auto it = scope_.labels.find(std::string(o[0].text));
        if (it == scope_.labels.end())
            return fail("unknown label '" + std::string(o[0].text) + "'");
        in.jump = it->second;
        ok = true;
    } else if (n == "ret") {
        in.op = Op::ret;
        ok = count(0);
    } else if (n == "exit") {
        in.op = Op::exit;
        ok = count(0);
    } else if (n == "trap") {
        in.op = Op::trap;
        ok = count(0);
    } else if (n == "call") {
        ok = call(in);
    } else if ((n == "bar" || n == "barrier") && full.find(".red.") != std::string_view::npos) {
        // bar.red.popc.u32 d, 0, {!}p and bar.red.and/or.pred: a block-wide count or vote
        in.op = Op::bar_red;
        in.mode = full.find(".popc") != std::string_view::npos ? 0 : full.find(".and") != std::string_view::npos ? 1 : 2;
        if (o.size() != 3 || o[1].kind != Operand::integer)
            return fail("unsupported: '" + std::string(full) + "' with a thread count or register barrier");
        ok = dest(o[0], in.d[0]) && predicate(o[2], in.c, in);
    } else if ((n == "bar" || n == "barrier") && full != "bar.warp.sync") {
        // Every barrier name is the block-wide one: kernels from nvcc use 0.
        in.op = Op::bar;
        if (o.size() != 1 || (o[0].kind != Operand::integer))
            return fail("unsupported: '" + std::string(full) + "' with a thread count or register barrier");
        ok = full == "bar.sync" || full == "barrier.sync" || full == "barrier.sync.aligned" || full == "bar";
        if (!ok)
            return unsupported();
    } else if (n == "shfl" || n == "vote" || n == "match" || n == "redux" || n == "activemask") {
        return warp_op(in, m);
    } else if (n == "bar" && full == "bar.warp.sync") {
        in.op = Op::warp_sync;
        ok = count(1) && source(o[0], Type::b32, in.e);
    } else if (n == "membar" || n == "fence" || n == "prefetch" || n == "prefetchu" || n == "nanosleep" || n == "pmevent") {
        // One memory, in order, no caches and no clock to wait for: nothing to do.
        in.op = Op::nop;
        ok = true;
    } else {
        return std::nullopt;
    }
    return ok;
}

// cp.async{.ca,.cg}.shared{::cta}.global{.L2::NB} [dst], [src], size{, src-size};
// cp.async.commit_group, .wait_group N, .wait_all. A copy is done when it runs.
bool Decoder::copy_async(Insn& in)
{
    const std::string_view full = st_.opcode;
    const std::vector<Operand>& o = st_.operands;
    if (full == "cp.async.commit_group" || full == "cp.async.wait_all") {
        in.op = Op::nop;
        return count(0);
    }
    if (full == "cp.async.wait_group") {
        in.op = Op::nop;
        return count(1) && o[0].kind == Operand::integer;
    }
    bool shared = false, global = false;
    for (std::size_t dot = full.find('.', 3); dot != std::string_view::npos;) {
        const std::size_t next = full.find('.', dot + 1);
        const std::string_view part = full.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1);
        if (part == "shared" || part == "shared::cta")
            shared = true;
        else if (part == "global")
            global = true;
        else if (part != "async" && part != "ca" && part != "cg" && part.rfind("L2::", 0) != 0)
            return unsupported(); // the bulk and mbarrier forms, cache policies
        if (part == "L2::cache_hint")
            return unsupported();
        dot = next;
    }
    if (!shared || !global || (o.size() != 3 && o.size() != 4))
        return unsupported();
    if (o[2].kind != Operand::integer || (o[2].bits != 4 && o[2].bits != 8 && o[2].bits != 16))
        return fail("'" + std::string(full) + "' copies 4, 8 or 16 bytes");
    in.op = Op::cp_async;
    in.copy_bytes = static_cast<std::uint8_t>(o[2].bits);
    in.type = Type::b32;
    Insn src;
    in.space = Space::shared;
    if (!address(o[0], Space::shared, in) || !address(o[1], Space::global, src))
        return false;
    in.uniform_address = false; // a variable named in []: its address in a constant slot, read as a register
    in.shared_offset = static_cast<std::uint32_t>(in.offset);
    in.b = src.a;
    in.offset = src.offset;
    in.space = Space::shared;
    if (o.size() == 3) {
        in.c = scope_.constant(o[2].bits);
        return true;
    }
    return source(o[3], Type::u32, in.c);
}

// vadd2/4, vsub, vavrg, vabsdiff, vmin, vmax .dtype.atype.btype{.sat}{.add}
// d, a, b, c; vset2/4.atype.btype.cmp{.add} d, a, b, c. No masks or
// selectors: every piece, in its place.
bool Decoder::video(Insn& in)
{
    const std::string_view full = st_.opcode;
    const std::vector<Operand>& o = st_.operands;
    const std::size_t first = full.find('.');
    const std::string_view name = full.substr(0, first);
    static const std::pair<std::string_view, Video> ops[] = {
        {"vadd", Video::add}, {"vsub", Video::sub}, {"vavrg", Video::avrg}, {"vabsdiff", Video::absdiff},
        {"vmin", Video::min}, {"vmax", Video::max}, {"vset", Video::set},
    };
    const char pieces = name.back();
    bool known = false;
    for (const auto& [op, v] : ops)
        if (name.substr(0, name.size() - 1) == op && (pieces == '2' || pieces == '4')) {
            in.mode = static_cast<std::uint32_t>(v);
            known = true;
        }
    if (!known || first == std::string_view::npos)
        return unsupported();
    const bool set = static_cast<Video>(in.mode) == Video::set;
    Type types[3] = {};
    int type_count = 0;
    bool has_cmp = false;
    for (std::size_t dot = first; dot != std::string_view::npos;) {
        const std::size_t next = full.find('.', dot + 1);
        const std::string_view part = full.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1);
        dot = next;
        if (part == "u32" || part == "s32") {
            if (type_count == 3)
                return unsupported();
            types[type_count++] = part == "u32" ? Type::u32 : Type::s32;
        } else if (part == "sat" && !set) {
            in.sat = true;
        } else if (part == "add") {
            in.accumulate = true;
        } else {
            Modifiers cmp;
            cmp.name = "setp";
            if (!set || has_cmp || !modifier(part, cmp) || !cmp.has_cmp || cmp.cmp > Cmp::hs)
                return unsupported();
            in.cmp = cmp.cmp;
            has_cmp = true;
        }
    }
    if (type_count != (set ? 2 : 3) || (set && !has_cmp) || (in.sat && in.accumulate))
        return unsupported();
    const int at = set ? 0 : 1;
    in.type = set ? Type::u32 : types[0];
    in.stype = types[at];
    in.b_signed = types[at + 1] == Type::s32;
    in.pieces = pieces == '2' ? 2 : 4;
    in.op = Op::video;
    for (const Operand& op : o)
        if (op.kind == Operand::name && op.text.find('.') != std::string_view::npos)
            return unsupported(); // masks and selectors
    return count(4) && dest(o[0], in.d[0]) && source(o[1], Type::u32, in.a) && source(o[2], Type::u32, in.b)
           && source(o[3], Type::u32, in.c);
}

// `want` registers in {} (the same one may repeat, as in a fill of c).
bool Decoder::register_list(const Operand& op, std::size_t want, bool written, std::uint8_t& count, std::uint32_t* regs)
{
    if (op.kind != Operand::vector || op.elements.size() != want)
        return fail("'" + std::string(st_.opcode) + "' wants " + std::to_string(want) + " registers in {}");
    count = static_cast<std::uint8_t>(want);
    for (std::size_t i = 0; i < want; ++i)
        if (!(written ? dest(op.elements[i], regs[i]) : source(op.elements[i], Type::b32, regs[i])))
            return false;
    return true;
}

// wmma.load.{a,b,c}, wmma.store.d and wmma.mma, .sync.aligned, at
// m16n16k16: f16 or bf16 inputs, f32 accumulators.
bool Decoder::matrix(Insn& in)
{
    const std::string_view full = st_.opcode;
    const std::vector<Operand>& o = st_.operands;
    MatrixOp op;
    bool load = false, store = false, mma = false, shape = false, sync = false;
    int layouts = 0;
    Type types[4] = {};
    int type_count = 0;
    char which = 0;
    in.space = Space::generic;
    for (std::size_t dot = full.find('.'); dot != std::string_view::npos;) {
        const std::size_t next = full.find('.', dot + 1);
        const std::string_view part = full.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1);
        dot = next;
        if (part == "load") load = true;
        else if (part == "store") store = true;
        else if (part == "mma") mma = true;
        else if ((part == "a" || part == "b" || part == "c" || part == "d") && which == 0) which = part[0];
        else if (part == "sync") sync = true;
        else if (part == "aligned") {}
        else if (part == "row" || part == "col") {
            if (layouts++ == 0)
                op.column = part == "col";
        } else if (part == "m16n16k16") shape = true;
        else if (part == "global" || part == "shared") in.space = part == "global" ? Space::global : Space::shared;
        else if ((part == "f16" || part == "bf16" || part == "f32") && type_count < 4)
            types[type_count++] = part == "f16" ? Type::f16 : part == "bf16" ? Type::bf16 : Type::f32;
        else
            return unsupported(); // other shapes, integer and tf32 inputs, .satfinite
    }
    if (!shape || !sync || load + store + mma != 1)
        return unsupported();
    in.op = Op::wmma;
    in.type = Type::b32;
    if (mma) {
        // .f32.f32 (f16 inputs) or .f32.bf16.bf16.f32
        Type inputs = Type::none;
        if (type_count == 2 && types[0] == Type::f32 && types[1] == Type::f32)
            inputs = Type::f16;
        else if (type_count == 4 && types[0] == Type::f32 && types[1] == Type::bf16 && types[2] == Type::bf16 && types[3] == Type::f32)
            inputs = Type::bf16;
        if (inputs == Type::none || layouts != 2 || which != 0 || !count(4))
            return unsupported();
        op.kind = MatrixOp::mma;
        op.type = inputs;
        const std::size_t input_regs = inputs == Type::f16 ? 8 : 4;
        if (!register_list(o[0], 8, true, op.count[0], op.regs[0]) || !register_list(o[1], input_regs, false, op.count[1], op.regs[1])
            || !register_list(o[2], input_regs, false, op.count[2], op.regs[2]) || !register_list(o[3], 8, false, op.count[3], op.regs[3]))
            return false;
    } else {
        if (type_count != 1 || layouts != 1)
            return unsupported();
        op.type = types[0];
        op.kind = load ? (which == 'a' ? MatrixOp::load_a : which == 'b' ? MatrixOp::load_b : MatrixOp::load_c) : MatrixOp::store_d;
        const bool input = op.kind == MatrixOp::load_a || op.kind == MatrixOp::load_b;
        if ((load && which != 'a' && which != 'b' && which != 'c') || (store && which != 'd') || input == (op.type == Type::f32))
            return unsupported(); // f16 accumulators
        if (o.size() != 2 && o.size() != 3)
            return count(3);
        const std::size_t regs = op.type == Type::f16 ? 8 : op.type == Type::bf16 ? 4 : 8;
        const Operand& where = load ? o[1] : o[0];
        if (!register_list(load ? o[0] : o[1], regs, load, op.count[0], op.regs[0]) || !address(where, in.space, in))
            return false;
        in.uniform_address = false; // a variable's address is a constant slot, read as a register
        if (o.size() == 3) {
            if (!source(o[2], Type::u32, in.b))
                return false;
        } else {
            in.b = scope_.constant(16);
        }
    }
    Kernel& k = scope_.kernel();
    in.record = static_cast<std::uint32_t>(k.matrices.size());
    k.matrices.push_back(op);
    return true;
}

bool Decoder::run(Insn& in)
{
    Modifiers m;
    const std::string_view full = st_.opcode;
    if (!st_.guard.empty()) {
        auto it = scope_.registers.find(std::string(st_.guard));
        if (it == scope_.registers.end())
            return fail("unknown predicate '" + std::string(st_.guard) + "'");
        in.guard = static_cast<std::int32_t>(it->second);
        in.guard_negated = st_.guard_negated;
    }
    if (full.rfind("cp.async", 0) == 0)
        return copy_async(in);
    if (full.rfind("wmma.", 0) == 0)
        return matrix(in);
    if (const std::size_t d = full.find('.'); full[0] == 'v' && d != std::string_view::npos && d > 1 && (full[d - 1] == '2' || full[d - 1] == '4'))
        return video(in);
    std::size_t dot = full.find('.');
    m.name = full.substr(0, dot);
    while (dot != std::string_view::npos) {
        const std::size_t nextdot = full.find('.', dot + 1);
        const std::string_view part = full.substr(dot + 1, nextdot == std::string_view::npos ? std::string_view::npos : nextdot - dot - 1);
        if (!modifier(part, m))
            return unsupported();
        dot = nextdot;
    }
    in.type = m.types[0];
    in.round = m.round;
    in.ftz = m.ftz;
    in.sat = m.sat;
    in.space = m.space;
    in.vec = m.vec;
    std::optional<bool> ok = moves(in, m);
    if (!ok)
        ok = integers(in, m);
    if (!ok)
        ok = arithmetic(in, m);
    if (!ok)
        ok = control(in, m);
    if (!ok || (!*ok && error_.empty()))
        return unsupported();
    return *ok;
}


} // namespace

bool decode(const Statement& st, KernelScope& scope, int address_size, Insn& out, std::string& error)
{
    error.clear();
    Decoder d(st, scope, address_size, error);
    if (!d.run(out))
        return false;
    // What the decoder made must have a meaning in the table of
    // instructions for its type: else nothing would run for it.
    if (!instruction(out.op).takes(out.type)) {
        error = "unsupported instruction '" + std::string(st.opcode) + "'";
        return false;
    }
    return true;
}

} // namespace simcuda::ptx
