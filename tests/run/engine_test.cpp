// cuRun's engine against the software GPU in process: every parameter type
// at its edges, in, out and inout arrays in their shapes, signatures the
// kernel refuses, every error value with its kept text, the module cache,
// the primary context, and many calls at once.
#include "addin/run/async.h"
#include "addin/run/cache.h"
#include "addin/run/evaluate.h"
#include "addin/run/failures.h"
#include "cuda/driver.h"
#include "simcuda/simcuda.h"
#include "tests/run/kernels.h"
#include "tests/run/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using runtest::for_this_build;

class Engine : public ::testing::Test {
protected:
    void SetUp() override { start(1); }
    void TearDown() override
    {
        // As at unload: the pools go with the cache.
        run::module_cache::shared().clear();
        EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 0);
        EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 0);
        run::failure_queue::shared().take();
    }

    // A fresh driver; the cache's modules belonged to the old one.
    void start(int devices, const char* fail = nullptr)
    {
        run::module_cache::shared().clear();
        run::failure_queue::shared().take();
        simcuda_settings s{};
        s.devices = devices;
        s.total_mem = 1ull << 30;
        s.threads = 2;
        s.fail = fail;
        ASSERT_EQ(simcuda_reset_with(&s), 0);
    }

    // No stream, buffer or module of a call outlives it (the cache's
    // modules, and what its contexts' pools keep for the next call, aside).
    void expect_nothing_held()
    {
        const run::call_pool::counts pooled = run::module_cache::shared().pooled();
        EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), static_cast<long long>(pooled.buffers));
        EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), static_cast<long long>(pooled.streams));
    }

    std::vector<std::string> texts() { return run::failure_queue::shared().take(); }
};

// One call's arguments: Source (a column of lines), Kernel, Signature,
// Grid, Block and the parameters' values.
struct Call {
    Cells cells;
    std::vector<const XLOPER12*> args = std::vector<const XLOPER12*>(22, nullptr);
    Call(const std::string& source, const char* kernel, const std::string& signature,
         std::vector<const XLOPER12*> values = {}, double block = 4)
    {
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t nl; (nl = source.find('\n', from)) != std::string::npos; from = nl + 1)
            lines.push_back(source.substr(from, nl - from));
        lines.push_back(source.substr(from));
        args[0] = cells.lines(lines);
        args[1] = cells.text(kernel);
        args[3] = cells.text(signature);
        args[5] = cells.num(block);
        for (std::size_t i = 0; i < values.size(); ++i)
            args[6 + i] = values[i];
    }
    run::value operator()(const std::atomic<bool>* cancelled = nullptr, const std::string& cell = "B2")
    {
        return run::evaluate("cuRun", args.data(), cell, cancelled);
    }
};

const std::string saxpy = runtest::file_text(SAXPY_PTX);

TEST_F(Engine, ScalarsOfEveryTypeReachTheKernelAtTheirEdges)
{
    const struct {
        const char* ptx_type;
        const char* reg;
        const char* type;
        double values[3];
    } cases[] = {
        {"s32", "b32", "i32", {-2147483648.0, 2147483647.0, -1}},
        {"u32", "b32", "u32", {0, 4294967295.0, 1}},
        {"s64", "b64", "i64", {-9223372036854775808.0, 9223372036854774784.0, -1}},
        {"u64", "b64", "u64", {0, 18446744073709549568.0, 9007199254740993.0}},
        {"f32", "f32", "f32", {3.4028234663852886e38, 1.401298464324817e-45, -0.0}},
        {"f64", "f64", "f64", {1.7976931348623157e308, 4.9406564584124654e-324, -2.5}},
    };
    for (const auto& c : cases) {
        const std::string source = runtest::put_ptx(c.ptx_type, c.reg);
        for (double v : c.values) {
            SCOPED_TRACE(std::string(c.type) + " " + std::to_string(v));
            Call call(source, "put", std::string(c.type) + " v, out " + c.type + "[] r", {}, 1);
            call.args[6] = call.cells.num(v);
            call.args[7] = call.cells.num(1);
            call.args[4] = call.cells.num(1);
            run::value r = call();
            // u64 2^53 + 1 reads as the nearest double, as every cell does.
            EXPECT_EQ(elements(*r), std::vector<double>{v});
        }
    }
    EXPECT_TRUE(texts().empty());
    expect_nothing_held();
}

TEST_F(Engine, InAndInoutArraysKeepTheirShapeAndGridLeftOutCoversThem)
{
    Cells c;
    // 2 x 5 ranges: ten elements, blocks of 4, so three blocks.
    Call call(saxpy, "saxpy", "u32 n, f32 a, f32[] x, inout f32[] y",
              {c.num(10), c.num(2), c.range(2, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
               c.range(2, 5, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100})});
    run::value r = call();
    ASSERT_EQ((*r).xltype, xltypeMulti);
    EXPECT_EQ((*r).val.array.rows, 2);
    EXPECT_EQ((*r).val.array.columns, 5);
    EXPECT_EQ(elements(*r), (std::vector<double>{12, 24, 36, 48, 60, 72, 84, 96, 108, 120}));
    // The same call again gives the same: nothing of the first is kept.
    EXPECT_EQ(elements(*call()), elements(*r));
    EXPECT_EQ(simcuda_launches(), 2);
    expect_nothing_held();
}

TEST_F(Engine, OutArraysByCountOrRangeSideBySide)
{
    Cells c;
    // a by count (a column of 3), b by a 2 x 1 range; only 2 threads write,
    // so a's third element is the 0 every out array starts with.
    Call call(runtest::two_ptx, "two", "u32 n, out f32[] a, out f32[] b", {c.num(2), c.num(3), c.column({7, 7})});
    call.args[4] = call.cells.num(1);
    run::value r = call();
    ASSERT_EQ((*r).xltype, xltypeMulti);
    EXPECT_EQ((*r).val.array.rows, 3);
    EXPECT_EQ((*r).val.array.columns, 2);
    EXPECT_EQ(elements(*r), (std::vector<double>{0, 1, 1, 3, 0, err(xlerrNA)}));
}

TEST_F(Engine, SignaturesThatDisagreeWithTheKernelAreRefusedBeforeLaunch)
{
    Cells c;
    const std::string p = runtest::wide ? "8" : "4";
    const struct {
        const char* kernel;
        std::string signature;
        std::vector<const XLOPER12*> values;
        std::string text;
    } cases[] = {
        {"saxpy", "u32 n, f32 a, inout f32[] y", {c.num(1), c.num(1), c.num(1)},
         "cuRun: Signature has 3 parameters, but kernel saxpy has 4."},
        {"saxpy", "u64 n, f32 a, f32[] x, inout f32[] y", {c.num(1), c.num(1), c.num(1), c.num(1)},
         "cuRun: Signature parameter 1 (n) is u64 (8 bytes), but the kernel's parameter 1 has 4 bytes."},
        {"saxpy", "u32 n, f64 a, f32[] x, inout f32[] y", {c.num(1), c.num(1), c.num(1), c.num(1)},
         "cuRun: Signature parameter 2 (a) is f64 (8 bytes), but the kernel's parameter 2 has 4 bytes."},
        // A scalar where the kernel takes a pointer, of the other size.
        {"saxpy", runtest::wide ? "u32 n, f32 a, f32 x, inout f32[] y" : "u32 n, f32 a, f64 x, inout f32[] y",
         {c.num(1), c.num(1), c.num(1), c.num(1)},
         std::string("cuRun: Signature parameter 3 (x) is ") + (runtest::wide ? "f32 (4" : "f64 (8") +
             " bytes), but the kernel's parameter 3 has " + p + " bytes."},
        {"saxpi", "u32 n, out f32[] y", {c.num(1), c.num(1)},
         "cuRun: Kernel \"saxpi\" is not in the module; its kernels: saxpy. (CUDA C kernels need extern \"C\" to "
         "keep their names.)"},
    };
    // The driver tells the sizes; a driver that cannot, the PTX text. The
    // second round reads every Signature from the parse the first one kept.
    for (const char* fail : {static_cast<const char*>(nullptr), "cuFuncGetParamInfo:0:801"}) {
        start(1, fail);
        for (const auto& k : cases) {
            SCOPED_TRACE(k.signature + (fail ? " without the driver's sizes" : ""));
            Call call(saxpy, k.kernel, k.signature, k.values);
            EXPECT_EQ(elements(*call()), std::vector<double>{err(xlerrValue)});
            EXPECT_EQ(texts(), std::vector<std::string>{k.text + "\nCell: B2."});
        }
        EXPECT_EQ(simcuda_launches(), 0);
        EXPECT_EQ(simcuda_calls("cuFuncGetParamInfo") > 0, true);
        expect_nothing_held();
    }
}

TEST_F(Engine, EveryFailureShowsItsErrorValueAndKeepsItsText)
{
    Cells c;
    const auto saxpy_call = [&](const std::string& source) {
        return Call(source, "saxpy", "u32 n, f32 a, f32[] x, inout f32[] y",
                    {c.num(1), c.num(1), c.column({1}), c.column({1})});
    };
    {
        // The device refuses the launch.
        start(1, "cuLaunchKernel:1:700");
        run::value r = saxpy_call(saxpy)();
        EXPECT_EQ(elements(*r), std::vector<double>{err(xlerrNum)});
        const auto t = texts();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_NE(t[0].find("CUDA_ERROR_ILLEGAL_ADDRESS (700)"), std::string::npos) << t[0];
        // The unusable primary context went with its last retain, and with
        // it the call's memory; the next call gets a fresh one.
        expect_nothing_held();
        EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 0);
        EXPECT_EQ(run::module_cache::shared().stats().entries, 0u);
        EXPECT_EQ(elements(*saxpy_call(saxpy)()), std::vector<double>{2});
        EXPECT_TRUE(texts().empty());
    }
    {
        // PTX the driver cannot load.
        start(1);
        run::value r = saxpy_call(".version 7.5\n.target sm_75\n.visible .entry saxpy() { frob; }")();
        EXPECT_EQ(elements(*r), std::vector<double>{err(xlerrNum)});
        const auto t = texts();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_NE(t[0].find("cuModuleLoadData"), std::string::npos) << t[0];
    }
    {
        // No device.
        start(0);
        EXPECT_EQ(elements(*saxpy_call(saxpy)()), std::vector<double>{err(xlerrNA)});
        EXPECT_EQ(texts(), std::vector<std::string>{"cuRun: there is no GPU: the driver reports no device.\nCell: B2."});
    }
    {
        // An error value among the arguments is the cell's, without an alert.
        start(1);
        Call call(saxpy, "saxpy", "u32 n, f32 a, f32[] x, inout f32[] y",
                  {c.num(1), c.error(xlerrDiv0), c.column({1}), c.column({1})});
        EXPECT_EQ(elements(*call()), std::vector<double>{err(xlerrDiv0)});
        EXPECT_TRUE(texts().empty());
    }
}

TEST_F(Engine, ThePoolLendsMemoryAgainAndGoesWithAFaultOrTheCache)
{
    Cells c;
    Call call(saxpy, "saxpy", "u32 n, f32 a, f32[] x, inout f32[] y",
              {c.num(3), c.num(1), c.column({1, 2, 3}), c.column({1, 1, 1})});
    start(1, "cuLaunchKernel:3:700");
    EXPECT_EQ(elements(*call()), (std::vector<double>{2, 3, 4}));
    const long long allocations = simcuda_calls("cuMemAlloc_v2");
    EXPECT_EQ(elements(*call()), (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(simcuda_calls("cuMemAlloc_v2"), allocations); // the same buffers again
    EXPECT_EQ(run::module_cache::shared().pooled().buffers, 2u);
    expect_nothing_held();

    // A fault: the pool goes with the unusable context, and the next call
    // starts afresh.
    EXPECT_EQ(elements(*call()), std::vector<double>{err(xlerrNum)});
    EXPECT_EQ(run::module_cache::shared().pooled().buffers, 0u);
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 0);
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 0);
    texts();
    EXPECT_EQ(elements(*call()), (std::vector<double>{2, 3, 4}));
    expect_nothing_held();

    // What the add-in's unload does, on a thread with no context current:
    // the pool frees its memory in its own context, no free refused.
    ASSERT_GT(run::module_cache::shared().pooled().buffers, 0u);
    const std::string trace = ::testing::TempDir() + "engine_pool_unload.trace";
    std::remove(trace.c_str());
    ASSERT_EQ(simcuda_set_trace(trace.c_str()), 0);
    run::module_cache::shared().clear();
    simcuda_set_trace(nullptr);
    std::ifstream lines(trace);
    int frees = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("cuMemFree_v2(")) {
            ++frees;
            EXPECT_NE(line.find(") = 0 "), std::string::npos) << line;
        }
    EXPECT_EQ(frees, 2);
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 0);
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 0);
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 0);
}

TEST_F(Engine, CancelledCallsStopQuietlyAndGiveEverythingBack)
{
    Cells c;
    Call call(saxpy, "saxpy", "u32 n, f32 a, f32[] x, inout f32[] y",
              {c.num(1), c.num(1), c.column({1}), c.column({1})});
    const std::atomic<bool> cancelled{true};
    EXPECT_EQ(elements(*call(&cancelled)), std::vector<double>{err(xlerrNum)});
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(simcuda_launches(), 0);
    expect_nothing_held();
}

TEST_F(Engine, RunsOnThePrimaryContextAndLeavesTheCurrentOneAsItWas)
{
    Cells c;
    Call call(saxpy, "saxpy", "u32 n, f32 a, f32[] x, inout f32[] y",
              {c.num(1), c.num(1), c.column({1}), c.column({1})});
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    CUcontext mine = nullptr, current = nullptr;
    ASSERT_EQ(cuCtxCreate_v2(&mine, 0, 0), CUDA_SUCCESS);
    EXPECT_EQ(elements(*call()), std::vector<double>{2});
    ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
    EXPECT_EQ(current, mine);
    ASSERT_EQ(cuCtxDestroy(mine), CUDA_SUCCESS);

    EXPECT_EQ(elements(*call()), std::vector<double>{2});
    ASSERT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
    EXPECT_EQ(current, nullptr);
    expect_nothing_held();
}

TEST_F(Engine, ModulesAreCachedBySourceAndAFullCacheEvicts)
{
    Cells c;
    const auto run_with = [&](const std::string& source) {
        Call call(source, "saxpy", "u32 n, f32 a, f32[] x, inout f32[] y",
                  {c.num(1), c.num(1), c.column({1}), c.column({1})});
        EXPECT_EQ(elements(*call()), std::vector<double>{2});
    };
    run_with(saxpy);
    run_with(saxpy);
    EXPECT_EQ(simcuda_calls("cuModuleLoadData"), 1);
    run_with(saxpy + "\n// changed");
    EXPECT_EQ(simcuda_calls("cuModuleLoadData"), 2);
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 2);

    // A full cache lets its least recently used module go.
    run::module_cache small(2, 1 << 20);
    const auto load = [&](const std::string& source) {
        CUcontext primary = nullptr, popped = nullptr;
        EXPECT_EQ(cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
        EXPECT_EQ(cuCtxPushCurrent_v2(primary), CUDA_SUCCESS);
        small.get(source, "", 0, [&] { return std::make_shared<const run::loaded_module>(0, source); });
        EXPECT_EQ(cuCtxPopCurrent_v2(&popped), CUDA_SUCCESS);
        EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
    };
    load(saxpy + "//1");
    load(saxpy + "//2");
    load(saxpy + "//1"); // used again: //2 is now the oldest
    load(saxpy + "//3");
    const auto stats = small.stats();
    EXPECT_EQ(stats.entries, 2u);
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.misses, 3u);
    EXPECT_EQ(stats.evictions, 1u);
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 4); // 2 of the shared cache, 2 of this one
    load(saxpy + "//1");
    EXPECT_EQ(small.stats().hits, 2u);
    small.clear();
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 2);
}

TEST_F(Engine, ManyThreadsAtOnceEachGetTheirOwnResult)
{
    constexpr int threads = 8, calls = 8;
    std::vector<std::vector<double>> got(threads * calls);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int k = 0; k < calls; ++k) {
                Cells c;
                const double a = t * calls + k;
                Call call(saxpy, "saxpy", "u32 n, f32 a, f32[] x, inout f32[] y",
                          {c.num(3), c.num(a), c.column({1, 2, 3}), c.column({1, 1, 1})});
                got[t * calls + k] = elements(*call());
            }
        });
    for (std::thread& t : pool)
        t.join();
    for (int i = 0; i < threads * calls; ++i)
        EXPECT_EQ(got[i], (std::vector<double>{i + 1.0, 2 * i + 1.0, 3 * i + 1.0})) << i;
    EXPECT_EQ(simcuda_calls("cuModuleLoadData") >= 1, true);
    EXPECT_TRUE(texts().empty());
    expect_nothing_held();
}

std::mutex delivered_mutex;
std::vector<std::pair<double, std::vector<double>>> delivered;

void deliver(const XLOPER12& handle, run::value& v) noexcept
{
    std::lock_guard lock(delivered_mutex);
    delivered.emplace_back(handle.val.num, elements(*v));
}

TEST_F(Engine, AsyncCallsAreAllAnsweredEvenWhenCancelled)
{
    delivered.clear();
    {
        run::async_calls calls(4, deliver);
        for (int i = 0; i < 16; ++i) {
            Cells c;
            Call call(saxpy, "saxpy", "u32 n, f32 a, f32[] x, inout f32[] y",
                      {c.num(1), c.num(i), c.column({1}), c.column({1})});
            XLOPER12 handle{};
            handle.xltype = xltypeNum; // the host's handle, as the test's own tag
            handle.val.num = i;
            calls.submit(handle, call.args.data(), "C" + std::to_string(i + 1));
        }
        // Arguments that do not fit are answered too.
        Cells c;
        Call bad(saxpy, "saxpy", "u32 n", {c.num(1)});
        XLOPER12 handle{};
        handle.xltype = xltypeNum;
        handle.val.num = 99;
        calls.submit(handle, bad.args.data(), "D1");
        calls.wait();
        EXPECT_EQ(calls.pending(), 0u);
    }
    ASSERT_EQ(delivered.size(), 17u);
    for (const auto& [tag, value] : delivered) {
        if (tag == 99)
            EXPECT_EQ(value, std::vector<double>{err(xlerrValue)});
        else
            EXPECT_EQ(value, std::vector<double>{tag + 1}) << tag;
    }
    EXPECT_EQ(texts(), std::vector<std::string>{
                           "cuRunAsync: Signature has no out or inout array: the call would have no result.\nCell: D1."});

    // Cancelled: every call is still answered, with its value or #NUM!,
    // nothing is held afterwards and nothing is told.
    delivered.clear();
    {
        run::async_calls calls(2, deliver);
        for (int i = 0; i < 8; ++i) {
            Cells c;
            Call call(saxpy, "saxpy", "u32 n, f32 a, f32[] x, inout f32[] y",
                      {c.num(1), c.num(i), c.column({1}), c.column({1})});
            XLOPER12 handle{};
            handle.xltype = xltypeNum;
            handle.val.num = i;
            calls.submit(handle, call.args.data(), "");
        }
        calls.cancel();
        calls.stop();
    }
    ASSERT_EQ(delivered.size(), 8u);
    for (const auto& [tag, value] : delivered)
        EXPECT_TRUE(value == std::vector<double>{tag + 1} || value == std::vector<double>{err(xlerrNum)}) << tag;
    EXPECT_TRUE(texts().empty());
    expect_nothing_held();
}

} // namespace

// meet(me, seen): raises flags[me], then waits for flags[1 - me]; a module
// variable, so the two calls of one cached module share it. me 2 meets
// nobody. seen[0] = 1 at the end.
const std::string meet_ptx = runtest::for_this_build(R"(.version 7.5
.target sm_75
.address_size @W

.global .u32 flags[2];

.visible .entry meet(.param .u32 me, .param .@P seen)
{
	.reg .pred %p<3>;
	.reg .b32 %r<8>;
	.reg .b@W @A<8>;
	ld.param.u32 %r1, [me];
	ld.param.@P @A1, [seen];
	setp.ge.u32 %p1, %r1, 2;
	@%p1 bra DONE;
	mov.@P @A2, flags;
	@M @A3, %r1, 4;
	add.s@W @A4, @A2, @A3;
	atom.global.exch.b32 %r2, [@A4], 1;
	xor.b32 %r3, %r1, 1;
	@M @A5, %r3, 4;
	add.s@W @A6, @A2, @A5;
WAIT:
	atom.global.or.b32 %r4, [@A6], 0;
	setp.eq.u32 %p2, %r4, 0;
	@%p2 bra WAIT;
DONE:
	cvta.to.global.@P @A7, @A1;
	mov.u32 %r5, 1;
	st.global.u32 [@A7], %r5;
	ret;
}
)");

// Two cuRunAsync calls whose kernels each wait for the other: they end only
// when their kernels run at once. Serialised, the first would stop at the
// launch step bound and both would fail.
TEST_F(Engine, AsyncCallsKernelsRunAtOnce)
{
    run::module_cache::shared().clear();
    simcuda_settings s{};
    s.devices = 1;
    s.total_mem = 1ull << 30;
    s.threads = 1;
    s.launch_steps = 20'000'000;
    ASSERT_EQ(simcuda_reset_with(&s), 0);
    const auto meet = [](double me) {
        auto call = std::make_unique<Call>(meet_ptx, "meet", "u32 me, out u32[] seen", std::vector<const XLOPER12*>{},
                                           1);
        call->args[6] = call->cells.num(me);
        call->args[7] = call->cells.num(1);
        return call;
    };
    // Loaded into the cache first, so that both calls find the one module.
    ASSERT_EQ(elements(*(*meet(2))()), std::vector<double>{1});
    delivered.clear();
    {
        run::async_calls calls(2, deliver);
        for (int me = 0; me < 2; ++me) {
            auto call = meet(me);
            XLOPER12 handle{};
            handle.xltype = xltypeNum;
            handle.val.num = me;
            calls.submit(handle, call->args.data(), "E" + std::to_string(me + 1));
        }
        calls.wait();
    }
    ASSERT_EQ(delivered.size(), 2u);
    for (const auto& [tag, value] : delivered)
        EXPECT_EQ(value, std::vector<double>{1}) << tag;
    EXPECT_TRUE(texts().empty());
    expect_nothing_held();
}
