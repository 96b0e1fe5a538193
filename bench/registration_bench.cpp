// xlAutoOpen of 100 descriptions against the same 100 rows registered with
// bare xlfRegister calls, into the same host. Prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/xlhost.h"
#include "platform/xlcall.h"

namespace {

std::optional<xlhost::Host> host;

// A fresh host each round: registrations the host keeps would slow it down.
bool fresh_host(benchmark::State& state)
{
    state.PauseTiming();
    host.reset();
    host.emplace();
    const bool ok = host->load(XLL_BENCH_ADDIN);
    state.ResumeTiming();
    if (!ok)
        state.SkipWithError(host->error().c_str());
    return ok;
}

// The rows exactly as the add-in sends them, held as plain records.
struct Rows {
    std::vector<std::string> strings; // counted: length byte first
    std::vector<std::vector<XLOPER>> records;
    std::vector<std::vector<XLOPER*>> pointers;
};

Rows rows_of(const std::vector<xlhost::Registration>& seen)
{
    Rows rows;
    std::size_t total = 0;
    for (const auto& r : seen)
        total += r.row.size();
    rows.strings.reserve(total);
    for (const auto& r : seen) {
        std::vector<XLOPER> record;
        for (const auto& v : r.row) {
            XLOPER x{};
            if (v.is(xlhost::Type::str)) {
                rows.strings.push_back(std::string(1, static_cast<char>(v.str.size())) + v.str);
                x.xltype = xltypeStr;
                x.val.str = rows.strings.back().data();
            } else if (v.is(xlhost::Type::num)) {
                x.xltype = xltypeNum;
                x.val.num = v.num;
            } else {
                x.xltype = xltypeNil;
            }
            record.push_back(x);
        }
        rows.records.push_back(std::move(record));
    }
    for (auto& record : rows.records) {
        std::vector<XLOPER*> p;
        for (auto& x : record)
            p.push_back(&x);
        rows.pointers.push_back(std::move(p));
    }
    return rows;
}

void xlAutoOpen_100(benchmark::State& state)
{
    for (auto _ : state) {
        if (!fresh_host(state))
            return;
        if (host->auto_open() != 1 || host->registrations().size() != 100) {
            state.SkipWithError("xlAutoOpen failed");
            return;
        }
    }
}

void bare_xlfRegister_100(benchmark::State& state)
{
    host.reset();
    host.emplace();
    if (!host->load(XLL_BENCH_ADDIN) || host->auto_open() != 1) {
        state.SkipWithError("cannot capture the rows");
        return;
    }
    Rows rows = rows_of(host->registrations());
    for (auto _ : state) {
        if (!fresh_host(state))
            return;
        for (auto& p : rows.pointers) {
            XLOPER id{};
            Excel4v(xlfRegister, &id, static_cast<int>(p.size()), p.data());
            if (id.xltype != xltypeNum) {
                state.SkipWithError("xlfRegister refused a row");
                return;
            }
        }
    }
}

// Medians of several runs: a busy machine makes single runs jump.
BENCHMARK(xlAutoOpen_100)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(bare_xlfRegister_100)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps each benchmark's median time (or its single run's) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && !times.count(run.run_name.function_name)))
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> times;
};

} // namespace


int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto open = reporter.times.find("xlAutoOpen_100");
    const auto bare = reporter.times.find("bare_xlfRegister_100");
    if (open != reporter.times.end() && bare != reporter.times.end() && bare->second > 0)
        std::cout << "xlAutoOpen / bare xlfRegister: " << open->second / bare->second
                  << " (target: at most 2)\n";
    host.reset();
    benchmark::Shutdown();
    return 0;
}
