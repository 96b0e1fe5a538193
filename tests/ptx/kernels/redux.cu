// nvcc: -arch=sm_80
// Warp reductions in hardware (sm_80 and later), among the lanes of a
// divergent branch.
extern "C" __global__ void lane_reductions(const int* in, int* out)
{
    int v = in[threadIdx.x];
    if (v >= 0) {
        unsigned mask = __activemask();
        out[6 * threadIdx.x] = __reduce_add_sync(mask, v);
        out[6 * threadIdx.x + 1] = __reduce_min_sync(mask, v - 50);
        out[6 * threadIdx.x + 2] = (int)__reduce_max_sync(mask, (unsigned)v);
        out[6 * threadIdx.x + 3] = (int)__reduce_and_sync(mask, (unsigned)v | 0x100);
        out[6 * threadIdx.x + 4] = (int)__reduce_or_sync(mask, (unsigned)v);
        out[6 * threadIdx.x + 5] = (int)__reduce_xor_sync(mask, (unsigned)v);
    }
}
