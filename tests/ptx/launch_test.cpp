// How launches run: the time limit, the worker pool kept for the process and
// shared by host threads that launch at once.
#include "simcuda/ptx/pool.h"
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

// spin: an endless loop; touch: one store per thread, for grids of any size.
constexpr char limit_ptx[] = R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry spin()
{
    .reg .b32 %r<2>;
    mov.u32 %r1, 0;
LOOP:
    add.s32 %r1, %r1, 1;
    bra.uni LOOP;
}
.visible .entry touch(.param .u64 out)
{
    .reg .b64 %rd<2>;
    .reg .b32 %r<2>;
    ld.param.u64 %rd1, [out];
    mov.u32 %r1, %tid.x;
    st.global.u32 [%rd1], %r1;
    ret;
}
)";

// tree: a call tree 2^depth calls wide, without a loop anywhere (to follow limit_ptx).
std::string call_tree_ptx(int depth)
{
    std::string text = ".func f0()\n{\n    ret;\n}\n";
    for (int d = 1; d <= depth; ++d) {
        const std::string below = "f" + std::to_string(d - 1);
        text += ".func f" + std::to_string(d) + "()\n{\n    call.uni " + below + ", ();\n    call.uni " + below + ", ();\n    ret;\n}\n";
    }
    return text + ".visible .entry tree()\n{\n    call.uni f" + std::to_string(depth) + ", ();\n    ret;\n}\n";
}

class Launches : public ::testing::Test {
protected:
    TestMemory memory;
    std::shared_ptr<ptx::Module> module = ptx::load(limit_ptx + call_tree_ptx(60), memory).module;

    // Looks the entry up by name and launches it with a one-dimensional block. The parameter bytes
    // are passed by pointer, so p must stay alive until the launch returns. An unknown name gives
    // code -1 without launching.
    ptx::LaunchResult run(const char* name, const ParamBlock& p, const std::uint32_t grid[3], std::uint32_t block,
                          unsigned workers, std::uint32_t limit_ms)
    {
        for (const ptx::Entry& e : ptx::entries(*module)) {
            if (e.name != name)
                continue;
            ptx::Launch l;
            std::copy(grid, grid + 3, l.grid);
            l.block[0] = block;
            l.params = p.bytes().data();
            l.param_size = p.bytes().size();
            l.workers = workers;
            // 2^63 - 1 steps, far more than 20 ms can use up, so a step count cannot end the
            // launch before the clock does.
            l.max_steps = ~std::uint64_t{0} >> 1; // only the clock stops these
            l.time_limit_ms = limit_ms;
            return ptx::run(*module, e, l, memory);
        }
        return {-1, "no entry", {}};
    }
};

// The test's CTest TIMEOUT is what bounds these: without the limit, each
// would run for days.
TEST_F(Launches, TheTimeLimitStopsEndlessBlocksAndEndlessGrids)
{
    ASSERT_TRUE(module);
    const std::uint64_t out = memory.allocate(4);
    struct Case {
        const char* kernel;
        std::uint32_t grid[3];
        std::uint32_t block;
        unsigned workers;
    };
    const Case cases[] = {
        {"spin", {1, 1, 1}, 1, 1},             // one endless thread
        {"spin", {64, 1, 1}, 256, 4},          // endless blocks on several workers
        {"touch", {0x7FFFFFFF, 1, 1}, 1024, 1}, // 2^31-1 short blocks of 1024 threads
        {"touch", {0x7FFFFFFF, 65535, 1}, 1024, 4},
        {"tree", {1, 1, 1}, 1, 1}, // calls without end, and no loop
        {"tree", {8, 1, 1}, 64, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kernel) + " on " + std::to_string(c.workers) + " workers, grid x " + std::to_string(c.grid[0]));
        ParamBlock p;
        if (std::string(c.kernel) == "touch")
            p.add(out);
        ptx::LaunchResult r = run(c.kernel, p, c.grid, c.block, c.workers, 20);
        EXPECT_EQ(r.code, 702);
        EXPECT_EQ(r.message, std::string("kernel '") + c.kernel + "': the launch ran past its time limit of 20 ms");
    }
}

TEST_F(Launches, AnAmpleTimeLimitLetsTheLaunchFinish)
{
    ASSERT_TRUE(module);
    const std::uint64_t out = memory.allocate(4);
    ParamBlock p;
    p.add(out);
    const std::uint32_t grid[3] = {8, 1, 1};
    // All 512 threads store their index within the block to the same word. The check below counts
    // on thread 63 storing last in its block; the final store of the launch is then the last one
    // of some block and leaves 63, whichever worker ran it.
    ptx::LaunchResult r = run("touch", p, grid, 64, 2, 60'000);
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(memory.download<std::uint32_t>(out, 1)[0], 63u);
}

// Each block writes its local memory, directly and through a generic
// address; the next block on the same worker must find it zeroed again.
TEST(LocalMemory, StartsZeroedInEveryBlock)
{
    TestMemory memory;
    // The kernel reads each word of scratch before writing index + 1 to it, which is never zero.
    // It stores the two values it read, or-ed together, so a leftover in either word gives a
    // nonzero result.
    ptx::LoadResult loaded = ptx::load(R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry dirty(.param .u64 out)
{
    .local .align 4 .b8 scratch[8];
    .reg .b64 %rd<6>;
    .reg .b32 %r<8>;
    ld.param.u64 %rd1, [out];
    mov.u32 %r1, %tid.x;
    mov.u32 %r2, %ctaid.x;
    mov.u32 %r3, %ntid.x;
    mad.lo.s32 %r4, %r2, %r3, %r1;
    ld.local.u32 %r5, [scratch];
    add.s32 %r6, %r1, 1;
    st.local.u32 [scratch], %r6;
    mov.u64 %rd2, scratch;
    cvta.local.u64 %rd3, %rd2;
    ld.u32 %r7, [%rd3+4];
    st.u32 [%rd3+4], %r6;
    or.b32 %r5, %r5, %r7;
    mul.wide.s32 %rd4, %r4, 4;
    add.s64 %rd5, %rd1, %rd4;
    st.global.u32 [%rd5], %r5;
    ret;
}
)", memory);
    ASSERT_TRUE(loaded.module) << loaded.message;
    // 40 threads make one full warp of 32 and a partial one of 8, so both kinds must find zeroed
    // memory.
    constexpr unsigned blocks = 16, threads = 40;
    // Starting from 99 makes a thread that never stored show up, since the expected result is
    // zero.
    const std::uint64_t out = memory.upload(std::vector<std::uint32_t>(blocks * threads, 99));
    ParamBlock p;
    p.add(out);
    Shape s;
    s.block[0] = threads;
    s.grid[0] = blocks;
    // A single worker runs the 16 blocks one after another, so any local memory it keeps is met
    // again by the next block.
    s.workers = 1;
    ptx::LaunchResult r = launch(*loaded.module, "dirty", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(memory.download<std::uint32_t>(out, blocks * threads), std::vector<std::uint32_t>(blocks * threads, 0));
}

// Parameters are read once per launch: each width and signedness widens as
// a load from memory does, and a read past the block still fails the launch.
TEST(Parameters, ReadOncePerLaunchWidenAsLoadsDo)
{
    struct Case {
        const char* load;
        int code;
        std::uint64_t want;
    };
    // The offsets pick values with the top bit set, so sign and zero extension differ: the byte at
    // 1 is 0x80, the half at 2 is 0x8001 and the word at 4 is 0x80000000.
    const Case cases[] = {
        {"ld.param.s8 %rd2, [bytes+1];", 0, 0xFFFFFFFFFFFFFF80u},
        {"ld.param.u8 %rd2, [bytes+1];", 0, 0x80u},
        {"ld.param.s16 %rd2, [bytes+2];", 0, 0xFFFFFFFFFFFF8001u},
        {"ld.param.u16 %rd2, [bytes+2];", 0, 0x8001u},
        {"ld.param.s32 %rd2, [bytes+4];", 0, 0xFFFFFFFF80000000u},
        {"ld.param.f32 %rd2, [bytes+4];", 0, 0x80000000u},
        {"ld.param.b64 %rd2, [bytes+8];", 0, 0x0123456789ABCDEFu},
        {"ld.param.u32 %rd2, [bytes+14];", 700, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.load);
        TestMemory memory;
        ptx::LoadResult loaded = ptx::load(std::string(R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry widen(.param .u64 out, .param .align 8 .b8 bytes[16])
{
    .reg .b64 %rd<3>;
    ld.param.u64 %rd1, [out];
    )") + c.load + R"(
    st.global.u64 [%rd1], %rd2;
    ret;
}
)", memory);
        ASSERT_TRUE(loaded.module) << loaded.message;
        const std::uint64_t out = memory.upload(std::vector<std::uint64_t>(1, 0));
        ParamBlock p;
        // The two 64-bit values fill bytes[16], which starts at offset 8 after the pointer. In
        // little-endian order the first is 00 80 01 80 00 00 00 80.
        p.add(out).add(std::uint64_t{0x8000000080018000u}).add(std::uint64_t{0x0123456789ABCDEFu});
        Shape s;
        s.block[0] = 64;
        ptx::LaunchResult r = launch(*loaded.module, "widen", p, s, memory);
        // In the failing case the read starts at 8 + 14 = 22, the 0x16 of the message, and its 4
        // bytes end at 26, past the 24-byte block. 700 is CUDA's illegal address error.
        EXPECT_EQ(r.code, c.code) << r.message;
        if (c.code == 0)
            EXPECT_EQ(memory.download<std::uint64_t>(out, 1)[0], c.want);
        else
            EXPECT_NE(r.message.find("illegal address 0x16 (param load of 4 bytes"), std::string::npos) << r.message;
    }
}

// Host threads launching at once share the pool; every launch gets its own
// results, and the pool is started once, not once per launch.
TEST(WorkerPool, ConcurrentLaunchesFromHostThreadsShareOnePool)
{
    TestMemory memory;
    ptx::LoadResult loaded = ptx::load(saxpy_ptx, memory);
    ASSERT_TRUE(loaded.module) << loaded.message;
    constexpr int host_threads = 4, n = 5000, rounds = 10;
    std::vector<std::uint64_t> xs, ys;
    for (int t = 0; t < host_threads; ++t) {
        xs.push_back(memory.upload(std::vector<float>(n, static_cast<float>(t + 1))));
        ys.push_back(memory.upload(std::vector<float>(n, 1.0f)));
    }
    std::vector<int> failures(host_threads, 0);
    auto launcher = [&](int t) {
        ParamBlock p;
        p.add(n).add(1.0f).add(xs[t]).add(ys[t]);
        Shape s;
        s.block[0] = 64;
        s.grid[0] = (n + 63) / 64;
        s.workers = 3;
        s.paths = Shape::Paths::fast; // launches of other threads change the memory meanwhile: no run again from a copy
        for (int i = 0; i < rounds; ++i)
            if (launch(*loaded.module, "saxpy", p, s, memory).code != 0)
                ++failures[t];
    };
    launcher(0);
    const unsigned started = ptx::pool_threads();
    EXPECT_GE(started, 2u);
    std::vector<std::thread> threads;
    for (int t = 1; t < host_threads; ++t)
        threads.emplace_back(launcher, t);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(ptx::pool_threads(), started);
    for (int t = 0; t < host_threads; ++t) {
        SCOPED_TRACE("host thread " + std::to_string(t));
        EXPECT_EQ(failures[t], 0);
        const std::vector<float> y = memory.download<float>(ys[t], n);
        const float expected = 1.0f + rounds * static_cast<float>(t + 1);
        EXPECT_EQ(y.front(), expected);
        EXPECT_EQ(y.back(), expected);
    }
}

} // namespace
