// Shapes the compiler emits for ordinary code that once went wrong: 128-bit
// remainders (carry chains mixing add and subtract), a dynamic-programming
// tile whose shared addresses wrap in 32 bits, lanes of one warp that wait
// for one another (a spin lock, a hand-off), and warps of one block that do.

extern "C" __global__ void remainders(const unsigned long long* a, const unsigned long long* b, unsigned long long* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    unsigned __int128 x = ((unsigned __int128)a[2 * i + 1] << 64) | a[2 * i];
    unsigned __int128 y = ((unsigned __int128)b[2 * i + 1] << 64) | b[2 * i];
    unsigned __int128 r = x % y, q = x / y;
    out[4 * i] = (unsigned long long)r;
    out[4 * i + 1] = (unsigned long long)(r >> 64);
    out[4 * i + 2] = (unsigned long long)q;
    out[4 * i + 3] = (unsigned long long)(q >> 64);
}

// The carry flag between add and subtract chains, each way round:
// out = {sub.cc then addc, add.cc then subc, sub.cc then subc, add.cc then addc}.
extern "C" __global__ void carry_mix(const unsigned* a, const unsigned* b, unsigned* out, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    unsigned x = a[i], y = b[i], r0, r1, r2, r3, r4, r5, r6, r7;
    asm("sub.cc.u32 %0, %2, %3;\n\taddc.u32 %1, 0, 0;" : "=r"(r0), "=r"(r1) : "r"(x), "r"(y));
    asm("add.cc.u32 %0, %2, %3;\n\tsubc.u32 %1, 0, 0;" : "=r"(r2), "=r"(r3) : "r"(x), "r"(y));
    asm("sub.cc.u32 %0, %2, %3;\n\tsubc.u32 %1, 0, 0;" : "=r"(r4), "=r"(r5) : "r"(x), "r"(y));
    asm("add.cc.u32 %0, %2, %3;\n\taddc.cc.u32 %1, %3, %2;\n\tsubc.u32 %0, %0, %1;" : "=&r"(r6), "=&r"(r7) : "r"(x), "r"(y));
    out[8 * i] = r0;
    out[8 * i + 1] = r1;
    out[8 * i + 2] = r2;
    out[8 * i + 3] = r3;
    out[8 * i + 4] = r4;
    out[8 * i + 5] = r5;
    out[8 * i + 6] = r6;
    out[8 * i + 7] = r7;
}

#define TILE 16

__device__ int best(int diagonal, int left, int up) { return max(diagonal, max(left, up)); }

// One tile of a global alignment: score is (TILE + 1) x (TILE + 1) with its
// first row and column given; the tile's cells are filled by anti-diagonals.
extern "C" __global__ void align_tile(const int* ref, int* score, int penalty)
{
    __shared__ int s[TILE + 1][TILE + 1];
    __shared__ int r[TILE][TILE];
    const int tx = threadIdx.x;
    for (int i = 0; i < TILE; ++i)
        r[i][tx] = ref[i * TILE + tx];
    s[tx + 1][0] = score[(tx + 1) * (TILE + 1)];
    s[0][tx + 1] = score[tx + 1];
    if (tx == 0)
        s[0][0] = score[0];
    __syncthreads();
    for (int m = 0; m < TILE; ++m) {
        if (tx <= m) {
            const int x = tx + 1, y = m - tx + 1;
            s[y][x] = best(s[y - 1][x - 1] + r[y - 1][x - 1], s[y][x - 1] - penalty, s[y - 1][x] - penalty);
        }
        __syncthreads();
    }
    for (int m = TILE - 2; m >= 0; --m) {
        if (tx <= m) {
            const int x = tx + TILE - m, y = TILE - tx;
            s[y][x] = best(s[y - 1][x - 1] + r[y - 1][x - 1], s[y][x - 1] - penalty, s[y - 1][x] - penalty);
        }
        __syncthreads();
    }
    for (int i = 0; i <= TILE; ++i)
        score[i * (TILE + 1) + tx + 1] = s[i][tx + 1];
}

// Every thread adds its value under one lock; total is a plain read and write.
extern "C" __global__ void locked_sum(int* lock, unsigned long long* total, const int* v, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    while (atomicCAS(lock, 0, 1) != 0) {
    }
    __threadfence();
    volatile unsigned long long* t = total;
    *t = *t + v[i];
    __threadfence();
    atomicExch(lock, 0);
}

// Lane 0 waits for a flag that lane 31 of its warp raises after its work.
extern "C" __global__ void hand_off(volatile int* flag, int* out)
{
    const int lane = threadIdx.x % 32;
    if (lane == 0) {
        while (flag[threadIdx.x / 32] == 0) {
        }
        out[threadIdx.x] = out[threadIdx.x + 31] + 1;
    } else if (lane == 31) {
        out[threadIdx.x] = 100 + threadIdx.x;
        __threadfence();
        flag[threadIdx.x / 32] = 1;
    }
}

// The first warp of each block waits, with no barrier, for a flag that the
// block's last warp raises after its work, and then reads that work.
extern "C" __global__ void warp_hand_off(volatile int* flag, int* out)
{
    const int warp = threadIdx.x / 32, lane = threadIdx.x % 32, last = blockDim.x / 32 - 1;
    int* block = out + blockIdx.x * blockDim.x;
    if (warp == 0) {
        while (flag[blockIdx.x] == 0) {
        }
        __threadfence_block();
        block[lane] = block[32 * last + lane] + 1;
    } else if (warp == last) {
        block[threadIdx.x] = 1000 * blockIdx.x + threadIdx.x;
        __threadfence_block();
        __syncwarp();
        if (lane == 0)
            flag[blockIdx.x] = 1;
    }
}
