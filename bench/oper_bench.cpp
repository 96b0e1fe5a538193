// Costs of the operations registration rows and dialog results lean on:
// deep copies of string arrays and growing an array one value at a time.
#include "xll/oper.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

OPER short_strings(int n)
{
    OPER a(n, 1);
    for (int k = 0; k < n; ++k)
        xll::index(a, k) = ("s" + std::to_string(k)).c_str();
    return a;
}

void BM_DeepCopyStringArray(benchmark::State& state)
{
    const OPER source = short_strings(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        OPER copy(source);
        benchmark::DoNotOptimize(copy.val.array.lparray);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeepCopyStringArray)->Arg(1000);

// Every call resizes to the exact new size: no spare room is kept.
void BM_PushBackNumbers(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        OPER a;
        for (int k = 0; k < n; ++k)
            a.push_back(OPER(k));
        benchmark::DoNotOptimize(a.val.array.lparray);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PushBackNumbers)->Arg(1000);

void BM_PushBackStrings(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const OPER s("short");
    for (auto _ : state) {
        OPER a;
        for (int k = 0; k < n; ++k)
            a.push_back(s);
        benchmark::DoNotOptimize(a.val.array.lparray);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PushBackStrings)->Arg(1000);

} // namespace
