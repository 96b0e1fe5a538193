#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace ptx = simcuda::ptx;
using ptx_test::TestMemory;

namespace {

struct ParamCase {
    const char* name;
    std::uint32_t offset, size, align;
};

TEST(PtxLoad, NvccKernelsDeclareTheirParameterBlocks)
{
    struct Case {
        const char* text;
        const char* entry;
        std::vector<ParamCase> params;
        std::uint32_t bytes;
    };
    const Case cases[] = {
        {ptx_test::saxpy_ptx, "saxpy", {{"saxpy_param_0", 0, 4, 4}, {"saxpy_param_1", 4, 4, 4},
                                        {"saxpy_param_2", 8, 8, 8}, {"saxpy_param_3", 16, 8, 8}}, 24},
        {ptx_test::vecadd_ptx, "vecadd", {{"vecadd_param_0", 0, 8, 8}, {"vecadd_param_1", 8, 8, 8},
                                          {"vecadd_param_2", 16, 8, 8}, {"vecadd_param_3", 24, 4, 4}}, 28},
        {ptx_test::reduce_ptx, "reduce", {{"reduce_param_0", 0, 8, 8}, {"reduce_param_1", 8, 8, 8},
                                          {"reduce_param_2", 16, 4, 4}}, 20},
        {ptx_test::grid2d_ptx, "grid2d", {{"grid2d_param_0", 0, 8, 8}, {"grid2d_param_1", 8, 4, 4},
                                          {"grid2d_param_2", 12, 4, 4}}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        TestMemory memory;
        ptx::LoadResult r = ptx::load(c.text, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        ASSERT_TRUE(r.module);
        EXPECT_EQ(ptx::address_size(*r.module), 64);
        const auto& entries = ptx::entries(*r.module);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, c.entry);
        EXPECT_EQ(entries[0].param_bytes, c.bytes);
        ASSERT_EQ(entries[0].params.size(), c.params.size());
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            SCOPED_TRACE(c.params[i].name);
            EXPECT_EQ(entries[0].params[i].name, c.params[i].name);
            EXPECT_EQ(entries[0].params[i].offset, c.params[i].offset);
            EXPECT_EQ(entries[0].params[i].size, c.params[i].size);
            EXPECT_EQ(entries[0].params[i].align, c.params[i].align);
        }
    }
}

// Pointers are 4 bytes; a struct parameter is aligned as declared.
TEST(PtxLoad, ThirtyTwoBitEntriesAndOddParameterLayouts)
{
    const char* text = R"(
.version 6.0
.target sm_30
.address_size 32

.shared .align 4 .b8 table[64];

.visible .entry first(.param .u32 p, .param .u8 flag, .param .align 8 .b8 pair[16], .param .u16 tail)
{
    ret;
}

.entry second()
{
    .shared .align 8 .f64 cache[3];
    exit;
}
)";
    TestMemory memory;
    ptx::LoadResult r = ptx::load(text, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(ptx::address_size(*r.module), 32);
    const auto& e = ptx::entries(*r.module);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].name, "first");
    ASSERT_EQ(e[0].params.size(), 4u);
    EXPECT_EQ(e[0].params[1].offset, 4u);
    EXPECT_EQ(e[0].params[1].size, 1u);
    EXPECT_EQ(e[0].params[2].offset, 8u);
    EXPECT_EQ(e[0].params[2].size, 16u);
    EXPECT_EQ(e[0].params[2].align, 8u);
    EXPECT_EQ(e[0].params[3].offset, 24u);
    EXPECT_EQ(e[0].param_bytes, 26u);
    EXPECT_EQ(e[0].static_shared, 64u);
    EXPECT_EQ(e[1].name, "second");
    EXPECT_TRUE(e[1].params.empty());
    EXPECT_EQ(e[1].param_bytes, 0u);
    EXPECT_EQ(e[1].static_shared, 64u + 24u);
}

TEST(PtxLoad, RefusesWhatItCannotRunNamingTheLine)
{
    struct Case {
        const char* label;
        std::string body; // after a valid header on lines 1-3
        const char* message;
    };
    const Case cases[] = {
        {"unknown instruction", ".entry k()\n{\n .reg .b32 %r<2>;\n .reg .b64 %rd<2>;\n frob.b32 %r1, %r1;\n}\n",
         "line 8: unsupported instruction 'frob.b32'"},
        // Decoded, but its operation has no meaning for the type.
        {"arithmetic on predicates", ".entry k()\n{\n .reg .pred %p<2>;\n\n add.pred %p1, %p1, %p1;\n}\n",
         "line 8: unsupported instruction 'add.pred'"},
        {"high half of a float product", ".entry k()\n{\n .reg .f32 %f<3>;\n\n mul.hi.f32 %f1, %f1, %f2;\n}\n",
         "line 8: unsupported instruction 'mul.hi.f32': .hi, .lo and .wide are forms of integer multiplies"},
        {"wide float multiply-add", ".entry k()\n{\n .reg .f64 %d<4>;\n\n mad.wide.f64 %d1, %d1, %d2, %d3;\n}\n",
         "line 8: unsupported instruction 'mad.wide.f64': .hi, .lo and .wide are forms of integer multiplies"},
        {"wide half multiply", ".entry k()\n{\n .reg .b16 %h<3>;\n\n mul.wide.f16 %h1, %h1, %h2;\n}\n",
         "line 8: unsupported instruction 'mul.wide.f16': .hi, .lo and .wide are forms of integer multiplies"},
        {"bit count of a predicate", ".entry k()\n{\n .reg .pred %p<2>;\n .reg .b32 %r<2>;\n popc.pred %r1, %p1;\n}\n",
         "line 8: unsupported instruction 'popc.pred'"},
        {"texture", ".entry k(.param .u64 t)\n{\n .reg .f32 %f<7>;\n\n tex.2d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [t, {%f5, %f6}];\n}\n",
         "line 8: texture instructions are not supported"},
        {"texture query", ".entry k(.param .u64 t)\n{\n .reg .b32 %r<2>;\n\n txq.width.b32 %r1, [t];\n}\n",
         "line 8: texture instructions are not supported"},
        {"surface", ".entry k(.param .u64 s)\n{\n .reg .b32 %r<2>;\n\n suld.b.1d.b32.trap {%r1}, [s, {%r1}];\n}\n",
         "line 8: surface instructions are not supported"},
        {"external function", ".extern .func (.param .b64 r) cudaGetParameterBuffer(.param .b64 n);\n.entry k()\n{\n .param .b64 n;\n"
                              " .param .b64 r;\n call.uni (r), cudaGetParameterBuffer, (n);\n}\n",
         "line 9: unsupported: call to external function 'cudaGetParameterBuffer'"},
        {"call argument count", ".func f(.param .b32 x)\n{\n ret;\n}\n.entry k()\n{\n call.uni f;\n}\n",
         "line 10: 'f' takes 1 arguments, not 0"},
        {"undeclared register", ".entry k()\n{\n mov.u32 %r1, 5;\n}\n", "line 6: '%r1' is not a register"},
        {"unknown label", ".entry k()\n{\n bra nowhere;\n}\n", "line 6: unknown label 'nowhere'"},
        {"missing semicolon", ".entry k()\n{\n .reg .b32 %r<2>;\n mov.u32 %r1, 5\n ret;\n}\n",
         "line 8: expected ';' after 'mov.u32' operands, found 'ret'"},
        {"unclosed body", ".entry k()\n{\n ret;\n", "line 5: entry 'k' has no closing '}'"},
        {"bad character", ".entry k()\n{\n ret; #\n}\n", "line 6: unexpected character"},
        {"unknown special register", ".entry k()\n{\n .reg .b32 %r<2>;\n mov.u32 %r1, %envreg3;\n}\n",
         "line 7: unknown or unsupported register '%envreg3'"},
        {"wrong operand count", ".entry k()\n{\n .reg .b32 %r<2>;\n add.s32 %r1, %r1;\n}\n",
         "line 7: 'add.s32' takes 3 operands, not 2"},
        {"section", ".section .debug_info { }\n", "line 4: unsupported directive '.section'"},
        {"register flood", ".entry k()\n{\n .reg .b32 %r<9000>;\n}\n", "line 6: too many registers"},
        {"array size overflow", ".global .u32 big[65536][65536][65536];\n", "line 4: array too large"},
        {"alignment", ".global .align 3 .u32 x;\n", "line 4: .align 3 is not a power of two up to 4096"},
        {"nested initializer", ".global .u32 x[1] = " + std::string(200, '{') + "1" + std::string(200, '}') + ";\n",
         "line 4: initializer nested too deeply"},
        {"local memory", ".entry k()\n{\n .local .b8 depot[1000000];\n}\n",
         "line 6: unsupported: more than 65536 bytes of local memory per thread"},
        {"parameter block", ".entry k(.param .b8 p[70000])\n{\n}\n", "line 4: parameters larger than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestMemory memory;
        const std::string text = std::string(".version 7.0\n.target sm_75\n.address_size 64\n") + c.body;
        ptx::LoadResult r = ptx::load(text, memory);
        EXPECT_EQ(r.code, 218);
        EXPECT_FALSE(r.module);
        EXPECT_EQ(r.message, c.message);
    }
}

// Text that ends anywhere is an error naming a line, never a reader that
// waits for more.
TEST(PtxLoad, TruncatedTextIsRefused)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {".version 7.0\n.target sm_75\n.pragma", "line 3: '.pragma' has no closing ';'"},
        {".version 7.0\n.target sm_75\n.pragma \"nounroll\"", "line 3: '.pragma' has no closing ';'"},
        {".version 7.0\n.target sm_75\n.entry k() .pragma", "line 3: '.pragma' has no closing ';'"},
        {".version 7.0\n.target sm_75\n.entry k()\n{\n.pragma \"nounroll\"", "line 5: '.pragma' has no closing ';'"},
        {".version 7.0\n.target sm_75\n.entry k()\n{\n{ .callprototype", "line 5: '.callprototype' has no closing ';'"},
        {".version 7.0\n.target sm_75\n.entry k(", "line 3: expected '.param' before 'end of file'"},
        {".version 7.0\n.target sm_75\n.entry k(.param .u32", "line 3: expected a name before 'end of file'"},
        {".version 7.0\n.target sm_75\n.entry k() .maxntid 32,", "line 3: expected '{' before 'end of file'"},
        {".version 7.0\n.target sm_75\n.entry k()\n{\n mov.u32", "line 5: unexpected 'end of file'"},
        {".version 7.0\n.target sm_75\n.entry k()\n{\n ret;", "line 4: entry 'k' has no closing '}'"},
        {".version 7.0\n.target sm_75\n.entry k()\n{\n .reg .b32 %r<2>;\n mov.u32 %r1,", "line 6: unexpected 'end of file'"},
        {".version 7.0\n.target sm_75\n.func f(", "line 3: expected '.param' before 'end of file'"},
        {".version 7.0\n.target sm_75\n.func (.param .b32 r) f", "line 3: expected '{' before 'end of file'"},
        {".version 7.0\n.target sm_75\n.global .u32 x[2] = {1,", "line 3: expected a number before 'end of file'"},
        {".version 7.0\n.target sm_75\n.global .u64 p = generic(", "line 3: expected a name before 'end of file'"},
        {".version 7.0\n.target", "line 2: expected a name before 'end of file'"},
        {".version", "line 1: bad .version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TestMemory memory;
        ptx::LoadResult r = ptx::load(c.text, memory);
        EXPECT_EQ(r.code, 218);
        EXPECT_EQ(r.message, c.message);
    }
}

// What the run-time compiler makes for a newer device (PTX 9, sm_90) loads
// and runs: a warp sum of lengths and a printf.
TEST(PtxLoad, RunTimeCompilerOutputRuns)
{
    TestMemory memory;
    ptx::LoadResult r = ptx::load(ptx_test::nvrtc90_ptx, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const int n = 64;
    std::vector<float> in(2 * n);
    for (int i = 0; i < n; ++i) {
        in[2 * i] = 3.0f * static_cast<float>(i % 5);
        in[2 * i + 1] = 4.0f * static_cast<float>(i % 5);
    }
    const std::uint64_t din = memory.upload(in), out = memory.upload(std::vector<float>(n));
    ptx_test::ParamBlock p;
    p.add(din).add(out).add(n);
    ptx_test::Shape s;
    s.block[0] = n;
    ptx::LaunchResult run = ptx_test::launch(*r.module, "norms", p, s, memory);
    ASSERT_EQ(run.code, 0) << run.message;
    EXPECT_EQ(run.output, "n=64\n");
    const std::vector<float> got = memory.download<float>(out, n);
    for (int i = 0; i < n; ++i) {
        float sum = 0;
        for (int j = i / 32 * 32; j < i / 32 * 32 + 32; ++j)
            sum += 5.0f * static_cast<float>(j % 5);
        EXPECT_NEAR(got[i], sum, 1e-3f) << i;
    }
}

TEST(PtxLoad, RefusesABadHeader)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {".version 7.0\n.target sm_75\n.address_size 16\n", "line 3: .address_size 16 is not 32 or 64"},
        {".target sm_75\n.entry k() { ret; }\n", "line 1: missing .version"},
        {".version 7.0\n.entry k() { ret; }\n", "line 2: missing .target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TestMemory memory;
        ptx::LoadResult r = ptx::load(c.text, memory);
        EXPECT_EQ(r.code, 218);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(PtxLoad, TellsPtxFromOtherFiles)
{
    EXPECT_TRUE(ptx::looks_like_ptx(ptx_test::saxpy_ptx));
    EXPECT_TRUE(ptx::looks_like_ptx("\n// comment\n.version 7.0\n"));
    EXPECT_FALSE(ptx::looks_like_ptx("\x7f" "ELF\x02\x01\x01"));
    EXPECT_FALSE(ptx::looks_like_ptx(".target sm_75\n.version 7.0\n"));
    EXPECT_FALSE(ptx::looks_like_ptx(""));
}

// Initialisers of each type, numbers rounded to halves, and the address of
// another variable (as nvcc writes pointer tables of strings).
TEST(PtxLoad, InitialisersOfEveryType)
{
    const char* text = R"(.version 7.0
.target sm_75
.address_size 64
.global .align 8 .f64 d = 0d3FF8000000000000;
.global .align 4 .f32 f[2] = {0.25, 0f40000000};
.global .s8 c[3] = {-1, 2, -3};
.global .align 2 .f16 hf = 1.5;
.global .align 4 .bf16x2 pair = 2.0;
.global .align 2 .b16 raw = 0x3C00;
.global .align 8 .u64 ptr[2] = {generic(f) + 4, d};
.visible .entry k(.param .u64 out)
{
    .reg .b64 %o, %p, %x;
    .reg .b32 %r;
    .reg .b16 %h;
    ld.param.u64 %o, [out];
    ld.global.u64 %x, [d];
    st.global.u64 [%o], %x;
    ld.global.u64 %x, [f];
    st.global.u64 [%o+8], %x;
    ld.global.s8 %r, [c+2];
    st.global.u32 [%o+16], %r;
    ld.global.b16 %h, [hf];
    st.global.b16 [%o+20], %h;
    ld.global.b16 %h, [raw];
    st.global.b16 [%o+22], %h;
    ld.global.b32 %r, [pair];
    st.global.b32 [%o+24], %r;
    ld.global.u64 %p, [ptr];
    ld.f32 %r, [%p];
    st.global.b32 [%o+28], %r;
    ld.global.u64 %p, [ptr+8];
    ld.u64 %x, [%p];
    st.global.u64 [%o+32], %x;
    ret;
}
)";
    TestMemory memory;
    ptx::LoadResult r = ptx::load(text, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::uint64_t out = memory.upload(std::vector<std::uint8_t>(40));
    ptx_test::ParamBlock p;
    p.add(out);
    ptx::LaunchResult run = ptx_test::launch(*r.module, "k", p, ptx_test::Shape{}, memory);
    ASSERT_EQ(run.code, 0) << run.message;
    const std::vector<std::uint8_t> got = memory.download<std::uint8_t>(out, 40);
    auto at = [&](std::size_t offset, auto value) {
        std::memcpy(&value, got.data() + offset, sizeof value);
        return value;
    };
    EXPECT_EQ(at(0, 0.0), 1.5);
    EXPECT_EQ(at(8, 0.0f), 0.25f);
    EXPECT_EQ(at(12, 0.0f), 2.0f);
    EXPECT_EQ(at(16, std::int32_t{}), -3);
    EXPECT_EQ(at(20, std::uint16_t{}), 0x3E00);
    EXPECT_EQ(at(22, std::uint16_t{}), 0x3C00);
    EXPECT_EQ(at(24, std::uint32_t{}), 0x40004000u);
    EXPECT_EQ(at(28, 0.0f), 2.0f);
    EXPECT_EQ(at(32, 0.0), 1.5);
}

// Module variables live in device memory from load until the module goes,
// and a module that fails to load keeps none.
TEST(PtxLoad, ModuleVariablesOwnDeviceMemory)
{
    const std::string good = ".version 7.0\n.target sm_75\n.address_size 64\n"
                             ".global .align 4 .u32 counts[4] = {1, 2, 3, 4};\n"
                             ".const .align 8 .f64 scale = 0.5;\n"
                             ".visible .entry k() { ret; }\n";
    TestMemory memory;
    {
        ptx::LoadResult r = ptx::load(good, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(memory.live(), 2u);
    }
    EXPECT_EQ(memory.live(), 0u);
    ptx::LoadResult bad = ptx::load(good + "bogus;\n", memory);
    EXPECT_EQ(bad.code, 218);
    EXPECT_EQ(memory.live(), 0u);
}

} // namespace
