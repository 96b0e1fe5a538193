// nvcc: -arch=sm_75 --use_fast_math
// Single-precision functions as --use_fast_math makes them: the approximate
// instructions, flushed denormals, saturation.
extern "C" __global__ void fast(const float* x, const float* y, float* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    float a = x[i], b = y[i];
    float* o = out + 12 * i;
    o[0] = expf(a);
    o[1] = logf(b);
    o[2] = sinf(a);
    o[3] = cosf(a);
    o[4] = tanhf(a);
    o[5] = sqrtf(b);
    o[6] = rsqrtf(b);
    o[7] = 1.0f / b;
    o[8] = a / b;
    o[9] = __saturatef(a);
    o[10] = powf(b, a);
    o[11] = exp2f(a) + log2f(b);
}
