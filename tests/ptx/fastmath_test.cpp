// A kernel built with --use_fast_math: the approximate instructions within
// the errors the instruction set allows them; a kernel on pairs of halves.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

TEST(FastMath, ApproximateFunctionsWithinTheirErrors)
{
    TestMemory memory;
    ptx::LoadResult loaded = ptx::load(fastmath_ptx, memory);
    ASSERT_EQ(loaded.code, 0) << loaded.message;
    std::vector<float> x, y;
    for (int i = 0; i < 50; ++i) {
        x.push_back(-3.0f + 0.12f * static_cast<float>(i)); // within [-pi, pi] for sin and cos
        y.push_back(0.05f + 0.37f * static_cast<float>(i));
    }
    x.push_back(1e-40f); // a denormal: flushed to zero by the .ftz forms
    y.push_back(2.0f);
    const int n = static_cast<int>(x.size());
    const std::uint64_t dx = memory.upload(x), dy = memory.upload(y), out = memory.upload(std::vector<float>(12 * n));
    ParamBlock p;
    p.add(dx).add(dy).add(out).add(n);
    Shape s;
    s.block[0] = 64;
    ptx::LaunchResult r = launch(*loaded.module, "fast", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const auto got = memory.download<float>(out, 12 * n);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const double a = x[i] == 1e-40f ? 0.0 : x[i], b = y[i];
        const float* o = got.data() + 12 * i;
        struct Check {
            const char* what;
            double want;
            double relative, absolute;
        };
        const Check checks[] = {
            {"expf", std::exp(a), 1e-5, 0},
            {"logf", std::log(b), 0, 1e-6},
            {"sinf", std::sin(a), 0, 1e-6},
            {"cosf", std::cos(a), 0, 1e-6},
            {"tanhf", std::tanh(static_cast<double>(x[i])), 1e-3, 0}, // keeps denormals
            {"sqrtf", std::sqrt(b), 1e-6, 0},
            {"rsqrtf", 1 / std::sqrt(b), 1e-6, 0},
            {"1/b", 1 / b, 1e-6, 0},
            {"a/b", a / b, 1e-6, 0},
            {"saturate", std::fmin(std::fmax(a, 0.0), 1.0), 0, 0},
            {"powf", std::pow(b, a), 1e-4, 0},
            {"exp2f+log2f", std::exp2(a) + std::log2(b), 1e-5, 1e-6},
        };
        for (int k = 0; k < 12; ++k) {
            const double tolerance = checks[k].relative * std::fabs(checks[k].want) + checks[k].absolute;
            EXPECT_NEAR(o[k], checks[k].want, tolerance) << checks[k].what;
        }
    }
}

// Values a half holds exactly, so that the kernel's plumbing (packing,
// conversions, the pair fma) is what is checked; rounding has its own table.
TEST(HalfKernel, PairsOfHalvesFromInlineAssembly)
{
    TestMemory memory;
    ptx::LoadResult loaded = ptx::load(half_ptx, memory);
    ASSERT_EQ(loaded.code, 0) << loaded.message;
    const int n = 128;
    std::vector<float> x(n), y(n);
    for (int i = 0; i < n; ++i) {
        x[i] = 0.5f * static_cast<float>(i) - 20.0f;
        y[i] = 0.25f * static_cast<float>(i % 9);
    }
    const std::uint64_t dx = memory.upload(x), dy = memory.upload(y), out = memory.upload(std::vector<float>(n));
    const std::uint64_t bf = memory.upload(std::vector<std::uint16_t>(n));
    ParamBlock p;
    p.add(-1.5f).add(dx).add(dy).add(out).add(bf).add(n);
    Shape s;
    s.block[0] = 32;
    s.grid[0] = 2;
    ptx::LaunchResult r = launch(*loaded.module, "half_axpy", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const auto got = memory.download<float>(out, n);
    const auto got_bf = memory.download<std::uint16_t>(bf, n);
    for (int i = 0; i < n; ++i) {
        const float want = -1.5f * x[i] + y[i];
        EXPECT_EQ(got[i], want) << i;
        // bf16 is a float's upper half, rounded to nearest even.
        std::uint32_t bits;
        std::memcpy(&bits, &want, 4);
        const std::uint32_t rounded = bits + 0x7FFF + ((bits >> 16) & 1);
        EXPECT_EQ(got_bf[i], static_cast<std::uint16_t>(rounded >> 16)) << i;
    }
}

} // namespace
