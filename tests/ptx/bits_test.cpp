// Integer kernels: 128-bit arithmetic through carry chains and the bit and
// byte intrinsics, against the same operations computed here.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

using u64 = unsigned long long;

// 128-bit values as two halves, low first: what the kernel reads.
struct U128 {
    u64 lo, hi;
};

U128 add(U128 a, U128 b)
{
    // An unsigned sum wraps exactly when it ends up below an operand, and that is the carry. For
    // {~0, 0} + {1, 0} the low half becomes 0, which is less than ~0, so the high half becomes 1.
    const u64 lo = a.lo + b.lo;
    return {lo, a.hi + b.hi + (lo < a.lo ? 1 : 0)};
}

// The high half lends 1 when the low half of a is the smaller: {0, 1} - {1, 0} gives {~0, 0}.
U128 sub(U128 a, U128 b) { return {a.lo - b.lo, a.hi - b.hi - (a.lo < b.lo ? 1 : 0)}; }

// Long multiplication in 32-bit digits. mid adds three terms below 2^32, so it can't overflow, and
// its upper half is the carry into the high word. With both operands ~0, mid is 0xFFFFFFFE + 1 + 1
// = 2^32, the carry is 1 and the result is 0xFFFFFFFFFFFFFFFE.
u64 mul_high(u64 a, u64 b)
{
    const u64 al = a & 0xFFFFFFFFu, ah = a >> 32, bl = b & 0xFFFFFFFFu, bh = b >> 32;
    const u64 mid = (al * bl >> 32) + (al * bh & 0xFFFFFFFFu) + (ah * bl & 0xFFFFFFFFu);
    return ah * bh + (al * bh >> 32) + (ah * bl >> 32) + (mid >> 32);
}

// The result is taken modulo 2^128, so a.hi * b.hi, which begins at bit 128, has no part in it.
U128 mul(U128 a, U128 b) { return {a.lo * b.lo, mul_high(a.lo, b.lo) + a.lo * b.hi + a.hi * b.lo}; }

class Bits : public ::testing::Test {
protected:
    TestMemory memory;
    std::shared_ptr<ptx::Module> module;

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
        // module without checking it.
        ptx::LoadResult r = ptx::load(bits_ptx, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        module = r.module;
    }
};

TEST_F(Bits, WideArithmeticCarriesBetweenHalves)
{
    // The pairs include a carry out of the low half, a borrow into it, all ones on both sides, and
    // 5 - 7, which wraps to {2^64 - 2, ~0}.
    const std::vector<U128> a = {{~0ull, 0}, {0, 1}, {~0ull, ~0ull}, {0x123456789ABCDEFull, 0xFEDCBA9876543210ull}, {5, 0}, {1ull << 63, 7}};
    const std::vector<U128> b = {{1, 0}, {1, 0}, {~0ull, ~0ull}, {0xFFFFFFFF00000001ull, 3}, {7, 0}, {1ull << 63, 1ull << 62}};
    const int n = static_cast<int>(a.size());
    std::vector<u64> da, db;
    for (int i = 0; i < n; ++i) {
        da.insert(da.end(), {a[i].lo, a[i].hi});
        db.insert(db.end(), {b[i].lo, b[i].hi});
    }
    const std::uint64_t pa = memory.upload(da), pb = memory.upload(db), out = memory.upload(std::vector<u64>(6 * n));
    ParamBlock p;
    p.add(pa).add(pb).add(out).add(n);
    Shape s;
    s.block[0] = 32;
    ptx::LaunchResult r = launch(*module, "wide_math", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const auto got = memory.download<u64>(out, 6 * n);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const U128 sum = add(a[i], b[i]), diff = sub(a[i], b[i]), product = mul(a[i], b[i]);
        // Six words for each pair: sum, difference and product, low half first. The last word also
        // has the 64-bit high product of the low halves XORed into it, so one slot checks two
        // results.
        EXPECT_EQ(std::vector<u64>(got.begin() + 6 * i, got.begin() + 6 * i + 6),
                  (std::vector<u64>{sum.lo, sum.hi, diff.lo, diff.hi, product.lo, product.hi ^ mul_high(a[i].lo, b[i].lo)}));
    }
}

// Each selector nibble picks one of eight bytes by its low three bits, x supplying bytes 0 to 3
// and y bytes 4 to 7. Selector 0x5140 reads 0, 4, 1, 5 from the low end and so interleaves the two
// low bytes of x and y.
unsigned byte_perm(unsigned x, unsigned y, unsigned s)
{
    const u64 bytes = x | static_cast<u64>(y) << 32;
    unsigned r = 0;
    for (int i = 0; i < 4; ++i)
        r |= static_cast<unsigned>(bytes >> (8 * ((s >> (4 * i)) & 7)) & 0xFF) << (8 * i);
    return r;
}

unsigned brev(unsigned x)
{
    unsigned r = 0;
    for (int i = 0; i < 32; ++i)
        r |= ((x >> i) & 1u) << (31 - i);
    return r;
}

TEST_F(Bits, BitAndByteIntrinsics)
{
    std::vector<unsigned> a, b;
    // Element 0 has a zero in a and element 1 a zero in b, which covers the zero cases of the bit
    // searches and counts.
    for (unsigned i = 0; i < 40; ++i) {
        a.push_back(i == 0 ? 0 : 0x9E3779B9u * i ^ (i << 20));
        b.push_back(i == 1 ? 0 : 0x7F4A7C15u * (i + 3) + 0x01000000u * i);
    }
    const int n = static_cast<int>(a.size());
    const std::uint64_t pa = memory.upload(a), pb = memory.upload(b), out = memory.upload(std::vector<unsigned>(12 * n));
    ParamBlock p;
    p.add(pa).add(pb).add(out).add(n);
    Shape s;
    s.block[0] = 64;
    ptx::LaunchResult r = launch(*module, "bit_tricks", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const auto got = memory.download<unsigned>(out, 12 * n);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const unsigned x = a[i], y = b[i];
        const u64 joined = x | static_cast<u64>(y) << 32;
        // One shift count wraps at 32 and the other stops there: for i = 35 they are 3 and 32. A
        // right shift by the full 32 yields y.
        const unsigned sh = static_cast<unsigned>(i) & 31, clamp = std::min(static_cast<unsigned>(i), 32u);
        // Positions count from one, so 8 gives 4, and 0 is left to mean that no bit is set.
        const auto ffs = [](u64 v) { return v == 0 ? 0u : static_cast<unsigned>(std::countr_zero(v)) + 1; };
        // dp4 multiplies signed bytes. dp2 multiplies unsigned halves of x by the two low bytes of
        // y. The sums start at 7 and 3.
        int dp4 = 7, dp2 = 3;
        for (int k = 0; k < 4; ++k)
            dp4 += static_cast<signed char>(x >> (8 * k)) * static_cast<signed char>(y >> (8 * k));
        for (int k = 0; k < 2; ++k)
            dp2 += static_cast<int>((x >> (16 * k)) & 0xFFFF) * static_cast<int>((y >> (8 * k)) & 0xFF);
        // High word of the unsigned product plus that of the signed one; the two differ once an
        // operand has its top bit set.
        const unsigned mulhi = static_cast<unsigned>(static_cast<u64>(x) * y >> 32)
                               + static_cast<unsigned>(static_cast<long long>(static_cast<int>(x)) * static_cast<int>(y) >> 32);
        // The left shift drops the top byte and the right shift copies bit 23 downwards: 0x800000
        // becomes -8388608.
        const auto s24 = [](unsigned v) { return static_cast<int>(v << 8) >> 8; };
        const unsigned mul24 = (x & 0xFFFFFF) * (y & 0xFFFFFF) + static_cast<unsigned>(static_cast<long long>(s24(x)) * s24(y));
        // The signed difference is formed in 64 bits, since two ints can lie further apart than an
        // int can hold.
        const unsigned sad = static_cast<unsigned>(std::llabs(static_cast<long long>(static_cast<int>(x)) - static_cast<int>(y))) + 5u
                             + (x > y ? x - y : y - x) + 1u;
        const std::vector<unsigned> want = {
            byte_perm(x, y, 0x5140),
            static_cast<unsigned>((joined << sh) >> 32),
            static_cast<unsigned>(joined >> clamp),
            ffs(x) + 100 * ffs(static_cast<u64>(y) << 32 | x),
            static_cast<unsigned>(std::countl_zero(x) + 100 * std::popcount(y)),
            brev(x),
            static_cast<unsigned>(dp4),
            static_cast<unsigned>(dp2),
            mulhi,
            mul24,
            sad,
            (x & y) ^ (~x | (y >> 3)) ^ ((x ^ y) & 0x0F0F0F0F),
        };
        EXPECT_EQ(std::vector<unsigned>(got.begin() + 12 * i, got.begin() + 12 * i + 12), want);
    }
}

} // namespace
