// The PTX kernels of tests/ptx/kernels, built into the test programs.
#pragma once

namespace ptx_test {

extern const char saxpy_ptx[];   // saxpy(int n, float a, const float* x, float* y)
extern const char vecadd_ptx[];  // vecadd(const int* a, const int* b, int* c, unsigned n)
extern const char reduce_ptx[];  // reduce(const float* in, float* out, unsigned n), dynamic shared
extern const char grid2d_ptx[];  // grid2d(int* out, int width, int height)
extern const char oob_ptx[];     // oob(const int* in, int* out, int n): reads in[n]
extern const char collatz_ptx[]; // collatz(const unsigned*, unsigned*, int), classify(const int*, int* odd, int* even, int)
extern const char atomics_ptx[];  // histogram(values, bins, float* sum, int* biggest, int* winner, n), swap_halves(double*, n)
extern const char calls_ptx[];  // calls(in, lo, hi, fibs, mapped, n), deep(n, out), say(n, x, name), check(v, n), scratch(n, out)
extern const char warp_ptx[];   // warp_sum, warp_scan(in, out, n), votes(in, ballots, flags, n), odd_lanes(in, out), ids(out)
extern const char redux_ptx[];  // sm_80: lane_reductions(in, out)
extern const char memory_ptx[];   // atomics(in, n, u, s, w, d, f), tables(out, flag, text), roundings(x, y, i32, i64, f, u), clocks(out)
extern const char fastmath_ptx[]; // --use_fast_math: fast(x, y, out, n)
extern const char bits_ptx[];     // wide_math(a, b, out, n): 128-bit pairs; bit_tricks(a, b, out, n)
extern const char nvrtc90_ptx[];  // from the run-time compiler, sm_90: norms(const float2* in, float* out, int n)
extern const char blocks_ptx[];   // barrier_votes(v, out), tile_sums(v, out), by_value(Params, out), trap_on(which)
extern const char idioms_ptx[];   // remainders(a, b, out, n), carry_mix(a, b, out, n), align_tile(ref, score, penalty), locked_sum(lock, total, v, n), hand_off(flags, out), warp_hand_off(flags, out)
extern const char ampere_ptx[];   // sm_80: staged(in, out, keep), cas16(slots, seen, n), simd(a, b, c, out, n), gemm16(a, b, c, d, lda), gemm16bf(a, b, d)
extern const char half_ptx[];     // half_axpy(a, x, y, out, bf, n): pairs of halves
extern const char saxpy32_ptx[];   // by hand, .address_size 32: saxpy32(int n, float a, u32 x, u32 y)
extern const char reverse32_ptx[]; // by hand, .address_size 32: reverse32(u32 in, u32 out), blocks <= 128

} // namespace ptx_test
