// Kernels shaped for the shortcuts of straight runs: a setp whose predicate
// only the branch after it reads (the branch takes its lanes from the
// comparison, no predicate written), and addresses whose lanes lie side by
// side by the way they are made (two lanes checked in place of 32), and
// which addresses are taken for those.
#include "simcuda/ptx/module.h"
#include "simcuda/ptx/plan.h"
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

class StraightRun : public ::testing::Test {
public:
    TestMemory memory;

    std::shared_ptr<ptx::Module> load(const std::string& text)
    {
        ptx::LoadResult r = ptx::load(text, memory);
        EXPECT_EQ(r.code, 0) << r.message;
        return r.module;
    }
};

std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Thread i compares a[i] with b[i] and stores 1 where the branch is taken.
const char decide_ptx[] = R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry decide(.param .u64 a, .param .u64 b, .param .u64 out)
{
    .reg .b64 %rd<9>;
    .reg .b32 %r<2>;
    .reg .TYPE %x, %y;
    .reg .pred %p<3>;
    ld.param.u64 %rd1, [a];
    ld.param.u64 %rd2, [b];
    ld.param.u64 %rd3, [out];
    mov.u32 %r1, %tid.x;
    mul.wide.u32 %rd4, %r1, SIZE;
    add.s64 %rd5, %rd1, %rd4;
    add.s64 %rd6, %rd2, %rd4;
    ld.global.TYPE %x, [%rd5];
    ld.global.TYPE %y, [%rd6];
    mul.wide.u32 %rd7, %r1, 4;
    add.s64 %rd8, %rd3, %rd7;
    setp.CMP.TYPE %p1, %x, %y;
    @GUARD bra YES;
    st.global.u32 [%rd8], 0;
    ret;
YES:
    st.global.u32 [%rd8], 1;
    ret;
}
)";

template <class T> bool reference(const std::string& cmp, T a, T b)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b))
            return false; // the ordered comparisons
    } else {
        using U = std::make_unsigned_t<T>;
        const U ua = static_cast<U>(a), ub = static_cast<U>(b);
        if (cmp == "lo")
            return ua < ub;
        if (cmp == "ls")
            return ua <= ub;
        if (cmp == "hi")
            return ua > ub;
        if (cmp == "hs")
            return ua >= ub;
    }
    return cmp == "eq" ? a == b : cmp == "ne" ? a != b : cmp == "lt" ? a < b : cmp == "le" ? a <= b : cmp == "gt" ? a > b : a >= b;
}

template <class T> void check_decisions(StraightRun& test, const std::string& type, const std::vector<T>& values)
{
    // Three warps of pairs of the values, every pair in some lane.
    const unsigned n = 96, k = static_cast<unsigned>(values.size());
    std::vector<T> a(n), b(n);
    for (unsigned i = 0; i < n; ++i) {
        a[i] = values[i % k];
        b[i] = values[(i / k + i) % k];
    }
    TestMemory& memory = test.memory;
    const std::uint64_t da = memory.upload(a), db = memory.upload(b), out = memory.upload(std::vector<std::uint32_t>(n, 7));
    std::vector<std::string> cmps = {"eq", "ne", "lt", "le", "gt", "ge"};
    if constexpr (std::is_integral_v<T>)
        cmps.insert(cmps.end(), {"lo", "ls", "hi", "hs"});
    for (const std::string& cmp : cmps) {
        for (const bool negated : {false, true}) {
            SCOPED_TRACE("setp." + cmp + "." + type + (negated ? ", @!p" : ", @p"));
            std::string text = replaced(decide_ptx, "TYPE", type);
            text = replaced(text, "SIZE", std::to_string(sizeof(T)));
            text = replaced(text, "CMP", cmp);
            text = replaced(text, "GUARD", negated ? "!%p1" : "%p1");
            auto m = test.load(text);
            ASSERT_TRUE(m);
            ParamBlock p;
            p.add(da).add(db).add(out);
            Shape s;
            s.block[0] = n;
            ptx::LaunchResult r = launch(*m, "decide", p, s, memory);
            ASSERT_EQ(r.code, 0) << r.message;
            const std::vector<std::uint32_t> got = memory.download<std::uint32_t>(out, n);
            for (unsigned i = 0; i < n; ++i)
                ASSERT_EQ(got[i], reference(cmp, a[i], b[i]) != negated ? 1u : 0u) << "thread " << i << ": " << +a[i] << ", " << +b[i];
        }
    }
}

TEST_F(StraightRun, ASetpThatDecidesTheBranchAfterItComparesAsSetpDoes)
{
    using i32 = std::numeric_limits<std::int32_t>;
    using i64 = std::numeric_limits<std::int64_t>;
    const std::vector<std::int32_t> ints = {i32::min(), i32::min() + 1, -2, -1, 0, 1, 2, 0x7FFF, i32::max() - 1, i32::max()};
    const std::vector<std::int64_t> longs = {i64::min(), -0x100000000LL, -2, -1, 0, 1, 0xFFFFFFFFLL, 0x100000000LL, i64::max() - 1,
                                             i64::max()};
    std::vector<std::uint32_t> uints;
    for (std::int32_t v : ints)
        uints.push_back(static_cast<std::uint32_t>(v));
    std::vector<std::uint64_t> ulongs;
    for (std::int64_t v : longs)
        ulongs.push_back(static_cast<std::uint64_t>(v));
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> floats = {-inf, -2.0f, -1.5f, -0.0f, 0.0f, std::numeric_limits<float>::denorm_min(), 1.5f, 2.0f, inf, nan};
    std::vector<double> doubles;
    for (float v : floats)
        doubles.push_back(v);
    check_decisions(*this, "s32", ints);
    check_decisions(*this, "u32", uints);
    check_decisions(*this, "s64", longs);
    check_decisions(*this, "u64", ulongs);
    check_decisions(*this, "f32", floats);
    check_decisions(*this, "f64", doubles);
}

// out[thread] = in[tid.x] in blocks of several rows: in[tid.x] is made the
// way side-by-side addresses are, but rows shorter than a warp, or ending
// inside one, repeat x within the warp.
TEST_F(StraightRun, RowsThatEndInsideAWarpAreNotTakenForSideBySideLanes)
{
    auto m = load(R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry rows(.param .u64 in, .param .u64 out)
{
    .reg .b64 %rd<8>;
    .reg .b32 %r<6>;
    .reg .f32 %f;
    ld.param.u64 %rd1, [in];
    ld.param.u64 %rd2, [out];
    mov.u32 %r1, %tid.x;
    mov.u32 %r2, %tid.y;
    mov.u32 %r3, %ntid.x;
    mul.wide.u32 %rd3, %r1, 4;
    add.s64 %rd4, %rd1, %rd3;
    ld.global.f32 %f, [%rd4];
    mad.lo.s32 %r4, %r2, %r3, %r1;
    mul.wide.u32 %rd5, %r4, 4;
    add.s64 %rd6, %rd2, %rd5;
    st.global.f32 [%rd6], %f;
    ret;
}
)");
    ASSERT_TRUE(m);
    std::vector<float> in(64);
    for (unsigned i = 0; i < in.size(); ++i)
        in[i] = 0.5f * static_cast<float>(i);
    const std::uint64_t din = memory.upload(in);
    for (const auto& [x, y] : {std::pair{32u, 3u}, {16u, 4u}, {8u, 8u}, {48u, 2u}, {24u, 4u}}) {
        SCOPED_TRACE("block " + std::to_string(x) + " x " + std::to_string(y));
        const unsigned n = x * y;
        const std::uint64_t out = memory.upload(std::vector<float>(n, -1.0f));
        ParamBlock p;
        p.add(din).add(out);
        Shape s;
        s.block[0] = x;
        s.block[1] = y;
        ptx::LaunchResult r = launch(*m, "rows", p, s, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        const std::vector<float> got = memory.download<float>(out, n);
        for (unsigned t = 0; t < n; ++t)
            ASSERT_EQ(got[t], in[t % x]) << "thread " << t;
    }
}

// x[i] with i = tid.x + start in 32 bits, from a base the host moved back by
// start * 4: where i wraps inside a warp, the lanes past the wrap reach far
// outside x, as on the device, though the first and the rest of the lanes
// all look side by side.
TEST_F(StraightRun, AnIndexThatWrapsInsideAWarpIsCheckedLaneByLane)
{
    const std::string text = R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry wraps(.param .u64 base, .param .u32 start, .param .u64 out)
{
    .reg .b64 %rd<8>;
    .reg .b32 %r<5>;
    ld.param.u64 %rd1, [base];
    ld.param.u32 %r1, [start];
    ld.param.u64 %rd2, [out];
    mov.u32 %r2, %tid.x;
    add.s32 %r3, %r2, %r1;
    mul.wide.SIGN32 %rd3, %r3, 4;
    add.s64 %rd4, %rd1, %rd3;
    ld.global.u32 %r4, [%rd4];
    mul.wide.u32 %rd5, %r2, 4;
    add.s64 %rd6, %rd2, %rd5;
    st.global.u32 [%rd6], %r4;
    ret;
}
)";
    std::vector<std::uint32_t> x(64);
    for (unsigned i = 0; i < x.size(); ++i)
        x[i] = 1000 + i;
    const std::uint64_t dx = memory.upload(x);
    struct Case {
        const char* sign;
        std::uint32_t start;
        std::uint64_t widened; // start as mul.wide widens it
        int bad_lane;          // -1: no wrap
    };
    const Case cases[] = {
        {"s", 5, 5, -1},
        {"s", 0x7FFFFFF0u, 0x7FFFFFF0u, 16},
        {"u", 0xFFFFFFF8u, 0xFFFFFFF8u, 8},
        {"s", 0xFFFFFFF8u, static_cast<std::uint64_t>(-8), -1}, // -8 .. 23: no wrap by sign
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mul.wide.") + c.sign + "32 from " + std::to_string(c.start));
        auto m = load(replaced(text, "SIGN", c.sign));
        ASSERT_TRUE(m);
        const std::uint64_t out = memory.upload(std::vector<std::uint32_t>(32, 0));
        ParamBlock p;
        p.add(dx - 4 * c.widened).add(c.start).add(out);
        Shape s;
        s.block[0] = 32;
        ptx::LaunchResult r = launch(*m, "wraps", p, s, memory);
        if (c.bad_lane < 0) {
            ASSERT_EQ(r.code, 0) << r.message;
            const std::vector<std::uint32_t> got = memory.download<std::uint32_t>(out, 32);
            for (unsigned t = 0; t < 32; ++t)
                ASSERT_EQ(got[t], 1000 + t) << "thread " << t;
        } else {
            EXPECT_EQ(r.code, 700) << r.message;
            EXPECT_NE(r.message.find("by thread (" + std::to_string(c.bad_lane) + ",0,0)"), std::string::npos) << r.message;
        }
    }
}

// Per load and store of the kernel's body, in order: whether its address is
// taken for one whose first and last lane stand for all.
std::vector<bool> consecutive_flags(TestMemory& memory, const std::string& body)
{
    const std::string text = ".version 7.0\n.target sm_75\n.address_size 64\n"
                             ".visible .entry k(.param .u64 p, .param .u32 n)\n{\n"
                             "    .reg .b64 %rd<8>;\n    .reg .b32 %r<8>;\n    .reg .pred %p<4>;\n"
                             "    ld.param.u64 %rd1, [p];\n    ld.param.u32 %r1, [n];\n"
                             + body + "    ret;\n}\n";
    ptx::LoadResult r = ptx::load(text, memory);
    EXPECT_EQ(r.code, 0) << r.message;
    std::vector<bool> flags;
    if (!r.module)
        return flags;
    const ptx::Kernel& kernel = r.module->data().kernels[0];
    for (std::size_t pc = 0; pc < kernel.code.size(); ++pc)
        if ((kernel.code[pc].op == ptx::Op::ld && kernel.code[pc].space != ptx::Space::param) || kernel.code[pc].op == ptx::Op::st)
            flags.push_back((kernel.plan->steps[pc].value & ptx::access::consecutive) != 0);
    return flags;
}

TEST_F(StraightRun, AddressesAreTakenForSideBySideOnlyWhereEveryWayThereMadeThem)
{
    struct Case {
        const char* label;
        const char* body;
        std::vector<bool> expected;
    };
    const Case cases[] = {
        {"x index times the size", R"(
    mov.u32 %r2, %tid.x;
    mul.wide.u32 %rd2, %r2, 4;
    add.s64 %rd3, %rd1, %rd2;
    ld.global.u32 %r3, [%rd3];
    st.global.u32 [%rd3+4], %r3;
)", {true, true}},
        {"made before a loop, read in it and after it", R"(
    mov.u32 %r2, %tid.x;
    mul.wide.u32 %rd2, %r2, 4;
    add.s64 %rd3, %rd1, %rd2;
    mov.u32 %r4, 0;
LOOP:
    ld.global.u32 %r3, [%rd3];
    add.u32 %r4, %r4, 1;
    setp.lt.u32 %p1, %r4, %r1;
    @%p1 bra LOOP;
    st.global.u32 [%rd3], %r4;
)", {true, true}},
        {"made on one way only, read where the ways meet", R"(
    mov.u32 %r2, %tid.x;
    mov.u32 %r5, %ctaid.x;
    setp.eq.u32 %p1, %r1, 0;
    @%p1 bra SKIP;
    mad.lo.s32 %r6, %r5, 32, %r2;
    mul.wide.u32 %rd2, %r6, 4;
    add.s64 %rd3, %rd1, %rd2;
    ld.global.u32 %r3, [%rd3];
SKIP:
    ld.global.u32 %r3, [%rd3];
)", {true, false}},
        {"made from a loop's counter", R"(
    mov.u32 %r2, %tid.x;
    mov.u32 %r4, %r2;
LOOP:
    mul.wide.u32 %rd2, %r4, 4;
    add.s64 %rd3, %rd1, %rd2;
    ld.global.u32 %r3, [%rd3];
    add.u32 %r4, %r4, 32;
    setp.lt.u32 %p1, %r4, %r1;
    @%p1 bra LOOP;
)", {false}},
        {"lane number, block and a parameter", R"(
    mov.u32 %r2, %laneid;
    mov.u32 %r5, %ctaid.x;
    mad.lo.s32 %r6, %r5, %r1, %r2;
    mul.wide.s32 %rd2, %r6, 8;
    add.s64 %rd3, %rd1, %rd2;
    ld.global.u64 %rd4, [%rd3];
)", {true}},
        {"y index, or a step other than the size", R"(
    mov.u32 %r2, %tid.y;
    mul.wide.u32 %rd2, %r2, 4;
    add.s64 %rd3, %rd1, %rd2;
    ld.global.u32 %r3, [%rd3];
    mov.u32 %r5, %tid.x;
    mul.wide.u32 %rd4, %r5, 8;
    add.s64 %rd5, %rd1, %rd4;
    ld.global.u32 %r6, [%rd5];
)", {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(consecutive_flags(memory, c.body), c.expected);
    }
}

// x[i] += i, and after a barrier x[i] += 1000 where i % 4 != 0: the address
// is a sum left holding lanes 0 and 31 alone when its warp stops at the
// barrier, whole for the lanes that go one by one after it, though the runner
// turned to the block's other warp in between.
TEST_F(StraightRun, ASumLeftPartialAtABarrierIsWholeAfterIt)
{
    auto m = load(R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry k(.param .u64 p)
{
    .reg .b64 %rd<4>;
    .reg .b32 %r<6>;
    .reg .pred %p<2>;
    ld.param.u64 %rd1, [p];
    mov.u32 %r1, %tid.x;
    mov.u32 %r4, %ctaid.x;
    mad.lo.s32 %r5, %r4, 64, %r1;
    mul.wide.u32 %rd2, %r5, 4;
    add.s64 %rd3, %rd1, %rd2;
    ld.global.u32 %r3, [%rd3];
    add.u32 %r3, %r3, %r5;
    st.global.u32 [%rd3], %r3;
    bar.sync 0;
    and.b32 %r2, %r1, 3;
    setp.eq.u32 %p1, %r2, 0;
    @%p1 bra DONE;
    ld.global.u32 %r3, [%rd3];
    add.u32 %r3, %r3, 1000;
    st.global.u32 [%rd3], %r3;
DONE:
    ret;
}
)");
    ASSERT_TRUE(m);
    const ptx::Kernel& kernel = m->data().kernels[0];
    ASSERT_EQ(kernel.plan->partial_adds.size(), 1u); // the shape this is about
    const unsigned n = 2 * 64; // two blocks of two warps
    std::vector<std::uint32_t> x(n);
    for (unsigned t = 0; t < n; ++t)
        x[t] = 7 * t;
    const std::uint64_t out = memory.upload(x);
    ParamBlock p;
    p.add(out);
    Shape s;
    s.grid[0] = 2;
    s.block[0] = 64;
    ptx::LaunchResult r = launch(*m, "k", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<std::uint32_t> got = memory.download<std::uint32_t>(out, n);
    for (unsigned t = 0; t < n; ++t)
        ASSERT_EQ(got[t], 8 * t + (t % 4 == 0 ? 0 : 1000)) << "thread " << t;
}

} // namespace
