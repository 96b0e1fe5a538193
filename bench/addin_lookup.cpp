// The lookup alone: the framework's object graph filled with objects of the
// size of the module's events, and an address-hashed set of the same
// objects for comparison.
#include "xll/handle.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <unordered_set>
#include <vector>

namespace {

struct Probe {
    void* driver_object = nullptr; // what cu::Event holds
};

// Releases a Probe by casting the untyped pointer back to the type fill() allocated with new.
// Deleting through void* would be undefined, so both callbacks need this cast.
void destroy_probe(void* p)
{
    delete static_cast<Probe*>(p);
}
void abandon_probe(void* p) noexcept
{
    delete static_cast<Probe*>(p);
}
const xll::kind probes{1, "probe", "a", "Probe", destroy_probe, abandon_probe};

// The static is built on first use and shared by fill() and TableLookup, so numbers issued by one
// are found by the other.
xll::handles& graph()
{
    static xll::handles g;
    return g;
}

// Numbers of `live` objects in a shuffled order, the graph holding exactly
// them (and the objects, for the address-hashed set).
struct Filled {
    std::vector<double> numbers;
    std::vector<const Probe*> objects;
};

// Rebuilds only when the requested count differs from the cached one, so the repeated calls the
// library makes while choosing an iteration count reuse the objects. The returned reference is to
// the static, so a call with another count changes what earlier callers see.
const Filled& fill(std::int64_t live)
{
    static Filled filled;
    if (static_cast<std::int64_t>(filled.numbers.size()) != live) {
        graph().clear();
        filled.numbers.clear();
        filled.objects.clear();
        std::vector<std::size_t> order;
        for (std::int64_t i = 0; i < live; ++i) {
            auto* p = new Probe;
            filled.numbers.push_back(xll::value_of(graph().insert(probes, p, 0, std::nullopt)));
            filled.objects.push_back(p);
            order.push_back(static_cast<std::size_t>(i));
        }
        // The fixed seed gives the same visiting order each time a size is refilled, so both
        // lookups walk the same permutation.
        std::mt19937 g(42);
        std::shuffle(order.begin(), order.end(), g);
        Filled shuffled;
        // One order drives both vectors, so numbers[k] and objects[k] still refer to the same
        // object after the shuffle.
        for (std::size_t i : order) {
            shuffled.numbers.push_back(filled.numbers[i]);
            shuffled.objects.push_back(filled.objects[i]);
        }
        filled = std::move(shuffled);
    }
    return filled;
}

std::size_t touched(const benchmark::State& state)
{
    // Arguments {100000, 100} cycle over 100 objects among 100000 live ones. The minimum keeps the
    // index inside the vectors, and both arguments must be at least 1 because the loops read
    // element 0 before wrapping.
    return static_cast<std::size_t>(std::min(state.range(0), state.range(1)));
}

void TableLookup(benchmark::State& state)
{
    const auto& numbers = fill(state.range(0)).numbers;
    const std::size_t n = touched(state);
    std::size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        void* p = graph().find(xll::number_of(numbers[i]), probes);
        benchmark::DoNotOptimize(p);
        // Failures accumulate here and are reported after the loop, which keeps the error branch
        // out of the timing.
        ok &= p != nullptr;
        if (++i == n)
            i = 0;
    }
    if (!ok)
        state.SkipWithError("a live number was not found");
}

void HashedLookup(benchmark::State& state)
{
    const auto& objects = fill(state.range(0)).objects;
    std::unordered_set<const Probe*> set(objects.begin(), objects.end());
    const std::size_t n = touched(state);
    std::size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        auto found = set.find(objects[i]);
        benchmark::DoNotOptimize(found);
        ok &= found != set.end();
        if (++i == n)
            i = 0;
    }
    if (!ok)
        state.SkipWithError("a live object was not found");
}

void live_counts(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"live", "touched"});
    b->Args({100, 1})->Args({100, 100});
    b->Args({100000, 1})->Args({100000, 100})->Args({100000, 100000});
}
BENCHMARK(TableLookup)->Apply(live_counts);
BENCHMARK(HashedLookup)->Apply(live_counts);

} // namespace
