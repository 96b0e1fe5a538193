// Memory from nvcc kernels: atomics of every kind in global and shared
// memory, constant tables, pointers between globals, conversions in each
// rounding, and the special registers of time and place.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

class Memory : public ::testing::Test {
protected:
    TestMemory memory;
    std::shared_ptr<ptx::Module> module;

    void SetUp() override
    {
        ptx::LoadResult r = ptx::load(memory_ptx, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        module = r.module;
    }
};

TEST_F(Memory, AtomicsOfEveryKindFromEveryBlock)
{
    const int n = 203, block = 128, blocks = 2;
    std::vector<int> in(n);
    for (int i = 0; i < n; ++i)
        in[i] = i * 7919 % 1000 - 300;
    const std::uint64_t din = memory.upload(in);
    const std::uint64_t u = memory.upload(std::vector<unsigned>{0, 1000, 0, 0, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const std::uint64_t s = memory.upload(std::vector<int>{INT_MAX, INT_MIN, -1, 0, INT_MAX});
    const std::uint64_t w = memory.upload(std::vector<unsigned long long>{0, ~0ull, static_cast<unsigned long long>(LLONG_MIN), 0, 0});
    const std::uint64_t d = memory.upload(std::vector<double>{0}), f = memory.upload(std::vector<float>{0});
    ParamBlock p;
    p.add(din).add(n).add(u).add(s).add(w).add(d).add(f);
    Shape shape;
    shape.grid[0] = blocks;
    shape.block[0] = block;
    shape.dynamic_shared = block * 4;
    ptx::LaunchResult r = launch(*module, "atomics", p, shape, memory);
    ASSERT_EQ(r.code, 0) << r.message;

    unsigned sum = 0, x = 0, umax = 0, inc = 0, dec = 0;
    int smin = INT_MAX, smax = INT_MIN;
    unsigned long long wsum = 0, wmin = ~0ull, total = 0;
    long long wmax = LLONG_MIN;
    double dsum = 0;
    unsigned bins[8] = {};
    for (int v : in) {
        sum += static_cast<unsigned>(v);
        x ^= static_cast<unsigned>(v);
        umax = std::max(umax, static_cast<unsigned>(v));
        inc = inc >= 9 ? 0 : inc + 1;
        dec = (dec == 0 || dec > 5) ? 5 : dec - 1;
        smin = std::min(smin, v);
        smax = std::max(smax, v);
        wsum += static_cast<unsigned long long>(v + 1000);
        wmin = std::min(wmin, static_cast<unsigned long long>(v + 1000));
        wmax = std::max(wmax, static_cast<long long>(v) * -3);
        total += static_cast<unsigned long long>(static_cast<long long>(v));
        dsum += 0.25 * v;
        ++bins[v & 7];
    }
    const auto got_u = memory.download<unsigned>(u, 16);
    EXPECT_EQ(std::vector<unsigned>(got_u.begin(), got_u.begin() + 8),
              (std::vector<unsigned>{sum, 1000u - n, inc, dec, 0, 0xFFFFFFFF, x, umax}));
    EXPECT_EQ(std::vector<unsigned>(got_u.begin() + 8, got_u.end()), std::vector<unsigned>(bins, bins + 8));
    const auto got_s = memory.download<int>(s, 5);
    EXPECT_EQ(got_s[0], smin);
    EXPECT_EQ(got_s[1], smax);
    EXPECT_TRUE(got_s[2] >= 0 && got_s[2] < n) << got_s[2];
    EXPECT_TRUE(got_s[3] >= 1 && got_s[3] <= n) << got_s[3];
    EXPECT_EQ(got_s[4], smin);
    const auto got_w = memory.download<unsigned long long>(w, 5);
    EXPECT_EQ(got_w[0], wsum);
    EXPECT_EQ(got_w[1], wmin);
    EXPECT_EQ(static_cast<long long>(got_w[2]), wmax);
    EXPECT_TRUE(got_w[3] >= 7 && got_w[3] < 7u + n) << got_w[3];
    EXPECT_EQ(got_w[4], total);
    EXPECT_EQ(memory.download<double>(d, 1)[0], dsum);
    EXPECT_EQ(memory.download<float>(f, 1)[0], static_cast<float>(n));

    // The module's own variables, reached through a pointer in another one.
    const std::uint64_t out = memory.upload(std::vector<float>(33)), flag = memory.upload(std::vector<int>{2});
    const std::uint64_t text = memory.upload(std::vector<char>(16, '.'));
    ParamBlock q;
    q.add(out).add(flag).add(text);
    Shape one;
    one.block[0] = 32;
    r = launch(*module, "tables", q, one, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const float weights[4] = {0.5f, -1.25f, 2.0f, 3.5f};
    const double scales[2] = {1e-3, 2.5};
    const short steps[3] = {-7, 300, 12};
    const auto got = memory.download<float>(out, 33);
    for (int t = 0; t < 32; ++t)
        EXPECT_EQ(got[t], as_float(as_float(weights[t % 4] * static_cast<float>(scales[t % 2])) + steps[t % 3]) + 2) << t;
    EXPECT_EQ(got[32], static_cast<float>(100 + n + n));
    const auto chars = memory.download<char>(text, 16);
    EXPECT_EQ(std::string(chars.data(), 5), "alpha");
    EXPECT_EQ(std::string(chars.data() + 8, 4), "beta");
}

float toward_zero(double v)
{
    const float f = static_cast<float>(v);
    return std::fabs(static_cast<double>(f)) > std::fabs(v) ? std::nextafter(f, 0.0f) : f;
}

float upward(double v)
{
    const float f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

float downward(double v)
{
    const float f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}

TEST_F(Memory, ConversionsInEachRounding)
{
    const std::vector<float> x = {2.5f, -2.5f, 3.5f, -0.4f, 1.7f, -1e10f, 1e10f, 0.5f, 1e-3f, -7.75f, 123.456f, 0.0f};
    const std::vector<double> y = {2.5, -3.5, 1.0 + 1e-12, -1e-300, 4.4e9, 1e20, -0.5, 7.0, 1.0 / 3.0, -2.0 / 3.0, 0.1, 1e-40};
    const unsigned n = static_cast<unsigned>(x.size());
    const std::uint64_t dx = memory.upload(x), dy = memory.upload(y);
    const std::uint64_t i32 = memory.upload(std::vector<int>(4 * n)), i64 = memory.upload(std::vector<long long>(2 * n));
    const std::uint64_t f = memory.upload(std::vector<float>(4 * n)), u = memory.upload(std::vector<unsigned>(2 * n));
    ParamBlock p;
    p.add(dx).add(dy).add(i32).add(i64).add(f).add(u);
    Shape s;
    s.block[0] = n;
    ptx::LaunchResult r = launch(*module, "roundings", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const auto gi = memory.download<int>(i32, 4 * n);
    const auto gl = memory.download<long long>(i64, 2 * n);
    const auto gf = memory.download<float>(f, 4 * n);
    const auto gu = memory.download<unsigned>(u, 2 * n);
    auto to_int = [](double v) { return v >= 2147483647.0 ? INT_MAX : v <= -2147483648.0 ? INT_MIN : static_cast<int>(v); };
    auto to_uint = [](double v) { return v <= 0 ? 0u : v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<unsigned>(v); };
    for (unsigned t = 0; t < n; ++t) {
        SCOPED_TRACE(t);
        const float a = x[t];
        const double b = y[t];
        EXPECT_EQ(gi[4 * t], to_int(std::nearbyint(a)));
        EXPECT_EQ(gi[4 * t + 1], to_int(std::trunc(a)));
        EXPECT_EQ(gi[4 * t + 2], to_int(std::floor(a)));
        EXPECT_EQ(gi[4 * t + 3], to_int(std::ceil(a)));
        EXPECT_EQ(gl[2 * t], std::fabs(b) < 9e18 ? static_cast<long long>(std::nearbyint(b)) : b > 0 ? LLONG_MAX : LLONG_MIN);
        EXPECT_EQ(gl[2 * t + 1], static_cast<long long>(std::floor(a)));
        EXPECT_EQ(gf[4 * t], toward_zero(b));
        EXPECT_EQ(gf[4 * t + 1], upward(b));
        EXPECT_EQ(gf[4 * t + 2], downward(static_cast<double>(t) * 16777217.0));
        const double product = static_cast<double>(a) * static_cast<double>(3.1f);
        EXPECT_EQ(gf[4 * t + 3], as_float(toward_zero(product) - upward(product)));
        EXPECT_EQ(gu[2 * t], to_uint(std::nearbyint(as_float(a * 100.0f))));
        EXPECT_EQ(gu[2 * t + 1], to_uint(std::ceil(b)));
    }
}

TEST_F(Memory, SpecialRegistersOfTimeAndPlace)
{
    const unsigned threads = 64, blocks = 20;
    const std::uint64_t out = memory.upload(std::vector<unsigned long long>(8 * threads));
    ParamBlock p;
    p.add(out);
    // Time and launch numbers differ from run to run: each path on its own.
    for (Shape::Paths paths : {Shape::Paths::reference, Shape::Paths::fast}) {
        SCOPED_TRACE(paths == Shape::Paths::fast ? "fast" : "reference");
        Shape s;
        s.paths = paths;
        s.grid[0] = blocks;
        s.block[0] = threads;
        s.dynamic_shared = 100;
        const auto now = [] {
            return static_cast<unsigned long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        };
        const unsigned long long before = now();
        ptx::LaunchResult r = launch(*module, "clocks", p, s, memory);
        const unsigned long long after = now();
        ASSERT_EQ(r.code, 0) << r.message;
        const auto got = memory.download<unsigned long long>(out, 8 * threads);
        for (unsigned t = 0; t < threads; ++t) {
            SCOPED_TRACE(t);
            const unsigned long long* v = got.data() + 8 * t;
            EXPECT_GT(v[0], 0u) << "clock64 stood still";
            EXPECT_TRUE(v[1] >= before && v[1] <= after) << v[1];
            EXPECT_LT(v[2], v[3]);
            EXPECT_EQ(v[3], 16u);
            EXPECT_EQ(v[4], 100u);
            EXPECT_EQ(v[5], 100u); // no static shared memory in this kernel
            EXPECT_EQ(v[6], got[6]);
            EXPECT_EQ(v[7], 1u);
        }
        ptx::LaunchResult again = launch(*module, "clocks", p, s, memory);
        ASSERT_EQ(again.code, 0);
        EXPECT_NE(memory.download<unsigned long long>(out, 8)[6], got[6]) << "two launches with one %gridid";
    }
}

} // namespace
