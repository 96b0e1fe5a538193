// A width x height image: cells on or below the diagonal get x*y, others x-y.
extern "C" __global__ void grid2d(int* out, int width, int height)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height)
        return;
    int v;
    if (x <= y)
        v = x * y;
    else
        v = x - y;
    out[y * width + x] = v;
}
