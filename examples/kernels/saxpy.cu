// y = a*x + y over n elements: the demo's kernel over two columns of the sheet.
extern "C" __global__ void saxpy(unsigned n, float a, const float* x, float* y)
{
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n)
        y[i] = a * x[i] + y[i];
}
