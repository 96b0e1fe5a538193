// Atomic read-modify-writes from every block at once: a histogram in global
// memory, one built in shared memory first, a float sum, a maximum, and a
// compare-and-swap that lets exactly one thread claim a slot.
extern "C" __global__ void histogram(const unsigned* values, unsigned* bins, float* sum, int* biggest, int* winner, int n)
{
    __shared__ unsigned local_bins[16];
    if (threadIdx.x < 16)
        local_bins[threadIdx.x] = 0;
    __syncthreads();
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        unsigned v = values[i];
        atomicAdd(&local_bins[v % 16], 1u);
        atomicAdd(sum, 0.5f);
        atomicMax(biggest, (int)v);
        atomicCAS(winner, -1, i);
    }
    __syncthreads();
    if (threadIdx.x < 16)
        atomicAdd(&bins[threadIdx.x], local_bins[threadIdx.x]);
}

// Swaps the two 32-bit halves of each double's bits.
extern "C" __global__ void swap_halves(double* data, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        double d = data[i];
        data[i] = __hiloint2double(__double2loint(d), __double2hiint(d));
    }
}
