// The table of instructions: one row per decoded operation, saying what it
// is called, which of its types it has a meaning for, and which part of the
// interpreter carries that meaning out. The decoder refuses any instruction
// its row has no meaning for (so that none reaches the general path to do
// nothing), and the general path goes from the row to the meaning, with no
// default to fall into. The rows of Meaning::lanes have their meaning per
// class of types in meanings.h, checked against the row when it compiles.
#pragma once

#include "simcuda/ptx/module.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace simcuda::ptx {

// Where an instruction's plain meaning lies.
enum class Meaning : std::uint8_t {
    lanes,       // lane by lane, by its type: meaning<Op> (meanings.h), the general path's and the lane loops' alike
    compare,     // Alu::set_predicate
    set,         // Alu::set_value
    select,      // selp
    permute,     // prmt: Alu::bit_field, its modes Alu::extra_op
    bit_field,   // Alu::bit_field
    extra,       // Alu::extra_op
    carry,       // Alu::carry_op
    float_class, // testp: Alu::float_class
    move,        // mov
    address,     // cvta, cvta.to
    convert,     // cvt
    pack,        // mov into one register from pieces
    unpack,      // mov from one register into pieces
    memory,      // ld, st
    atomic,      // atom, red
    copy_async,  // cp.async
    matrix,      // wmma
    space_test,  // isspacep
    video,       // SIMD video
    clock,       // a special register read when it runs
    active_mask, // activemask
    trap,        // fails the launch
    nothing,     // nop: the hints and fences that have nothing to do here
    control,     // branches, calls, returns, exits and barriers: the run loop's (control.inc)
    warp_wide,   // the .sync instructions whose members wait for one another (control.inc, collective.cpp)
};

// The classes of an instruction's type (Insn::type) a row has a meaning for.
namespace types {
inline constexpr std::uint8_t none = 1;      // untyped (bra, ret, nop ...)
inline constexpr std::uint8_t integer = 2;   // .b .u .s of every width
inline constexpr std::uint8_t floating = 4;  // .f32 .f64
inline constexpr std::uint8_t half = 8;      // .f16 .bf16 .f16x2 .bf16x2
inline constexpr std::uint8_t predicate = 16;
inline constexpr std::uint8_t any = none | integer | floating | half | predicate;
inline constexpr std::uint8_t numbers = integer | floating | half;
} // namespace types

inline constexpr std::uint8_t type_class(Type t)
{
    return t == Type::none ? types::none : t == Type::pred ? types::predicate : is_half(t) ? types::half : is_float(t) ? types::floating : types::integer;
}

// How the decoder reads an instruction's operands: the plain forms of one
// type, d = op a, d = a op b, d = op(a, b, c), from the row alone, by the
// name as written with its type (and rounding, .ftz, .sat) after it; or
// code of the decoder's own (modifiers that pick the operation, other types
// for some operands, more destinations).
enum class Form : std::uint8_t { own, unary, binary, ternary };

struct Instruction {
    Op op;
    std::string_view name;
    Meaning meaning;
    std::uint8_t types;     // classes of Insn::type it has a meaning for
    Form form = Form::own;
    constexpr bool takes(Type t) const { return (types & type_class(t)) != 0; }
};

// In the order of Op, a row for each.
inline constexpr Instruction instructions[] = {
    {Op::mov, "mov", Meaning::move, types::any},
    {Op::ld, "ld", Meaning::memory, types::any},
    {Op::st, "st", Meaning::memory, types::any},
    {Op::cvta, "cvta", Meaning::address, types::integer},
    {Op::cvta_to, "cvta.to", Meaning::address, types::integer},
    {Op::cvt, "cvt", Meaning::convert, types::numbers},
    {Op::add, "add", Meaning::lanes, types::numbers, Form::binary},
    {Op::sub, "sub", Meaning::lanes, types::numbers, Form::binary},
    {Op::mul_lo, "mul", Meaning::lanes, types::numbers},
    {Op::mul_hi, "mul.hi", Meaning::lanes, types::integer},
    {Op::mul_wide, "mul.wide", Meaning::lanes, types::integer},
    {Op::mad_lo, "mad.lo", Meaning::lanes, types::integer},
    {Op::mad_hi, "mad.hi", Meaning::lanes, types::integer},
    {Op::mad_wide, "mad.wide", Meaning::lanes, types::integer},
    {Op::mul24_lo, "mul24.lo", Meaning::lanes, types::integer},
    {Op::mad24_lo, "mad24.lo", Meaning::lanes, types::integer},
    {Op::div, "div", Meaning::lanes, types::integer | types::floating, Form::binary},
    {Op::rem, "rem", Meaning::lanes, types::integer, Form::binary},
    {Op::abs, "abs", Meaning::lanes, types::numbers, Form::unary},
    {Op::neg, "neg", Meaning::lanes, types::numbers, Form::unary},
    {Op::min, "min", Meaning::lanes, types::numbers, Form::binary},
    {Op::max, "max", Meaning::lanes, types::numbers, Form::binary},
    {Op::and_, "and", Meaning::lanes, types::integer | types::predicate, Form::binary},
    {Op::or_, "or", Meaning::lanes, types::integer | types::predicate, Form::binary},
    {Op::xor_, "xor", Meaning::lanes, types::integer | types::predicate, Form::binary},
    {Op::not_, "not", Meaning::lanes, types::integer | types::predicate, Form::unary},
    {Op::cnot, "cnot", Meaning::lanes, types::integer | types::predicate, Form::unary},
    {Op::shl, "shl", Meaning::lanes, types::integer},
    {Op::shr, "shr", Meaning::lanes, types::integer},
    {Op::popc, "popc", Meaning::lanes, types::integer, Form::unary},
    {Op::clz, "clz", Meaning::lanes, types::integer, Form::unary},
    {Op::brev, "brev", Meaning::lanes, types::integer, Form::unary},
    {Op::fma, "fma", Meaning::lanes, types::floating | types::half, Form::ternary},
    {Op::sqrt, "sqrt", Meaning::lanes, types::floating, Form::unary},
    {Op::rsqrt, "rsqrt", Meaning::lanes, types::floating, Form::unary},
    {Op::rcp, "rcp", Meaning::lanes, types::floating, Form::unary},
    {Op::sin, "sin", Meaning::lanes, types::floating, Form::unary},
    {Op::cos, "cos", Meaning::lanes, types::floating, Form::unary},
    {Op::ex2, "ex2", Meaning::lanes, types::floating | types::half, Form::unary},
    {Op::lg2, "lg2", Meaning::lanes, types::floating, Form::unary},
    {Op::setp, "setp", Meaning::compare, types::numbers | types::predicate},
    {Op::selp, "selp", Meaning::select, types::numbers | types::predicate},
    {Op::bra, "bra", Meaning::control, types::none},
    {Op::ret, "ret", Meaning::control, types::none},
    {Op::bar, "bar.sync", Meaning::control, types::none},
    {Op::bar_red, "bar.red", Meaning::control, types::any},
    {Op::bfe, "bfe", Meaning::lanes, types::integer},
    {Op::bfi, "bfi", Meaning::bit_field, types::integer},
    {Op::prmt, "prmt", Meaning::permute, types::integer},
    {Op::shf_l, "shf.l", Meaning::bit_field, types::integer},
    {Op::shf_r, "shf.r", Meaning::bit_field, types::integer},
    {Op::pack, "mov {}", Meaning::pack, types::any},
    {Op::unpack, "mov {}", Meaning::unpack, types::any},
    {Op::atom, "atom", Meaning::atomic, types::numbers},
    {Op::nop, "nop", Meaning::nothing, types::any},
    {Op::set, "set", Meaning::set, types::numbers},
    {Op::call, "call", Meaning::control, types::none},
    {Op::exit, "exit", Meaning::control, types::none},
    {Op::trap, "trap", Meaning::trap, types::none},
    {Op::shfl, "shfl.sync", Meaning::warp_wide, types::any},
    {Op::vote, "vote.sync", Meaning::warp_wide, types::any},
    {Op::match, "match.sync", Meaning::warp_wide, types::any},
    {Op::redux, "redux.sync", Meaning::warp_wide, types::any},
    {Op::activemask, "activemask", Meaning::active_mask, types::any},
    {Op::warp_sync, "bar.warp.sync", Meaning::warp_wide, types::any},
    {Op::sreg, "mov %special", Meaning::clock, types::integer},
    {Op::bfind, "bfind", Meaning::extra, types::integer},
    {Op::dp4a, "dp4a", Meaning::extra, types::integer},
    {Op::dp2a, "dp2a", Meaning::extra, types::integer},
    {Op::slct, "slct", Meaning::extra, types::numbers},
    {Op::testp, "testp", Meaning::float_class, types::floating},
    {Op::copysign, "copysign", Meaning::lanes, types::floating, Form::binary},
    {Op::lop3, "lop3", Meaning::extra, types::integer},
    {Op::mul24_hi, "mul24.hi", Meaning::lanes, types::integer},
    {Op::mad24_hi, "mad24.hi", Meaning::lanes, types::integer},
    {Op::tanh, "tanh", Meaning::lanes, types::floating | types::half},
    {Op::addc, "addc", Meaning::carry, types::integer},
    {Op::subc, "subc", Meaning::carry, types::integer},
    {Op::madc, "madc", Meaning::carry, types::integer},
    {Op::relu_min, "min.relu", Meaning::lanes, types::integer | types::half},
    {Op::relu_max, "max.relu", Meaning::lanes, types::integer | types::half},
    {Op::sad, "sad", Meaning::lanes, types::integer, Form::ternary},
    {Op::isspacep, "isspacep", Meaning::space_test, types::any},
    {Op::cp_async, "cp.async", Meaning::copy_async, types::any},
    {Op::wmma, "wmma", Meaning::matrix, types::any},
    {Op::video, "video", Meaning::video, types::any},
};

inline constexpr const Instruction& instruction(Op op) { return instructions[static_cast<std::size_t>(op)]; }

// The row of a plain form written `name`, or null.
constexpr const Instruction* plain_form(std::string_view name)
{
    for (const Instruction& row : instructions)
        if (row.form != Form::own && row.name == name)
            return &row;
    return nullptr;
}

namespace detail {
constexpr bool every_op_has_its_row()
{
    if (std::size(instructions) != static_cast<std::size_t>(Op::count))
        return false;
    for (std::size_t i = 0; i < std::size(instructions); ++i)
        if (static_cast<std::size_t>(instructions[i].op) != i || instructions[i].types == 0)
            return false;
    // A plain form's name is its own: the decoder finds the row by it.
    for (const Instruction& row : instructions)
        if (row.form != Form::own && plain_form(row.name) != &row)
            return false;
    return true;
}
} // namespace detail
static_assert(detail::every_op_has_its_row(), "every Op has one row, in the order of Op");

} // namespace simcuda::ptx
