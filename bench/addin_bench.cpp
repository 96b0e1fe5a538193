// The worksheet procedures of gpu.xll called as the host calls them (through
// their exported symbols, on objects the host created), against the bare
// driver calls each one makes on the software GPU, in the same run. A summary
// after the table gives the ratios and whether each stays within its bound.
#include "host/xlhost.h"
#include "platform/cuda_driver.h"
#include "platform/xlcall.h"
#include "simcuda/simcuda.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using xlhost::Value;

// Procedure types as registered: B is a double, K an FP*, J an int32_t.
using record_fn = double (*)(double event, double stream);
using one_handle_fn = double (*)(double handle);
using launch_fn = double (*)(double function, FP* args, FP* grid, FP* block, std::int32_t shared);
using copy_fn = double (*)(double mem, FP* values, const char* type);

template <class F>
F symbol(void* library, const char* name)
{
    void* p = library ? dlsym(library, name) : nullptr;
    if (!p)
        throw std::runtime_error(std::string("no symbol ") + name);
    return reinterpret_cast<F>(p);
}

// The driver's entry points, looked up in the library gpu.xll loaded.
struct Driver {
#define XLL_BENCH_DRIVER_MEMBER(name, params) name##_pfn name = nullptr;
    XLL_CUDA_ENTRY_POINTS(XLL_BENCH_DRIVER_MEMBER)
#undef XLL_BENCH_DRIVER_MEMBER

    explicit Driver(void* library)
    {
#define XLL_BENCH_DRIVER_LOOKUP(name, params) name = symbol<name##_pfn>(library, #name);
        XLL_CUDA_ENTRY_POINTS(XLL_BENCH_DRIVER_LOOKUP)
#undef XLL_BENCH_DRIVER_LOOKUP
    }
};

void check(CUresult result, const char* what)
{
    if (result != CUDA_SUCCESS)
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(result));
}

// An FP of one row, as the host passes a "K" argument.
class Row {
public:
    explicit Row(std::vector<double> items)
        : storage_(1 + std::max<std::size_t>(items.size(), 1))
    {
        auto* fp = get();
        fp->rows = 1;
        fp->columns = static_cast<std::uint16_t>(items.size());
        std::copy(items.begin(), items.end(), fp->array);
    }
    FP* get() { return reinterpret_cast<FP*>(storage_.data()); }

private:
    // Doubles keep the array 8-aligned after the two 16-bit counts.
    std::vector<double> storage_;
};
static_assert(offsetof(FP, array) == sizeof(double));

double uint_cell(std::uint32_t n)
{
    // What cuSetUInt gives: the integer in the high half, zero low half.
    const std::uint64_t bits = static_cast<std::uint64_t>(n) << 32;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// gpu.xll in the emulated host on a fresh software GPU with one context made
// through a cell function, the module's procedures and the driver's entry
// points. One host may exist at a time, so one session does too.
class Session {
public:
    std::unique_ptr<xlhost::Host> host;
    void* module = nullptr;
    void* driver_library = nullptr;
    std::unique_ptr<Driver> driver;

    Session()
    {
        simcuda_settings s{};
        s.devices = 1;
        s.total_mem = 3ull << 30;
        s.threads = 1;
        if (simcuda_reset_with(&s) != 0)
            throw std::runtime_error("simcuda_reset_with failed");
        host = std::make_unique<xlhost::Host>();
        if (!host->load(GPU_XLL))
            throw std::runtime_error("gpu.xll: " + host->error());
        if (host->auto_open() != 1)
            throw std::runtime_error("xlAutoOpen failed");
        module = dlopen(GPU_XLL, RTLD_NOW | RTLD_NOLOAD);
        driver_library = dlopen(SIMCUDA_LIB, RTLD_NOW | RTLD_NOLOAD);
        if (!module || !driver_library)
            throw std::runtime_error("module or driver not loaded");
        driver = std::make_unique<Driver>(driver_library);
        if (number("cuCtx", {Value::number(0), Value::number(0)}) == 0)
            throw std::runtime_error("cuCtx failed");
    }
    ~Session()
    {
        host.reset();
        if (module)
            dlclose(module);
        if (driver_library)
            dlclose(driver_library);
        simcuda_reset();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    double number(const std::string& function, const std::vector<Value>& args)
    {
        const Value v = host->call(function, args);
        return v.is(xlhost::Type::num) ? v.num : 0;
    }
    template <class F>
    F procedure(const char* name)
    {
        return symbol<F>(module, name);
    }
    // True while the module has reported no failure.
    bool quiet() const { return host->boxes().empty() && host->alerts().empty(); }
};

// The session of the running benchmark, kept while consecutive runs ask for
// the same set-up (a benchmark is run several times to find its count).
std::unique_ptr<Session> current;
std::string current_key;

template <class Setup>
Session& session(const std::string& key, Setup setup)
{
    if (!current || current_key != key) {
        current.reset();
        current_key.clear();
        current = std::make_unique<Session>();
        setup(*current);
        current_key = key;
    }
    return *current;
}

void drop_session()
{
    current.reset();
    current_key.clear();
}

// A stream and an event for the add-in (handles) and for the bare driver.
struct Pair {
    double stream = 0, event = 0;
    CUstream raw_stream = nullptr;
    CUevent raw_event = nullptr;
} pair;

Session& pair_session()
{
    return session("pair", [](Session& s) {
        pair.stream = s.number("cuStream", {});
        pair.event = s.number("cuEvent", {Value::number(0)});
        if (pair.stream == 0 || pair.event == 0)
            throw std::runtime_error("cuStream or cuEvent failed");
        check(s.driver->cuStreamCreate(&pair.raw_stream, 0), "cuStreamCreate");
        check(s.driver->cuEventCreate(&pair.raw_event, 0), "cuEventCreate");
    });
}

template <class Body>
void run_guarded(benchmark::State& state, Body body)
{
    try {
        body();
    } catch (const std::exception& e) {
        drop_session();
        state.SkipWithError(e.what());
    }
}

void AddinEventRecord(benchmark::State& state)
{
    run_guarded(state, [&] {
        Session& s = pair_session();
        auto record = s.procedure<record_fn>("?xll_cuEventRecord");
        double result = 0;
        for (auto _ : state)
            benchmark::DoNotOptimize(result = record(pair.event, pair.stream));
        if (result != pair.event || !s.quiet())
            state.SkipWithError("cuEventRecord failed");
    });
}
BENCHMARK(AddinEventRecord);

void RawEventRecord(benchmark::State& state)
{
    run_guarded(state, [&] {
        Session& s = pair_session();
        auto record = s.driver->cuEventRecord;
        CUresult result = CUDA_SUCCESS;
        for (auto _ : state)
            benchmark::DoNotOptimize(result = record(pair.raw_event, pair.raw_stream));
        if (result != CUDA_SUCCESS)
            state.SkipWithError("cuEventRecord failed");
    });
}
BENCHMARK(RawEventRecord);

void AddinStreamSynchronize(benchmark::State& state)
{
    run_guarded(state, [&] {
        Session& s = pair_session();
        auto sync = s.procedure<one_handle_fn>("?xll_cuStreamSynchronize");
        double result = 0;
        for (auto _ : state)
            benchmark::DoNotOptimize(result = sync(pair.stream));
        if (result != pair.stream || !s.quiet())
            state.SkipWithError("cuStreamSynchronize failed");
    });
}
BENCHMARK(AddinStreamSynchronize);

void RawStreamSynchronize(benchmark::State& state)
{
    run_guarded(state, [&] {
        Session& s = pair_session();
        auto sync = s.driver->cuStreamSynchronize;
        CUresult result = CUDA_SUCCESS;
        for (auto _ : state)
            benchmark::DoNotOptimize(result = sync(pair.raw_stream));
        if (result != CUDA_SUCCESS)
            state.SkipWithError("cuStreamSynchronize failed");
    });
}
BENCHMARK(RawStreamSynchronize);

// A kernel of three 32-bit parameters that does nothing, one block of one
// thread: what is left is the cost of getting the launch to the driver.
struct Kernel {
    double function = 0;
    CUmodule raw_module = nullptr;
    CUfunction raw_function = nullptr;
} kernel;

Session& kernel_session()
{
    return session("kernel", [](Session& s) {
        const Value module = s.host->call("cuModuleLoad", {Value::string(LAUNCH_PTX)});
        if (!module.is(xlhost::Type::num) || module.num == 0)
            throw std::runtime_error("cuModuleLoad failed");
        kernel.function = s.number("cuModuleGetFunction", {module, Value::string("three")});
        if (kernel.function == 0)
            throw std::runtime_error("cuModuleGetFunction failed");
        check(s.driver->cuModuleLoad(&kernel.raw_module, LAUNCH_PTX), "cuModuleLoad");
        check(s.driver->cuModuleGetFunction(&kernel.raw_function, kernel.raw_module, "three"),
              "cuModuleGetFunction");
    });
}

void AddinLaunch(benchmark::State& state)
{
    run_guarded(state, [&] {
        Session& s = kernel_session();
        auto launch = s.procedure<launch_fn>("?xll_cuLaunch");
        Row args({uint_cell(1), uint_cell(2), uint_cell(3)});
        Row grid({1});
        Row block({1});
        const long long before = simcuda_launches();
        double result = 1;
        for (auto _ : state)
            benchmark::DoNotOptimize(result = launch(kernel.function, args.get(), grid.get(), block.get(), 0));
        if (result != 0 || !s.quiet() ||
            simcuda_launches() - before != static_cast<long long>(state.iterations()))
            state.SkipWithError("cuLaunch failed");
    });
}
BENCHMARK(AddinLaunch);

// The calls cuLaunch makes for three integers, a 1-wide grid and a block.
void RawLaunch(benchmark::State& state)
{
    run_guarded(state, [&] {
        kernel_session();
        const Driver& d = *current->driver;
        CUfunction f = kernel.raw_function;
        const long long before = simcuda_launches();
        for (auto _ : state) {
            if (d.cuParamSeti(f, 0, 1) != CUDA_SUCCESS || d.cuParamSeti(f, 4, 2) != CUDA_SUCCESS ||
                d.cuParamSeti(f, 8, 3) != CUDA_SUCCESS || d.cuFuncSetBlockShape(f, 1, 1, 1) != CUDA_SUCCESS ||
                d.cuParamSetSize(f, 12) != CUDA_SUCCESS || d.cuLaunch(f) != CUDA_SUCCESS) {
                state.SkipWithError("driver call failed");
                break;
            }
        }
        if (simcuda_launches() - before != static_cast<long long>(state.iterations()))
            state.SkipWithError("launches missing");
    });
}
BENCHMARK(RawLaunch);

// 1,000 cells copied to device memory as f32: cuMemcpyHtoD against a loop
// that converts the values into a buffer and makes the one driver call.
constexpr std::size_t copied_cells = 1000;

struct Copy {
    double mem = 0;
    CUdeviceptr raw = 0;
} copy;

Session& copy_session()
{
    return session("copy", [](Session& s) {
        copy.mem = s.number("cuMem", {Value::number(copied_cells * 4)});
        if (copy.mem == 0)
            throw std::runtime_error("cuMem failed");
        check(s.driver->cuMemAlloc_v2(&copy.raw, copied_cells * 4), "cuMemAlloc_v2");
    });
}

std::vector<double> cell_values()
{
    std::vector<double> v(copied_cells);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = 0.25 * static_cast<double>(i) - 100;
    return v;
}

void AddinMemcpyHtoD(benchmark::State& state)
{
    run_guarded(state, [&] {
        Session& s = copy_session();
        auto memcpy_htod = s.procedure<copy_fn>("?xll_cuMemcpyHtoD");
        Row values(cell_values());
        double result = 0;
        for (auto _ : state)
            benchmark::DoNotOptimize(result = memcpy_htod(copy.mem, values.get(), "f32"));
        if (result != copy.mem || !s.quiet())
            state.SkipWithError("cuMemcpyHtoD failed");
    });
}
BENCHMARK(AddinMemcpyHtoD);

void RawMemcpyHtoD(benchmark::State& state)
{
    run_guarded(state, [&] {
        Session& s = copy_session();
        auto memcpy_htod = s.driver->cuMemcpyHtoD_v2;
        Row values(cell_values());
        const FP* fp = values.get();
        bool ok = true;
        // Made once: the loop pays for converting and copying only.
        std::vector<float> converted(copied_cells);
        for (auto _ : state) {
            for (std::size_t i = 0; i < converted.size(); ++i)
                converted[i] = static_cast<float>(fp->array[i]);
            ok &= memcpy_htod(copy.raw, converted.data(), converted.size() * sizeof(float)) == CUDA_SUCCESS;
            benchmark::DoNotOptimize(converted.data());
        }
        if (!ok)
            state.SkipWithError("cuMemcpyHtoD_v2 failed");
    });
}
BENCHMARK(RawMemcpyHtoD);

// Handle lookup: range(0) live events made from cells (the add-in's) and as
// many bare ones. Each iteration synchronises the next of range(1) of them,
// taken in a shuffled order: 1 keeps the table's path in cache, 100 is a
// sheet using a few objects, all of them spreads over memory the cache does
// not hold (and so does the driver's own table).
struct Events {
    std::vector<double> handles;
    std::vector<CUevent> raw;
} events;

Session& events_session(std::int64_t n)
{
    return session("events" + std::to_string(n), [n](Session& s) {
        events.handles.clear();
        events.raw.clear();
        for (std::int64_t i = 0; i < n; ++i) {
            const double h = s.number("cuEvent", {Value::number(0)});
            if (h == 0)
                throw std::runtime_error("cuEvent failed");
            events.handles.push_back(h);
            CUevent e = nullptr;
            check(s.driver->cuEventCreate(&e, 0), "cuEventCreate");
            events.raw.push_back(e);
        }
        if (simcuda_live(SIMCUDA_EVENT) != 2 * n)
            throw std::runtime_error("events not all live");
        std::mt19937 g(42);
        std::vector<std::size_t> order(static_cast<std::size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), g);
        std::vector<double> h(order.size());
        std::vector<CUevent> r(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            h[i] = events.handles[order[i]];
            r[i] = events.raw[order[i]];
        }
        events.handles.swap(h);
        events.raw.swap(r);
    });
}

std::size_t touched(const benchmark::State& state)
{
    return static_cast<std::size_t>(std::min(state.range(0), state.range(1)));
}

void AddinEventSynchronize(benchmark::State& state)
{
    run_guarded(state, [&] {
        Session& s = events_session(state.range(0));
        auto sync = s.procedure<one_handle_fn>("?xll_cuEventSynchronize");
        const std::size_t n = touched(state);
        std::size_t i = 0;
        bool ok = true;
        for (auto _ : state) {
            const double h = events.handles[i];
            ok &= sync(h) == h;
            if (++i == n)
                i = 0;
        }
        if (!ok || !s.quiet())
            state.SkipWithError("cuEventSynchronize failed");
    });
}

void RawEventSynchronize(benchmark::State& state)
{
    run_guarded(state, [&] {
        Session& s = events_session(state.range(0));
        auto sync = s.driver->cuEventSynchronize;
        const std::size_t n = touched(state);
        std::size_t i = 0;
        bool ok = true;
        for (auto _ : state) {
            ok &= sync(events.raw[i]) == CUDA_SUCCESS;
            if (++i == n)
                i = 0;
        }
        if (!ok)
            state.SkipWithError("cuEventSynchronize failed");
    });
}

void live_counts(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"live", "touched"});
    b->Args({100, 1})->Args({100, 100});
    b->Args({100000, 1})->Args({100000, 100})->Args({100000, 100000});
}
BENCHMARK(AddinEventSynchronize)->Apply(live_counts);
BENCHMARK(RawEventSynchronize)->Apply(live_counts);

// A1: =cuStream() recalculated 1e5 times: each recalculation makes a stream
// and releases the one the cell showed.
void StreamCellRecalc(benchmark::State& state)
{
    run_guarded(state, [&] {
        drop_session();
        Session s;
        if (!s.host->load_workbook("A1: =cuStream()\n").empty() || !s.host->calculate().empty() ||
            simcuda_live(SIMCUDA_STREAM) != 1) {
            state.SkipWithError("workbook not calculated");
            return;
        }
        bool ok = true;
        for (auto _ : state)
            ok &= s.host->recalc(1).empty();
        const long long live = simcuda_live(SIMCUDA_STREAM);
        const long long created = simcuda_created(SIMCUDA_STREAM);
        state.counters["live_streams"] = static_cast<double>(live);
        if (!ok || !s.quiet())
            state.SkipWithError("recalculation failed");
        else if (live != 1)
            state.SkipWithError(("streams live: " + std::to_string(live)).c_str());
        else if (created != static_cast<long long>(state.iterations()) + 1)
            state.SkipWithError("a recalculation made no stream");
    });
}
BENCHMARK(StreamCellRecalc)->Iterations(100000)->Unit(benchmark::kMicrosecond);

// The table as usual, then the comparisons the targets are stated in.
class Summary : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The median when repeated, else the one run.
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations <= 0)
                continue;
            const std::string name = r.run_name.str();
            const double ns = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                ns_[name] = ns;
                medians_.insert(name);
            } else if (r.run_type == Run::RT_Iteration && !medians_.count(name)) {
                ns_[name] = ns;
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nPer call against the bare driver calls (bound 1.2x + 100 ns):\n");
        against_raw("cuEventRecord", "AddinEventRecord", "RawEventRecord");
        against_raw("cuStreamSynchronize", "AddinStreamSynchronize", "RawStreamSynchronize");
        against_raw("cuLaunch (3 arguments)", "AddinLaunch", "RawLaunch");
        ratio("cuMemcpyHtoD (1,000 f32 cells)", "AddinMemcpyHtoD", "RawMemcpyHtoD", 1.5);
        std::printf("\nHandle lookup, 1e5 live events against 1e2 (bound 2x):\n");
        scaling("one event touched", "/touched:1", "/touched:1");
        scaling("100 events touched", "/touched:100", "/touched:100");
        scaling("every live event touched", "/touched:100000", "/touched:100");
        if (auto r = find("StreamCellRecalc/iterations:100000"))
            std::printf("\n1e5 recalculations of A1: =cuStream(): %.0f ns each, one stream left\n", *r);
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> ns_;
    std::set<std::string> medians_;

    const double* find(const std::string& name) const
    {
        auto i = ns_.find(name);
        return i == ns_.end() ? nullptr : &i->second;
    }

    void against_raw(const char* what, const std::string& addin, const std::string& raw)
    {
        const double *a = find(addin), *r = find(raw);
        if (!a || !r) {
            std::printf("  %-24s not measured\n", what);
            return;
        }
        const double bound = 1.2 * *r + 100;
        std::printf("  %-24s %8.1f ns, driver %8.1f ns: %.2fx, %+.1f ns; bound %.1f ns: %s\n", what, *a, *r,
                    *a / *r, *a - *r, bound, *a <= bound ? "met" : "MISSED");
    }

    void ratio(const char* what, const std::string& addin, const std::string& raw, double bound)
    {
        const double *a = find(addin), *r = find(raw);
        if (!a || !r) {
            std::printf("  %-24s not measured\n", what);
            return;
        }
        std::printf("  %-24s %8.1f ns, convert and copy %8.1f ns: %.2fx; bound %.1fx: %s\n", what, *a, *r,
                    *a / *r, bound, *a <= bound * *r ? "met" : "MISSED");
    }

    // cuEventSynchronize with 1e5 live events (touching `many`) against 1e2
    // (touching `few`), and the bare driver call under the same load.
    void scaling(const char* what, const std::string& many, const std::string& few)
    {
        const std::string addin = "AddinEventSynchronize", raw = "RawEventSynchronize";
        const double *a2 = find(addin + "/live:100" + few), *a5 = find(addin + "/live:100000" + many);
        const double *r2 = find(raw + "/live:100" + few), *r5 = find(raw + "/live:100000" + many);
        if (!a2 || !a5) {
            std::printf("  %-32s not measured\n", what);
            return;
        }
        const double ratio = *a5 / *a2;
        std::printf("  %-32s %8.1f ns against %8.1f ns: %.2fx: %s\n", what, *a5, *a2, ratio,
                    ratio <= 2.0 ? "met" : "MISSED");
        for (const char* table : {"TableLookup", "HashedLookup"}) {
            const double *t2 = find(std::string(table) + "/live:100" + few),
                         *t5 = find(std::string(table) + "/live:100000" + many);
            if (t2 && t5)
                std::printf("  %-32s %8.1f ns against %8.1f ns: %.2fx\n",
                            *table == 'T' ? "  the table's lookup alone" : "  an address-hashed set", *t5, *t2,
                            *t5 / *t2);
        }
        if (r2 && r5)
            std::printf("  %-32s %8.1f ns against %8.1f ns: %.2fx; the rest %.1f ns against %.1f ns: %.2fx\n",
                        "  the driver alone", *r5, *r2, *r5 / *r2, *a5 - *r5, *a2 - *r2,
                        (*a5 - *r5) / (*a2 - *r2));
    }
};

void set_env(const char* name, const std::string& value)
{
    setenv(name, value.c_str(), 1);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("addin_bench_" + std::to_string(getpid()));
    std::error_code ec;
    fs::create_directories(dir / "registry", ec);
    fs::create_directories(dir / "volatile", ec);
    // A private registry, so the run neither reads nor leaves settings.
    set_env("XLL_REGISTRY_DIR", (dir / "registry").string());
    set_env("XLL_REGISTRY_VOLATILE_DIR", (dir / "volatile").string());
    set_env("XLL_CUDA_DRIVER", SIMCUDA_LIB);
    Summary summary(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                          : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&summary);
    drop_session();
    benchmark::Shutdown();
    fs::remove_all(dir, ec);
    return 0;
}
