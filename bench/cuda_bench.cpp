// Copies through cu::operator >> and << against memcpy of the same size, and
// a three-parameter launch through cu::Launch against the same driver calls
// made bare. Runs on the software GPU unless XLL_CUDA_DRIVER names another.
#include "cuda/cu.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr long long mib = 1 << 20;

// main() fills both globals before running the benchmarks, and the launch benchmarks use them
// without a null check.
CUfunction store_kernel = nullptr;
cu::Mem::Device<unsigned char>* launch_output = nullptr;

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(1 * mib)->Arg(64 * mib)->Arg(256 * mib)->Unit(benchmark::kMicrosecond);
}

void Memcpy(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0));
    // Filling both vectors writes their pages before timing starts, so first-touch page faults are
    // not charged to memcpy.
    std::vector<unsigned char> from(bytes, 1), to(bytes, 2);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        // Nothing reads the destination, so these two calls keep the compiler from dropping the
        // copy.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Memcpy)->Apply(sizes);

void HostToDevice(benchmark::State& state)
{
    // The largest size, 256 MiB, is 268435456 bytes and fits in 32 bits. A size of 4 GiB would
    // wrap to 0.
    const auto bytes = static_cast<unsigned>(state.range(0));
    cu::Mem::Host<unsigned char> h(bytes);
    cu::Mem::Device<unsigned char> d(bytes);
    std::memset(h.Data(), 1, bytes);
    h >> d; // touches every page once, as memcpy's vectors are touched
    for (auto _ : state) h >> d;
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(HostToDevice)->Apply(sizes);

void DeviceToHost(benchmark::State& state)
{
    const auto bytes = static_cast<unsigned>(state.range(0));
    cu::Mem::Host<unsigned char> h(bytes);
    cu::Mem::Device<unsigned char> d(bytes);
    std::memset(h.Data(), 1, bytes);
    // Gives the device buffer defined contents before the timed copies back.
    h >> d;
    for (auto _ : state) {
        h << d;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DeviceToHost)->Apply(sizes);

void LaunchObject(benchmark::State& state)
{
    void* out = reinterpret_cast<void*>(static_cast<CUdeviceptr>(*launch_output));
    for (auto _ : state) {
        // The object lives for one iteration, so its construction, the three parameters and its
        // destruction are all timed.
        cu::Launch launch(store_kernel, 1, 1);
        launch.ParamSet(7u);
        launch.ParamSet(2.5f);
        launch.ParamSet(out);
    }
}
BENCHMARK(LaunchObject);

void LaunchBare(benchmark::State& state)
{
    void* out = reinterpret_cast<void*>(static_cast<CUdeviceptr>(*launch_output));
    for (auto _ : state) {
        // Offsets are laid out by hand: the integer at 0, the float at 4, the pointer at 8, for a
        // total of 16 bytes with 64-bit pointers or 12 with 32-bit ones. The chain stops at the
        // first failing call, so nothing is launched with incomplete parameters.
        if (cuParamSeti(store_kernel, 0, 7u) != CUDA_SUCCESS ||
            cuParamSetf(store_kernel, 4, 2.5f) != CUDA_SUCCESS ||
            cuParamSetv(store_kernel, 8, &out, sizeof out) != CUDA_SUCCESS ||
            cuParamSetSize(store_kernel, 8 + sizeof out) != CUDA_SUCCESS ||
            cuLaunchGrid(store_kernel, 1, 1) != CUDA_SUCCESS) {
            state.SkipWithError("driver call failed");
            break;
        }
    }
}
BENCHMARK(LaunchBare);

} // namespace

int main(int argc, char** argv)
{
    // The final 0 keeps a value already in the environment, so the built-in driver path is only a
    // default. It must be set before the first cu call below.
    setenv("XLL_CUDA_DRIVER", XLL_BENCH_DRIVER, 0);
    benchmark::Initialize(&argc, argv);
    try {
        // Locals are destroyed in reverse order, so the buffer and the module go before the
        // context they were made in.
        cu::Ctx context(0, cu::Device(0));
        cu::Module module(sizeof(void*) == 8 ? XLL_BENCH_KERNELS "/launch.ptx"
                                             : XLL_BENCH_KERNELS "/launch32.ptx");
        store_kernel = module.GetFunction("store");
        cu::Mem::Device<unsigned char> out(8);
        launch_output = &out;
        // Must run inside this scope: launch_output points at the local out, and store_kernel
        // belongs to module.
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
