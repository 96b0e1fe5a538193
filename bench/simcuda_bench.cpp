// Costs of the software GPU's calls, through the exported entry points.
#include "platform/cuda_driver.h"
#include "simcuda/simcuda.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

struct Api {
#define SIMCUDA_BENCH_FIELD(name, params) name##_pfn name = nullptr;
    XLL_CUDA_ENTRY_POINTS(SIMCUDA_BENCH_FIELD)
#undef SIMCUDA_BENCH_FIELD
};

const Api& api()
{
    static const Api loaded = [] {
        Api a;
        void* library = dlopen(SIMCUDA_BENCH_LIBRARY, RTLD_NOW);
        if (!library) std::abort();
#define SIMCUDA_BENCH_LOAD(name, params) a.name = reinterpret_cast<name##_pfn>(dlsym(library, #name));
        XLL_CUDA_ENTRY_POINTS(SIMCUDA_BENCH_LOAD)
#undef SIMCUDA_BENCH_LOAD
        return a;
    }();
    return loaded;
}

// A fresh driver with one context current.
void start(benchmark::State& state)
{
    simcuda_settings settings{1, 3ull << 30, 0, nullptr, nullptr, 0, 0, 0, 0, 0};
    simcuda_reset_with(&settings);
    CUcontext ctx;
    if (api().cuInit(0) != CUDA_SUCCESS || api().cuCtxCreate_v2(&ctx, 0, 0) != CUDA_SUCCESS)
        state.SkipWithError("no driver");
}

// Copies of one page-locked buffer to or from device memory.
template <bool to_device> void copy(benchmark::State& state)
{
    start(state);
    const auto bytes = static_cast<std::size_t>(state.range(0));
    void* host;
    CUdeviceptr device;
    api().cuMemHostAlloc(&host, bytes, 0);
    api().cuMemAlloc_v2(&device, bytes);
    for (auto _ : state) {
        const CUresult result = to_device ? api().cuMemcpyHtoD_v2(device, host, bytes)
                                          : api().cuMemcpyDtoH_v2(host, device, bytes);
        if (result != CUDA_SUCCESS)
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    simcuda_reset();
}

void copy_to_device(benchmark::State& state) { copy<true>(state); }
BENCHMARK(copy_to_device)->Arg(4 << 10)->Arg(1 << 20)->Arg(32 << 20);

void copy_to_host(benchmark::State& state) { copy<false>(state); }
BENCHMARK(copy_to_host)->Arg(4 << 10)->Arg(1 << 20)->Arg(32 << 20);

// The lookup of the allocation a copy falls in, among many live ones.
void copy_among_allocations(benchmark::State& state)
{
    start(state);
    std::vector<CUdeviceptr> live(static_cast<std::size_t>(state.range(0)));
    for (auto& d : live) api().cuMemAlloc_v2(&d, 64);
    char host[64] = {};
    std::size_t i = 0;
    for (auto _ : state) {
        api().cuMemcpyHtoD_v2(live[i], host, sizeof host);
        i = (i + 7919) % live.size();
    }
    simcuda_reset();
}
BENCHMARK(copy_among_allocations)->Arg(16)->Arg(4096);

void event_record(benchmark::State& state)
{
    start(state);
    CUevent event;
    api().cuEventCreate(&event, 0);
    for (auto _ : state) api().cuEventRecord(event, nullptr);
    simcuda_reset();
}
BENCHMARK(event_record);

// A one-thread kernel: the fixed cost of a launch through the legacy interface.
void launch_empty_kernel(benchmark::State& state)
{
    start(state);
    const auto path = std::filesystem::temp_directory_path() / "simcuda_bench_empty.ptx";
    std::ofstream(path) << ".version 6.4\n.target sm_75\n.address_size 64\n"
                           ".visible .entry empty()\n{\n    ret;\n}\n";
    CUmodule module;
    CUfunction f;
    if (api().cuModuleLoad(&module, path.string().c_str()) != CUDA_SUCCESS ||
        api().cuModuleGetFunction(&f, module, "empty") != CUDA_SUCCESS) {
        state.SkipWithError("module did not load");
        return;
    }
    api().cuParamSetSize(f, 0);
    for (auto _ : state)
        if (api().cuLaunch(f) != CUDA_SUCCESS) state.SkipWithError("launch failed");
    std::filesystem::remove(path);
    simcuda_reset();
}
BENCHMARK(launch_empty_kernel);

} // namespace

BENCHMARK_MAIN();
