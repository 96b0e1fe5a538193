// The price of a European call option over n options, one per thread:
// each option's spot price, strike, risk-free rate, volatility and time to
// expiry (in years) come from five columns of the sheet.
extern "C" __global__ void black_scholes(unsigned n, const float* spot, const float* strike,
                                         const float* rate, const float* volatility,
                                         const float* time, float* price)
{
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    float s = spot[i], k = strike[i], r = rate[i], v = volatility[i], t = time[i];
    float spread = v * sqrtf(t);
    float d1 = (logf(s / k) + (r + 0.5f * v * v) * t) / spread;
    float d2 = d1 - spread;
    price[i] = s * normcdff(d1) - k * expf(-r * t) * normcdff(d2);
}
