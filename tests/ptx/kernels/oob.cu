// Reads one element past the end of `in` in the last thread.
extern "C" __global__ void oob(const int* in, int* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n)
        out[i] = in[i + 1];
}
