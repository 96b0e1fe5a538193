// Threads per second of the PTX interpreter against the same work written as
// plain C++ on as many threads (the "twin", run after each launch and
// measured by the same statistic, the median):
// saxpy over 2^22 threads, and the shared-memory block reduction, on one
// worker and on up to four; and the cost of small launches.
#include "simcuda/ptx/ptx.h"
#include "tests/ptx/kernels.h"
#include "tests/ptx/launcher.h"
#include "tests/ptx/test_memory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
        const Extent e = extent(address, size);
        return e.host == nullptr ? nullptr : e.host + (address - e.address);
    }
    Extent extent(std::uint64_t address, std::uint64_t size) override
    {
        if (frozen_.empty())
            return TestMemory::extent(address, size);
        for (auto& [base, bytes] : frozen_)
            if (address >= base && address - base <= bytes.size() && size <= bytes.size() - (address - base))
                return {bytes.data(), base, bytes.size()};
        return {};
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

// The median of the timings of a benchmark's iterations.
double median(std::vector<double> seconds)
{
    std::sort(seconds.begin(), seconds.end());
    const std::size_t n = seconds.size();
    return n == 0 ? 0 : n % 2 == 1 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
}

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `body(first, last)` over [0, n) split among `workers` threads.
void run_twin(unsigned workers, std::size_t n, const std::function<void(std::size_t, std::size_t)>& body)
{
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w)
        threads.emplace_back(body, n * w / workers, n * (w + 1) / workers);
    body(0, n / workers);
    for (std::thread& t : threads)
        t.join();
}

// The benchmark loop: each iteration one launch of `name`, then (outside the
// benchmark's own timing) one run of the twin over [0, n), so that both see
// the same state of a shared machine; the median of each, in seconds. Zero
// launch time on failure.
struct Timings {
    double launch = 0, twin = 0;
};
Timings timed(benchmark::State& state, const ptx::Module& module, const char* name, const ParamBlock& p, const Shape& s,
              BenchMemory& memory, std::size_t n, const std::function<void(std::size_t, std::size_t)>& twin)
{
    std::vector<double> launches, twins;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const ptx::LaunchResult r = launch(module, name, p, s, memory);
        if (r.code != 0) {
            state.SkipWithError(r.message.c_str());
            return {};
        }
        launches.push_back(since(start));
        state.PauseTiming();
        const auto twin_start = std::chrono::steady_clock::now();
        run_twin(s.workers, n, twin);
        twins.push_back(since(twin_start));
        state.ResumeTiming();
    }
    return {median(std::move(launches)), median(std::move(twins))};
}

// Elements per second of the interpreter and of its twin, which handle as many.
void report(benchmark::State& state, double elements, const Timings& t, unsigned workers)
{
    if (t.launch == 0)
        return;
    const double rate = elements / t.launch, twin = elements / t.twin;
    state.counters["threads/s"] = rate;
    state.counters["twin/s"] = twin;
    state.counters["vs_twin"] = rate / twin;
    state.counters["workers"] = static_cast<double>(workers);
}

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
    // x and y in one buffer, 1 KiB off a page apart: separate large blocks
    // start at the same page offset, and the loop's loads then wait on its
    // stores to the other array (4K aliasing), which would flatter the ratio.
    std::vector<float> both(2 * threads + 256, 1.5f);
    float* hx = both.data();
    float* hy = both.data() + threads + 256;
    std::fill(hy, hy + threads, 2.0f);
    const float a = 0.5f;
    const Timings t = timed(state, *loaded.module, "saxpy", p, s, memory, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i)
            hy[i] = a * hx[i] + hy[i];
    });
    report(state, threads, t, s.workers);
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
    std::vector<float> hin(n, 1.0f), hout(n / block);
    const Timings t = timed(state, *loaded.module, "reduce", p, s, memory, n / block, [&](std::size_t first, std::size_t last) {
        for (std::size_t b = first; b < last; ++b) {
            float sum = 0;
            for (unsigned i = 0; i < block; ++i)
                sum += hin[b * block + i];
            hout[b] = sum;
        }
    });
    report(state, n, t, s.workers);
}

// A launch of one thread, and of a few small blocks, with the default
// workers: what a worksheet pays for each small kernel.
void small_launch(benchmark::State& state)
{
    BenchMemory memory;
    ptx::LoadResult loaded = ptx::load(saxpy_ptx, memory);
    if (!loaded.module) {
        state.SkipWithError(loaded.message.c_str());
        return;
    }
    const unsigned blocks = static_cast<unsigned>(state.range(0)), block = blocks == 1 ? 1 : 32;
    const std::uint64_t x = memory.add(std::vector<float>(blocks * block, 1.5f));
    const std::uint64_t y = memory.add(std::vector<float>(blocks * block, 2.0f));
    ParamBlock p;
    p.add(static_cast<int>(blocks * block)).add(0.5f).add(x).add(y);
    Shape s;
    s.grid[0] = blocks;
    s.block[0] = block;
    for (auto _ : state) {
        ptx::LaunchResult r = launch(*loaded.module, "saxpy", p, s, memory);
        if (r.code != 0) {
            state.SkipWithError(r.message.c_str());
            return;
        }
    }
}

unsigned all_cores()
{
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

} // namespace

BENCHMARK(saxpy)->Arg(1)->Arg(2)->Arg(all_cores())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(reduce)->Arg(1)->Arg(2)->Arg(all_cores())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(small_launch)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
