// cuRun's engine on the software GPU, in one process: a cached saxpy over
// 1,000 cells against the object functions' path (the same copies in, the
// launch and the copy out, made as the driver calls they are), 64 calls on
// 8 threads against 1, 16 long calls one after another against cuRunAsync's
// workers, and a compile against a cache hit. A summary after
// the table gives the ratios against their bounds.
#include "addin/run/async.h"
#include "addin/run/cache.h"
#include "addin/run/evaluate.h"
#include "cuda/driver.h"
#include "simcuda/simcuda.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int cells = 1000;

std::string file_text(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string saxpy_ptx = file_text(SAXPY_PTX);
const std::string saxpy_cu = file_text(SAXPY_CU);

// Wide values for one call, owned here.
struct Saxpy {
    std::u16string source, kernel, signature;
    std::vector<XLOPER12> x, y;
    std::vector<double> sheet_x, sheet_y; // the cells' values, as the host keeps them
    XLOPER12 v[22]{};
    const XLOPER12* args[22]{};

    static XLOPER12 text(std::u16string& s, const std::string& from)
    {
        s.assign(1, static_cast<char16_t>(from.size()));
        for (unsigned char c : from)
            s.push_back(c);
        XLOPER12 o{};
        o.xltype = xltypeStr;
        o.val.str = s.data();
        return o;
    }
    static XLOPER12 num(double d)
    {
        XLOPER12 o{};
        o.xltype = xltypeNum;
        o.val.num = d;
        return o;
    }
    static XLOPER12 column(std::vector<XLOPER12>& e)
    {
        XLOPER12 o{};
        o.xltype = xltypeMulti;
        o.val.array.lparray = e.data();
        o.val.array.rows = static_cast<xl_rw>(e.size());
        o.val.array.columns = 1;
        return o;
    }

    Saxpy(const std::string& src, int n, double a)
    {
        for (int i = 0; i < n; ++i) {
            sheet_x.push_back(i);
            sheet_y.push_back(10.0 * i);
        }
        x.resize(sheet_x.size());
        y.resize(sheet_y.size());
        marshal();
        v[0] = text(source, src);
        v[1] = text(kernel, "saxpy");
        v[3] = text(signature, "u32 n, f32 a, f32[] x, inout f32[] y");
        v[5] = num(256);
        v[6] = num(n);
        v[7] = num(a);
        v[8] = column(x);
        v[9] = column(y);
        for (int i = 0; i < 22; ++i)
            args[i] = (v[i].xltype == 0) ? nullptr : &v[i];
    }
    // spin(n, rounds, y): each of n threads runs `rounds` multiply-adds on its
    // element: a kernel that runs long over few cells.
    struct Spin {};
    Saxpy(Spin, int n, double rounds)
    {
        for (int i = 0; i < n; ++i)
            y.push_back(num(i));
        v[0] = text(source, spin_ptx);
        v[1] = text(kernel, "spin");
        v[3] = text(signature, "u32 n, u32 rounds, inout f32[] y");
        v[5] = num(64);
        v[6] = num(n);
        v[7] = num(rounds);
        v[8] = column(y);
        for (int i = 0; i < 22; ++i)
            args[i] = (v[i].xltype == 0) ? nullptr : &v[i];
    }
    static constexpr const char* spin_ptx = R"(.version 7.5
.target sm_75
.address_size 64

.visible .entry spin(.param .u32 n, .param .u32 rounds, .param .u64 y)
{
	.reg .pred %p<3>;
	.reg .b32 %r<8>;
	.reg .f32 %f<2>;
	.reg .b64 %rd<5>;
	ld.param.u32 %r1, [n];
	ld.param.u32 %r2, [rounds];
	ld.param.u64 %rd1, [y];
	mov.u32 %r3, %ctaid.x;
	mov.u32 %r4, %ntid.x;
	mov.u32 %r5, %tid.x;
	mad.lo.s32 %r6, %r3, %r4, %r5;
	setp.ge.u32 %p1, %r6, %r1;
	@%p1 bra DONE;
	cvta.to.global.u64 %rd2, %rd1;
	mul.wide.u32 %rd3, %r6, 4;
	add.s64 %rd4, %rd2, %rd3;
	ld.global.f32 %f1, [%rd4];
	mov.u32 %r7, 0;
LOOP:
	fma.rn.f32 %f1, %f1, 0f3F7FFFFF, 0f3F800000;
	add.u32 %r7, %r7, 1;
	setp.lt.u32 %p2, %r7, %r2;
	@%p2 bra LOOP;
	st.global.f32 [%rd4], %f1;
DONE:
	ret;
}
)";
    // The call's arrays written again from the cells' values, as the host
    // does on the calling thread before each call of a range argument: the
    // call then finds them in its core's cache, as it does in the host.
    void marshal()
    {
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = num(sheet_x[i]);
        for (std::size_t i = 0; i < y.size(); ++i)
            y[i] = num(sheet_y[i]);
    }
    // A failure or a wrong first element stops the benchmark.
    bool run() const
    {
        run::value r = run::evaluate("cuRun", args, "");
        const XLOPER12& o = *r;
        return o.xltype == xltypeMulti && o.val.array.lparray[1].xltype == xltypeNum;
    }
};

void fresh_driver(unsigned threads)
{
    run::module_cache::shared().clear();
    simcuda_settings s{};
    s.devices = 1;
    s.total_mem = 1ull << 30;
    s.threads = threads;
    simcuda_reset_with(&s);
    cuInit(0);
}

void CuRunSaxpyCached(benchmark::State& state)
{
    fresh_driver(1);
    const Saxpy call(saxpy_ptx, cells, 2);
    call.run(); // compiled and cached before timing
    for (auto _ : state)
        if (!call.run())
            state.SkipWithError("cuRun failed");
}
BENCHMARK(CuRunSaxpyCached)->Unit(benchmark::kMicrosecond);

// What the object functions do per recalculation of the launch and its
// copies, at the least: the cells' values checked and converted to floats as
// cuMemcpyHtoD does (no value beyond f32's range written), two buffers
// filled, the launch, the read-back converted to a result array (context,
// module and buffers made once, as their cells keep them).
void ObjectPathSaxpy(benchmark::State& state)
{
    fresh_driver(1);
    CUcontext context = nullptr;
    CUmodule module = nullptr;
    CUfunction function = nullptr;
    CUdeviceptr x = 0, y = 0;
    if (cuCtxCreate_v2(&context, 0, 0) || cuModuleLoadData(&module, saxpy_ptx.c_str()) ||
        cuModuleGetFunction(&function, module, "saxpy") || cuMemAlloc_v2(&x, cells * 4) ||
        cuMemAlloc_v2(&y, cells * 4)) {
        state.SkipWithError("setup failed");
        return;
    }
    // The cells as the host passes them, and the result array the read-back
    // returns.
    const Saxpy cells_in(saxpy_ptx, cells, 2);
    std::vector<XLOPER12> out(cells);
    std::vector<float> host(cells);
    // As cuMemcpyHtoD: no value past f32's range is written (a failure
    // stops the loop); checked as the values are converted, the least it
    // can cost.
    const auto convert = [&](const std::vector<XLOPER12>& values) {
        bool fits = true;
        for (int i = 0; i < cells; ++i) {
            const double d = values[i].val.num;
            fits &= !(std::fabs(d) > FLT_MAX && std::isfinite(d));
            host[i] = static_cast<float>(d);
        }
        return fits;
    };
    for (auto _ : state) {
        if (!convert(cells_in.x)) {
            state.SkipWithError("values past f32");
            break;
        }
        cuMemcpyHtoD_v2(x, host.data(), cells * 4);
        if (!convert(cells_in.y)) {
            state.SkipWithError("values past f32");
            break;
        }
        cuMemcpyHtoD_v2(y, host.data(), cells * 4);
        unsigned n = cells;
        float a = 2;
        void* params[] = {&n, &a, &x, &y, nullptr};
        if (cuLaunchKernel(function, (cells + 255) / 256, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr)) {
            state.SkipWithError("launch failed");
            break;
        }
        cuMemcpyDtoH_v2(host.data(), y, cells * 4);
        for (int i = 0; i < cells; ++i) {
            out[i].xltype = xltypeNum;
            out[i].val.num = host[i];
        }
        benchmark::DoNotOptimize(out.data());
    }
    cuMemFree_v2(x);
    cuMemFree_v2(y);
    cuModuleUnload(module);
    cuCtxDestroy(context);
}
BENCHMARK(ObjectPathSaxpy)->Unit(benchmark::kMicrosecond);

// 64 calls, as 64 cells, on range(0) threads; one interpreter worker each.
// The threads are kept from one recalculation to the next, as the host's
// calculation threads are: only the calls are timed, each with its arrays
// passed as the host passes them (written from the cells' values on the
// calling thread just before the call). Arrays made once and reused would
// come from memory at every call: 12.5 MB a round, which on eight threads
// is the machine's memory bandwidth and not the calls.
void CuRun64Cells(benchmark::State& state)
{
    fresh_driver(1);
    const int threads = static_cast<int>(state.range(0));
    std::vector<Saxpy> calls;
    calls.reserve(64);
    for (int i = 0; i < 64; ++i)
        calls.emplace_back(saxpy_ptx, 4096, i);
    calls[0].run();
    std::mutex mutex;
    std::condition_variable wake, done;
    long round = 0;
    int finished = 0;
    bool stop = false;
    std::atomic<bool> ok{true};
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (long seen = 0;;) {
                {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [&] { return stop || round != seen; });
                    if (stop)
                        return;
                    seen = round;
                }
                // Each takes the next cell left, as calculation threads do,
                // and passes it its arrays as the host does.
                for (int i; (i = next.fetch_add(1)) < 64;) {
                    calls[i].marshal();
                    if (!calls[i].run())
                        ok = false;
                }
                std::lock_guard lock(mutex);
                if (++finished == threads)
                    done.notify_one();
            }
        });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        finished = 0;
        next = 0;
        ++round;
        wake.notify_all();
        done.wait(lock, [&] { return finished == threads; });
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    wake.notify_all();
    for (auto& p : pool)
        p.join();
    if (!ok)
        state.SkipWithError("cuRun failed");
}
BENCHMARK(CuRun64Cells)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A cache miss (compiled, or loaded from PTX) against a hit.
void CuRunCompile(benchmark::State& state)
{
    fresh_driver(1);
    const bool cuda_c = state.range(0) != 0, hit = state.range(1) != 0;
    const Saxpy call(cuda_c ? saxpy_cu : saxpy_ptx, 16, 2);
    if (!call.run()) {
        state.SkipWithError(cuda_c ? "no run-time compiler" : "cuRun failed");
        return;
    }
    for (auto _ : state) {
        if (!hit)
            run::module_cache::shared().clear();
        if (!call.run())
            state.SkipWithError("cuRun failed");
    }
}
BENCHMARK(CuRunCompile)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"cuda_c", "hit"})->Unit(benchmark::kMicrosecond);

constexpr double long_rounds = 350000; // about 50 ms a call on one worker

std::atomic<int> answered{0};
void count_answer(const XLOPER12&, run::value&) noexcept
{
    ++answered;
}

// 16 calls of a kernel that runs for a while (tens of milliseconds, over a
// few cells): one after another on one thread, or as cuRunAsync's workers
// take them (one interpreter worker each).
void CuRun16Long(benchmark::State& state)
{
    fresh_driver(1);
    const bool async = state.range(0) != 0;
    std::vector<Saxpy> calls;
    calls.reserve(16);
    for (int i = 0; i < 16; ++i)
        calls.emplace_back(Saxpy::Spin{}, 256, long_rounds);
    calls[0].run();
    run::async_calls workers(16, count_answer);
    for (auto _ : state) {
        if (!async) {
            for (const Saxpy& c : calls)
                c.run();
            continue;
        }
        answered = 0;
        XLOPER12 handle{};
        for (const Saxpy& c : calls)
            workers.submit(handle, c.args, "");
        workers.wait();
        if (answered != 16)
            state.SkipWithError("calls not answered");
    }
    workers.stop();
}
BENCHMARK(CuRun16Long)->ArgName("async")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class Summary : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0 && r.run_type == Run::RT_Iteration)
                ns_[r.run_name.str()] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto at = [&](const char* name) {
            auto i = ns_.find(name);
            return i == ns_.end() ? -1.0 : i->second;
        };
        const double run = at("CuRunSaxpyCached"), object = at("ObjectPathSaxpy");
        if (run > 0 && object > 0)
            std::printf("\ncuRun saxpy, 1,000 cells, cached: %.1f us against the object path's %.1f us: %.2fx; "
                        "bound 1.2x: %s\n",
                        run / 1e3, object / 1e3, run / object, run <= 1.2 * object ? "met" : "MISSED");
        const double one = at("CuRun64Cells/1/real_time"), eight = at("CuRun64Cells/8/real_time");
        if (one > 0 && eight > 0)
            std::printf("64 cuRun cells: %.1f ms on 1 thread, %.1f ms on 8: %.2fx (%u cores); bound 4x on 8 "
                        "cores: %s\n",
                        one / 1e6, eight / 1e6, one / eight, std::thread::hardware_concurrency(),
                        one >= 4 * eight ? "met" : "MISSED");
        const double serial = at("CuRun16Long/async:0/real_time"), overlapped = at("CuRun16Long/async:1/real_time");
        if (serial > 0 && overlapped > 0)
            std::printf("16 long calls: %.1f ms one after another, %.1f ms as cuRunAsync calls: %.2fx\n",
                        serial / 1e6, overlapped / 1e6, serial / overlapped);
        for (const char* kind : {"cuda_c:0", "cuda_c:1"}) {
            const double miss = at((std::string("CuRunCompile/") + kind + "/hit:0").c_str()),
                         hit = at((std::string("CuRunCompile/") + kind + "/hit:1").c_str());
            if (miss > 0 && hit > 0)
                std::printf("%s: a cache miss %.1f us, a hit %.1f us\n",
                            kind[7] == '1' ? "CUDA C (compiled)" : "PTX (loaded)", miss / 1e3, hit / 1e3);
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> ns_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    setenv("XLL_CUDA_DRIVER", SIMCUDA_LIB, 1);
    Summary summary(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                          : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&summary);
    run::module_cache::shared().clear();
    benchmark::Shutdown();
    return 0;
}
