// The lookup alone: the framework's handle table as the module instantiates
// it, filled with objects of the size of the module's events, and an
// address-hashed set of the same objects for comparison.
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

} // namespace

template <>
const char* xll::handle_type_text<Probe>()
{
    return "struct Probe";
}

namespace {

using table = xll::handle<Probe>;

// Handles of `live` objects in a shuffled order, the table holding exactly them.
const std::vector<double>& fill(std::int64_t live)
{
    static std::vector<double> handles;
    if (static_cast<std::int64_t>(handles.size()) != live) {
        while (!table::table().empty())
            table::erase(table::table().begin());
        handles.clear();
        for (std::int64_t i = 0; i < live; ++i) {
            auto* p = new Probe;
            table::insert(p);
            handles.push_back(xll::handle_encode(p));
        }
        std::mt19937 g(42);
        std::shuffle(handles.begin(), handles.end(), g);
    }
    return handles;
}

std::size_t touched(const benchmark::State& state)
{
    return static_cast<std::size_t>(std::min(state.range(0), state.range(1)));
}

void TableLookup(benchmark::State& state)
{
    const auto& handles = fill(state.range(0));
    const std::size_t n = touched(state);
    std::size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        Probe* p = table(handles[i]).ptr();
        benchmark::DoNotOptimize(p);
        ok &= p != nullptr;
        if (++i == n)
            i = 0;
    }
    if (!ok)
        state.SkipWithError("a live handle was not found");
}

void HashedLookup(benchmark::State& state)
{
    const auto& handles = fill(state.range(0));
    std::unordered_set<const Probe*> set;
    for (const auto& owner : table::table())
        set.insert(owner.get());
    const std::size_t n = touched(state);
    std::size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        auto found = set.find(reinterpret_cast<const Probe*>(xll::handle_decode(handles[i])));
        benchmark::DoNotOptimize(found);
        ok &= found != set.end();
        if (++i == n)
            i = 0;
    }
    if (!ok)
        state.SkipWithError("a live handle was not found");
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
