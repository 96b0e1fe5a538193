#include <cstdio>
#include <cassert>
// Device functions kept as calls: a helper with a struct result, recursion,
// calls through a table of function pointers, printf, assert, malloc and free.
struct Pair { int lo, hi; };

__device__ __noinline__ Pair split(long long v, int shift)
{
    Pair p;
    p.lo = (int)(v & ((1LL << shift) - 1));
    p.hi = (int)(v >> shift);
    return p;
}

__device__ __noinline__ unsigned fib(unsigned n)
{
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

__device__ __noinline__ int twice(int x) { return 2 * x; }
__device__ __noinline__ int square(int x) { return x * x; }
__device__ __noinline__ int negate(int x) { return -x; }

typedef int (*unary_fn)(int);
__device__ unary_fn table[3] = {twice, square, negate};

extern "C" __global__ void calls(const long long* in, int* lo, int* hi, unsigned* fibs, int* mapped, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    Pair p = split(in[i], i % 16 + 1);
    lo[i] = p.lo;
    hi[i] = p.hi;
    fibs[i] = fib(i % 12);
    mapped[i] = table[i % 3](i);
}

extern "C" __global__ void deep(unsigned n, unsigned* out)
{
    out[threadIdx.x] = fib(n + threadIdx.x);
}

extern "C" __global__ void say(int n, double x, const char* name)
{
    if (threadIdx.x < n)
        printf("thread %d of %u: x=%.3f name=%s c=%c big=%lld hex=%#x\n", threadIdx.x, blockDim.x, x * threadIdx.x, name,
               'a' + threadIdx.x, -(1LL << 40) + threadIdx.x, 255u + threadIdx.x);
}

extern "C" __global__ void check(const int* v, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n)
        assert(v[i] >= 0);
}

extern "C" __global__ void scratch(int n, int* out)
{
    int* p = (int*)malloc(n * sizeof(int));
    if (p == nullptr) {
        out[threadIdx.x] = -1;
        return;
    }
    for (int i = 0; i < n; ++i)
        p[i] = i * threadIdx.x;
    int sum = 0;
    for (int i = 0; i < n; ++i)
        sum += p[i];
    free(p);
    out[threadIdx.x] = sum;
}
