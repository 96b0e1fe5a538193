// The kernels nvcc made from kernels/*.cu, against references computed here.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <climits>
#include <bit>
#include <cstdint>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

// Launches kernels from compiled PTX on data uploaded to a simulated device memory, and compares
// what comes back with results worked out on the host. The fixture owns the memory that a case's
// module, buffers and launches share. Parameters are added in the order the kernel declares them,
// and the launch code is checked before results are read. Cases that must fail compare the code
// and the whole message, which includes the first faulting thread and a line of the PTX. Several
// cases repeat a launch with different worker counts, because the outcome must not depend on
// scheduling.
class Kernels : public ::testing::Test {
protected:
    TestMemory memory;

    std::shared_ptr<ptx::Module> load(const char* text)
    {
        ptx::LoadResult r = ptx::load(text, memory);
        EXPECT_EQ(r.code, 0) << r.message;
        return r.module;
    }
};

TEST_F(Kernels, SaxpyMatchesAFusedMultiplyAdd)
{
    auto m = load(saxpy_ptx);
    ASSERT_TRUE(m);
    const int n = 1000; // not a multiple of the block: the last threads are idle
    const float a = 1.7f;
    std::vector<float> x(n), y(n);
    for (int i = 0; i < n; ++i) {
        x[i] = 0.25f * static_cast<float>(i) - 3.1f;
        y[i] = 1.0f / static_cast<float>(i + 1);
    }
    const std::uint64_t dx = memory.upload(x), dy = memory.upload(y);
    ParamBlock p;
    p.add(n).add(a).add(dx).add(dy);
    Shape s;
    // (1000 + 127) / 128 gives 8 blocks and 1024 threads, so 24 threads must find their index past
    // n and do nothing.
    s.grid[0] = (n + 127) / 128;
    s.block[0] = 128;
    ptx::LaunchResult r = launch(*m, "saxpy", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<float> got = memory.download<float>(dy, n);
    // std::fma rounds once. Writing x * a + y could round twice and differ in the last bit, which
    // the exact comparison would reject.
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(got[i], as_float(std::fma(x[i], a, y[i]))) << "i=" << i;
}

TEST_F(Kernels, IntegerAdditionWrapsAround)
{
    auto m = load(vecadd_ptx);
    ASSERT_TRUE(m);
    const std::vector<int> a = {INT_MAX, INT_MIN, -1, 7, 0, 123456789, -5, 2};
    const std::vector<int> b = {1, -1, 1, -9, 0, 987654321, -5, 40};
    // The extra ninth element holds 99 as a guard. The shape below starts 3 * 3 = 9 threads for 8
    // elements, so the last thread would overwrite it if the kernel ignored n.
    const std::uint64_t da = memory.upload(a), db = memory.upload(b), dc = memory.upload(std::vector<int>(a.size() + 1, 99));
    ParamBlock p;
    p.add(da).add(db).add(dc).add(static_cast<unsigned>(a.size()));
    Shape s;
    s.grid[0] = 3;
    s.block[0] = 3;
    ptx::LaunchResult r = launch(*m, "vecadd", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<int> c = memory.download<int>(dc, a.size() + 1);
    // Adding as unsigned gives the wrapped result without signed overflow, which is undefined in
    // C++: INT_MAX + 1 comes out as INT_MIN.
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(c[i], static_cast<int>(static_cast<unsigned>(a[i]) + static_cast<unsigned>(b[i]))) << "i=" << i;
    EXPECT_EQ(c[a.size()], 99) << "a thread past n wrote";
}

// The tree the kernel builds, summed the same way so that floats compare exactly.
std::vector<float> block_sums(const std::vector<float>& in, unsigned block, unsigned blocks)
{
    std::vector<float> out(blocks);
    for (unsigned b = 0; b < blocks; ++b) {
        std::vector<float> part(block);
        for (unsigned t = 0; t < block; ++t)
            part[t] = b * block + t < in.size() ? in[b * block + t] : 0.0f;
        // The block size must be a power of two, or halving would leave elements out. For four
        // values a, b, c, d the first pass makes c + a and d + b, the second (d + b) + (c + a).
        // Float addition depends on grouping, so changing this order can break the exact match.
        for (unsigned s = block / 2; s > 0; s >>= 1)
            for (unsigned t = 0; t < s; ++t)
                part[t] = part[t + s] + part[t];
        out[b] = part[0];
    }
    return out;
}

TEST_F(Kernels, SharedMemoryReductionWaitsAtEachBarrier)
{
    auto m = load(reduce_ptx);
    ASSERT_TRUE(m);
    // 3000 elements round up to 12 blocks, 3072 threads; the last 72 places count as zero in the
    // reference.
    const unsigned n = 3000, block = 256, blocks = (n + block - 1) / block;
    std::vector<float> in(n);
    for (unsigned i = 0; i < n; ++i)
        in[i] = std::sin(static_cast<float>(i)) * 100.0f;
    const std::vector<float> want = block_sums(in, block, blocks);
    const std::uint64_t din = memory.upload(in);
    for (unsigned workers : {1u, 3u, 8u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        // Every worker count gets a new output buffer filled with -1, so sums from the previous
        // launch can't pass for its own.
        const std::uint64_t dout = memory.upload(std::vector<float>(blocks, -1.0f));
        ParamBlock p;
        p.add(din).add(dout).add(n);
        Shape s;
        s.grid[0] = blocks;
        s.block[0] = block;
        s.dynamic_shared = block * sizeof(float);
        s.workers = workers;
        ptx::LaunchResult r = launch(*m, "reduce", p, s, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(memory.download<float>(dout, blocks), want);
    }
}

TEST_F(Kernels, SharedMemoryBeyondTheDynamicSizeIsIllegal)
{
    auto m = load(reduce_ptx);
    ASSERT_TRUE(m);
    const std::uint64_t din = memory.upload(std::vector<float>(64, 1.0f)), dout = memory.upload(std::vector<float>(1));
    ParamBlock p;
    p.add(din).add(dout).add(64u);
    Shape s;
    s.block[0] = 64;
    s.dynamic_shared = 32 * sizeof(float); // half of what the block indexes
    ptx::LaunchResult r = launch(*m, "reduce", p, s, memory);
    EXPECT_EQ(r.code, 700);
    // 32 floats take 128 bytes, so thread 32 is the first to store outside them, at 32 * 4 = 0x80.
    // The line number belongs to the PTX text and moves if the kernel is rebuilt differently.
    EXPECT_EQ(r.message, "kernel 'reduce': illegal address 0x80 (shared store of 4 bytes, line 48) by thread (32,0,0) of block (0,0,0)");
}

TEST_F(Kernels, TwoDimensionalGridTakesBothSidesOfTheBranch)
{
    auto m = load(grid2d_ptx);
    ASSERT_TRUE(m);
    const int width = 37, height = 23;
    // Results are x * y or a positive x - y, never negative, so a -7 left in place marks an
    // element no thread wrote.
    const std::uint64_t out = memory.upload(std::vector<int>(width * height, -7));
    ParamBlock p;
    p.add(out).add(width).add(height);
    Shape s;
    s.block[0] = 16;
    s.block[1] = 8;
    // 37 by 23 rounds up to 3 by 3 blocks, or 48 by 24 threads. Threads past the right edge must
    // not write, since y * width + x would land in the next row.
    s.grid[0] = (width + 15) / 16;
    s.grid[1] = (height + 7) / 8;
    ptx::LaunchResult r = launch(*m, "grid2d", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<int> got = memory.download<int>(out, width * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ASSERT_EQ(got[y * width + x], x <= y ? x * y : x - y) << "x=" << x << " y=" << y;
}

TEST_F(Kernels, DivergentLoopsAndBranchesReconverge)
{
    auto m = load(collatz_ptx);
    ASSERT_TRUE(m);
    const int n = 200;
    std::vector<unsigned> start(n);
    std::vector<int> values(n);
    for (int i = 0; i < n; ++i) {
        // Neighbouring lanes need very different numbers of rounds: a start of 1 takes none, while
        // 8 takes three. Lanes that finish early must keep their count while the others go on.
        start[i] = static_cast<unsigned>(i * 7 + 1);
        values[i] = i * 13 - 900;
    }
    const std::uint64_t dstart = memory.upload(start), dsteps = memory.upload(std::vector<unsigned>(n));
    const std::uint64_t dvalues = memory.upload(values), dodd = memory.upload(std::vector<int>(n, 0)),
                        deven = memory.upload(std::vector<int>(n, 0));
    Shape s;
    s.block[0] = 64;
    s.grid[0] = (n + 63) / 64;
    ParamBlock pc;
    pc.add(dstart).add(dsteps).add(n);
    ptx::LaunchResult r = launch(*m, "collatz", pc, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    ParamBlock pk;
    pk.add(dvalues).add(dodd).add(deven).add(n);
    r = launch(*m, "classify", pk, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<unsigned> steps = memory.download<unsigned>(dsteps, n);
    const std::vector<int> odd = memory.download<int>(dodd, n), even = memory.download<int>(deven, n);
    for (int i = 0; i < n; ++i) {
        unsigned long long x = start[i];
        unsigned count = 0;
        while (x > 1) {
            x = (x & 1) ? 3 * x + 1 : x / 2;
            ++count;
        }
        ASSERT_EQ(steps[i], count) << "i=" << i;
        // Negative values matter here, as division and remainder truncate toward zero: -900 gives
        // -300 - (-4) = -296. For odd values the loop length is the low four bits, so -887 sums k
        // * v over nine rounds to -31932.
        const int v = values[i];
        int sum = 0;
        for (int k = 0; k < (v & 15); ++k)
            sum += k * v;
        ASSERT_EQ(odd[i], (v & 1) ? sum : 0) << "i=" << i;
        ASSERT_EQ(even[i], (v & 1) ? 0 : v / 3 - v % 7) << "i=" << i;
    }
}

TEST_F(Kernels, ReadingPastAnAllocationFailsTheLaunch)
{
    auto m = load(oob_ptx);
    ASSERT_TRUE(m);
    const int n = 100;
    const std::uint64_t in = memory.upload(std::vector<int>(n, 1)), out = memory.upload(std::vector<int>(n));
    ParamBlock p;
    p.add(in).add(out).add(n);
    // Several blocks may fault at once; the report is the same for any number of workers.
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        Shape s;
        s.block[0] = 32;
        s.grid[0] = 4;
        s.workers = workers;
        ptx::LaunchResult r = launch(*m, "oob", p, s, memory);
        EXPECT_EQ(r.code, 700);
        char address[32];
        std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(in + 4 * n));
        // Thread 3 of block 3 has index 3 * 32 + 3 = 99, the last one below n, and reads element
        // 100, which is 400 bytes from the start.
        EXPECT_EQ(r.message, std::string("kernel 'oob': illegal address ") + address
                                 + " (global load of 4 bytes, line 39) by thread (3,0,0) of block (3,0,0)");
    }
}

TEST_F(Kernels, AParameterBlockOfTheWrongSizeIsRefused)
{
    auto m = load(saxpy_ptx);
    ASSERT_TRUE(m);
    struct Case {
        std::size_t size;
        const char* message;
    };
    const Case cases[] = {
        {20, "kernel 'saxpy' expects a parameter block of 24 bytes, given 20"},
        {28, "kernel 'saxpy' expects a parameter block of 24 bytes, given 28"},
        {0, "kernel 'saxpy' expects a parameter block of 24 bytes, given 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The block is built by hand and passed straight to ptx::run, so its size can be short,
        // long or zero. The kernel declares 4 + 4 + 8 + 8 = 24 bytes.
        std::vector<std::byte> block(c.size);
        ptx::Launch l;
        l.params = block.data();
        l.param_size = c.size;
        ptx::LaunchResult r = ptx::run(*m, ptx::entries(*m)[0], l, memory);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.message, c.message);
    }
}

} // namespace

namespace {

TEST_F(Kernels, AtomicsFromEveryBlockAddUp)
{
    auto m = load(atomics_ptx);
    ASSERT_TRUE(m);
    const int n = 5000;
    std::vector<unsigned> values(n);
    // 7919 shares no factor with 1000, so 5000 consecutive indices produce each value from 0 to
    // 999 five times. That is why the maximum expected below is exactly 999.
    for (int i = 0; i < n; ++i)
        values[i] = static_cast<unsigned>((i * 7919) % 1000);
    std::vector<unsigned> want(16, 0);
    for (unsigned v : values)
        ++want[v % 16];
    for (unsigned workers : {1u, 6u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        // The atomics add to what is already there, so each worker count needs fresh buffers or
        // the second launch would count twice.
        const std::uint64_t dvalues = memory.upload(values), bins = memory.upload(std::vector<unsigned>(16, 0));
        const std::uint64_t sum = memory.upload(std::vector<float>(1, 0.0f)), biggest = memory.upload(std::vector<int>(1, -1));
        const std::uint64_t winner = memory.upload(std::vector<int>(1, -1));
        ParamBlock p;
        p.add(dvalues).add(bins).add(sum).add(biggest).add(winner).add(n);
        Shape s;
        s.block[0] = 128;
        s.grid[0] = (n + 127) / 128;
        s.workers = workers;
        ptx::LaunchResult r = launch(*m, "histogram", p, s, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(memory.download<unsigned>(bins, 16), want);
        EXPECT_EQ(memory.download<float>(sum, 1)[0], 0.5f * n); // exact: every partial sum is a multiple of 0.5 below 2^24
        EXPECT_EQ(memory.download<int>(biggest, 1)[0], 999);
        const int w = memory.download<int>(winner, 1)[0];
        // Which thread wins depends on the order the blocks run in, so only the range is checked.
        EXPECT_TRUE(w >= 0 && w < n) << w;
    }
}

// Registers declared in nested { } blocks, and 64-bit values built from and
// split into 32-bit halves.
TEST_F(Kernels, DoublesSplitIntoHalvesAndJoinedAgain)
{
    auto m = load(atomics_ptx);
    ASSERT_TRUE(m);
    std::vector<double> data = {1.0, -2.5, 3.0e300, 0.0, 1.0 / 3.0};
    const std::uint64_t d = memory.upload(data);
    ParamBlock p;
    p.add(d).add(static_cast<int>(data.size()));
    Shape s;
    // Eight threads serve five values, so three must leave memory alone.
    s.block[0] = 8;
    ptx::LaunchResult r = launch(*m, "swap_halves", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<std::uint64_t> got = memory.download<std::uint64_t>(d, data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint64_t b = std::bit_cast<std::uint64_t>(data[i]);
        // Bits are compared, not doubles, because swapped halves are no longer the same number:
        // 1.0 is 0x3FF0000000000000 and becomes 0x000000003FF00000. In 1.0 / 3.0 both halves are
        // non-zero, so losing either one would show.
        EXPECT_EQ(got[i], (b << 32) | (b >> 32)) << "i=" << i;
    }
}

} // namespace
