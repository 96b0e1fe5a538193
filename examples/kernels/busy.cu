// A kernel that does visible work: each thread runs n steps of a recurrence
// and, when out is not null, stores its result. Launched from the demo sheet
// with an integer, a float and a pointer argument, and timed between events.
extern "C" __global__ void busy(unsigned n, float a, float* out)
{
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    float x = a + i;
    for (unsigned k = 0; k < n; ++k)
        x = x * 0.5f + a;
    if (out)
        out[i] = x;
}
