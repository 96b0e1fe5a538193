// Warp-level exchanges as reductions, scans and votes are written with them.
extern "C" __global__ void warp_sum(const int* in, int* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    int v = i < n ? in[i] : 0;
    for (int offset = 16; offset > 0; offset /= 2)
        v += __shfl_down_sync(0xffffffffu, v, offset);
    if ((threadIdx.x & 31) == 0)
        out[i / 32] = v;
}

extern "C" __global__ void warp_scan(const int* in, int* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    unsigned mask = __activemask();
    int v = in[i];
    int lane = threadIdx.x & 31;
    for (int d = 1; d < 32; d *= 2) {
        int up = __shfl_up_sync(mask, v, d);
        if (lane >= d)
            v += up;
    }
    out[i] = v;
}

extern "C" __global__ void votes(const int* in, unsigned* ballots, int* flags, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    int v = i < n ? in[i] : 0;
    unsigned b = __ballot_sync(0xffffffffu, v > 0);
    int all = __all_sync(0xffffffffu, v > 0);
    int any = __any_sync(0xffffffffu, v < 0);
    int uni;
    asm("{ .reg .pred p, q; setp.ne.s32 p, %1, 0; vote.sync.uni.pred q, p, 0xffffffff; selp.s32 %0, 1, 0, q; }" : "=r"(uni) : "r"(v & 1));
    unsigned same = __match_any_sync(0xffffffffu, v);
    int pred;
    unsigned every = __match_all_sync(0xffffffffu, v >> 8, &pred);
    int xor_lane = __shfl_xor_sync(0xffffffffu, v, 1);
    int first = __shfl_sync(0xffffffffu, v, 0, 8);
    if (i < n) {
        ballots[2 * i] = b;
        ballots[2 * i + 1] = same;
        flags[6 * i] = all;
        flags[6 * i + 1] = any;
        flags[6 * i + 2] = uni;
        flags[6 * i + 3] = (int)every + pred;
        flags[6 * i + 4] = xor_lane;
        flags[6 * i + 5] = first;
    }
}

__device__ unsigned lanemask_lt()
{
    unsigned m;
    asm("mov.u32 %0, %%lanemask_lt;" : "=r"(m));
    return m;
}

// The active lanes of a divergent branch exchange among themselves.
extern "C" __global__ void odd_lanes(const int* in, int* out)
{
    int v = in[threadIdx.x];
    if (v & 1) {
        unsigned mask = __activemask();
        unsigned big = __ballot_sync(mask, v > 10);
        int leader = __ffs(mask) - 1;
        out[threadIdx.x] = __popc(mask) + __popc(mask & lanemask_lt()) * 100 + leader * 10000 + __popc(big) * 1000000;
    } else {
        __syncwarp();
        out[threadIdx.x] = -1;
    }
}
extern "C" __global__ void ids(unsigned* out)
{
    unsigned lane, warp, eq, le, gt;
    asm("mov.u32 %0, %%laneid;" : "=r"(lane));
    asm("mov.u32 %0, %%warpid;" : "=r"(warp));
    asm("mov.u32 %0, %%lanemask_eq;" : "=r"(eq));
    asm("mov.u32 %0, %%lanemask_le;" : "=r"(le));
    asm("mov.u32 %0, %%lanemask_gt;" : "=r"(gt));
    out[threadIdx.x * 5] = lane; out[threadIdx.x * 5 + 1] = warp; out[threadIdx.x * 5 + 2] = eq;
    out[threadIdx.x * 5 + 3] = le; out[threadIdx.x * 5 + 4] = gt;
}
