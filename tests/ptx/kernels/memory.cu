// Memory as ordinary kernels use it: read-only and volatile loads, atomics
// of every width and kind in global and shared memory, fences, tables in
// constant memory and pointers between globals.
__constant__ float weights[4] = {0.5f, -1.25f, 2.0f, 3.5f};
__constant__ double scales[2] = {1e-3, 2.5};
__constant__ short steps[3] = {-7, 300, 12};
__device__ int counter = 100;
__device__ int* counter_ref = &counter;
__device__ const char* names[2] = {"alpha", "beta"};
__device__ unsigned long long wide_sum;
__shared__ unsigned long long block_total;

extern "C" __global__ void atomics(const int* in, int n, unsigned* u, int* s, unsigned long long* w, double* d, float* f)
{
    __shared__ int shared_min;
    extern __shared__ unsigned dyn[];
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (threadIdx.x == 0) {
        shared_min = 1 << 30;
        block_total = 0;
    }
    dyn[threadIdx.x] = 0;
    __syncthreads();
    if (i < n) {
        int v = __ldg(in + i);
        atomicAdd(u + 0, (unsigned)v);
        atomicSub(u + 1, 1u);
        atomicInc(u + 2, 9u);
        atomicDec(u + 3, 5u);
        atomicAnd(u + 4, ~(1u << (i % 32)));
        atomicOr(u + 5, 1u << (i % 32));
        atomicXor(u + 6, (unsigned)v);
        atomicMax(u + 7, (unsigned)v);
        atomicMin(s + 0, v);
        atomicMax(s + 1, v);
        atomicExch(s + 2, i);
        atomicCAS(s + 3, 0, i + 1);
        atomicAdd(w + 0, (unsigned long long)(v + 1000));
        atomicMin(w + 1, (unsigned long long)(v + 1000));
        atomicMax((long long*)w + 2, (long long)v * -3);
        atomicCAS(w + 3, 0ull, (unsigned long long)i + 7);
        atomicAdd(d, 0.25 * v);
        atomicAdd(f, 1.0f);
        atomicMin(&shared_min, v);
        atomicAdd(&block_total, (unsigned long long)v);
        atomicAdd(&dyn[v & 7], 1u);
        atomicAdd(&wide_sum, 1ull);
        atomicAdd(counter_ref, 1);
    }
    __threadfence_block();
    __syncthreads();
    __threadfence();
    if (threadIdx.x == 0) {
        atomicMin(s + 4, shared_min);
        atomicAdd(w + 4, block_total);
        __threadfence_system();
    }
    if (threadIdx.x < 8)
        atomicAdd(u + 8 + threadIdx.x, dyn[threadIdx.x]);
}

extern "C" __global__ void tables(float* out, const volatile int* flag, char* text)
{
    int t = threadIdx.x;
    out[t] = weights[t % 4] * (float)scales[t % 2] + steps[t % 3] + *flag;
    if (t < 2) {
        const char* name = names[t];
        for (int k = 0; k < 6 && name[k] != 0; ++k)
            text[8 * t + k] = name[k];
    }
    if (t == 0)
        out[32] = (float)counter + (float)wide_sum;
}

// Conversions with each rounding the intrinsics name.
extern "C" __global__ void roundings(const float* x, const double* y, int* i32, long long* i64, float* f, unsigned* u)
{
    int t = threadIdx.x;
    float a = x[t];
    double b = y[t];
    i32[4 * t] = __float2int_rn(a);
    i32[4 * t + 1] = __float2int_rz(a);
    i32[4 * t + 2] = __float2int_rd(a);
    i32[4 * t + 3] = __float2int_ru(a);
    i64[2 * t] = __double2ll_rn(b);
    i64[2 * t + 1] = __float2ll_rd(a);
    f[4 * t] = __double2float_rz(b);
    f[4 * t + 1] = __double2float_ru(b);
    f[4 * t + 2] = __int2float_rd(t * 16777217);
    f[4 * t + 3] = __fmul_rz(a, 3.1f) - __fmul_ru(a, 3.1f);
    u[2 * t] = __float2uint_rn(a * 100.0f);
    u[2 * t + 1] = __double2uint_ru(b);
}

extern "C" __global__ void clocks(unsigned long long* out)
{
    unsigned long long start = clock64();
    unsigned long long ns, smid, nsmid, dyn, total, grid;
    asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(ns));
    unsigned s32, n32, d32, t32;
    asm("mov.u32 %0, %%smid;" : "=r"(s32));
    asm("mov.u32 %0, %%nsmid;" : "=r"(n32));
    asm("mov.u32 %0, %%dynamic_smem_size;" : "=r"(d32));
    asm("mov.u32 %0, %%total_smem_size;" : "=r"(t32));
    asm("mov.u64 %0, %%gridid;" : "=l"(grid));
    smid = s32; nsmid = n32; dyn = d32; total = t32;
    unsigned c = clock();
    unsigned long long end = clock64();
    asm volatile("prefetch.global.L2 [%0];" :: "l"(out));
    out[8 * threadIdx.x] = end - start;
    out[8 * threadIdx.x + 1] = ns;
    out[8 * threadIdx.x + 2] = smid;
    out[8 * threadIdx.x + 3] = nsmid;
    out[8 * threadIdx.x + 4] = dyn;
    out[8 * threadIdx.x + 5] = total;
    out[8 * threadIdx.x + 6] = grid;
    out[8 * threadIdx.x + 7] = c == 0 ? 0 : 1;
}
