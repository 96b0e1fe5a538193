// Half precision as kernels without the toolkit's half headers write it:
// the PTX instructions through inline assembly, pairs packed in 32 bits.
__device__ unsigned short to_half(float f)
{
    unsigned short h;
    asm("cvt.rn.f16.f32 %0, %1;" : "=h"(h) : "f"(f));
    return h;
}

__device__ float from_half(unsigned short h)
{
    float f;
    asm("cvt.f32.f16 %0, %1;" : "=f"(f) : "h"(h));
    return f;
}

__device__ unsigned fma2(unsigned a, unsigned x, unsigned y)
{
    unsigned d;
    asm("fma.rn.f16x2 %0, %1, %2, %3;" : "=r"(d) : "r"(a), "r"(x), "r"(y));
    return d;
}

__device__ unsigned short to_bf16(float f)
{
    unsigned short h;
    asm("cvt.rn.bf16.f32 %0, %1;" : "=h"(h) : "f"(f));
    return h;
}

// y = a*x + y on pairs of halves, and each result back as floats and as bf16.
extern "C" __global__ void half_axpy(float a, const float* x, const float* y, float* out, unsigned short* bf, int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (2 * i + 1 >= n)
        return;
    const unsigned ha = to_half(a);
    const unsigned pa = ha | (ha << 16);
    const unsigned px = to_half(x[2 * i]) | ((unsigned)to_half(x[2 * i + 1]) << 16);
    const unsigned py = to_half(y[2 * i]) | ((unsigned)to_half(y[2 * i + 1]) << 16);
    const unsigned r = fma2(pa, px, py);
    const float lo = from_half((unsigned short)(r & 0xFFFF)), hi = from_half((unsigned short)(r >> 16));
    out[2 * i] = lo;
    out[2 * i + 1] = hi;
    bf[2 * i] = to_bf16(lo);
    bf[2 * i + 1] = to_bf16(hi);
}
