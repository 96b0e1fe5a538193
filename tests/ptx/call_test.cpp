// Device functions as nvcc keeps them: calls with struct results, recursion,
// calls through a table of function pointers, printf and assert.
#include "simcuda/ptx/device_printf.h"
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

class Calls : public ::testing::Test {
protected:
    TestMemory memory;
    std::shared_ptr<ptx::Module> module;

    void SetUp() override
    {
        ptx::LoadResult r = ptx::load(calls_ptx, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        module = r.module;
    }
};

// Reference for the kernel's recursive results. The cost grows exponentially with n, but the tests
// go no higher than 17.
unsigned fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

TEST_F(Calls, FunctionsReturnStructsRecurseAndAreCalledThroughPointers)
{
    const int n = 77; // lanes of one warp take different depths and different targets
    std::vector<long long> in(n);
    // The hexadecimal constant doesn't fit a long long and is therefore unsigned, so the product
    // wraps without signed overflow. The shift then brings in zeros, which leaves each input
    // non-negative.
    for (int i = 0; i < n; ++i)
        in[i] = (static_cast<long long>(i) * 0x9E3779B97F4A7C15ll) >> 3;
    const std::uint64_t din = memory.upload(in);
    const std::uint64_t lo = memory.upload(std::vector<int>(n)), hi = memory.upload(std::vector<int>(n));
    const std::uint64_t fibs = memory.upload(std::vector<unsigned>(n)), mapped = memory.upload(std::vector<int>(n));
    ParamBlock p;
    p.add(din).add(lo).add(hi).add(fibs).add(mapped).add(n);
    Shape s;
    // Three blocks of 32 threads make 96, more than the 77 elements, so n is not a multiple of the
    // warp size and the last block is only partly used.
    s.grid[0] = 3;
    s.block[0] = 32;
    ptx::LaunchResult r = launch(*module, "calls", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const auto got_lo = memory.download<int>(lo, n), got_hi = memory.download<int>(hi, n);
    const auto got_fib = memory.download<unsigned>(fibs, n);
    const auto got_mapped = memory.download<int>(mapped, n);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        // Each value is split at a bit position from 1 to 16. For i = 4 the position is 5: the low
        // result is the value masked with 31, the high one the rest, cut to an int.
        const int shift = i % 16 + 1;
        EXPECT_EQ(got_lo[i], static_cast<int>(in[i] & ((1ll << shift) - 1)));
        EXPECT_EQ(got_hi[i], static_cast<int>(in[i] >> shift));
        EXPECT_EQ(got_fib[i], fib(static_cast<unsigned>(i % 12)));
        // The target function changes with i % 3, so neighbouring lanes call different ones: i = 3
        // gives 6, i = 4 gives 16 and i = 5 gives -5.
        const int want[3] = {2 * i, i * i, -i};
        EXPECT_EQ(got_mapped[i], want[i % 3]);
    }
}

TEST_F(Calls, RecursionHasABoundedDepth)
{
    const std::uint64_t out = memory.upload(std::vector<unsigned>(4));
    ParamBlock ok;
    // The four threads ask for 14 plus their own index, so they return from different depths with
    // 377, 610, 987 and 1597.
    ok.add(14u).add(out);
    Shape s;
    s.block[0] = 4;
    ptx::LaunchResult r = launch(*module, "deep", ok, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(memory.download<unsigned>(out, 4), (std::vector<unsigned>{fib(14), fib(15), fib(16), fib(17)}));

    ParamBlock too_deep;
    // A depth of 5000 must end in a reported launch failure rather than exhaust the host's stack.
    // The message gives the callee by its mangled name.
    too_deep.add(5000u).add(out);
    s.block[0] = 1;
    r = launch(*module, "deep", too_deep, s, memory);
    EXPECT_EQ(r.code, 719);
    EXPECT_NE(r.message.find("call stack overflow calling '_Z3fibj'"), std::string::npos) << r.message;
}

TEST_F(Calls, PrintfFormatsEachArgumentInThreadOrder)
{
    const char name_text[] = "grid";
    // The string has to be in device memory, since the kernel receives its address; sizeof
    // includes the terminating zero.
    const std::uint64_t name = memory.upload(std::vector<char>(name_text, name_text + sizeof name_text));
    ParamBlock p;
    p.add(3).add(1.5).add(name);
    Shape s;
    s.block[0] = 40; // one more thread than printed in the second warp... and lanes that skip
    ptx::LaunchResult r = launch(*module, "say", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    std::string want;
    // Of the 40 threads only the first three print. The expected lines go through the host's
    // snprintf; for t = 1 the line ends in c=b big=-1099511627775 hex=0x100.
    for (int t = 0; t < 3; ++t) {
        char line[200];
        std::snprintf(line, sizeof line, "thread %d of %u: x=%.3f name=%s c=%c big=%lld hex=%#x\n", t, 40u, 1.5 * t, "grid",
                      'a' + t, -(1ll << 40) + t, 255u + t);
        want += line;
    }
    EXPECT_EQ(r.output, want);
}

TEST_F(Calls, AssertFailsTheLaunchNamingTheCondition)
{
    // The zero at index 1 satisfies the condition. The -3 at index 3 is the only value that breaks
    // it, so thread 3 must be the one named.
    const std::uint64_t v = memory.upload(std::vector<int>{4, 0, 9, -3, 2});
    ParamBlock p;
    p.add(v).add(5);
    Shape s;
    s.block[0] = 5;
    ptx::LaunchResult r = launch(*module, "check", p, s, memory);
    EXPECT_EQ(r.code, 710);
    EXPECT_NE(r.message.find("thread (3,0,0) of block (0,0,0)"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("calls.cu:55: void check(const int *, int): Assertion `v[i] >= 0` failed."),
              std::string::npos) << r.message;

    // The module can still be used after a failed assertion: the same kernel with valid data
    // returns 0.
    const std::uint64_t fine = memory.upload(std::vector<int>{1, 2});
    ParamBlock q;
    q.add(fine).add(2);
    s.block[0] = 2;
    EXPECT_EQ(launch(*module, "check", q, s, memory).code, 0);
}

// The module's heap is shared by every thread and outlives the launch; a
// request larger than it gives null.
TEST_F(Calls, MallocAndFreeShareTheModulesHeap)
{
    const std::uint64_t out = memory.upload(std::vector<int>(64));
    Shape s;
    s.block[0] = 64;
    s.grid[0] = 1;
    // Each thread's result is 0 + 1 + ... + 9 = 45 times its index. The second round starts with
    // the heap as the first one left it, so it must find room again.
    for (int round = 0; round < 2; ++round) {
        ParamBlock p;
        p.add(10).add(out);
        ptx::LaunchResult r = launch(*module, "scratch", p, s, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        const std::vector<int> got = memory.download<int>(out, 64);
        for (int t = 0; t < 64; ++t)
            EXPECT_EQ(got[t], 45 * t) << t;
    }
    ParamBlock big;
    big.add(3 << 20).add(out); // 12 MiB each: more than the heap
    ptx::LaunchResult r = launch(*module, "scratch", big, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    // A refused allocation doesn't fail the launch. Every thread sees the null pointer and stores
    // -1.
    EXPECT_EQ(memory.download<int>(out, 64), std::vector<int>(64, -1));
}

// Widths and precisions from a kernel's format are clamped before the host
// formats them: unclamped, one call took seconds and gigabytes.
TEST(DevicePrintf, HugeWidthsAndPrecisionsAreClamped)
{
    struct Case {
        const char* format;
        std::size_t most; // bytes of text at most
    };
    const Case cases[] = {
        {"%999999999d|", 512},
        {"%.999999999f|", 512},
        {"%-99999999999999999999.99999999999999999999e|", 512},
        {"%0999999999x%0999999999x|", 1024},
        {"%.999999999s|", 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<char> bytes(64 + std::strlen(c.format) + 1);
        std::memcpy(bytes.data() + 64, c.format, std::strlen(c.format) + 1);
        const double x = 1.5;
        std::memcpy(bytes.data(), &x, sizeof x); // every argument reads 8 bytes of 1.5 or a part
        std::memcpy(bytes.data() + 8, &x, sizeof x);
        std::uint64_t text_at = 56;
        std::memcpy(bytes.data() + 16, &text_at, sizeof text_at);
        bytes[56] = 'h', bytes[57] = 'i', bytes[58] = 0;
        const ptx::ReadBytes read = [&](std::uint64_t a, void* out, std::size_t n) {
            if (a > bytes.size() || n > bytes.size() - a)
                return false;
            std::memcpy(out, bytes.data() + a, n);
            return true;
        };
        std::string out;
        const int args = ptx::device_printf(64, std::string(c.format).find('s') != std::string::npos ? 16 : 1, 8, read, out);
        EXPECT_GT(args, 0);
        EXPECT_LE(out.size(), c.most);
        EXPECT_EQ(out.back(), '|');
    }
}

// Blocks printing more than the launch's 1 MiB together keep no more than
// it: texts that fit whole, in block order.
TEST_F(Calls, PrintfOfAllBlocksCountsAgainstOneLimit)
{
    const std::uint64_t name = memory.upload(std::vector<char>{'x', 0});
    ParamBlock p;
    p.add(40).add(0.5).add(name);
    Shape s;
    s.block[0] = 40;
    s.grid[0] = 500; // about 2.6 KB a block
    s.workers = 1;   // which blocks' texts fit depends on the order the workers take them
    ptx::LaunchResult r = launch(*module, "say", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_LE(r.output.size(), std::size_t{1} << 20);
    EXPECT_GT(r.output.size(), (std::size_t{1} << 20) - 4096);
    EXPECT_EQ(r.output.rfind("thread 0 of 40: x=0.000 name=x", 0), 0u);
    EXPECT_EQ(r.output.back(), '\n');
}

} // namespace
