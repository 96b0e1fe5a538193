// Steps of the Collatz sequence from each start value: lanes of a warp loop
// different numbers of times and take different sides of the branch.
extern "C" __global__ void collatz(const unsigned* start, unsigned* steps, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    unsigned long long x = start[i];
    unsigned count = 0;
    while (x > 1) {
        if (x & 1)
            x = 3 * x + 1;
        else
            x /= 2;
        ++count;
    }
    steps[i] = count;
}

// Odd values go to one array and even ones to another, counted per kind in
// a loop that also diverges: both sides of the branch store, so the compiler
// keeps the branch.
extern "C" __global__ void classify(const int* in, int* odd, int* even, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    int v = in[i];
    if (v & 1) {
        int s = 0;
        for (int k = 0; k < (v & 15); ++k)
            s += k * v;
        odd[i] = s;
    } else {
        even[i] = v / 3 - (v % 7);
    }
}
