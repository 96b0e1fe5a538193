// Block- and tile-wide work as ordinary kernels write it: counts and votes
// at a barrier, reductions over tiles of 8 lanes, a struct passed by value,
// and a trap.

struct Params {
    int n;
    float scale;
    double offset;
    int flags[4];
};

extern "C" __global__ void barrier_votes(const int* v, int* out)
{
    const int positive = v[threadIdx.x] > 0;
    const int count = __syncthreads_count(positive);
    const int all = __syncthreads_and(positive);
    const int any = __syncthreads_or(v[threadIdx.x] > 100);
    out[threadIdx.x] = count + 1000 * all + 10000 * any;
}

extern "C" __global__ void tile_sums(const int* v, int* out)
{
    const int x = v[threadIdx.x];
    int sum = x, biggest = x;
    for (int o = 16; o > 0; o /= 2)
        sum += __shfl_xor_sync(0xffffffffu, sum, o);
    for (int o = 4; o > 0; o /= 2)
        biggest = max(biggest, __shfl_xor_sync(0xffffffffu, biggest, o, 8));
    out[3 * threadIdx.x] = sum;
    out[3 * threadIdx.x + 1] = biggest;
    out[3 * threadIdx.x + 2] = __shfl_sync(0xffffffffu, x, 3, 8) + __shfl_down_sync(0xffffffffu, x, 2, 8);
}

extern "C" __global__ void by_value(Params p, float* out)
{
    const int i = threadIdx.x;
    if (i < p.n)
        out[i] = p.scale * i + (float)p.offset + p.flags[i % 4];
}

__device__ __noinline__ void give_up()
{
    __trap();
}

extern "C" __global__ void trap_on(int which)
{
    if (threadIdx.x == which)
        give_up();
    __nanosleep(100);
}
