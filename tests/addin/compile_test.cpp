// Kernels written in cells and compiled by the run-time compiler for the
// current context's device, launched with typed parameters; the compiler's
// log when the source is wrong; and the Black-Scholes example against its
// formulas computed here.
#include "tests/addin/gpu_fixture.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

Value column(const std::vector<std::string>& lines)
{
    std::vector<Value> cells;
    for (const std::string& l : lines)
        cells.push_back(Value::string(l));
    const int n = static_cast<int>(cells.size());
    return Value::array(n, 1, std::move(cells));
}

Value row(std::vector<double> xs)
{
    std::vector<Value> items;
    for (double x : xs)
        items.push_back(Value::number(x));
    const int n = static_cast<int>(items.size());
    return Value::array(1, n, std::move(items));
}

// Stores each parameter at its place in out, the first scaled by SCALE (an
// option); one line per cell, as a sheet would hold it.
const std::vector<std::string> typed_source = {
    "extern \"C\" __global__ void typed(int a, unsigned b, long long c, unsigned long long d,",
    "                                   float e, double f, char* out)",
    "{",
    "    *(int*)out = a * SCALE;",
    "    *(unsigned*)(out + 4) = b;",
    "    *(long long*)(out + 8) = c;",
    "    *(unsigned long long*)(out + 16) = d;",
    "    *(float*)(out + 24) = e;",
    "    *(double*)(out + 32) = f;",
    "}",
};

class GpuCompile : public Gpu {
protected:
    void SetUp() override
    {
        Gpu::SetUp();
        ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
    }
    std::string only_alert()
    {
        const auto shown = boxes();
        EXPECT_EQ(shown.size(), 1u);
        return shown.empty() ? std::string() : shown[0];
    }
};

TEST_F(GpuCompile, ACompiledKernelGetsEveryParameterType)
{
    const Value module = call("cuModuleCompile", {column(typed_source), Value::string("-DSCALE=3")});
    const Value f = call("cuModuleGetFunction", {module, Value::string("typed")});
    const Value out = call("cuMem", {Value::number(40)});
    ASSERT_TRUE(boxes().empty());
    EXPECT_EQ(call("cuLaunchKernel", {f, Value::number(1), Value::number(1),
                                      row({-5, 4000000000.0, -1099511627776.0, 9007199254740992.0, 1.5, 0.1, out.num}),
                                      Value::string("i32 u32 i64 u64 f32 f64 ptr")}),
              f);
    EXPECT_TRUE(boxes().empty());
    const Value back = call("cuMemcpyDtoH", {out, Value::number(10), Value::string("u32"), Value::number(1)});
    ASSERT_EQ(back.cols, 10);
    const std::uint64_t c = static_cast<std::uint64_t>(-1099511627776LL), d = 1ull << 53;
    const std::uint64_t fb = std::bit_cast<std::uint64_t>(0.1);
    const double expected[10] = {static_cast<std::uint32_t>(-15), 4000000000u, static_cast<std::uint32_t>(c),
                                 static_cast<std::uint32_t>(c >> 32), static_cast<std::uint32_t>(d),
                                 static_cast<std::uint32_t>(d >> 32), std::bit_cast<std::uint32_t>(1.5f), 0,
                                 static_cast<std::uint32_t>(fb), static_cast<std::uint32_t>(fb >> 32)};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(back.items[i].num, expected[i]) << i;

    // Compiled for the device's compute capability (7.5 on the software GPU).
    const std::vector<std::string> loads = trace_of("cuModuleLoadDataEx");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_NE(loads[0].find("= 0 CUDA_SUCCESS"), std::string::npos) << loads[0];

    // The kernels a compiled module holds are offered for a wrong name.
    call("cuModuleGetFunction", {module, Value::string("typd")});
    EXPECT_NE(only_alert().find("\nkernels in the module: typed"), std::string::npos);
}

TEST_F(GpuCompile, CompileErrorsShowTheCompilersLog)
{
    struct Case {
        const char* name;
        Value source;
        const char* options;
        std::vector<std::string> parts; // in the alert, in order
    };
    const Case cases[] = {
        // The error's line is the cell's place in the range.
        {"undefined name",
         column({"extern \"C\" __global__ void k(int* p)", "{ *p = undefined_thing; }"}), "",
         {"cuModuleCompile: Compiling kernel.cu for compute_75 failed (NVRTC_ERROR_COMPILATION):\n",
          "\nline 2 (row 2 of Source): error: identifier \"undefined_thing\" is undefined"}},
        {"a cell of several lines",
         column({"extern \"C\" __global__ void k(int* p)", "{\n *p = nowhere;\n}"}), "",
         {"cuModuleCompile: Compiling kernel.cu for compute_75 failed (NVRTC_ERROR_COMPILATION):\n", "\nline 3 (row 2 of Source, line 2): error: identifier \"nowhere\" is undefined"}},
        {"a row of cells",
         Value::array(1, 3, {Value::string("extern \"C\" __global__ void k(int* p)"), Value::string("{"),
                             Value::string("*p = nowhere; }")}),
         "", {"cuModuleCompile: Compiling kernel.cu for compute_75 failed (NVRTC_ERROR_COMPILATION):\n", "\nline 3 (column 3 of Source): error"}},
        {"one cell: the compiler's own place",
         Value::string("extern \"C\" __global__ void k(int* p) { *p = nowhere; }"), "",
         {"cuModuleCompile: Compiling kernel.cu for compute_75 failed (NVRTC_ERROR_COMPILATION):\n", "\nkernel.cu(1): error: identifier \"nowhere\" is undefined"}},
        {"unknown option", Value::string("extern \"C\" __global__ void k() {}"), "--no-such-option",
         {"cuModuleCompile: the compiler option \"--no-such-option\" is not accepted."}},
        {"an option that writes a file", Value::string("extern \"C\" __global__ void k() {}"),
         "-DN=1 --time=compile.csv", {"cuModuleCompile: the compiler option \"--time=compile.csv\" is not accepted."}},
        {"empty source", column({"", "  "}), "", {"cuModuleCompile: Source is empty."}},
        {"a number for source", Value::number(3), "", {"cuModuleCompile: Source is a number, not a text."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("cuModuleCompile", {c.source, Value::string(c.options)}), Value::number(0));
        const std::string text = only_alert();
        std::size_t at = 0;
        for (const std::string& part : c.parts) {
            at = text.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << "\nin\n" << text;
        }
        EXPECT_EQ(text.rfind(c.parts[0], 0), 0u) << text;
    }
    EXPECT_TRUE(trace_of("cuModuleLoadDataEx").empty());
}

// The call price with the normal distribution from erfc, in double.
double call_price(double s, double k, double r, double v, double t)
{
    const auto n = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
    const double d1 = (std::log(s / k) + (r + v * v / 2) * t) / (v * std::sqrt(t));
    const double d2 = d1 - v * std::sqrt(t);
    return s * n(d1) - k * std::exp(-r * t) * n(d2);
}

TEST_F(Gpu, TheBlackScholesSheetMatchesItsFormulas)
{
    std::ifstream in(BLACK_SCHOLES_SHEET);
    std::ostringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(host->load_workbook(text.str()).empty());
    ASSERT_TRUE(host->calculate().empty());
    EXPECT_TRUE(boxes().empty());
    double largest = 0;
    for (int r = 4; r <= 11; ++r) {
        const std::string n = std::to_string(r);
        SCOPED_TRACE("row " + n);
        double p[5];
        for (int i = 0; i < 5; ++i)
            p[i] = host->cell(std::string(1, static_cast<char>('A' + i)) + n).num;
        const double expected = call_price(p[0], p[1], p[2], p[3], p[4]);
        const Value gpu = host->cell("F" + n), formula = host->cell("I" + n);
        ASSERT_TRUE(gpu.is(xlhost::Type::num)) << xlhost::display(gpu);
        ASSERT_TRUE(formula.is(xlhost::Type::num)) << xlhost::display(formula);
        // The sheet's formulas are double precision; the kernel's are single,
        // so a price is as close as a few roundings of the spot price allow.
        EXPECT_NEAR(formula.num, expected, 1e-12 * p[0]);
        EXPECT_NEAR(gpu.num, expected, 1e-6 * p[0]);
        EXPECT_EQ(host->cell("J" + n).num, std::fabs(gpu.num - formula.num));
        largest = std::max(largest, std::fabs(gpu.num - formula.num));
    }
    EXPECT_EQ(host->cell("J13").num, largest);
    EXPECT_GT(largest, 0) << "single precision differs somewhere";
}

// The toolkit's headers are found as the offline compiler finds them.
TEST_F(GpuCompile, TheToolkitsHeadersNeedNoOptions)
{
    const Value module = call("cuModuleCompile",
                              {column({"#include <cuda_fp16.h>",
                                       "extern \"C\" __global__ void half_of(float* x) { x[0] = __half2float(__float2half(x[0]) * __float2half(0.5f)); }"}),
                               Value::string("")});
    EXPECT_NE(module.num, 0) << only_alert();
    EXPECT_NE(call("cuModuleGetFunction", {module, Value::string("half_of")}).num, 0);
    EXPECT_TRUE(boxes().empty());
}

} // namespace
