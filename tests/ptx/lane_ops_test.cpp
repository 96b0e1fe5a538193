// The loops picked per instruction against the general arithmetic they stand
// in for: the same bits in every lane, for edge values of each type, on a
// full warp and on a few lanes.
#include "simcuda/ptx/alu.h"
#include "simcuda/ptx/lane_meaning.h"
#include "simcuda/ptx/lane_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace ptx = simcuda::ptx;

namespace {

constexpr unsigned lanes = ptx::warp_size;

// Slots: a = 0, b = 1, c = 2, d = 3.
std::vector<std::uint64_t> registers(ptx::Type t)
{
    std::vector<std::uint64_t> values;
    if (t == ptx::Type::f32) {
        for (float f : {0.0f, -0.0f, 1.0f, -1.5f, 3.0e38f, 1.0e-40f, std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 0.1f, -7.25f})
            values.push_back(std::bit_cast<std::uint32_t>(f));
    } else if (t == ptx::Type::f64) {
        for (double f : {0.0, -0.0, 1.0, -1.5, 1.0e308, 1.0e-310, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(), 0.1, -7.25})
            values.push_back(std::bit_cast<std::uint64_t>(f));
    } else {
        values = {0, 1, 2, 31, 32, 33, 63, 64, 65, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000,
                  0x8000000000000000, 0x7FFFFFFFFFFFFFFF, ~std::uint64_t{0}, 0xFFFFFFFF80000000, 12345678901234};
        // 32-bit registers hold their value zero-extended, or sign-extended
        // after a load of a signed type: only the low bits count.
        if (ptx::type_bytes(t) == 4)
            for (std::uint64_t& v : values)
                v = t == ptx::Type::s32 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)))
                                        : v & 0xFFFFFFFFu;
    }
    std::vector<std::uint64_t> r(4 * lanes, 0xDEADBEEF);
    const std::size_t n = values.size();
    for (unsigned l = 0; l < lanes; ++l) {
        r[0 * lanes + l] = values[l % n];
        r[1 * lanes + l] = values[(l * 7 + 3) % n];
        r[2 * lanes + l] = values[(l * 5 + 1) % n];
    }
    return r;
}

void general(std::uint64_t* r, const ptx::Insn& in, std::uint32_t m)
{
    if (in.op == ptx::Op::setp)
        ptx::Alu(r).set_predicate(in, m);
    else
        ASSERT_TRUE(ptx::run_lanes(r, in, m));
}

TEST(LaneOps, GiveTheGeneralArithmeticsBitsInEveryLane)
{
    using ptx::Op;
    using ptx::Type;
    const Op integer_ops[] = {Op::add, Op::sub, Op::mul_lo, Op::mad_lo, Op::and_, Op::or_, Op::xor_, Op::min, Op::max,
                              Op::shl, Op::shr, Op::mul_wide, Op::setp};
    const Op float_ops[] = {Op::add, Op::sub, Op::mul_lo, Op::div, Op::fma, Op::min, Op::sqrt, Op::setp};
    const ptx::Cmp cmps[] = {ptx::Cmp::eq, ptx::Cmp::ne, ptx::Cmp::lt, ptx::Cmp::le, ptx::Cmp::gt, ptx::Cmp::ge,
                             ptx::Cmp::lo, ptx::Cmp::ls, ptx::Cmp::hi, ptx::Cmp::hs};
    std::vector<ptx::Insn> table;
    for (Type t : {Type::u32, Type::s32, Type::b32, Type::u64, Type::s64, Type::b64, Type::f32, Type::f64}) {
        const bool real = t == Type::f32 || t == Type::f64;
        for (Op op : real ? std::vector<Op>(std::begin(float_ops), std::end(float_ops))
                          : std::vector<Op>(std::begin(integer_ops), std::end(integer_ops))) {
            ptx::Insn in;
            in.op = op;
            in.type = t;
            in.a = 0, in.b = 1, in.c = 2, in.d[0] = 3;
            for (ptx::Cmp c : cmps) {
                in.cmp = c;
                if (op != Op::setp && c != ptx::Cmp::eq)
                    break;
                if (real && c >= ptx::Cmp::lo)
                    break;
                table.push_back(in);
                if (real) {
                    ptx::Insn flushed = in;
                    flushed.ftz = true;
                    table.push_back(flushed);
                }
            }
        }
    }
    int picked = 0;
    for (const ptx::Insn& in : table) {
        const ptx::LaneOp op = ptx::lane_op(in);
        if (op == nullptr)
            continue;
        ++picked;
        for (std::uint32_t m : {ptx::all_lanes, 0x0F0F1234u}) {
            SCOPED_TRACE("op " + std::to_string(static_cast<int>(in.op)) + " type " + std::to_string(static_cast<int>(in.type))
                         + " cmp " + std::to_string(static_cast<int>(in.cmp)) + (in.ftz ? " ftz" : "") + " mask "
                         + std::to_string(m));
            std::vector<std::uint64_t> fast = registers(in.type), slow = fast;
            op(fast.data(), in, m, 0);
            general(slow.data(), in, m);
            EXPECT_EQ(fast, slow);
        }
    }
    EXPECT_GT(picked, 100); // the table reaches the loops, not only the fallback
}

// Shifts by an immediate amount: the same bits as the general shift by that amount.
TEST(LaneOps, ShiftsByAnImmediateGiveTheGeneralShiftsBits)
{
    using ptx::Type;
    for (Type t : {Type::u32, Type::s32, Type::b32, Type::u64, Type::s64, Type::b64}) {
        for (ptx::Op op : {ptx::Op::shl, ptx::Op::shr}) {
            for (std::uint32_t amount : {0u, 1u, 5u, 31u, 32u, 63u, 64u}) {
                SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " type " + std::to_string(static_cast<int>(t))
                             + " by " + std::to_string(amount));
                ptx::Insn in;
                in.op = op;
                in.type = t;
                in.a = 0, in.b = 1, in.c = 2, in.d[0] = 3;
                ptx::Kernel kernel;
                kernel.constants = {{1, amount}};
                const ptx::LaneStep step = ptx::shift_step(in, kernel);
                if (amount >= 8 * ptx::type_bytes(t)) {
                    EXPECT_EQ(step.op, nullptr); // the general loop's per-lane test decides
                    continue;
                }
                ASSERT_NE(step.op, nullptr);
                std::vector<std::uint64_t> fast = registers(t);
                std::fill_n(fast.begin() + lanes, lanes, amount);
                std::vector<std::uint64_t> slow = fast;
                step.op(fast.data(), in, ptx::all_lanes, step.value);
                general(slow.data(), in, ptx::all_lanes);
                EXPECT_EQ(fast, slow);
            }
        }
    }
}

// A guard's lanes: bit 0 of each lane's slot, whatever the bits above it.
TEST(LaneOps, PredicateMaskTakesBitZeroOfEveryLane)
{
    std::uint64_t p[lanes];
    for (std::uint32_t want : {0u, 0xFFFFFFFFu, 0x80000001u, 0x12345678u, 0xA5A5A5A5u}) {
        for (unsigned l = 0; l < lanes; ++l)
            p[l] = ((want >> l) & 1) | (l % 3 == 0 ? 0xFFFFFFFF00000002u : l % 3 == 1 ? 0x100000000u : 0x80000000u);
        EXPECT_EQ(ptx::predicate_mask(p, false), want);
        EXPECT_EQ(ptx::predicate_mask(p, true), ~want);
    }
}

// What the warp's own dispatch keeps: memory, control, and the instructions
// whose loops would not pay for themselves.
TEST(LaneOps, LeaveMemoryControlAndRareFormsToTheWarp)
{
    using ptx::Op;
    for (Op op : {Op::ld, Op::st, Op::atom, Op::bra, Op::ret, Op::bar, Op::cvt, Op::pack, Op::unpack, Op::nop}) {
        ptx::Insn in;
        in.op = op;
        in.type = ptx::Type::f32;
        in.ftz = true;
        EXPECT_EQ(ptx::lane_op(in), nullptr) << static_cast<int>(op);
        in.type = ptx::Type::u32;
        EXPECT_EQ(ptx::lane_op(in), nullptr) << static_cast<int>(op);
    }
    ptx::Insn saturated;
    saturated.op = Op::add;
    saturated.type = ptx::Type::s32;
    saturated.sat = true;
    EXPECT_EQ(ptx::lane_op(saturated), nullptr);
    ptx::Insn predicates;
    predicates.op = Op::and_;
    predicates.type = ptx::Type::pred;
    EXPECT_EQ(ptx::lane_op(predicates), nullptr);
}

} // namespace

// The whole-warp moves of loads and stores: each width widened as a load
// widens (signed types by their sign), narrowed to the low bytes, and the
// side-by-side test that picks them; guards read from bit 0 of each lane.
// SIMCUDA_LANE_LOOPS narrows the family, never widens it: the test command
// runs the kernel and loop tests again with each narrower one.
TEST(LaneOps, TheSettingNarrowsTheFamily)
{
    const auto width = [](const std::string& f) { return f == "avx512" ? 2 : f == "avx2" ? 1 : f == "plain" ? 0 : -1; };
    const std::string picked = ptx::lane_loops();
    EXPECT_GE(width(picked), 0) << picked;
    if (const char* v = std::getenv("SIMCUDA_LANE_LOOPS")) {
        EXPECT_LE(width(picked), width(v)) << picked << " for " << v;
    }
}

TEST(LaneOps, WarpMovesWidenNarrowAndFindLanesSideBySide)
{
    const ptx::LaneMoves& moves = ptx::lane_moves();
    std::vector<std::byte> memory(8 * lanes);
    for (std::size_t i = 0; i < memory.size(); ++i)
        memory[i] = static_cast<std::byte>(i * 37 + 0x80);
    const struct {
        unsigned bytes;
        bool is_signed;
    } widths[] = {{1, false}, {1, true}, {2, false}, {2, true}, {4, false}, {4, true}, {8, false}};
    for (unsigned w = 0; w < std::size(widths); ++w) {
        const unsigned bytes = widths[w].bytes;
        SCOPED_TRACE("widen " + std::to_string(bytes) + (widths[w].is_signed ? " signed" : ""));
        std::vector<std::uint64_t> d(lanes, 0xDEADBEEF);
        moves.widen[w](d.data(), memory.data());
        for (unsigned l = 0; l < lanes; ++l) {
            std::uint64_t want = 0;
            std::memcpy(&want, memory.data() + l * bytes, bytes);
            if (widths[w].is_signed && bytes < 8 && (want >> (8 * bytes - 1)) != 0)
                want |= ~std::uint64_t{0} << (8 * bytes);
            EXPECT_EQ(d[l], want) << "lane " << l;
        }
    }
    std::vector<std::uint64_t> s(lanes);
    for (unsigned l = 0; l < lanes; ++l)
        s[l] = 0x0102030405060708ull * (l + 1) ^ 0xF0F0F0F0F0F0F0F0ull;
    for (unsigned k = 0; k < 4; ++k) {
        const unsigned bytes = 1u << k;
        SCOPED_TRACE("narrow " + std::to_string(bytes));
        std::vector<std::byte> out(8 * lanes + 8, std::byte{0x5A});
        moves.narrow[k](out.data(), s.data());
        for (unsigned l = 0; l < lanes; ++l)
            EXPECT_EQ(std::memcmp(out.data() + l * bytes, &s[l], bytes), 0) << "lane " << l;
        EXPECT_EQ(out[lanes * bytes], std::byte{0x5A}); // nothing past the warp's bytes
    }
    std::vector<std::uint64_t> address(lanes);
    for (unsigned l = 0; l < lanes; ++l)
        address[l] = 0xFFFFFFFFFFFFFF00ull + 4 * l; // wraps past zero, as 64-bit arithmetic does
    EXPECT_TRUE(moves.side_by_side(address.data(), 4));
    EXPECT_FALSE(moves.side_by_side(address.data(), 8));
    for (unsigned l : {1u, 17u, 31u}) {
        std::vector<std::uint64_t> off = address;
        off[l] += std::uint64_t{1} << 40;
        EXPECT_FALSE(moves.side_by_side(off.data(), 4)) << "lane " << l;
    }
    std::vector<std::uint64_t> predicate(lanes);
    for (unsigned l = 0; l < lanes; ++l)
        predicate[l] = (0x8C3F00A5u >> l & 1) | (l % 3 == 0 ? 0xFFFFFFFFFFFFFFF0ull : 2); // bits above bit 0 do not count
    EXPECT_EQ(moves.predicates(predicate.data()), 0x8C3F00A5u);
    std::vector<std::uint64_t> filled(lanes);
    moves.count(filled.data(), 96);
    for (unsigned l = 0; l < lanes; ++l)
        EXPECT_EQ(filled[l], 96 + l);
    moves.same(filled.data(), 7);
    EXPECT_EQ(filled, std::vector<std::uint64_t>(lanes, 7));
}
