// Single instructions against the results the instruction set defines:
// wrap-around, shifts past the width, division by zero, rounding modes,
// conversions that saturate, comparisons with NaN.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

enum Field { r32 = 0, f32 = 4, f64 = 8, pred = 16, r64 = 24 };

// The body sees its inputs as %a %b %c (.b64), their low halves as %ra %rb %rc,
// those as floats %fa %fb %fc, and %a %b as doubles %da %db; it leaves its
// result in %r, %f, %d, %p or %x (.b64).
std::string kernel(const std::string& body)
{
    return R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry op(.param .u64 out, .param .u64 a, .param .u64 b, .param .u64 c)
{
    .reg .b64 %out, %a, %b, %c, %x;
    .reg .b32 %ra, %rb, %rc, %r, %w;
    .reg .b16 %ha, %hb, %h;
    .reg .f32 %fa, %fb, %fc, %f;
    .reg .f64 %da, %db, %d;
    .reg .pred %p, %q;
    ld.param.u64 %out, [out];
    ld.param.u64 %a, [a];
    ld.param.u64 %b, [b];
    ld.param.u64 %c, [c];
    cvt.u32.u64 %ra, %a;
    cvt.u32.u64 %rb, %b;
    cvt.u32.u64 %rc, %c;
    cvt.u16.u64 %ha, %a;
    cvt.u16.u64 %hb, %b;
    mov.b32 %fa, %ra;
    mov.b32 %fb, %rb;
    mov.b32 %fc, %rc;
    mov.b64 %da, %a;
    mov.b64 %db, %b;
    mov.u32 %r, 0;
    mov.f32 %f, 0f00000000;
    mov.f64 %d, 0d0000000000000000;
    mov.u64 %x, 0;
    setp.ne.u32 %p, 0, 0;
)" + body + R"(
    st.global.u32 [%out], %r;
    st.global.f32 [%out+4], %f;
    st.global.f64 [%out+8], %d;
    selp.u32 %w, 1, 0, %p;
    st.global.u32 [%out+16], %w;
    st.global.u64 [%out+24], %x;
    ret;
}
)";
}

std::uint64_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }
std::uint64_t u(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::uint64_t u32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

struct Case {
    const char* body;
    std::uint64_t a, b, c;
    Field field;
    std::uint64_t want;
};

void check(const Case* begin, const Case* end)
{
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->body);
        TestMemory memory;
        ptx::LoadResult loaded = ptx::load(kernel(c->body), memory);
        ASSERT_EQ(loaded.code, 0) << loaded.message;
        const std::uint64_t out = memory.upload(std::vector<std::uint64_t>(4, 0));
        ParamBlock p;
        p.add(out).add(c->a).add(c->b).add(c->c);
        ptx::LaunchResult r = launch(*loaded.module, "op", p, Shape{}, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        const std::vector<std::uint8_t> bytes = memory.download<std::uint8_t>(out, 32);
        std::uint64_t got = 0;
        const unsigned width = c->field == f64 || c->field == r64 ? 8 : 4;
        std::memcpy(&got, bytes.data() + c->field, width);
        EXPECT_EQ(got, c->want) << std::hex << "got 0x" << got << ", want 0x" << c->want;
    }
}

constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();

TEST(PtxSemantics, IntegerArithmetic)
{
    const Case cases[] = {
        {"add.s32 %r, %ra, %rb;", u32(int_max), 1, 0, r32, u32(int_min)},
        {"add.sat.s32 %r, %ra, %rb;", u32(int_max), 1, 0, r32, u32(int_max)},
        {"sub.sat.s32 %r, %ra, %rb;", u32(int_min), 1, 0, r32, u32(int_min)},
        {"mul.lo.s32 %r, %ra, %rb;", 0x10000, 0x10001, 0, r32, 0x10000},
        {"mul.lo.s64 %x, %a, %b;", u(INT64_MAX), 3, 0, r64, u(INT64_MAX - 2)},
        {"mul.hi.s32 %r, %ra, %rb;", u32(-2), 0x40000000, 0, r32, u32(-1)},
        {"mul.hi.u32 %r, %ra, %rb;", 0xFFFFFFFF, 0xFFFFFFFF, 0, r32, 0xFFFFFFFE},
        {"mul.hi.u64 %x, %a, %b;", 0x8000000000000000ull, 4, 0, r64, 2},
        {"mul.hi.s64 %x, %a, %b;", u(-1), 1, 0, r64, u(-1)},
        {"mul.hi.s64 %x, %a, %b;", u(INT64_MIN), u(INT64_MIN), 0, r64, 0x4000000000000000ull},
        {"mul.wide.s32 %x, %ra, %rb;", u32(-3), 4, 0, r64, u(-12)},
        {"mul.wide.u32 %x, %ra, %rb;", 0xFFFFFFFF, 0xFFFFFFFF, 0, r64, 0xFFFFFFFE00000001ull},
        {"mul.wide.s16 %r, %ha, %hb;", 0xFFFF, 0x7FFF, 0, r32, u32(-0x7FFF)},
        {"mad.lo.s32 %r, %ra, %rb, %rc;", 7, u32(-3), 100, r32, 79},
        {"mad.wide.s32 %x, %ra, %rb, %c;", u32(-2), 3, 10, r64, 4},
        {"mad.hi.u32 %r, %ra, %rb, %rc;", 0x80000000, 4, 5, r32, 7},
        {"mul24.lo.u32 %r, %ra, %rb;", 0x1000002, 3, 0, r32, 6},
        {"mul24.lo.s32 %r, %ra, %rb;", 0xFFFFFF, 2, 0, r32, u32(-2)},
        {"mad24.lo.s32 %r, %ra, %rb, %rc;", 0xFFFFFF, 2, 10, r32, 8}, // the 24 bits signed, as in mul24
        {"div.s32 %r, %ra, %rb;", u32(-7), 2, 0, r32, u32(-3)},
        {"rem.s32 %r, %ra, %rb;", u32(-7), 2, 0, r32, u32(-1)},
        {"div.u32 %r, %ra, %rb;", 7, 0, 0, r32, 0xFFFFFFFF},
        {"div.s32 %r, %ra, %rb;", 7, 0, 0, r32, 0xFFFFFFFF},
        {"rem.u32 %r, %ra, %rb;", 7, 0, 0, r32, 7},
        {"div.s32 %r, %ra, %rb;", u32(int_min), u32(-1), 0, r32, u32(int_min)},
        {"rem.s32 %r, %ra, %rb;", u32(int_min), u32(-1), 0, r32, 0},
        {"div.s64 %x, %a, %b;", u(INT64_MIN), u(-1), 0, r64, u(INT64_MIN)},
        {"div.u64 %x, %a, %b;", 5, 0, 0, r64, ~0ull},
        {"abs.s32 %r, %ra;", u32(int_min), 0, 0, r32, u32(int_min)},
        {"neg.s32 %r, %ra;", u32(int_min), 0, 0, r32, u32(int_min)},
        {"min.s32 %r, %ra, %rb;", u32(-1), 3, 0, r32, u32(-1)},
        {"min.u32 %r, %ra, %rb;", u32(-1), 3, 0, r32, 3},
        {"max.s64 %x, %a, %b;", u(-5), u(-9), 0, r64, u(-5)},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(PtxSemantics, BitsAndShifts)
{
    const Case cases[] = {
        {"shl.b32 %r, %ra, %rb;", 1, 31, 0, r32, 0x80000000},
        {"shl.b32 %r, %ra, %rb;", 1, 32, 0, r32, 0},
        {"shl.b64 %x, %a, %rb;", 1, 63, 0, r64, 0x8000000000000000ull},
        {"shr.u32 %r, %ra, %rb;", 0x80000000, 33, 0, r32, 0},
        {"shr.s32 %r, %ra, %rb;", u32(-8), 1, 0, r32, u32(-4)},
        {"shr.s32 %r, %ra, %rb;", u32(-8), 40, 0, r32, u32(-1)},
        {"shr.s32 %r, %ra, %rb;", 8, 0xFFFFFFFF, 0, r32, 0},
        {"shr.s16 %h, %ha, 15; cvt.s32.s16 %r, %h;", 0x8000, 0, 0, r32, u32(-1)},
        {"and.b32 %r, %ra, %rb;", 0xF0F0, 0xFF00, 0, r32, 0xF000},
        {"or.b32 %r, %ra, 0x0F;", 0xF0, 0, 0, r32, 0xFF},
        {"xor.b64 %x, %a, %b;", 0xFFFF0000FFFF0000ull, 0x0F0F0F0F0F0F0F0Full, 0, r64, 0xF0F00F0FF0F00F0Full},
        {"not.b32 %r, %ra;", 0x0F0F0F0F, 0, 0, r32, 0xF0F0F0F0},
        {"cnot.b32 %r, %ra;", 0, 0, 0, r32, 1},
        {"cnot.b32 %r, %ra;", 5, 0, 0, r32, 0},
        {"popc.b32 %r, %ra;", 0xF0F1, 0, 0, r32, 9},
        {"popc.b64 %r, %a;", ~0ull, 0, 0, r32, 64},
        {"clz.b32 %r, %ra;", 1, 0, 0, r32, 31},
        {"clz.b32 %r, %ra;", 0, 0, 0, r32, 32},
        {"brev.b32 %r, %ra;", 1, 0, 0, r32, 0x80000000},
        {"bfe.u32 %r, %ra, 4, 8;", 0xABCD, 0, 0, r32, 0xBC},
        {"bfe.s32 %r, %ra, 4, 8;", 0xABCD, 0, 0, r32, 0xFFFFFFBC},
        {"bfe.s32 %r, %ra, 28, 8;", 0x80000000, 0, 0, r32, 0xFFFFFFF8},
        {"bfe.u32 %r, %ra, 28, 8;", 0xF0000000, 0, 0, r32, 0xF},
        {"bfe.s32 %r, %ra, 4, 0;", 0xFFFF, 0, 0, r32, 0},
        {"bfe.u64 %x, %a, 60, 4;", 0xA000000000000000ull, 0, 0, r64, 0xA},
        {"bfi.b32 %r, %ra, %rb, 8, 4;", 0x5, 0xFFFFFFFF, 0, r32, 0xFFFFF5FF},
        {"bfi.b32 %r, %ra, %rb, 30, 4;", 0xF, 0, 0, r32, 0xC0000000},
        {"bfi.b64 %x, %a, %b, 32, 32;", 0x12345678, 0x9, 0, r64, 0x1234567800000009ull},
        {"prmt.b32 %r, %ra, %rb, 0x3210;", 0x44332211, 0x88776655, 0, r32, 0x44332211},
        {"prmt.b32 %r, %ra, %rb, 0x7654;", 0x44332211, 0x88776655, 0, r32, 0x88776655},
        {"prmt.b32 %r, %ra, %rb, 0x0123;", 0x44332211, 0x88776655, 0, r32, 0x11223344},
        {"prmt.b32 %r, %ra, %rb, 0x8880;", 0x000000F1, 0, 0, r32, 0xFFFFFFF1},
        {"shf.l.wrap.b32 %r, %ra, %rb, 4;", 0xA0000000, 0x1, 0, r32, 0x1A},
        {"shf.l.wrap.b32 %r, %ra, %rb, 36;", 0xA0000000, 0x1, 0, r32, 0x1A},
        {"shf.l.clamp.b32 %r, %ra, %rb, 40;", 0xA0000000, 0x1, 0, r32, 0xA0000000},
        {"shf.r.wrap.b32 %r, %ra, %rb, 4;", 0x10, 0xB, 0, r32, 0xB0000001},
        {"shf.r.clamp.b32 %r, %ra, %rb, 32;", 0x10, 0xB, 0, r32, 0xB},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(PtxSemantics, ComparisonsPredicatesAndSelection)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"setp.lt.s32 %p, %ra, %rb;", u32(-1), 1, 0, pred, 1},
        {"setp.lt.u32 %p, %ra, %rb;", u32(-1), 1, 0, pred, 0},
        {"setp.lo.s32 %p, %ra, %rb;", u32(-1), 1, 0, pred, 0},
        {"setp.hs.u32 %p, %ra, %rb;", 5, 5, 0, pred, 1},
        {"setp.lt.f32 %p, %fa, %fb;", bits(nan), bits(1.0f), 0, pred, 0},
        {"setp.ltu.f32 %p, %fa, %fb;", bits(nan), bits(1.0f), 0, pred, 1},
        {"setp.ne.f32 %p, %fa, %fb;", bits(nan), bits(nan), 0, pred, 0},
        {"setp.neu.f32 %p, %fa, %fb;", bits(nan), bits(nan), 0, pred, 1},
        {"setp.nan.f32 %p, %fa, %fb;", bits(1.0f), bits(nan), 0, pred, 1},
        {"setp.num.f64 %p, %da, %db;", bits(1.0), bits(2.0), 0, pred, 1},
        {"setp.gt.s64 %p, %a, %b;", 1, u(-1), 0, pred, 1},
        {"setp.eq.s32 %q, %ra, 1; setp.lt.and.s32 %p, %rb, 5, %q;", 1, 3, 0, pred, 1},
        {"setp.eq.s32 %q, %ra, 1; setp.lt.and.s32 %p, %rb, 5, %q;", 2, 3, 0, pred, 0},
        {"setp.eq.s32 %q, %ra, 1; setp.lt.or.s32 %p, %rb, 5, %q;", 1, 9, 0, pred, 1},
        {"setp.eq.s32 %p, %ra, 1; setp.eq.s32 %q, %rb, 1; xor.pred %p, %p, %q;", 1, 1, 0, pred, 0},
        {"setp.eq.s32 %p, %ra, 1; not.pred %p, %p;", 1, 0, 0, pred, 0},
        {"setp.eq.s32 %p, %ra, 1; selp.b32 %r, %rb, %rc, %p;", 1, 10, 20, r32, 10},
        {"setp.eq.s32 %p, %ra, 1; selp.b32 %r, %rb, %rc, %p;", 0, 10, 20, r32, 20},
        {"setp.eq.s32 %p, %ra, 1; @%p mov.u32 %r, 7; @!%p mov.u32 %r, 9;", 1, 0, 0, r32, 7},
        {"setp.eq.s32 %p, %ra, 1; @%p mov.u32 %r, 7; @!%p mov.u32 %r, 9;", 0, 0, 0, r32, 9},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(PtxSemantics, FloatsAndRounding)
{
    const float one_up = std::nextafter(1.0f, 2.0f);
    const float tiny = std::ldexp(1.0f, -30);
    const double near_one = 1.0 + std::ldexp(1.0, -30);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float denormal = std::numeric_limits<float>::denorm_min();
    const Case cases[] = {
        {"add.f32 %f, %fa, %fb;", bits(1.0f), bits(tiny), 0, f32, bits(1.0f)},
        {"add.rn.f32 %f, %fa, %fb;", bits(1.0f), bits(tiny), 0, f32, bits(1.0f)},
        {"add.rz.f32 %f, %fa, %fb;", bits(1.0f), bits(tiny), 0, f32, bits(1.0f)},
        {"add.rp.f32 %f, %fa, %fb;", bits(1.0f), bits(tiny), 0, f32, bits(one_up)},
        {"sub.rm.f32 %f, %fa, %fb;", bits(1.0f), bits(tiny), 0, f32, bits(std::nextafter(1.0f, 0.0f))},
        {"mul.rp.f32 %f, %fa, %fb;", bits(one_up), bits(one_up), 0, f32, bits(std::nextafter(one_up * one_up, 2.0f))},
        {"fma.rn.f32 %f, %fa, %fb, %fc;", bits(one_up), bits(one_up), bits(-1.0f), f32,
         bits(std::fma(one_up, one_up, -1.0f))},
        {"mad.rn.f32 %f, %fa, %fb, %fc;", bits(2.0f), bits(3.0f), bits(0.5f), f32, bits(6.5f)},
        {"div.rn.f32 %f, %fa, %fb;", bits(1.0f), bits(0.0f), 0, f32, bits(inf)},
        {"div.full.f32 %f, %fa, %fb;", bits(1.0f), bits(4.0f), 0, f32, bits(0.25f)},
        {"div.rn.f64 %d, %da, %db;", bits(1.0), bits(3.0), 0, f64, bits(1.0 / 3.0)},
        {"rcp.rn.f32 %f, %fa;", bits(4.0f), 0, 0, f32, bits(0.25f)},
        {"sqrt.rn.f32 %f, %fa;", bits(2.0f), 0, 0, f32, bits(std::sqrt(2.0f))},
        {"min.f32 %f, %fa, %fb;", bits(nan), bits(2.0f), 0, f32, bits(2.0f)},
        {"max.f32 %f, %fa, %fb;", bits(-1.0f), bits(2.0f), 0, f32, bits(2.0f)},
        {"abs.f32 %f, %fa;", bits(-3.5f), 0, 0, f32, bits(3.5f)},
        {"neg.f64 %d, %da;", bits(2.0), 0, 0, f64, bits(-2.0)},
        {"add.ftz.f32 %f, %fa, %fb;", bits(denormal), bits(0.0f), 0, f32, bits(0.0f)},
        {"add.f32 %f, %fa, %fb;", bits(denormal), bits(0.0f), 0, f32, bits(denormal)},
        {"add.sat.f32 %f, %fa, %fb;", bits(0.75f), bits(0.5f), 0, f32, bits(1.0f)},
        {"mul.f32 %f, %fa, 0f40000000;", bits(1.25f), 0, 0, f32, bits(2.5f)},
        {"add.f64 %d, %da, 0d3FF0000000000000;", bits(0.5), 0, 0, f64, bits(1.5)},
        {"add.f32 %f, %fa, 1.5;", bits(1.0f), 0, 0, f32, bits(2.5f)},
        {"rcp.approx.ftz.f64 %d, %da;", bits(std::numeric_limits<double>::denorm_min()), 0, 0, f64,
         bits(std::numeric_limits<double>::infinity())},
        {"rsqrt.approx.ftz.f32 %f, %fa;", bits(4.0f), 0, 0, f32, bits(0.5f)},
        {"tanh.approx.f32 %f, %fa;", bits(0.0f), 0, 0, f32, bits(0.0f)},
    };
    (void)near_one;
    check(std::begin(cases), std::end(cases));
}

TEST(PtxSemantics, Conversions)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double near_one = 1.0 + std::ldexp(1.0, -30);
    const Case cases[] = {
        {"cvt.rzi.s32.f32 %r, %fa;", bits(-2.7f), 0, 0, r32, u32(-2)},
        {"cvt.rni.s32.f32 %r, %fa;", bits(2.5f), 0, 0, r32, 2},
        {"cvt.rni.s32.f32 %r, %fa;", bits(3.5f), 0, 0, r32, 4},
        {"cvt.rmi.s32.f32 %r, %fa;", bits(-2.1f), 0, 0, r32, u32(-3)},
        {"cvt.rpi.s32.f32 %r, %fa;", bits(2.1f), 0, 0, r32, 3},
        {"cvt.rzi.s32.f32 %r, %fa;", bits(nan), 0, 0, r32, 0},
        {"cvt.rzi.s32.f32 %r, %fa;", bits(1e10f), 0, 0, r32, u32(int_max)},
        {"cvt.rzi.s32.f32 %r, %fa;", bits(-1e10f), 0, 0, r32, u32(int_min)},
        {"cvt.rzi.u32.f32 %r, %fa;", bits(-5.0f), 0, 0, r32, 0},
        {"cvt.rzi.u64.f64 %x, %da;", bits(1e30), 0, 0, r64, ~0ull},
        {"cvt.rzi.s64.f64 %x, %da;", bits(-3.9), 0, 0, r64, u(-3)},
        {"cvt.rn.f32.s32 %f, %ra;", 16777217, 0, 0, f32, bits(16777216.0f)},
        {"cvt.rn.f32.s32 %f, %ra;", 16777219, 0, 0, f32, bits(16777220.0f)},
        {"cvt.rz.f32.s32 %f, %ra;", 16777219, 0, 0, f32, bits(16777218.0f)},
        {"cvt.rn.f32.u32 %f, %ra;", 0xFFFFFFFF, 0, 0, f32, bits(4294967296.0f)},
        {"cvt.rn.f32.s64 %f, %a;", u(-3), 0, 0, f32, bits(-3.0f)},
        {"cvt.rn.f32.f64 %f, %da;", bits(0.1), 0, 0, f32, bits(0.1f)},
        {"cvt.rz.f32.f64 %f, %da;", bits(near_one), 0, 0, f32, bits(1.0f)},
        {"cvt.rp.f32.f64 %f, %da;", bits(near_one), 0, 0, f32, bits(std::nextafter(1.0f, 2.0f))},
        {"cvt.f64.f32 %d, %fa;", bits(0.1f), 0, 0, f64, bits(static_cast<double>(0.1f))},
        {"cvt.rn.f64.s32 %d, %ra;", u32(-7), 0, 0, f64, bits(-7.0)},
        {"cvt.rni.f32.f32 %f, %fa;", bits(2.5f), 0, 0, f32, bits(2.0f)},
        {"cvt.sat.f32.f32 %f, %fa;", bits(-0.5f), 0, 0, f32, bits(0.0f)},
        {"cvt.s32.s16 %r, %ha;", 0x8000, 0, 0, r32, u32(-32768)},
        {"cvt.u32.u16 %r, %ha;", 0x8000, 0, 0, r32, 0x8000},
        {"cvt.u16.u32 %h, %ra; cvt.u32.u16 %r, %h;", 0x12345, 0, 0, r32, 0x2345},
        {"cvt.sat.s16.s32 %h, %ra; cvt.s32.s16 %r, %h;", 40000, 0, 0, r32, 32767},
        {"cvt.sat.s16.s32 %h, %ra; cvt.s32.s16 %r, %h;", u32(-40000), 0, 0, r32, u32(-32768)},
        {"cvt.sat.u16.s32 %h, %ra; cvt.u32.u16 %r, %h;", u32(-5), 0, 0, r32, 0},
        {"cvt.s64.s32 %x, %ra;", u32(-1), 0, 0, r64, ~0ull},
        {"cvt.u64.u32 %x, %ra;", u32(-1), 0, 0, r64, 0xFFFFFFFFull},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(PtxSemantics, BitSearchDotProductsAndSelection)
{
    const float denormal = std::numeric_limits<float>::denorm_min();
    const float inf = std::numeric_limits<float>::infinity();
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"bfind.u32 %r, %ra;", 0x00F00000, 0, 0, r32, 23},
        {"bfind.u32 %r, %ra;", 0, 0, 0, r32, 0xFFFFFFFF},
        {"bfind.s32 %r, %ra;", u32(-1), 0, 0, r32, 0xFFFFFFFF},
        {"bfind.s32 %r, %ra;", 0xFFFF0000, 0, 0, r32, 15},
        {"bfind.shiftamt.u32 %r, %ra;", 1, 0, 0, r32, 31},
        {"bfind.u64 %r, %a;", 1ull << 40, 0, 0, r32, 40},
        {"dp4a.u32.u32 %r, %ra, %rb, %rc;", 0x01020304, 0x05060708, 10, r32, 80},
        {"dp4a.s32.s32 %r, %ra, %rb, %rc;", 0xFF02FF04, 0x01010101, 0, r32, 4},
        {"dp4a.s32.u32 %r, %ra, %rb, %rc;", 0xFFFFFFFF, 0x02020202, 0, r32, u32(-8)},
        {"dp2a.lo.u32.u32 %r, %ra, %rb, %rc;", 0x00030002, 0x00000504, 1, r32, 24},
        {"dp2a.hi.s32.s32 %r, %ra, %rb, %rc;", 0xFFFF0002, 0x07060000, 0, r32, 5},
        {"mul24.hi.u32 %r, %ra, %rb;", 0xFFFFFF, 0xFFFFFF, 0, r32, 0xFFFFFE00},
        {"mul24.hi.s32 %r, %ra, %rb;", 0xFFFFFF, 2, 0, r32, 0xFFFFFFFF},
        {"max.relu.s32 %r, %ra, %rb;", u32(-5), u32(-3), 0, r32, 0},
        {"max.relu.s32 %r, %ra, %rb;", u32(-5), 7, 0, r32, 7},
        {"min.relu.s32 %r, %ra, %rb;", u32(-5), 7, 0, r32, 0},
        {"slct.u32.s32 %r, %ra, %rb, %rc;", 1, 2, u32(-1), r32, 2},
        {"slct.u32.s32 %r, %ra, %rb, %rc;", 1, 2, 0, r32, 1},
        {"slct.f32.f32 %f, %fa, %fb, %fc;", bits(1.0f), bits(2.0f), bits(-0.0f), f32, bits(1.0f)},
        {"testp.finite.f32 %p, %fa;", bits(inf), 0, 0, pred, 0},
        {"testp.infinite.f32 %p, %fa;", bits(-inf), 0, 0, pred, 1},
        {"testp.subnormal.f32 %p, %fa;", bits(denormal), 0, 0, pred, 1},
        {"testp.normal.f32 %p, %fa;", bits(denormal), 0, 0, pred, 0},
        {"testp.notanumber.f64 %p, %da;", bits(dnan), 0, 0, pred, 1},
        {"testp.number.f64 %p, %da;", bits(1.0), 0, 0, pred, 1},
        {"copysign.f32 %f, %fa, %fb;", bits(-1.0f), bits(2.5f), 0, f32, bits(-2.5f)},
        {"copysign.f64 %d, %da, %db;", bits(1.0), bits(-2.5), 0, f64, bits(2.5)},
        {"lop3.b32 %r, %ra, %rb, %rc, 0x96;", 0xF0, 0xCC, 0xAA, r32, 0x96},
        {"lop3.b32 %r, %ra, %rb, %rc, 0xE8;", 0xF0, 0xCC, 0xAA, r32, 0xE8},
        {"lop3.b32 %r, %ra, %rb, %rc, 0x0F;", 0xF0F0F0F0, 0, 0, r32, 0x0F0F0F0F},
        {"prmt.b32.f4e %r, %ra, %rb, 1;", 0x44332211, 0x88776655, 0, r32, 0x55443322},
        {"prmt.b32.b4e %r, %ra, %rb, 0;", 0x44332211, 0x88776655, 0, r32, 0x66778811},
        {"prmt.b32.rc8 %r, %ra, %rb, 2;", 0x44332211, 0x88776655, 0, r32, 0x33333333},
        {"prmt.b32.ecl %r, %ra, %rb, 1;", 0x44332211, 0x88776655, 0, r32, 0x44332222},
        {"prmt.b32.ecr %r, %ra, %rb, 1;", 0x44332211, 0x88776655, 0, r32, 0x22222211},
        {"prmt.b32.rc16 %r, %ra, %rb, 1;", 0x44332211, 0x88776655, 0, r32, 0x44334433},
        {"setp.lt.s32 %q|%p, %ra, %rb;", 1, 2, 0, pred, 0},
        {"setp.lt.s32 %p|%q, %ra, %rb;", 1, 2, 0, pred, 1},
        {"setp.ge.s32 %q|%p, %ra, %rb;", 1, 2, 0, pred, 1}, // the complement reaches the second predicate
        {"setp.eq.s32 %q, %rc, 1; setp.lt.and.s32 %w|%p, %ra, %rb, !%q;", 3, 2, 0, pred, 1},
        {"setp.eq.s32 %q, %rc, 1; setp.lt.and.s32 %w|%p, %ra, %rb, !%q;", 3, 2, 1, pred, 0},
    };
    check(std::begin(cases), std::end(cases));
}

// Carry chains as nvcc writes 64- and 128-bit arithmetic from 32-bit pieces.
TEST(PtxSemantics, CarryArithmetic)
{
    const Case cases[] = {
        {"add.cc.u32 %r, %ra, %rb; addc.u32 %w, %rc, 0; mov.b64 %x, {%r, %w};", 0xFFFFFFFF, 1, 5, r64, 0x0000000600000000ull},
        {"add.cc.u32 %r, %ra, %rb; addc.u32 %w, %rc, 0; mov.b64 %x, {%r, %w};", 0xFFFFFFFE, 1, 5, r64, 0x00000005FFFFFFFFull},
        {"add.cc.u32 %r, %ra, %rb; addc.cc.u32 %w, %rc, 0; addc.u32 %r, 0, 0;", 0xFFFFFFFF, 1, 0xFFFFFFFF, r32, 1},
        {"sub.cc.u32 %r, %ra, %rb; subc.u32 %w, %rc, 0; mov.b64 %x, {%r, %w};", 0, 1, 5, r64, 0x00000004FFFFFFFFull},
        {"sub.cc.u32 %r, %ra, %rb; subc.u32 %w, %rc, 0; mov.b64 %x, {%r, %w};", 3, 1, 5, r64, 0x0000000500000002ull},
        {"add.cc.u64 %x, %a, %b; addc.u32 %r, 0, 0;", ~0ull, 1, 0, r32, 1},
        {"add.cc.u64 %x, %a, %b; addc.u64 %x, %c, 0;", ~0ull, 2, 7, r64, 8},
        {"mad.lo.cc.u32 %r, %ra, %rb, %rc; madc.hi.u32 %w, %ra, %rb, 0; mov.b64 %x, {%r, %w};", 0x80000001, 2, 0xFFFFFFFF,
         r64, 0x0000000200000001ull},
        {"mad.lo.cc.u32 %r, %ra, %rb, %rc; madc.hi.cc.u32 %w, %ra, %rb, 0xFFFFFFFE; addc.u32 %r, 0, 0;", 0x80000001, 2,
         0xFFFFFFFF, r32, 1},
    };
    check(std::begin(cases), std::end(cases));
}

// Half precision: the bits of .f16 (1.0 is 0x3C00) and .bf16 (0x3F80), alone
// in %h or in pairs in %r; results of %h read back through %r.
TEST(PtxSemantics, HalfPrecision)
{
    const float third = 1.0f / 3.0f;
    const Case cases[] = {
        {"add.f16 %h, %ha, %hb; cvt.u32.u16 %r, %h;", 0x3C00, 0x4000, 0, r32, 0x4200},
        {"add.f16 %h, %ha, %hb; cvt.u32.u16 %r, %h;", 0x3C00, 0x1400, 0, r32, 0x3C01},
        {"add.f16 %h, %ha, %hb; cvt.u32.u16 %r, %h;", 0x3C00, 0x1000, 0, r32, 0x3C00},
        {"sub.f16 %h, %ha, %hb; cvt.u32.u16 %r, %h;", 0x3C00, 0x4000, 0, r32, 0xBC00},
        {"mul.f16 %h, %ha, %hb; cvt.u32.u16 %r, %h;", 0x7BFF, 0x4000, 0, r32, 0x7C00},
        {"mul.sat.f16 %h, %ha, %hb; cvt.u32.u16 %r, %h;", 0x3800, 0x4400, 0, r32, 0x3C00},
        {"mul.ftz.f16 %h, %ha, %hb; cvt.u32.u16 %r, %h;", 0x0001, 0x4000, 0, r32, 0x0000},
        {"mul.f16 %h, %ha, %hb; cvt.u32.u16 %r, %h;", 0x0001, 0x4000, 0, r32, 0x0002},
        {"fma.rn.f16 %h, %ha, %hb, %ha; cvt.u32.u16 %r, %h;", 0x3C00, 0x4000, 0, r32, 0x4200},
        {"neg.f16 %h, %ha; cvt.u32.u16 %r, %h;", 0x3C00, 0, 0, r32, 0xBC00},
        {"abs.f16 %h, %ha; cvt.u32.u16 %r, %h;", 0xBC00, 0, 0, r32, 0x3C00},
        {"min.f16 %h, %ha, %hb; cvt.u32.u16 %r, %h;", 0x7E00, 0x4000, 0, r32, 0x4000},
        {"max.f16 %h, %ha, %hb; cvt.u32.u16 %r, %h;", 0xBC00, 0x3800, 0, r32, 0x3800},
        {"ex2.approx.f16 %h, %ha; cvt.u32.u16 %r, %h;", 0x3C00, 0, 0, r32, 0x4000},
        {"add.f16x2 %r, %ra, %rb;", 0x3C004000, 0x38003C00, 0, r32, 0x3E004200},
        {"fma.rn.f16x2 %r, %ra, %rb, %rc;", 0x40004000, 0x3C004000, 0x3C00BC00, r32, 0x42004200},
        {"fma.rn.bf16 %h, %ha, %hb, %ha; cvt.u32.u16 %r, %h;", 0x3F80, 0x4000, 0, r32, 0x4040},
        {"fma.rn.relu.bf16 %h, %ha, %hb, %ha; cvt.u32.u16 %r, %h;", 0xBF80, 0x4000, 0, r32, 0x0000},
        {"fma.rn.relu.f16 %h, %ha, %hb, %ha; cvt.u32.u16 %r, %h;", 0x3C00, 0x4000, 0, r32, 0x4200},
        {"fma.rn.bf16x2 %r, %ra, %rb, %rc;", 0x3F804000, 0x40003F80, 0, r32, 0x40004000},
        {"cvt.rn.f16.f32 %h, %fa; cvt.u32.u16 %r, %h;", bits(third), 0, 0, r32, 0x3555},
        {"cvt.rz.f16.f32 %h, %fa; cvt.u32.u16 %r, %h;", bits(65520.0f), 0, 0, r32, 0x7BFF},
        {"cvt.rn.f16.f32 %h, %fa; cvt.u32.u16 %r, %h;", bits(65520.0f), 0, 0, r32, 0x7C00},
        {"cvt.rm.f16.f32 %h, %fa; cvt.u32.u16 %r, %h;", bits(-65520.0f), 0, 0, r32, 0xFC00},
        {"cvt.rn.f16.f32 %h, %fa; cvt.u32.u16 %r, %h;", bits(std::ldexp(1.0f, -25)), 0, 0, r32, 0},
        {"cvt.rn.f16.f32 %h, %fa; cvt.u32.u16 %r, %h;", bits(3e-8f), 0, 0, r32, 1},
        {"cvt.rp.f16.f32 %h, %fa; cvt.u32.u16 %r, %h;", bits(1e-30f), 0, 0, r32, 1},
        {"cvt.rn.f16.f32 %h, %fa; cvt.u32.u16 %r, %h;", bits(std::numeric_limits<float>::quiet_NaN()), 0, 0, r32, 0x7FFF},
        {"cvt.f32.f16 %f, %ha;", 0x0001, 0, 0, f32, bits(std::ldexp(1.0f, -24))},
        {"cvt.f32.f16 %f, %ha;", 0x7BFF, 0, 0, f32, bits(65504.0f)},
        {"cvt.f64.f16 %d, %ha;", 0xFC00, 0, 0, f64, bits(-std::numeric_limits<double>::infinity())},
        {"cvt.rn.bf16.f32 %h, %fa; cvt.u32.u16 %r, %h;", 0x3F808000, 0, 0, r32, 0x3F80},
        {"cvt.rn.bf16.f32 %h, %fa; cvt.u32.u16 %r, %h;", 0x3F808001, 0, 0, r32, 0x3F81},
        {"cvt.f32.bf16 %f, %ha;", 0x4049, 0, 0, f32, 0x40490000},
        {"cvt.rn.f16x2.f32 %r, %fa, %fb;", bits(1.0f), bits(2.0f), 0, r32, 0x3C004000},
        {"cvt.rn.bf16x2.f32 %r, %fa, %fb;", bits(1.0f), bits(-2.0f), 0, r32, 0x3F80C000},
        {"cvt.rzi.s32.f16 %r, %ha;", 0xC100, 0, 0, r32, u32(-2)},
        {"cvt.rn.f16.s32 %h, %ra; cvt.u32.u16 %r, %h;", 2049, 0, 0, r32, 0x6800},
        {"cvt.rn.f16.f64 %h, %da; cvt.u32.u16 %r, %h;", bits(-0.0), 0, 0, r32, 0x8000},
        {"setp.lt.f16 %p, %ha, %hb;", 0x3C00, 0x4000, 0, pred, 1},
        {"setp.gtu.f16 %p, %ha, %hb;", 0x7E00, 0x4000, 0, pred, 1},
        {"setp.gt.f16 %p, %ha, %hb;", 0x7E00, 0x4000, 0, pred, 0},
        {"setp.lt.f16x2 %p|%q, %ra, %rb;", 0x3C004000, 0x40003C00, 0, pred, 0},
        {"setp.lt.f16x2 %q|%p, %ra, %rb;", 0x3C004000, 0x40003C00, 0, pred, 1},
        {"setp.lt.bf16 %p, %ha, %hb;", 0xBF80, 0x3F80, 0, pred, 1},
        {"set.gt.u32.f16x2 %r, %ra, %rb;", 0x40003C00, 0x3C003C00, 0, r32, 0xFFFF0000},
        {"set.lt.f32.s32 %f, %ra, %rb;", u32(-1), 0, 0, f32, bits(1.0f)},
        {"set.lt.u32.s32 %r, %ra, %rb;", 1, 0, 0, r32, 0},
        {"mov.b16 %h, 0x3C00; add.f16 %h, %h, %ha; cvt.u32.u16 %r, %h;", 0x3C00, 0, 0, r32, 0x4000},
        {"mov.b32 {%ha, %hb}, %ra; add.f16 %h, %ha, %hb; cvt.u32.u16 %r, %h;", 0x40003C00, 0, 0, r32, 0x4200},
        {"st.global.u32 [%out+24], %rb; atom.global.add.noftz.f16x2 %r, [%out+24], %ra; ld.global.u32 %r, [%out+24];",
         0x3C003C00, 0x3C004000, 0, r32, 0x40004200},
        {"st.global.u32 [%out+24], %rb; atom.global.add.noftz.f16x2 %r, [%out+24], %ra;", 0x3C003C00, 0x3C004000, 0, r32,
         0x3C004000},
        {"st.global.u16 [%out+24], %hb; red.global.add.noftz.bf16 [%out+24], %ha; ld.global.u16 %h, [%out+24]; cvt.u32.u16 %r, %h;",
         0x3F80, 0x4000, 0, r32, 0x4040},
    };
    check(std::begin(cases), std::end(cases));
}

// Generic addresses of the parameter block and constant memory, and the
// warp-wide instructions of a warp of one thread.
TEST(PtxSemantics, SpacesAndLoneLanes)
{
    const Case cases[] = {
        {"mov.u64 %x, b; cvta.param.u64 %x, %x; ld.u64 %x, [%x];", 1, 0x1234567890ull, 0, r64, 0x1234567890ull},
        {"mov.u64 %x, c; cvta.param.u64 %x, %x; cvta.to.param.u64 %x, %x; ld.param.u64 %x, [%x];", 0, 0, 77, r64, 77},
        {"cvta.const.u64 %x, %a; cvta.to.const.u64 %x, %x;", 0x5000, 0, 0, r64, 0x5000},
        {"isspacep.global %p, %out;", 0, 0, 0, pred, 1},
        {"isspacep.shared %p, %out;", 0, 0, 0, pred, 0},
        {"cvta.shared.u64 %x, %a; isspacep.shared %p, %x;", 16, 0, 0, pred, 1},
        {"cvta.local.u64 %x, %a; isspacep.local %p, %x;", 16, 0, 0, pred, 1},
        {"cvta.local.u64 %x, %a; isspacep.global %p, %x;", 16, 0, 0, pred, 0},
        {"mov.u64 %x, a; cvta.param.u64 %x, %x; isspacep.param %p, %x;", 0, 0, 0, pred, 1},
        {"shfl.sync.up.b32 %r|%p, %ra, 1, 0, 1;", 9, 0, 0, pred, 0},
        {"shfl.sync.up.b32 %r|%p, %ra, 1, 0, 1;", 9, 0, 0, r32, 9},
        {"shfl.sync.idx.b32 %r|%p, %ra, 0, 31, 1;", 9, 0, 0, pred, 1},
        {"setp.ne.s32 %q, %ra, 0; vote.sync.ballot.b32 %r, %q, 1;", 1, 0, 0, r32, 1},
        {"setp.ne.s32 %q, %ra, 0; vote.sync.ballot.b32 %r, !%q, 1;", 1, 0, 0, r32, 0},
        {"setp.ne.s32 %q, %ra, 0; vote.sync.all.pred %p, %q, 1;", 1, 0, 0, pred, 1},
        {"activemask.b32 %r;", 0, 0, 0, r32, 1},
        {"match.any.sync.b64 %r, %a, 1;", 5, 0, 0, r32, 1},
        {"redux.sync.max.s32 %r, %ra, 1;", u32(-4), 0, 0, r32, u32(-4)},
        {"bar.warp.sync 1; mov.u32 %r, %laneid;", 0, 0, 0, r32, 0},
        {"mov.u32 %r, WARP_SZ;", 0, 0, 0, r32, 32},
        {"mov.u32 %r, %nwarpid;", 0, 0, 0, r32, 32},
        {"mov.u32 %r, %lanemask_ge;", 0, 0, 0, r32, 0xFFFFFFFF},
        {"mov.u32 %r, %clock_hi;", 0, 0, 0, r32, 0},
    };
    check(std::begin(cases), std::end(cases));
}

} // namespace
