// Block-wide counts and votes at a barrier, reductions over tiles of a warp,
// a struct parameter and a trap, from an nvcc kernel.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

class Blocks : public ::testing::Test {
protected:
    TestMemory memory;
    std::shared_ptr<ptx::Module> module;

    void SetUp() override
    {
        ptx::LoadResult r = ptx::load(blocks_ptx, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        module = r.module;
    }
    // Only the x dimension is set for both block and grid; the other dimensions keep the defaults
    // of Shape.
    ptx::LaunchResult run(const char* name, const ParamBlock& p, unsigned threads, unsigned blocks = 1)
    {
        Shape s;
        s.block[0] = threads;
        s.grid[0] = blocks;
        return launch(*module, name, p, s, memory);
    }
};

TEST_F(Blocks, CountsAndVotesAtABarrier)
{
    const unsigned n = 80; // two warps and a part
    // The first input is positive throughout but never above 100, so the expected word is 80 +
    // 1000 = 1080. In the second the 27 multiples of three are zero or negative, which leaves 53
    // positive values, and 158 exceeds 100: 53 + 10000 = 10053.
    const std::vector<std::vector<int>> inputs = {
        std::vector<int>(n, 5),
        [] { std::vector<int> v(80); for (int i = 0; i < 80; ++i) v[i] = i % 3 == 0 ? -i : i * 2; return v; }(),
    };
    for (const std::vector<int>& v : inputs) {
        // There is room for one block's results although three blocks run. They share the 80
        // words, and the count is per block, so it must not add up across the three.
        const std::uint64_t dv = memory.upload(v), out = memory.upload(std::vector<int>(n));
        ParamBlock p;
        p.add(dv).add(out);
        ptx::LaunchResult r = run("barrier_votes", p, n, 3);
        ASSERT_EQ(r.code, 0) << r.message;
        const int count = static_cast<int>(std::count_if(v.begin(), v.end(), [](int x) { return x > 0; }));
        const bool all = count == static_cast<int>(n);
        const bool any = std::any_of(v.begin(), v.end(), [](int x) { return x > 100; });
        EXPECT_EQ(memory.download<int>(out, n), std::vector<int>(n, count + 1000 * all + 10000 * any));
    }
}

TEST_F(Blocks, ShufflesWithinTilesOfEightLanes)
{
    const unsigned n = 64;
    std::vector<int> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = static_cast<int>(i * 37 % 29) - 10;
    const std::uint64_t dv = memory.upload(v), out = memory.upload(std::vector<int>(3 * n));
    ParamBlock p;
    p.add(dv).add(out);
    ptx::LaunchResult r = run("tile_sums", p, n);
    ASSERT_EQ(r.code, 0) << r.message;
    const auto got = memory.download<int>(out, 3 * n);
    for (unsigned i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        // Index 45 lies in the warp starting at 32 and the tile starting at 40. The sum covers the
        // warp, the maximum only the tile.
        const unsigned warp = i / 32 * 32, tile = i / 8 * 8;
        int sum = 0;
        for (unsigned j = warp; j < warp + 32; ++j)
            sum += v[j];
        const int biggest = *std::max_element(v.begin() + tile, v.begin() + tile + 8);
        // A shift by two must stay inside the tile: lane 5 reads lane 7, while lanes 6 and 7 keep
        // their own value.
        const unsigned down = i % 8 + 2 <= 7 ? i + 2 : i;
        EXPECT_EQ(got[3 * i], sum);
        EXPECT_EQ(got[3 * i + 1], biggest);
        EXPECT_EQ(got[3 * i + 2], v[tile + 3] + v[down]);
    }
}

TEST_F(Blocks, StructParameterAndTrap)
{
    const std::uint64_t out = memory.upload(std::vector<float>(8, -1.0f));
    ParamBlock p;
    p.add(6).add(0.5f).add(10.0).add(1).add(2).add(3).add(4).add(out);
    ptx::LaunchResult r = run("by_value", p, 8);
    ASSERT_EQ(r.code, 0) << r.message;
    // Element i is 10 + 0.5 * i plus one of 1, 2, 3, 4 taken in turn, so element 4 is 10 + 2 + 1 =
    // 13. The first parameter is 6, so the last two elements keep their -1.
    const std::vector<float> want = {11, 12.5f, 14, 15.5f, 13, 14.5f, -1, -1};
    EXPECT_EQ(memory.download<float>(out, 8), want);

    ParamBlock q;
    // One thread of 64 traps, yet the whole launch fails, and the message must name that thread.
    q.add(37);
    r = run("trap_on", q, 64);
    EXPECT_EQ(r.code, 719);
    EXPECT_NE(r.message.find("thread (37,0,0) of block (0,0,0)"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("trap"), std::string::npos) << r.message;
}

} // namespace
