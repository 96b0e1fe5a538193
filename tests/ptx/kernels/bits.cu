// Integer and bit work as ordinary code writes it: 128-bit sums and
// products (carry chains), byte permutes, funnel shifts, bit searches,
// byte dot products and the 24-bit multiplies.
extern "C" __global__ void wide_math(const unsigned long long* a, const unsigned long long* b, unsigned long long* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    unsigned __int128 x = ((unsigned __int128)a[2 * i + 1] << 64) | a[2 * i];
    unsigned __int128 y = ((unsigned __int128)b[2 * i + 1] << 64) | b[2 * i];
    unsigned __int128 s = x + y, d = x - y, p = x * y;
    out[6 * i] = (unsigned long long)s;
    out[6 * i + 1] = (unsigned long long)(s >> 64);
    out[6 * i + 2] = (unsigned long long)d;
    out[6 * i + 3] = (unsigned long long)(d >> 64);
    out[6 * i + 4] = (unsigned long long)p;
    out[6 * i + 5] = (unsigned long long)(p >> 64) ^ __umul64hi(a[2 * i], b[2 * i]);
}

extern "C" __global__ void bit_tricks(const unsigned* a, const unsigned* b, unsigned* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    unsigned x = a[i], y = b[i];
    unsigned* o = out + 12 * i;
    o[0] = __byte_perm(x, y, 0x5140);
    o[1] = __funnelshift_l(x, y, i);
    o[2] = __funnelshift_rc(x, y, i);
    o[3] = __ffs(x) + 100 * __ffsll(((unsigned long long)y << 32) | x);
    o[4] = __clz(x) + 100 * __popc(y);
    o[5] = __brev(x);
    o[6] = (unsigned)__dp4a((int)x, (int)y, 7);
    o[7] = __dp2a_lo(x, y, 3u);
    o[8] = __umulhi(x, y) + __mulhi((int)x, (int)y);
    o[9] = __umul24(x, y) + __mul24((int)x, (int)y);
    o[10] = __sad((int)x, (int)y, 5u) + __usad(x, y, 1u);
    o[11] = (x & y) ^ (~x | (y >> 3)) ^ ((x ^ y) & 0x0F0F0F0F);
}
