// Kernels as the compiler makes them from ordinary code: 128-bit remainders
// whose carry chains mix add and subtract, a dynamic-programming tile whose
// shared addresses wrap in 32 bits, and lanes of one warp that wait for one
// another; each against the same work done here.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

using u64 = unsigned long long;

// 128 bits as two halves, without the compiler's 128-bit type (32-bit hosts have none).
struct U128 {
    u64 lo = 0, hi = 0;
    bool operator<(const U128& o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
};

void divide(U128 x, U128 y, U128& q, U128& r)
{
    q = {}, r = {};
    for (int bit = 127; bit >= 0; --bit) {
        r = {r.lo << 1 | ((bit >= 64 ? x.hi >> (bit - 64) : x.lo >> bit) & 1), r.hi << 1 | r.lo >> 63};
        if (!(r < y)) {
            r = {r.lo - y.lo, r.hi - y.hi - (r.lo < y.lo ? 1 : 0)};
            (bit >= 64 ? q.hi : q.lo) |= 1ull << (bit & 63);
        }
    }
}

class Idioms : public ::testing::Test {
protected:
    TestMemory memory;
    std::shared_ptr<ptx::Module> module;

    void SetUp() override
    {
        ptx::LoadResult r = ptx::load(idioms_ptx, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        module = r.module;
    }
    ptx::LaunchResult run(const char* name, const ParamBlock& p, unsigned threads, unsigned blocks = 1, unsigned workers = 0)
    {
        Shape s;
        s.block[0] = threads;
        s.grid[0] = blocks;
        s.workers = workers;
        return launch(*module, name, p, s, memory);
    }
};

TEST_F(Idioms, WideRemaindersAndQuotientsAreTheHostsOwn)
{
    const u64 max = ~0ull;
    std::vector<U128> x = {{5, 0}, {max, max}, {max, max}, {0, 1}, {12345, 0}, {max, max}, {0, 1ull << 63}, {7, 3}, {3, 7}, {max, 0}};
    std::vector<U128> y = {{7, 0}, {1, 0}, {max, max}, {1, 0}, {12345, 0}, {0, 1}, {max, 0}, {3, 7}, {7, 3}, {max, 0}};
    std::mt19937_64 random(24);
    while (x.size() < 4096) {
        const u64 a = random(), b = random(), c = random(), d = random();
        // Divisors of every width: above and below 64 bits, and small ones.
        switch (x.size() % 4) {
        case 0: x.push_back({a, b}), y.push_back({c, d >> (a % 64)}); break;
        case 1: x.push_back({a, b}), y.push_back({c | 1, 0}); break;
        case 2: x.push_back({a, b >> 32}), y.push_back({c >> 40 | 1, 0}); break;
        default: x.push_back({a, b}), y.push_back({c, d | 1ull << 63}); break;
        }
    }
    const int n = static_cast<int>(x.size());
    std::vector<u64> dx, dy;
    for (int i = 0; i < n; ++i) {
        dx.insert(dx.end(), {x[i].lo, x[i].hi});
        dy.insert(dy.end(), {y[i].lo, y[i].hi});
    }
    const std::uint64_t px = memory.upload(dx), py = memory.upload(dy), out = memory.upload(std::vector<u64>(4 * n));
    ParamBlock p;
    p.add(px).add(py).add(out).add(n);
    ptx::LaunchResult r = run("remainders", p, 128, n / 128);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<u64> got = memory.download<u64>(out, 4 * n);
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
        U128 q, rem;
        divide(x[i], y[i], q, rem);
        const std::vector<u64> want = {rem.lo, rem.hi, q.lo, q.hi};
        if (std::vector<u64>(got.begin() + 4 * i, got.begin() + 4 * i + 4) != want && wrong++ < 5)
            ADD_FAILURE() << "case " << i << ": " << x[i].hi << ":" << x[i].lo << " by " << y[i].hi << ":" << y[i].lo;
    }
    EXPECT_EQ(wrong, 0);
}

// The flag after a subtraction is the carry of a + ~b + 1 (1: no borrow),
// and subc adds it: a + ~b + CF, so a - b - (1 - CF).
TEST_F(Idioms, CarryFlagFlowsBetweenAddAndSubtract)
{
    const std::vector<unsigned> a = {0, 0, 5, 7, 0xFFFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 1};
    const std::vector<unsigned> b = {0, 1, 7, 5, 0xFFFFFFFFu, 0x80000000u, 1, 0xFFFFFFFFu};
    const int n = static_cast<int>(a.size());
    const std::uint64_t pa = memory.upload(a), pb = memory.upload(b), out = memory.upload(std::vector<unsigned>(8 * n));
    ParamBlock p;
    p.add(pa).add(pb).add(out).add(n);
    ptx::LaunchResult r = run("carry_mix", p, 32);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<unsigned> got = memory.download<unsigned>(out, 8 * n);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const u64 x = a[i], y = b[i];
        const unsigned no_borrow = x >= y ? 1 : 0, add_carry = (x + y) >> 32 != 0 ? 1 : 0;
        const unsigned sum = static_cast<unsigned>(x + y);
        // add.cc x + y, addc.cc y + x + CF, subc sum - that + CF - 1
        const u64 second = y + x + add_carry;
        const unsigned second_carry = second >> 32 != 0 ? 1 : 0;
        const unsigned last = static_cast<unsigned>(u64{sum} + (~static_cast<unsigned>(second) & 0xFFFFFFFFu) + second_carry);
        EXPECT_EQ(std::vector<unsigned>(got.begin() + 8 * i, got.begin() + 8 * i + 8),
                  (std::vector<unsigned>{static_cast<unsigned>(x - y), no_borrow, sum, add_carry ? 0u : 0xFFFFFFFFu,
                                         static_cast<unsigned>(x - y), no_borrow ? 0u : 0xFFFFFFFFu, last, static_cast<unsigned>(second)}));
    }
}

TEST_F(Idioms, AlignmentTileFromSharedAddressesThatWrap)
{
    constexpr int tile = 16, side = tile + 1, penalty = 3;
    std::vector<int> ref(tile * tile), score(side * side, 0);
    std::mt19937 random(7);
    for (int& v : ref)
        v = static_cast<int>(random() % 21) - 10;
    for (int i = 0; i < side; ++i)
        score[i] = score[i * side] = -penalty * i;
    const std::uint64_t pr = memory.upload(ref), ps = memory.upload(score);
    ParamBlock p;
    p.add(pr).add(ps).add(penalty);
    ptx::LaunchResult r = run("align_tile", p, tile);
    ASSERT_EQ(r.code, 0) << r.message;
    for (int y = 1; y < side; ++y)
        for (int x = 1; x < side; ++x)
            score[y * side + x] = std::max({score[(y - 1) * side + x - 1] + ref[(y - 1) * tile + x - 1], score[y * side + x - 1] - penalty,
                                            score[(y - 1) * side + x] - penalty});
    EXPECT_EQ(memory.download<int>(ps, side * side), score);
}

// Since independent thread scheduling, lanes of one warp that wait for one
// another all make progress: the one holding the lock, or raising the flag,
// gets its turn while the others spin.
TEST_F(Idioms, LanesOfAWarpWaitingForOneAnotherAllGoOn)
{
    const int n = 200;
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = i * 7 - 300;
    const std::uint64_t lock = memory.upload(std::vector<int>{0}), total = memory.upload(std::vector<u64>{1000}), pv = memory.upload(v);
    for (unsigned workers : {1u, 0u}) {
        SCOPED_TRACE(workers);
        ParamBlock p;
        p.add(lock).add(total).add(pv).add(n);
        std::vector<u64> before = memory.download<u64>(total, 1);
        ptx::LaunchResult r = run("locked_sum", p, 64, 4, workers);
        ASSERT_EQ(r.code, 0) << r.message;
        u64 sum = before[0];
        for (int x : v)
            sum += static_cast<u64>(static_cast<long long>(x));
        EXPECT_EQ(memory.download<u64>(total, 1)[0], sum);
        EXPECT_EQ(memory.download<int>(lock, 1)[0], 0);
    }
    const unsigned threads = 96;
    const std::uint64_t flags = memory.upload(std::vector<int>(3)), out = memory.upload(std::vector<int>(threads));
    ParamBlock p;
    p.add(flags).add(out);
    ptx::LaunchResult r = run("hand_off", p, threads);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<int> got = memory.download<int>(out, threads);
    for (unsigned w = 0; w < 3; ++w) {
        EXPECT_EQ(got[32 * w + 31], static_cast<int>(100 + 32 * w + 31));
        EXPECT_EQ(got[32 * w], static_cast<int>(100 + 32 * w + 31 + 1));
    }
}

// On the device the warps of a block run alongside one another: one that
// spins on a flag another warp of its block raises, with no barrier between,
// lets that warp run.
TEST_F(Idioms, AWarpWaitingForAnotherOfItsBlockGoesOn)
{
    const unsigned threads = 128, blocks = 3, last = threads - 32;
    const std::uint64_t flags = memory.upload(std::vector<int>(blocks)), out = memory.upload(std::vector<int>(threads * blocks));
    ParamBlock p;
    p.add(flags).add(out);
    ptx::LaunchResult r = run("warp_hand_off", p, threads, blocks);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<int> got = memory.download<int>(out, threads * blocks);
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned lane = 0; lane < 32; ++lane) {
            EXPECT_EQ(got[b * threads + last + lane], static_cast<int>(1000 * b + last + lane));
            EXPECT_EQ(got[b * threads + lane], static_cast<int>(1000 * b + last + lane + 1));
        }
}

} // namespace
