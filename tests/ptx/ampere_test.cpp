// Instructions of newer devices from an nvcc kernel (sm_80): copies into
// shared memory ahead of the threads, a 16-bit compare-and-swap and the SIMD
// video instructions, each against what the programming guide says of the
// intrinsic or the instruction.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

class Ampere : public ::testing::Test {
protected:
    TestMemory memory;
    std::shared_ptr<ptx::Module> module;

    void SetUp() override
    {
        ptx::LoadResult r = ptx::load(ampere_ptx, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        module = r.module;
    }
};

TEST_F(Ampere, AsynchronousCopiesLandBeforeTheWait)
{
    std::vector<int> in(512);
    for (int i = 0; i < 512; ++i)
        in[i] = i * 37 - 5000;
    const std::uint64_t pin = memory.upload(in);
    for (int keep : {16, 0, 3, 7, 12}) {
        SCOPED_TRACE(keep);
        const std::uint64_t out = memory.upload(std::vector<int>(12 * 64, -1));
        ParamBlock p;
        p.add(pin).add(out).add(keep);
        Shape s;
        s.block[0] = 64;
        ptx::LaunchResult r = launch(*module, "staged", p, s, memory);
        ASSERT_EQ(r.code, 0) << r.message;
        const std::vector<int> got = memory.download<int>(out, 12 * 64);
        for (int t = 0; t < 64; ++t) {
            int partial[4] = {};
            std::memcpy(partial, &in[4 * t], static_cast<std::size_t>(keep)); // the rest zeros
            const std::vector<int> want = {in[63 - t], in[2 * t], in[2 * t + 1], in[4 * t], in[4 * t + 3], partial[0], partial[1],
                                           partial[2], partial[3], in[256 + 4 * t], in[256 + 4 * t + 3], in[511 - t]};
            ASSERT_EQ(std::vector<int>(got.begin() + 12 * t, got.begin() + 12 * t + 12), want) << "thread " << t;
        }
    }
    // A source past its allocation fails the launch like a load.
    const std::uint64_t short_in = memory.upload(std::vector<int>(256)), out = memory.upload(std::vector<int>(12 * 64));
    ParamBlock p;
    p.add(short_in).add(out).add(16);
    Shape s;
    s.block[0] = 64;
    ptx::LaunchResult r = launch(*module, "staged", p, s, memory);
    EXPECT_EQ(r.code, 700);
    EXPECT_NE(r.message.find("(global load of 4 bytes"), std::string::npos) << r.message; // the block copy goes 4 bytes at a time
}

TEST_F(Ampere, SixteenBitCompareAndSwapTakesTurns)
{
    const int n = 200;
    const std::vector<unsigned short> start = {0xFFFE, 5, 0, 100, 7}; // the first wraps past 0xFFFF
    const std::uint64_t slots = memory.upload(start), seen = memory.upload(std::vector<unsigned>(8 + n));
    ParamBlock p;
    p.add(slots).add(seen).add(n);
    Shape s;
    s.block[0] = 64;
    s.grid[0] = (n + 63) / 64;
    ptx::LaunchResult r = launch(*module, "cas16", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    std::vector<unsigned> histogram(8, 0);
    std::vector<unsigned short> end = start;
    for (int i = 0; i < n; ++i)
        ++histogram[end[i % 4]++ % 8];
    EXPECT_EQ(memory.download<unsigned short>(slots, 5), end);
    const std::vector<unsigned> got = memory.download<unsigned>(seen, 8 + n);
    EXPECT_EQ(std::vector<unsigned>(got.begin(), got.begin() + 8), histogram);
    EXPECT_EQ(std::vector<unsigned>(got.begin() + 8, got.end()), std::vector<unsigned>(n, 7)); // the failed compares
}

// Piece i of x, 8 or 16 bits, with or without its sign.
int piece(unsigned x, int i, int bits, bool sign)
{
    const unsigned v = (x >> (i * bits)) & ((1u << bits) - 1);
    return sign && (v >> (bits - 1)) ? static_cast<int>(v) - (1 << bits) : static_cast<int>(v);
}

// The pieces of f(piece of x, piece of y), each cut to its width.
unsigned per_piece(unsigned x, unsigned y, int bits, bool sign, const std::function<int(int, int)>& f)
{
    unsigned r = 0;
    for (int i = 0; i < 32 / bits; ++i)
        r |= (static_cast<unsigned>(f(piece(x, i, bits, sign), piece(y, i, bits, sign))) & ((1u << bits) - 1)) << (i * bits);
    return r;
}

unsigned sum_pieces(unsigned x, unsigned y, unsigned z, bool sign, const std::function<int(int, int)>& f)
{
    for (int i = 0; i < 4; ++i)
        z += static_cast<unsigned>(f(piece(x, i, 8, sign), piece(y, i, 8, sign)));
    return z;
}

TEST_F(Ampere, SimdVideoInstructionsWorkPieceByPiece)
{
    std::vector<unsigned> a = {0, 0xFFFFFFFFu, 0x80808080u, 0x7F7F7F7Fu, 0x80007FFFu, 0x01FF7F80u};
    std::vector<unsigned> b = {0, 0x01010101u, 0x7F7F7F7Fu, 0x80808080u, 0x7FFF8000u, 0xFF0180FFu};
    std::vector<unsigned> c = {0, 1, 0xFFFFFFFFu, 100, 0x80000000u, 3};
    std::mt19937 random(4);
    while (a.size() < 64) {
        a.push_back(random()), b.push_back(random()), c.push_back(random());
    }
    const int n = static_cast<int>(a.size());
    const std::uint64_t pa = memory.upload(a), pb = memory.upload(b), pc = memory.upload(c), out = memory.upload(std::vector<unsigned>(16 * n));
    ParamBlock p;
    p.add(pa).add(pb).add(pc).add(out).add(n);
    Shape s;
    s.block[0] = 64;
    ptx::LaunchResult r = launch(*module, "simd", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<unsigned> got = memory.download<unsigned>(out, 16 * n);
    const auto clamp = [](int lo, int hi) { return [lo, hi](int v) { return std::clamp(v, lo, hi); }; };
    const auto s8 = clamp(-128, 127), u8 = clamp(0, 255), s16 = clamp(-32768, 32767);
    const auto average = [](int p, int q) { return p + q >= 0 ? (p + q + 1) >> 1 : (p + q) >> 1; }; // halves away from zero
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const unsigned x = a[i], y = b[i], z = c[i];
        const std::vector<unsigned> want = {
            per_piece(x, y, 8, false, [](int p, int q) { return std::abs(p - q); }),
            per_piece(x, y, 8, true, [](int p, int q) { return std::abs(p - q); }),
            per_piece(x, y, 8, false, [](int p, int q) { return p + q; }),
            per_piece(x, y, 8, true, [&](int p, int q) { return s8(p + q); }),
            per_piece(x, y, 8, false, [&](int p, int q) { return u8(p + q); }),
            per_piece(x, y, 16, true, [&](int p, int q) { return s16(p - q); }),
            per_piece(x, y, 8, false, [](int p, int q) { return p - q; }),
            per_piece(x, y, 8, false, average),
            per_piece(x, y, 16, true, average),
            per_piece(x, y, 8, true, [](int p, int q) { return std::min(p, q); }),
            per_piece(x, y, 16, false, [](int p, int q) { return std::max(p, q); }),
            per_piece(x, y, 8, false, [](int p, int q) { return p > q ? 1 : 0; }),
            per_piece(x, y, 16, true, [](int p, int q) { return p <= q ? 1 : 0; }),
            sum_pieces(x, y, z, false, [](int p, int q) { return std::abs(p - q); }),
            sum_pieces(x, y, z, true, [](int p, int q) { return p != q ? 1 : 0; }),
            sum_pieces(x, y, z, true, [](int p, int q) { return p + q; }), // whole sums, past a byte
        };
        EXPECT_EQ(std::vector<unsigned>(got.begin() + 16 * i, got.begin() + 16 * i + 16), want);
    }
}

// Encodings of floats that halves hold exactly (and of 0).
std::uint16_t to_f16(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    if ((b & 0x7FFFFFFFu) == 0)
        return static_cast<std::uint16_t>(b >> 16);
    const int exponent = static_cast<int>((b >> 23) & 0xFF) - 127 + 15;
    return static_cast<std::uint16_t>((b >> 16 & 0x8000u) | static_cast<unsigned>(exponent) << 10 | (b >> 13 & 0x3FFu));
}

std::uint16_t to_bf16(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return static_cast<std::uint16_t>(b >> 16);
}

// The products of halves are exact, and so is their sum in double here:
// each element of the result is that rounded once to a float.
float entry(std::mt19937& random) { return static_cast<float>(static_cast<int>(random() % 17) - 8) / 4.0f; }

TEST_F(Ampere, WarpMatrixMultiplyAddOfHalves)
{
    constexpr int lda = 24; // A's rows padded
    std::mt19937 random(16);
    float a[16][16], b[16][16], c[16][16];
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            a[i][j] = entry(random), b[i][j] = entry(random), c[i][j] = static_cast<float>(static_cast<int>(random() % 200) - 100);
    for (int k = 0; k < 16; ++k)
        a[3][k] = b[k][5] = 65504.0f;
    std::vector<std::uint16_t> ha(16 * lda, 0x7E00), hb(256); // padding: NaN, never read
    std::vector<float> hc(256);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            ha[i * lda + j] = to_f16(a[i][j]);
            hb[j * 16 + i] = to_f16(b[i][j]); // column by column
            hc[i * 16 + j] = c[i][j];
        }
    const std::uint64_t pa = memory.upload(ha), pb = memory.upload(hb), pc = memory.upload(hc), pd = memory.upload(std::vector<float>(256));
    ParamBlock p;
    p.add(pa).add(pb).add(pc).add(pd).add(lda);
    Shape s;
    s.block[0] = 32;
    ptx::LaunchResult r = launch(*module, "gemm16", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<float> got = memory.download<float>(pd, 256);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            double sum = c[i][j];
            for (int k = 0; k < 16; ++k)
                sum += static_cast<double>(a[i][k]) * b[k][j];
            EXPECT_EQ(got[j * 16 + i], as_float(2 * as_float(static_cast<float>(sum)))) << i << "," << j; // stored column by column
        }
}

TEST_F(Ampere, WarpMatrixMultiplyOfBfloat16)
{
    std::mt19937 random(17);
    float a[16][16], b[16][16];
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            a[i][j] = entry(random), b[i][j] = entry(random);
    std::vector<std::uint16_t> ha(256), hb(256);
    const std::uint16_t huge = 0x7F00; // 2^127: its square is past the float range, its doubles at its edge
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            ha[j * 16 + i] = to_bf16(a[i][j]); // column by column
            hb[i * 16 + j] = to_bf16(b[i][j]);
        }
    ha[0] = hb[0] = huge;
    const std::uint64_t pa = memory.upload(ha), pb = memory.upload(hb), pd = memory.upload(std::vector<float>(256));
    ParamBlock p;
    p.add(pa).add(pb).add(pd);
    Shape s;
    s.block[0] = 32;
    ptx::LaunchResult r = launch(*module, "gemm16bf", p, s, memory);
    ASSERT_EQ(r.code, 0) << r.message;
    const std::vector<float> got = memory.download<float>(pd, 256);
    EXPECT_TRUE(std::isinf(got[0]) && got[0] > 0) << got[0];
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            if (i == 0 && j == 0)
                continue;
            double sum = 0;
            for (int k = 0; k < 16; ++k)
                sum += (i == 0 && k == 0 ? 0x1p127 : a[i][k]) * (k == 0 && j == 0 ? 0x1p127 : b[k][j]);
            EXPECT_EQ(got[i * 16 + j], as_float(static_cast<float>(sum))) << i << "," << j;
        }
}

} // namespace
