// Warp-wide instructions from nvcc kernels: shuffles, votes, matches and
// reductions, converged and in divergent branches, against lane-by-lane
// references computed here.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

// Each test uploads its inputs to `memory`, loads the kernel text, launches a kernel by name, then
// downloads the results and compares them with values worked out on the host. load() and run()
// share that memory object, so an address returned by upload() can be passed as a kernel
// parameter. googletest builds a new fixture for each test, so no buffer carries over.
class Warps : public ::testing::Test {
protected:
    TestMemory memory;

    // The check is non-fatal because ASSERT macros cannot be used in a function that returns a
    // value. A failed load still returns r.module, so callers assert on the pointer before they
    // dereference it.
    std::shared_ptr<ptx::Module> load(const char* text)
    {
        ptx::LoadResult r = ptx::load(text, memory);
        EXPECT_EQ(r.code, 0) << r.message;
        return r.module;
    }
    // Only the x sizes are set here. Two blocks of 64 threads, for example, make 128 threads or
    // four warps of 32.
    ptx::LaunchResult run(const ptx::Module& m, const char* name, const ParamBlock& p, unsigned blocks, unsigned threads)
    {
        Shape s;
        s.grid[0] = blocks;
        s.block[0] = threads;
        return launch(m, name, p, s, memory);
    }
};

// Values lie between -5 and 17, with 512 added at multiples of 7: elements 0 to 3 are 507, 9, 0
// and 14, and element 5 is -4. A warp thus mixes signs, parities and values of v >> 8.
std::vector<int> inputs(int n)
{
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = (i * 37 % 23) - 5 + (i % 7 == 0 ? 512 : 0);
    return v;
}

TEST_F(Warps, ShuffleReductionAndScan)
{
    auto m = load(warp_ptx);
    ASSERT_TRUE(m);
    const int n = 100; // the last warp is partial
    const std::vector<int> in = inputs(n);
    const std::uint64_t din = memory.upload(in);
    const std::uint64_t sums = memory.upload(std::vector<int>(4, -1)), scan = memory.upload(std::vector<int>(n));
    ParamBlock p;
    p.add(din).add(sums).add(n);
    ASSERT_EQ(run(*m, "warp_sum", p, 2, 64).code, 0);
    ParamBlock q;
    q.add(din).add(scan).add(n);
    ptx::LaunchResult r = run(*m, "warp_scan", q, 2, 64);
    ASSERT_EQ(r.code, 0) << r.message;
    const auto got_sums = memory.download<int>(sums, 4);
    const auto got_scan = memory.download<int>(scan, n);
    for (int w = 0; w < 4; ++w) {
        int sum = 0;
        // For w = 3 the bound is min(100, 128), so elements 96 to 99 count although the warp has
        // 32 threads. The scan is inclusive: in[i] is added before the comparison.
        for (int i = 32 * w; i < std::min(n, 32 * w + 32); ++i) {
            sum += in[i];
            EXPECT_EQ(got_scan[i], sum) << "i=" << i;
        }
        EXPECT_EQ(got_sums[w], sum) << "warp " << w;
    }
}

TEST_F(Warps, VotesMatchesAndShuffleModes)
{
    auto m = load(warp_ptx);
    ASSERT_TRUE(m);
    const int n = 64;
    std::vector<int> in = inputs(n);
    for (int i = 32; i < 64; ++i)
        in[i] = 3 + 256 * (i % 2); // second warp: all positive, odd, two groups of v >> 8
    const std::uint64_t din = memory.upload(in);
    const std::uint64_t ballots = memory.upload(std::vector<unsigned>(2 * n)), flags = memory.upload(std::vector<int>(6 * n));
    ParamBlock p;
    p.add(din).add(ballots).add(flags).add(n);
    ptx::LaunchResult r = run(*m, "votes", p, 1, n);
    ASSERT_EQ(r.code, 0) << r.message;
    const auto got_ballots = memory.download<unsigned>(ballots, 2 * n);
    const auto got_flags = memory.download<int>(flags, 6 * n);
    for (int w = 0; w < 2; ++w) {
        const int* v = in.data() + 32 * w;
        unsigned positive = 0;
        bool any_negative = false, odd = false, even = false;
        for (int l = 0; l < 32; ++l) {
            // Bit l stands for lane l. The first warp holds a zero and negatives, so some bits
            // stay clear; the second gives 0xFFFFFFFF.
            positive |= (v[l] > 0 ? 1u : 0u) << l;
            any_negative = any_negative || v[l] < 0;
            ((v[l] & 1) ? odd : even) = true;
        }
        for (int l = 0; l < 32; ++l) {
            const int i = 32 * w + l;
            SCOPED_TRACE(i);
            // A lane matches itself, so the mask is never zero. In the second warp the even lanes
            // hold 3 and expect 0x55555555, the odd lanes hold 259 and expect 0xAAAAAAAA.
            unsigned same = 0;
            bool all_same = true;
            for (int j = 0; j < 32; ++j) {
                same |= (v[j] == v[l] ? 1u : 0u) << j;
                all_same = all_same && (v[j] >> 8) == (v[l] >> 8);
            }
            EXPECT_EQ(got_ballots[2 * i], positive);
            EXPECT_EQ(got_ballots[2 * i + 1], same);
            EXPECT_EQ(got_flags[6 * i], positive == 0xFFFFFFFFu ? 1 : 0);
            EXPECT_EQ(got_flags[6 * i + 1], any_negative ? 1 : 0);
            // At least one of the two flags is set, so they differ exactly when the whole warp
            // agrees on parity: 0 for the first warp, 1 for the second.
            EXPECT_EQ(got_flags[6 * i + 2], odd != even ? 1 : 0);
            EXPECT_EQ(got_flags[6 * i + 3], all_same ? static_cast<int>(0xFFFFFFFFu) + 1 : 0);
            // Neighbours swap: lane 6 expects the value of lane 7 and the reverse. The check after
            // it expects the first lane of each group of eight, so lane 13 gets the value of lane
            // 8.
            EXPECT_EQ(got_flags[6 * i + 4], v[l ^ 1]);
            EXPECT_EQ(got_flags[6 * i + 5], v[l & ~7]);
        }
    }
}

// A divergent branch: the odd lanes see only themselves; the even lanes'
// __syncwarp names the whole warp, whose odd half has gone on by then.
TEST_F(Warps, DivergentLanesExchangeAmongThemselves)
{
    auto m = load(warp_ptx);
    ASSERT_TRUE(m);
    const std::vector<int> in = inputs(64);
    const std::uint64_t din = memory.upload(in), out = memory.upload(std::vector<int>(64));
    ParamBlock p;
    p.add(din).add(out);
    ptx::LaunchResult r = run(*m, "odd_lanes", p, 1, 64);
    ASSERT_EQ(r.code, 0) << r.message;
    const auto got = memory.download<int>(out, 64);
    for (int w = 0; w < 2; ++w) {
        // Odd refers to the parity of the value, not to the lane number.
        unsigned mask = 0, big = 0;
        for (int l = 0; l < 32; ++l) {
            mask |= ((in[32 * w + l] & 1) ? 1u : 0u) << l;
            big |= ((in[32 * w + l] & 1) && in[32 * w + l] > 10 ? 1u : 0u) << l;
        }
        for (int l = 0; l < 32; ++l) {
            const int i = 32 * w + l;
            // Four results are packed into one decimal number, two digits apart, which works
            // because none exceeds 32. In the first warp lane 4 holds 5 and has lanes 0 and 1
            // below it in the mask, so its second term is 200. The mask cannot be zero here, as
            // this lane's own bit is set. Even values expect -1, which the kernel has to write
            // because the buffer starts at 0.
            const int want = (in[i] & 1) ? std::popcount(mask) + std::popcount(mask & ((1u << l) - 1)) * 100
                                               + std::countr_zero(mask) * 10000 + std::popcount(big) * 1000000
                                         : -1;
            EXPECT_EQ(got[i], want) << "i=" << i;
        }
    }
}

TEST_F(Warps, LaneRegisters)
{
    auto m = load(warp_ptx);
    ASSERT_TRUE(m);
    const unsigned n = 40;
    const std::uint64_t out = memory.upload(std::vector<unsigned>(5 * n));
    ParamBlock p;
    p.add(out);
    ASSERT_EQ(run(*m, "ids", p, 1, n).code, 0);
    const auto got = memory.download<unsigned>(out, 5 * n);
    for (unsigned t = 0; t < n; ++t) {
        const unsigned l = t % 32;
        // This is the mask of lanes up to and including l: lane 3 gives (2 << 3) - 1 = 15. Its
        // complement, the lanes above, is not cut to the threads that exist, so thread 39 in the
        // partial warp expects 0xFFFFFF00.
        const unsigned le = l == 31 ? 0xFFFFFFFFu : (2u << l) - 1;
        EXPECT_EQ(std::vector<unsigned>(got.begin() + 5 * t, got.begin() + 5 * t + 5),
                  (std::vector<unsigned>{l, t / 32, 1u << l, le, ~le}))
            << "t=" << t;
    }
}

TEST_F(Warps, HardwareReductionsOverTheActiveLanes)
{
    auto m = load(redux_ptx);
    ASSERT_TRUE(m);
    std::vector<int> in(32);
    // Multiples of 5 get -1 and stay out of the reductions; the other 25 lanes hold values from 1
    // to 39.
    for (int l = 0; l < 32; ++l)
        in[l] = l % 5 == 0 ? -1 : l * 7 % 40;
    const std::uint64_t din = memory.upload(in), out = memory.upload(std::vector<int>(6 * 32, 12345));
    ParamBlock p;
    p.add(din).add(out);
    ptx::LaunchResult r = run(*m, "lane_reductions", p, 1, 32);
    ASSERT_EQ(r.code, 0) << r.message;
    int sum = 0, mn = 1 << 30;
    unsigned mx = 0, all = ~0u, any = 0, x = 0;
    for (int v : in)
        if (v >= 0) {
            sum += v;
            mn = std::min(mn, v - 50);
            mx = std::max(mx, static_cast<unsigned>(v));
            // Bit 8 is set in each operand, so the expected AND is not zero even when the values
            // share no low bit.
            all &= static_cast<unsigned>(v) | 0x100;
            any |= static_cast<unsigned>(v);
            x ^= static_cast<unsigned>(v);
        }
    const auto got = memory.download<int>(out, 6 * 32);
    for (int l = 0; l < 32; ++l) {
        // Participating lanes all expect the same six results, such as the minimum -49 from lane
        // 23 and the maximum 39 from lane 17. The others must still hold the 12345 written before
        // the launch.
        const std::vector<int> want = in[l] >= 0 ? std::vector<int>{sum, mn, static_cast<int>(mx), static_cast<int>(all),
                                                                    static_cast<int>(any), static_cast<int>(x)}
                                                 : std::vector<int>(6, 12345);
        EXPECT_EQ(std::vector<int>(got.begin() + 6 * l, got.begin() + 6 * l + 6), want) << "lane " << l;
    }
}

} // namespace
