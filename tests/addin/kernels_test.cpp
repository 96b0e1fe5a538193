// Modules from PTX text in cells and typed launches through cuLaunchKernel:
// every parameter type as the kernel stores it, a 3-D grid and block read
// back as indices, and every wrong argument refused before the driver.
#include "tests/addin/gpu_fixture.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr bool wide = sizeof(void*) == 8;

// The PTX of this build's address width, written by hand: the toolkit makes
// no 32-bit PTX. "@P" is the pointer type, "@A" the address registers.
std::string for_this_build(std::string text)
{
    const std::pair<std::string, std::string> marks[] = {
        {"@W", wide ? "64" : "32"}, {"@P", wide ? "u64" : "u32"}, {"@A", wide ? "%rd" : "%ra"}};
    for (const auto& [mark, with] : marks)
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.replace(at, mark.size(), with);
    return text;
}

// typed(i32, u32, i64, u64, f32, f64, out): stores each at its place in out
// (0, 4, 8, 16, 24, 32).
const std::string typed_ptx = for_this_build(R"(.version 7.5
.target sm_75
.address_size @W

.visible .entry typed(
	.param .s32 typed_a,
	.param .u32 typed_b,
	.param .s64 typed_c,
	.param .u64 typed_d,
	.param .f32 typed_e,
	.param .f64 typed_f,
	.param .@P typed_out
)
{
	.reg .b32 %r<3>;
	.reg .b64 %rd<5>;
	.reg .b32 %ra<5>;
	.reg .f32 %f<2>;
	.reg .f64 %fd<2>;
	ld.param.s32 %r1, [typed_a];
	ld.param.u32 %r2, [typed_b];
	ld.param.s64 %rd1, [typed_c];
	ld.param.u64 %rd2, [typed_d];
	ld.param.f32 %f1, [typed_e];
	ld.param.f64 %fd1, [typed_f];
	ld.param.@P @A3, [typed_out];
	cvta.to.global.@P @A4, @A3;
	st.global.s32 [@A4], %r1;
	st.global.u32 [@A4+4], %r2;
	st.global.s64 [@A4+8], %rd1;
	st.global.u64 [@A4+16], %rd2;
	st.global.f32 [@A4+24], %f1;
	st.global.f64 [@A4+32], %fd1;
	ret;
}
)");

// where(out): every thread stores tid.x, y, z, ctaid.x, y, z as 6 u32 at
// its place in the launch (blocks in x, y, z order, threads the same within).
const std::string where_ptx = for_this_build(R"(.version 7.5
.target sm_75
.address_size @W

.visible .entry where(
	.param .@P where_out
)
{
	.reg .b32 %r<20>;
	.reg .b64 %rd<6>;
	.reg .b32 %ra<6>;
	ld.param.@P @A1, [where_out];
	cvta.to.global.@P @A2, @A1;
	mov.u32 %r1, %tid.x;
	mov.u32 %r2, %tid.y;
	mov.u32 %r3, %tid.z;
	mov.u32 %r4, %ctaid.x;
	mov.u32 %r5, %ctaid.y;
	mov.u32 %r6, %ctaid.z;
	mov.u32 %r7, %ntid.x;
	mov.u32 %r8, %ntid.y;
	mov.u32 %r9, %ntid.z;
	mov.u32 %r10, %nctaid.x;
	mov.u32 %r11, %nctaid.y;
	mad.lo.s32 %r12, %r6, %r11, %r5;
	mad.lo.s32 %r12, %r12, %r10, %r4;
	mul.lo.s32 %r13, %r7, %r8;
	mul.lo.s32 %r13, %r13, %r9;
	mad.lo.s32 %r14, %r3, %r8, %r2;
	mad.lo.s32 %r14, %r14, %r7, %r1;
	mad.lo.s32 %r15, %r12, %r13, %r14;
	mul.lo.s32 %r16, %r15, 24;
	cvt.@P.u32 @A3, %r16;
	add.s@W @A4, @A2, @A3;
	st.global.u32 [@A4], %r1;
	st.global.u32 [@A4+4], %r2;
	st.global.u32 [@A4+8], %r3;
	st.global.u32 [@A4+12], %r4;
	st.global.u32 [@A4+16], %r5;
	st.global.u32 [@A4+20], %r6;
	ret;
}
)");

// A text as a column of cells, one line each.
Value lines_of(const std::string& text)
{
    std::vector<Value> cells;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        cells.push_back(Value::string(line));
    const int n = static_cast<int>(cells.size());
    return Value::array(n, 1, std::move(cells));
}

Value row(std::vector<Value> items)
{
    const int n = static_cast<int>(items.size());
    return Value::array(1, n, std::move(items));
}

Value numbers(std::vector<double> xs)
{
    std::vector<Value> items;
    for (double x : xs)
        items.push_back(Value::number(x));
    return row(std::move(items));
}

class GpuKernels : public Gpu {
protected:
    Value typed, where, out, stream;
    void SetUp() override
    {
        Gpu::SetUp();
        ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
        const Value typed_module = call("cuModuleLoadData", {lines_of(typed_ptx)});
        const Value where_module = call("cuModuleLoadData", {lines_of(where_ptx)});
        typed = call("cuModuleGetFunction", {typed_module, Value::string("typed")});
        where = call("cuModuleGetFunction", {where_module, Value::string("where")});
        out = call("cuMem", {Value::number(4096)});
        stream = call("cuStream");
        ASSERT_TRUE(boxes().empty());
        ASSERT_NE(typed.num, 0);
        ASSERT_NE(where.num, 0);
    }

    Value launch(Value function, Value grid, Value block, Value args, const std::string& types, double shared = 0,
                 Value on = Value::number(0))
    {
        return call("cuLaunchKernel", {function, grid, block, args, Value::string(types), Value::number(shared), on});
    }

    // The first n 32-bit words of out.
    std::vector<std::uint32_t> words(int n)
    {
        const Value back = call("cuMemcpyDtoH", {out, Value::number(n), Value::string("u32")});
        std::vector<std::uint32_t> w;
        for (const Value& v : back.items)
            w.push_back(static_cast<std::uint32_t>(v.num));
        return w;
    }
};

TEST_F(GpuKernels, EachParameterTypeReachesTheKernelAsItsType)
{
    const double handle = out.num;
    const double address = call("cuMemPtr", {out}).num;
    for (double pointer : {handle, address}) {
        SCOPED_TRACE(pointer == handle ? "buffer handle" : "cuMemPtr address");
        call("cuMemcpyHtoD", {out, numbers(std::vector<double>(10, 0)), Value::string("u32")});
        const Value args = numbers({-5, 4000000000.0, -1099511627776.0, 9007199254740992.0, 1.5, 0.1, pointer});
        EXPECT_EQ(launch(typed, Value::number(1), Value::number(1), args, "i32 u32 i64 u64 f32 f64 ptr"), typed);
        EXPECT_TRUE(boxes().empty());
        const std::uint64_t c = static_cast<std::uint64_t>(-1099511627776LL), d = 1ull << 53;
        const std::uint64_t f = std::bit_cast<std::uint64_t>(0.1);
        const std::vector<std::uint32_t> expected = {
            static_cast<std::uint32_t>(-5), 4000000000u, static_cast<std::uint32_t>(c),
            static_cast<std::uint32_t>(c >> 32), static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(d >> 32),
            std::bit_cast<std::uint32_t>(1.5f), 0, static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(f >> 32)};
        EXPECT_EQ(words(10), expected);
    }
    // The kernel's parameters as the driver got them: one pointer per value.
    const std::vector<std::string> launched = trace_of("cuLaunchKernel");
    ASSERT_EQ(launched.size(), 2u);
    EXPECT_NE(launched[0].find("gridDimX=1, gridDimY=1, gridDimZ=1, blockDimX=1, blockDimY=1, blockDimZ=1, "
                               "sharedMemBytes=0, hStream=0x0"),
              std::string::npos)
        << launched[0];
    EXPECT_NE(launched[0].find("extra=0x0) = 0 "), std::string::npos) << launched[0];
}

TEST_F(GpuKernels, AThreeDimensionalLaunchSeesItsIndices)
{
    const int grid[3] = {2, 3, 2}, block[3] = {2, 2, 2};
    const int threads = 2 * 3 * 2 * 2 * 2 * 2;
    EXPECT_EQ(launch(where, numbers({2, 3, 2}), numbers({2, 2, 2}), row({out}), "ptr", 0, stream), where);
    EXPECT_TRUE(boxes().empty());
    // Read back as one row per thread: tid x, y, z, then ctaid x, y, z.
    const Value back = call("cuMemcpyDtoH", {out, Value::number(threads * 6), Value::string("u32"),
                                             Value::number(threads)});
    ASSERT_EQ(back.rows, threads);
    ASSERT_EQ(back.cols, 6);
    int i = 0;
    for (int bz = 0; bz < grid[2]; ++bz)
        for (int by = 0; by < grid[1]; ++by)
            for (int bx = 0; bx < grid[0]; ++bx)
                for (int tz = 0; tz < block[2]; ++tz)
                    for (int ty = 0; ty < block[1]; ++ty)
                        for (int tx = 0; tx < block[0]; ++tx, ++i) {
                            const int expected[6] = {tx, ty, tz, bx, by, bz};
                            for (int k = 0; k < 6; ++k)
                                ASSERT_EQ(back.items[i * 6 + k].num, expected[k]) << "thread " << i << ", " << k;
                        }
    const std::vector<std::string> launched = trace_of("cuLaunchKernel");
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_NE(launched[0].find("gridDimX=2, gridDimY=3, gridDimZ=2, blockDimX=2, blockDimY=2, blockDimZ=2"),
              std::string::npos)
        << launched[0];
    EXPECT_EQ(launched[0].find("hStream=0x0,"), std::string::npos) << "on the stream: " << launched[0];
}

TEST_F(GpuKernels, WrongArgumentsAreNamedAndNothingIsLaunched)
{
    const Value seven = numbers({1, 2, 3, 4, 5, 6, out.num});
    const std::string types = "i32 u32 i64 u64 f32 f64 ptr";
    auto with = [&](std::size_t i, Value v) {
        Value args = seven;
        args.items[i] = std::move(v);
        return args;
    };
    struct Case {
        const char* name;
        std::vector<Value> args; // Function, Grid, Block, Args, Types, SharedMemBytes, Stream
        std::string text;        // the alert's start
    };
    const Value one = Value::number(1), zero = Value::number(0);
    const Value t = Value::string(types);
    const std::vector<Case> cases = {
        {"stale function", {Value::number(12345), one, one, seven, t},
         "cuLaunchKernel: Function 12345 is not a kernel function"},
        {"a module for a function", {call("cuModuleLoadData", {lines_of(where_ptx)}), one, one, seven, t},
         "cuLaunchKernel: Function "},
        {"fewer types", {typed, one, one, seven, Value::string("i32 u32 i64 u64 f32 f64")},
         "cuLaunchKernel: 7 values in Args but 6 types in Types; give one type name per value."},
        {"no types", {typed, one, one, seven}, "cuLaunchKernel: 7 values in Args but 0 types in Types"},
        {"unknown type", {typed, one, one, seven, Value::string("i32 u32 int u64 f32 f64 ptr")},
         "cuLaunchKernel: type 3 \"int\" is not one of i32 u32 i64 u64 f32 f64 ptr."},
        {"i32 fraction", {typed, one, one, with(0, Value::number(3.5)), t},
         "cuLaunchKernel: value 1 of Args, 3.5, is not a whole number, as i32 needs."},
        {"i32 too large", {typed, one, one, with(0, Value::number(2147483648.0)), t},
         "cuLaunchKernel: value 1 of Args, 2147483648, is outside the range of i32 (-2147483648 to 2147483647)."},
        {"u32 negative", {typed, one, one, with(1, Value::number(-1)), t},
         "cuLaunchKernel: value 2 of Args, -1, is outside the range of u32 (0 to 4294967295)."},
        {"i64 too large", {typed, one, one, with(2, Value::number(1e19)), t},
         "cuLaunchKernel: value 3 of Args, 1e+19, is outside the range of i64"},
        {"u64 negative", {typed, one, one, with(3, Value::number(-2)), t},
         "cuLaunchKernel: value 4 of Args, -2, is outside the range of u64"},
        {"f32 too large", {typed, one, one, with(4, Value::number(1e39)), t},
         "cuLaunchKernel: value 5 of Args, 1e+39, is outside the range of f32"},
        {"stale buffer", {typed, one, one, with(6, Value::number(12345)), t},
         "cuLaunchKernel: value 7 of Args 12345 is not device memory"},
        {"a stream for a buffer", {typed, one, one, with(6, stream), t},
         "cuLaunchKernel: value 7 of Args " + xlhost::display(stream) + " is not device memory: it names a stream."},
        {"text in Args", {typed, one, one, with(1, Value::string("2")), t},
         "cuLaunchKernel: value 2 of Args is a text, not a number."},
        {"empty cell in Args", {typed, one, one, with(1, Value{}), t},
         "cuLaunchKernel: value 2 of Args is empty, not a number."},
        {"four grid numbers", {typed, numbers({1, 1, 1, 1}), one, seven, t},
         "cuLaunchKernel: Grid has 4 numbers; give 1 to 3 (x, y, z)."},
        {"grid fraction", {typed, numbers({2, 1.5}), one, seven, t},
         "cuLaunchKernel: value 2 of Grid, 1.5, is not a whole number of threads or blocks."},
        {"grid 0", {typed, zero, one, seven, t}, "cuLaunchKernel: the grid's x size 0 must be at least 1."},
        {"block past the device", {typed, one, Value::number(2048), seven, t},
         "cuLaunchKernel: the block's x size 2048 is more than the device's 1024."},
        {"too many threads", {typed, one, numbers({64, 32}), seven, t},
         "cuLaunchKernel: a block of 64 x 32 x 1 has 2048 threads, more than the device's 1024."},
        {"grid z past the device", {typed, numbers({1, 1, 70000}), one, seven, t},
         "cuLaunchKernel: the grid's z size 70000 is more than the device's 65535."},
        {"shared past the device", {typed, one, one, seven, t, Value::number(65536)},
         "cuLaunchKernel: 65536 bytes of shared memory are more than the device's 49152 per block."},
        {"shared fraction", {typed, one, one, seven, t, Value::number(0.5)},
         "cuLaunchKernel: SharedMemBytes 0.5 is not a whole number of bytes."},
        {"stale stream", {typed, one, one, seven, t, zero, Value::number(12345)},
         "cuLaunchKernel: Stream 12345 is not a stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("cuLaunchKernel", c.args), Value::number(0));
        const auto shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].rfind(c.text, 0), 0u) << shown[0];
        EXPECT_TRUE(trace_of("cuLaunchKernel").empty());
    }
}

TEST_F(GpuKernels, ADriverFailureNamesTheShape)
{
    // A failure that leaves the context usable: the unusable one has a line more.
    ASSERT_EQ(simcuda_set_fail("cuLaunchKernel:0:1"), 0);
    launch(where, numbers({2, 1}), numbers({4, 2, 1}), row({out}), "ptr", 64);
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    const std::string tail =
        "kernel: 'where'\ngrid: 2 x 1 x 1\nblock: 4 x 2 x 1\nshared memory bytes: 64\nparameters: 1";
    EXPECT_NE(shown[0].find("driver: CUDA_ERROR_INVALID_VALUE (1): "), std::string::npos) << shown[0];
    EXPECT_EQ(shown[0].substr(shown[0].size() - std::min(shown[0].size(), tail.size())), tail) << shown[0];
}

TEST_F(GpuKernels, ModulesFromTextSayWhatTheyHoldAndWhatIsWrong)
{
    // A missing kernel: the ones the text declares are offered.
    const Value module = call("cuModuleLoadData", {lines_of(typed_ptx)});
    call("cuModuleGetFunction", {module, Value::string("nope")});
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("\nkernel: nope\nkernels in the module: typed"), std::string::npos) << shown[0];

    struct Case {
        const char* name;
        Value image;
        std::string text;
    };
    const Case cases[] = {
        {"nothing", Value::string(" "), "cuModuleLoadData: Image is empty."},
        {"empty cells", Value::array(2, 1, {Value{}, Value::string("")}), "cuModuleLoadData: Image is empty."},
        {"a number in the range", Value::array(2, 1, {Value::string(".version 7.5"), Value::number(3)}),
         "cuModuleLoadData: value 2 of Image is a number, not a text."},
        {"an unknown instruction", lines_of(".version 7.5\n.target sm_75\n.address_size 64\n.visible .entry k()\n{\nfrob.u32 %r1;\n}"),
         "driver: CUDA_ERROR_INVALID_PTX (218): a PTX JIT compilation failed\nimage bytes: 82\ndriver log: line 6: unsupported instruction 'frob.u32'"},
        {"not PTX", lines_of("not a module\nat all"), "function: cu::Module::Module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("cuModuleLoadData", {c.image}), Value::number(0));
        shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find(c.text), std::string::npos) << shown[0];
    }
    // The driver's refusal says how much it was given: the text and its end.
    EXPECT_NE(shown[0].find("\nimage bytes: 20"), std::string::npos) << shown[0];
}

} // namespace
