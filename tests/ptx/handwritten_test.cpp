// Kernels written by hand: the .address_size 32 kernels of the 32-bit builds,
// and kernels that misbehave on purpose.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

// Loads small PTX texts, most of them written inline, and launches them to pin down address sizes,
// memory windows, warps, barriers, module variables and time limits. Each case loads a module into
// the fixture's memory, uploads buffers there, fills a parameter block in the kernel's declared
// order, launches with a chosen shape and compares the downloaded values or the failure message.
// The module and the launch must use the same memory object, since the addresses passed as
// parameters come from it. Expected values follow from thread and block indices, so a wrong lane
// or block shows up as a wrong number.
class HandWritten : public ::testing::Test {
protected:
    TestMemory memory;

    std::shared_ptr<ptx::Module> load(const std::string& text)
    {
        ptx::LoadResult r = ptx::load(text, memory);
        // A fatal ASSERT can't be used in a function that returns a value, so this only records
        // the failure. Callers check the returned pointer before they use it.
        EXPECT_EQ(r.code, 0) << r.message;
        return r.module;
    }
};

TEST_F(HandWritten, ThirtyTwoBitSaxpyTakesFourBytePointers)
{
    auto m = load(saxpy32_ptx);
    ASSERT_TRUE(m);
    EXPECT_EQ(ptx::address_size(*m), 32);
    // Four bytes each for the count, the factor and the two pointers.
    EXPECT_EQ(ptx::entries(*m)[0].param_bytes, 16u);
    const int n = 300;
    std::vector<float> x(n), y(n);
    for (int i = 0; i < n; ++i) {
        x[i] = static_cast<float>(i) * 0.5f;
        y[i] = static_cast<float>(n - i);
    }
    const std::uint64_t dx = memory.upload(x), dy = memory.upload(y);
    ParamBlock p;
    // The device addresses are held in 64 bits here; pointer(..., 32) adds them as four-byte
    // values, so the block comes to the 16 bytes checked above.
    p.add(n).add(2.5f).pointer(dx, 32).pointer(dy, 32);
    Shape s;
    s.block[0] = 64;
    // (300 + 63) / 64 gives 5 blocks, or 320 threads, so the last 20 have no element to work on.
    s.grid[0] = (n + 63) / 64;
    ptx::LaunchResult r = launch(*m, "saxpy32", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<float> got = memory.download<float>(dy, n);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(got[i], as_float(std::fma(x[i], 2.5f, y[i]))) << "i=" << i;
}

TEST_F(HandWritten, ThirtyTwoBitGenericSharedAndLocalAddresses)
{
    auto m = load(reverse32_ptx);
    ASSERT_TRUE(m);
    // A block of 96 threads spans three warps of 32, so reversing it moves values between warps
    // and not just between lanes.
    const unsigned block = 96, blocks = 5, n = block * blocks;
    std::vector<int> in(n);
    for (unsigned i = 0; i < n; ++i)
        in[i] = static_cast<int>(i * 3 + 1);
    const std::uint64_t din = memory.upload(in), dout = memory.upload(std::vector<int>(n));
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        ParamBlock p;
        p.pointer(din, 32).pointer(dout, 32);
        Shape s;
        s.block[0] = block;
        s.grid[0] = blocks;
        s.workers = workers;
        ptx::LaunchResult r = launch(*m, "reverse32", p, s, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        const std::vector<int> out = memory.download<int>(dout, n);
        // The reversal stays within each block: thread 0 of block 1 writes out[96] from in[191],
        // which holds 191 * 3 + 1 = 574.
        for (unsigned b = 0; b < blocks; ++b)
            for (unsigned t = 0; t < block; ++t)
                ASSERT_EQ(out[b * block + t], in[b * block + block - 1 - t]) << "block " << b << " thread " << t;
    }
}

// A kernel that stores its one parameter's value as an address: whatever the
// host passes, a bad address fails the launch and never touches host memory.
const char* store_to = R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry store_to(.param .u64 where)
{
    .reg .b64 %rd<2>;
    .reg .b32 %r<2>;
    ld.param.u64 %rd1, [where];
    mov.u32 %r1, %tid.x;
    st.u32 [%rd1], %r1;
    ret;
}
)";

TEST_F(HandWritten, StoresOutsideMemoryFailTheLaunch)
{
    auto m = load(store_to);
    ASSERT_TRUE(m);
    // Four zeroed ints, 16 bytes in all, serve both as the target of the near misses and as proof
    // afterwards that nothing was written.
    const std::uint64_t buffer = memory.upload(std::vector<int>(4));
    // A host pointer the test owns: device addresses are not host addresses.
    int host_value = 42;
    const std::uint64_t host_address = reinterpret_cast<std::uintptr_t>(&host_value);
    struct Case {
        const char* label;
        std::uint64_t address;
        const char* where;
    };
    // The store is four bytes wide, so at buffer + 14 it covers bytes 14 to 17: it starts inside
    // the allocation and ends outside it, and checking the first byte alone would let it through.
    // The last two cases aim at windows for which this kernel has declared no memory. Where the
    // address varies from run to run, no address text is expected.
    const Case cases[] = {
        {"null", 0, "0x0 (generic store"},
        {"one past the end", buffer + 16, nullptr},
        {"straddling the end", buffer + 14, nullptr},
        {"a host pointer", host_address, nullptr},
        {"the shared window beyond the block's shared memory", ptx::shared_window + 64, "0xfe000040 (generic store"},
        {"the local window of a kernel without local memory", ptx::local_window, "0xff000000 (generic store"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ParamBlock p;
        p.add(c.address);
        Shape s;
        // Four threads in each of three blocks store to the same bad address, yet the report has
        // to name the first thread of the first block.
        s.block[0] = 2;
        s.block[1] = 2;
        s.grid[1] = 3;
        ptx::LaunchResult r = launch(*m, "store_to", p, s, memory);
        EXPECT_EQ(r.code, 700);
        EXPECT_NE(r.message.find("kernel 'store_to': illegal address "), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("by thread (0,0,0) of block (0,0,0)"), std::string::npos) << r.message;
        if (c.where) {
            EXPECT_NE(r.message.find(c.where), std::string::npos) << r.message;
        }
    }
    // Threads with x = 1 store the value 1, so a store that got through would change the 42 here
    // or a zero in the buffer below.
    EXPECT_EQ(host_value, 42);
    EXPECT_EQ(memory.download<int>(buffer, 4), std::vector<int>(4, 0));
}

// Warps of a block without barriers run one after another: each still sees
// its own thread indices and zeroed local memory, and a fault names its thread.
TEST_F(HandWritten, WarpsOfABlockWithoutBarriersKeepTheirOwnIndicesAndLocalMemory)
{
    // Each thread writes x + 8 * y + 64 * z, plus 4096 times what it found in its local scratch
    // word. It reads that word before storing its own global index plus one there, so a value left
    // behind by an earlier warp is non-zero and adds at least 4096 to the result. The thread whose
    // global index equals the second parameter stores to address 0 instead.
    auto m = load(R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry indices(.param .u64 out, .param .u32 bad)
{
    .local .align 4 .b8 scratch[4];
    .reg .b32 %r<14>;
    .reg .b64 %rd<5>;
    .reg .pred %p<2>;
    ld.param.u64 %rd1, [out];
    ld.param.u32 %r9, [bad];
    mov.u32 %r1, %tid.x;
    mov.u32 %r2, %tid.y;
    mov.u32 %r3, %tid.z;
    mov.u32 %r4, %ntid.x;
    mov.u32 %r5, %ntid.y;
    mov.u32 %r8, %ntid.z;
    mad.lo.s32 %r6, %r3, %r5, %r2;
    mad.lo.s32 %r6, %r6, %r4, %r1;
    mul.lo.s32 %r10, %r4, %r5;
    mul.lo.s32 %r10, %r10, %r8;
    mov.u32 %r7, %ctaid.x;
    mad.lo.s32 %r10, %r7, %r10, %r6;
    mad.lo.s32 %r11, %r3, 64, %r1;
    mad.lo.s32 %r11, %r2, 8, %r11;
    ld.local.u32 %r12, [scratch];
    add.s32 %r13, %r10, 1;
    st.local.u32 [scratch], %r13;
    mad.lo.s32 %r11, %r12, 4096, %r11;
    setp.eq.s32 %p1, %r10, %r9;
    @%p1 bra BAD;
    mul.wide.u32 %rd2, %r10, 4;
    add.s64 %rd3, %rd1, %rd2;
    st.global.u32 [%rd3], %r11;
    ret;
BAD:
    mov.u64 %rd4, 0;
    st.global.u32 [%rd4], %r11;
    ret;
}
)");
    ASSERT_TRUE(m);
    // 5 * 3 * 4 makes 60 threads a block, a full warp of 32 and a partial one of 28. x and y stay
    // below 8, so the three indices never overlap in the packed value.
    const int bx = 5, by = 3, bz = 4, blocks = 3, n = bx * by * bz * blocks;
    const std::uint64_t out = memory.upload(std::vector<int>(n, -1));
    Shape s;
    s.block[0] = bx;
    s.block[1] = by;
    s.block[2] = bz;
    s.grid[0] = blocks;
    s.workers = 1;
    ParamBlock good;
    // Global indices run from 0 to 179, so 0xFFFFFFFF matches no thread and the faulting branch is
    // not taken.
    good.add(out).add(0xFFFFFFFFu);
    ptx::LaunchResult r = launch(*m, "indices", good, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<int> got = memory.download<int>(out, n);
    for (int i = 0; i < n; ++i) {
        const int t = i % (bx * by * bz);
        // Thread 47 has x = 47 % 5 = 2, y = 9 % 3 = 0 and z = 47 / 15 = 3, giving 2 + 0 + 192 =
        // 194.
        ASSERT_EQ(got[i], t % bx + 8 * (t / bx % by) + 64 * (t / (bx * by))) << "thread " << i;
    }
    ParamBlock bad;
    // The index is 60 + 45 = 105. Within the block 45 is 3 * 15, hence z = 3 with x and y at 0.
    bad.add(out).add(bx * by * bz + 45u); // thread (0,0,3) of block 1, in its second warp
    r = launch(*m, "indices", bad, s, memory);
    EXPECT_EQ(r.code, 700);
    EXPECT_NE(r.message.find("by thread (0,0,3) of block (1,0,0)"), std::string::npos) << r.message;
}

TEST_F(HandWritten, AKernelThatNeverEndsTimesOut)
{
    auto m = load(R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry spin(.param .u32 limit)
{
    .reg .b32 %r<3>;
    .reg .pred %p<2>;
    ld.param.u32 %r1, [limit];
    mov.u32 %r2, 0;
LOOP:
    add.s32 %r2, %r2, 1;
    setp.ne.s32 %p1, %r2, %r1;
    @%p1 bra LOOP;
    ret;
}
)");
    ASSERT_TRUE(m);
    struct Case {
        std::uint32_t limit;
        unsigned workers;
        int code;
    };
    // 0 never matches an incremented counter before it wraps. With several
    // workers, whichever block times out first stops the others.
    const Case cases[] = {{100, 1, 0}, {100, 4, 0}, {0, 1, 702}, {0, 4, 702}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " on " + std::to_string(c.workers) + " workers");
        ParamBlock p;
        p.add(c.limit);
        Shape s;
        s.block[0] = 40;
        s.grid[0] = 200;
        s.workers = c.workers;
        s.max_steps = 10000;
        ptx::LaunchResult r = launch(*m, "spin", p, s, memory);
        EXPECT_EQ(r.code, c.code) << r.message;
        if (c.code != 0 && c.workers == 1) {
            // One worker gives a fixed report, so the whole message is compared. With several, the
            // block that is named may differ, and only the part that stays the same is searched
            // for.
            EXPECT_EQ(r.message, "kernel 'spin': thread (0,0,0) of block (0,0,0) ran more than 10000 instructions (line 13)");
        } else if (c.code != 0) {
            EXPECT_NE(r.message.find("ran more than 10000 instructions (line 13)"), std::string::npos) << r.message;
        }
    }
}

// Lanes of one warp wait at the barrier at different times: the first half
// writes after a loop of its own, the second half reads what the first wrote.
TEST_F(HandWritten, BarrierInsideDivergentCodeWaitsForTheWholeBlock)
{
    // Writer t adds t to a sum t times and stores t * t in cells[t]; thread 0 goes round once and
    // stores 0. Reader t + half waits, then copies cells[t] to out[t]. The two sides stop at
    // different bar.sync instructions, which must count as one barrier: were readers let through
    // early, they would fetch cells not yet written.
    auto m = load(R"(.version 7.0
.target sm_75
.address_size 64
.shared .align 4 .b8 cells[1024];
.visible .entry exchange(.param .u64 out)
{
    .reg .b64 %rd<4>;
    .reg .b32 %r<10>;
    .reg .pred %p<3>;
    ld.param.u64 %rd1, [out];
    mov.u32 %r1, %tid.x;
    mov.u32 %r2, %ntid.x;
    shr.u32 %r3, %r2, 1;
    setp.ge.u32 %p1, %r1, %r3;
    @%p1 bra READER;
    mov.u32 %r4, 0;
    mov.u32 %r5, 0;
SPIN:
    add.u32 %r5, %r5, %r1;
    add.u32 %r4, %r4, 1;
    setp.lt.u32 %p2, %r4, %r1;
    @%p2 bra SPIN;
    shl.b32 %r6, %r1, 2;
    mov.u32 %r7, cells;
    add.u32 %r7, %r7, %r6;
    st.shared.u32 [%r7], %r5;
    bar.sync 0;
    bra.uni DONE;
READER:
    bar.sync 0;
    sub.u32 %r8, %r1, %r3;
    shl.b32 %r6, %r8, 2;
    mov.u32 %r7, cells;
    add.u32 %r7, %r7, %r6;
    ld.shared.u32 %r9, [%r7];
    mul.wide.u32 %rd2, %r8, 4;
    add.u64 %rd3, %rd1, %rd2;
    st.global.u32 [%rd3], %r9;
DONE:
    ret;
}
)");
    ASSERT_TRUE(m);
    // The halves meet at thread 100, inside the warp of lanes 96 to 127. That warp splits at the
    // branch, with 4 writers and 28 readers, while the others go wholly to one side.
    const unsigned block = 200;
    const std::uint64_t out = memory.upload(std::vector<unsigned>(block / 2));
    ParamBlock p;
    p.add(out);
    Shape s;
    s.block[0] = block;
    ptx::LaunchResult r = launch(*m, "exchange", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<unsigned> got = memory.download<unsigned>(out, block / 2);
    for (unsigned t = 0; t < block / 2; ++t)
        ASSERT_EQ(got[t], t * t) << "t=" << t;
}

// A constant table with its initializer, and a global counter that keeps its
// value from one launch to the next.
TEST_F(HandWritten, ModuleVariablesKeepTheirInitialisersAndValues)
{
    // Thread t halves table[t] through scale and adds 1000 for the single block, so 10 becomes
    // 1005 and 0x28 becomes 1020. Thread 0 also adds one to launches and stores the value from
    // before the addition at byte 16, just after the four results.
    auto m = load(R"(.version 7.0
.target sm_75
.address_size 64
.const .align 4 .u32 table[4] = {10, 20, 30, 0x28};
.global .align 8 .u64 launches;
.global .align 4 .f32 scale = 0.5;
.visible .entry lookup(.param .u64 out)
{
    .reg .b64 %rd<6>;
    .reg .b32 %r<8>;
    .reg .f32 %f<3>;
    .reg .pred %p<2>;
    ld.param.u64 %rd1, [out];
    mov.u32 %r1, %tid.x;
    mov.u64 %rd2, table;
    mul.wide.u32 %rd3, %r1, 4;
    add.u64 %rd4, %rd2, %rd3;
    ld.const.u32 %r2, [%rd4];
    ld.global.f32 %f1, [scale];
    cvt.rn.f32.u32 %f2, %r2;
    mul.f32 %f2, %f2, %f1;
    cvt.rzi.u32.f32 %r3, %f2;
    mov.u32 %r4, %nctaid.x;
    mad.lo.u32 %r5, %r4, 1000, %r3;
    add.u64 %rd5, %rd1, %rd3;
    st.global.u32 [%rd5], %r5;
    setp.ne.u32 %p1, %r1, 0;
    @%p1 bra DONE;
    atom.global.add.u64 %rd2, [launches], 1;
    st.global.u32 [%rd1+16], %rd2;
DONE:
    ret;
}
)");
    ASSERT_TRUE(m);
    const std::uint64_t out = memory.upload(std::vector<unsigned>(5, 0));
    // The module is loaded once, outside the loop. Its counter has no initialiser and starts at
    // zero, so the three launches report 0, 1 and 2.
    for (unsigned launch_number = 0; launch_number < 3; ++launch_number) {
        SCOPED_TRACE(launch_number);
        ParamBlock p;
        p.add(out);
        Shape s;
        s.block[0] = 4;
        ptx::LaunchResult r = launch(*m, "lookup", p, s, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(memory.download<unsigned>(out, 5), (std::vector<unsigned>{1005, 1010, 1015, 1020, launch_number}));
    }
}


// Copies of thread indices and immediates are read through at load; each
// reader still sees the copied value: arithmetic, a warp-wide instruction,
// a store, and a register written twice (which is never read through).
TEST_F(HandWritten, CopiesOfIndicesAndImmediatesKeepTheirValuesWhereverTheyAreRead)
{
    // Each thread writes a row of four words: its index, the index plus an immediate, a shuffle
    // from lane 0 of the copied block size, and %r8. That last register starts as 100 and is
    // overwritten under a predicate only where the index is below 5, so the other lanes must keep
    // the 100.
    auto m = load(R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry copies(.param .u64 out)
{
    .reg .b64 %rd<4>;
    .reg .b32 %r<10>;
    .reg .pred %p;
    ld.param.u64 %rd1, [out];
    mov.u32 %r1, %tid.x;
    mov.u32 %r2, %ntid.x;
    mov.u32 %r3, 7;
    mov.u32 %r4, %ctaid.x;
    mad.lo.s32 %r5, %r4, %r2, %r1;
    mul.wide.u32 %rd2, %r5, 16;
    add.s64 %rd3, %rd1, %rd2;
    add.u32 %r6, %r1, %r3;
    shfl.sync.idx.b32 %r7, %r2, 0, 31, -1;
    mov.u32 %r8, 100;
    setp.lt.u32 %p, %r1, 5;
    @%p mov.u32 %r8, %r4;
    st.global.u32 [%rd3], %r1;
    st.global.u32 [%rd3+4], %r6;
    st.global.u32 [%rd3+8], %r7;
    st.global.u32 [%rd3+12], %r8;
    ret;
}
)");
    ASSERT_TRUE(m);
    // 48 threads make one full warp and one of 16 lanes, so the shuffle is also run by a partly
    // filled warp.
    const unsigned block = 48, blocks = 3, n = block * blocks;
    const std::uint64_t out = memory.upload(std::vector<std::uint32_t>(4 * n, 0xDEAD));
    ParamBlock p;
    p.add(out);
    Shape s;
    s.block[0] = block;
    s.grid[0] = blocks;
    ptx::LaunchResult r = launch(*m, "copies", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<std::uint32_t> got = memory.download<std::uint32_t>(out, 4 * n);
    for (unsigned i = 0; i < n; ++i) {
        // Thread 50 is thread 2 of block 1, and its row is 2, 9, 48, 1. Thread 53, with index 5,
        // is the first in that block to keep 100.
        const unsigned tid = i % block, ctaid = i / block;
        ASSERT_EQ(got[4 * i], tid) << "thread " << i;
        ASSERT_EQ(got[4 * i + 1], tid + 7) << "thread " << i;
        ASSERT_EQ(got[4 * i + 2], block) << "thread " << i;
        ASSERT_EQ(got[4 * i + 3], tid < 5 ? ctaid : 100u) << "thread " << i;
    }
}

// An address register written by one instruction inside a loop takes a new
// value each time round: lanes side by side in the first round, reversed in
// the second, which must not be read as side by side again.
TEST_F(HandWritten, AnAddressWrittenOnceInALoopIsCheckedAgainEachRound)
{
    // The element read is %r2 * tid + %r3, which is tid in the first round and 31 - tid in the
    // second. Each round writes its own 32 words of out, so the second can't hide an error in the
    // first.
    auto m = load(R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry rounds(.param .u64 in, .param .u64 out)
{
    .reg .b64 %rd<8>;
    .reg .b32 %r<10>;
    .reg .pred %p;
    ld.param.u64 %rd1, [in];
    ld.param.u64 %rd2, [out];
    mov.u32 %r1, %tid.x;
    mov.u32 %r2, 1;
    mov.u32 %r3, 0;
    mov.u32 %r4, 0;
LOOP:
    mad.lo.s32 %r5, %r2, %r1, %r3;
    mul.wide.s32 %rd3, %r5, 4;
    add.s64 %rd4, %rd1, %rd3;
    ld.global.u32 %r6, [%rd4];
    mad.lo.s32 %r7, %r4, 32, %r1;
    mul.wide.u32 %rd5, %r7, 4;
    mov.u64 %rd6, 0;
    add.s64 %rd6, %rd2, %rd5; // written twice: its checks are not kept
    st.global.u32 [%rd6], %r6;
    mov.u32 %r2, -1;
    mov.u32 %r3, 31;
    add.u32 %r4, %r4, 1;
    setp.lt.u32 %p, %r4, 2;
    @%p bra LOOP;
    ret;
}
)");
    ASSERT_TRUE(m);
    // Room past the reversed lanes, so that reading them as side by side
    // would stay inside the allocation and go unnoticed but for the values.
    std::vector<std::uint32_t> in(64);
    for (unsigned i = 0; i < 64; ++i)
        in[i] = 100 + i;
    const std::uint64_t din = memory.upload(in), dout = memory.upload(std::vector<std::uint32_t>(64, 0));
    ParamBlock p;
    p.add(din).add(dout);
    Shape s;
    s.block[0] = 32;
    ptx::LaunchResult r = launch(*m, "rounds", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<std::uint32_t> got = memory.download<std::uint32_t>(dout, 64);
    for (unsigned t = 0; t < 32; ++t) {
        EXPECT_EQ(got[t], 100 + t) << "first round, thread " << t;
        // Thread 1 must read in[30] = 130. Taking the lanes as side by side from lane 0's in[31]
        // would give it in[32] = 132.
        EXPECT_EQ(got[32 + t], 131 - t) << "second round, thread " << t;
    }
}

} // namespace
