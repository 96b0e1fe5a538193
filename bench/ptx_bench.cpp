// Threads per second of the PTX interpreter: saxpy over 2^22 threads on one
// worker and on up to four, and the shared-memory block reduction.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

namespace ptx = simcuda::ptx;
using namespace ptx_test;

namespace {

constexpr unsigned threads = 1u << 22;

// The driver's device memory takes no lock while a launch reads it; neither
// does this one, so that the figures are the interpreter's own.
class BenchMemory : public TestMemory {
public:
    std::byte* resolve(std::uint64_t address, std::uint64_t size) override
    {
        if (frozen_.empty())
            return TestMemory::resolve(address, size);
        for (auto& [base, bytes] : frozen_)
            if (address >= base && address - base <= bytes.size() && size <= bytes.size() - (address - base))
                return bytes.data() + (address - base);
        return nullptr;
    }
    template <class T> std::uint64_t add(const std::vector<T>& v)
    {
        const std::uint64_t a = allocate(v.size() * sizeof(T)); // an address only: the bytes live here
        auto& bytes = frozen_.emplace_back(a, std::vector<std::byte>(v.size() * sizeof(T))).second;
        std::memcpy(bytes.data(), v.data(), bytes.size());
        return a;
    }

private:
    std::vector<std::pair<std::uint64_t, std::vector<std::byte>>> frozen_;
};

void saxpy(benchmark::State& state)
{
    BenchMemory memory;
    ptx::LoadResult loaded = ptx::load(saxpy_ptx, memory);
    if (!loaded.module) {
        state.SkipWithError(loaded.message.c_str());
        return;
    }
    const std::uint64_t x = memory.add(std::vector<float>(threads, 1.5f));
    const std::uint64_t y = memory.add(std::vector<float>(threads, 2.0f));
    ParamBlock p;
    p.add(static_cast<int>(threads)).add(0.5f).add(x).add(y);
    Shape s;
    s.block[0] = 256;
    s.grid[0] = threads / 256;
    s.workers = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        ptx::LaunchResult r = launch(*loaded.module, "saxpy", p, s, memory);
        if (r.code != 0) {
            state.SkipWithError(r.message.c_str());
            return;
        }
    }
    state.counters["threads/s"] = benchmark::Counter(static_cast<double>(threads) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    state.counters["workers"] = static_cast<double>(s.workers);
}

void reduce(benchmark::State& state)
{
    BenchMemory memory;
    ptx::LoadResult loaded = ptx::load(reduce_ptx, memory);
    if (!loaded.module) {
        state.SkipWithError(loaded.message.c_str());
        return;
    }
    const unsigned n = threads / 4, block = 256;
    const std::uint64_t in = memory.add(std::vector<float>(n, 1.0f));
    const std::uint64_t out = memory.add(std::vector<float>(n / block));
    ParamBlock p;
    p.add(in).add(out).add(n);
    Shape s;
    s.block[0] = block;
    s.grid[0] = n / block;
    s.dynamic_shared = block * sizeof(float);
    s.workers = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        ptx::LaunchResult r = launch(*loaded.module, "reduce", p, s, memory);
        if (r.code != 0) {
            state.SkipWithError(r.message.c_str());
            return;
        }
    }
    state.counters["threads/s"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    state.counters["workers"] = static_cast<double>(s.workers);
}

unsigned all_cores()
{
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

} // namespace

BENCHMARK(saxpy)->Arg(1)->Arg(2)->Arg(all_cores())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(reduce)->Arg(1)->Arg(all_cores())->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
