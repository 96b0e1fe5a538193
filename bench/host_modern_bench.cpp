// The modern host's costs: 64 thread-safe cells that each spin for 1 ms on 1
// and 8 calculation threads; an asynchronous call from start to value; a
// cluster call's round trip to a worker process on the same machine.
#include "host/xlhost.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string beside(const char* name)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string s(self, n > 0 ? std::size_t(n) : 0);
    return s.substr(0, s.find_last_of('/') + 1) + name;
}

bool open(xlhost::Host& host, benchmark::State& state)
{
    if (!host.load(beside("modern_addin.xll")) || host.auto_open() != 1) {
        state.SkipWithError("modern_addin.xll not loaded");
        return false;
    }
    return true;
}

std::string cells(int n, const std::string& formula)
{
    std::string text;
    for (int i = 1; i <= n; ++i)
        text += "A" + std::to_string(i) + ": =" + formula + "\n";
    return text;
}

// range(0): calculation threads. Compare the times of /1 and /8.
void BM_SpinSheet(benchmark::State& state)
{
    xlhost::Host host;
    if (!open(host, state))
        return;
    host.set_threads(int(state.range(0)));
    host.load_workbook(cells(64, "mt.Spin(1)"));
    for (auto _ : state)
        benchmark::DoNotOptimize(host.recalc(1));
    state.counters["cores"] = double(std::thread::hardware_concurrency());
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_SpinSheet)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Per cell: mt.Now returns through xlAsyncReturn during its call; mt.Plain
// is the same call returning its value. The difference is the host's cost of
// the asynchronous call (handle, pending entry, arrival, the cell's second
// evaluation).
void BM_AsyncCell(benchmark::State& state)
{
    xlhost::Host host;
    if (!open(host, state))
        return;
    host.load_workbook(cells(1000, state.range(0) ? "mt.Now(1)" : "mt.Plain(1)"));
    for (auto _ : state)
        benchmark::DoNotOptimize(host.recalc(1));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AsyncCell)->ArgName("async")->Arg(0)->Arg(1);

void BM_ClusterRoundTrip(benchmark::State& state)
{
    xlhost::Host host;
    if (!open(host, state))
        return;
    host.set_cluster(1, beside("xlhost"));
    using xlhost::Value;
    // The first call starts the worker.
    host.call("mt.Add", {Value::number(1), Value::number(2)});
    for (auto _ : state)
        benchmark::DoNotOptimize(host.call("mt.Add", {Value::number(1), Value::number(2)}));
}
BENCHMARK(BM_ClusterRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
