// nvcc: -arch=sm_80
// Instructions of newer devices as ordinary code reaches them: copies into
// shared memory that run ahead of the threads (cp.async and its groups), a
// 16-bit compare-and-swap, and the SIMD video instructions.
#include <cooperative_groups.h>
#include <cooperative_groups/memcpy_async.h>
#include <cuda_pipeline.h>

namespace cg = cooperative_groups;

// Each thread stages 4, 8 and 16 bytes and a 16-byte piece of which only
// `keep` bytes are read (the rest zeros); the block stages a tile together.
extern "C" __global__ void staged(const int* in, int* out, int keep)
{
    __shared__ int words[64];
    __shared__ int2 pairs[64];
    __shared__ int4 quads[64];
    __shared__ int4 partial[64];
    __shared__ int tile[256];
    const unsigned t = threadIdx.x;
    __pipeline_memcpy_async(&words[t], &in[t], 4);
    __pipeline_memcpy_async(&pairs[t], &in[2 * t], 8);
    __pipeline_commit();
    __pipeline_memcpy_async(&quads[t], &in[4 * t], 16);
    __pipeline_memcpy_async(&partial[t], &in[4 * t], 16, 16 - keep);
    __pipeline_commit();
    __pipeline_wait_prior(1);
    __pipeline_wait_prior(0);
    cg::thread_block block = cg::this_thread_block();
    cg::memcpy_async(block, tile, in + 256, sizeof(int) * 256);
    cg::wait(block);
    __syncthreads();
    int* o = out + 12 * t;
    o[0] = words[63 - t];
    o[1] = pairs[t].x;
    o[2] = pairs[t].y;
    o[3] = quads[t].x;
    o[4] = quads[t].w;
    o[5] = partial[t].x;
    o[6] = partial[t].y;
    o[7] = partial[t].z;
    o[8] = partial[t].w;
    o[9] = tile[4 * t];
    o[10] = tile[4 * t + 3];
    o[11] = tile[255 - t];
}

// Every thread swaps its own half-word in until it sees it there; old values counted.
extern "C" __global__ void cas16(unsigned short* slots, unsigned* seen, int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    unsigned short* slot = slots + i % 4;
    unsigned short old = *slot, got;
    while ((got = atomicCAS(slot, old, (unsigned short)(old + 1))) != old)
        old = got;
    atomicAdd(&seen[old % 8], 1u);
    // The compare fails: the word stays, the old value comes back.
    seen[8 + i] = atomicCAS(slots + 4, (unsigned short)0xBEEF, (unsigned short)i);
}

#define VIDEO(op, out)                                                  \
    asm(op " %0, %1, %2, %3;" : "=r"(out) : "r"(x), "r"(y), "r"(z))

extern "C" __global__ void simd(const unsigned* a, const unsigned* b, const unsigned* c, unsigned* out, int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    const unsigned x = a[i], y = b[i], z = c[i];
    unsigned* o = out + 16 * i;
    o[0] = __vabsdiffu4(x, y);
    VIDEO("vabsdiff4.u32.s32.s32", o[1]);
    VIDEO("vadd4.u32.u32.u32", o[2]);
    VIDEO("vadd4.s32.s32.s32.sat", o[3]);
    VIDEO("vadd4.u32.u32.u32.sat", o[4]);
    VIDEO("vsub2.s32.s32.s32.sat", o[5]);
    VIDEO("vsub4.u32.u32.u32", o[6]);
    VIDEO("vavrg4.u32.u32.u32", o[7]);
    VIDEO("vavrg2.s32.s32.s32", o[8]);
    VIDEO("vmin4.s32.s32.s32", o[9]);
    VIDEO("vmax2.u32.u32.u32", o[10]);
    VIDEO("vset4.u32.u32.gt", o[11]);
    VIDEO("vset2.s32.s32.le", o[12]);
    VIDEO("vabsdiff4.u32.u32.u32.add", o[13]);
    VIDEO("vset4.s32.s32.ne.add", o[14]);
    VIDEO("vadd4.s32.s32.s32.add", o[15]);
}

#include <cuda_bf16.h>
#include <mma.h>

using namespace nvcuda;

// D = 2 (A B + C) for 16 x 16 halves: A row by row with a leading
// dimension of lda, B column by column, C row by row, D column by column.
extern "C" __global__ void gemm16(const half* a, const half* b, const float* c, float* d, int lda)
{
    wmma::fragment<wmma::matrix_a, 16, 16, 16, half, wmma::row_major> fa;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, half, wmma::col_major> fb;
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> fc;
    wmma::load_matrix_sync(fa, a, lda);
    wmma::load_matrix_sync(fb, b, 16);
    wmma::load_matrix_sync(fc, c, 16, wmma::mem_row_major);
    wmma::mma_sync(fc, fa, fb, fc);
    for (int i = 0; i < fc.num_elements; ++i)
        fc.x[i] *= 2.0f;
    wmma::store_matrix_sync(d, fc, 16, wmma::mem_col_major);
}

// D = A B for bfloat16: A column by column through shared memory, B row by row.
extern "C" __global__ void gemm16bf(const __nv_bfloat16* a, const __nv_bfloat16* b, float* d)
{
    __shared__ __nv_bfloat16 sa[256];
    for (int i = threadIdx.x; i < 256; i += 32)
        sa[i] = a[i];
    __syncwarp();
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __nv_bfloat16, wmma::col_major> fa;
    wmma::fragment<wmma::matrix_b, 16, 16, 16, __nv_bfloat16, wmma::row_major> fb;
    wmma::fragment<wmma::accumulator, 16, 16, 16, float> fc;
    wmma::fill_fragment(fc, 0.0f);
    wmma::load_matrix_sync(fa, sa, 16);
    wmma::load_matrix_sync(fb, b, 16);
    wmma::mma_sync(fc, fa, fb, fc);
    wmma::store_matrix_sync(d, fc, 16, wmma::mem_row_major);
}
