// Kernels of several host threads at once: they overlap, while allocations,
// frees, module loads and unloads, and stream and context calls go on; what
// a running kernel uses stays valid until it ends. No case depends on time:
// kernels wait for each other through atomic flags in device memory, and the
// launch step bound ends a kernel whose partner never comes.
#include "tests/simcuda/driver_api.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// At the build's address width: handshake(mine, theirs) raises *mine and waits
// for *theirs; raise(flag) raises *flag; wait_then_store(flag, before, after,
// reached) stores 1 to *before (unless null), raises *reached, waits for
// *flag, then stores 2 to *after.
std::string waiting_ptx()
{
    const bool wide = sizeof(void*) == 8;
    const std::string p = wide ? "u64" : "u32";
    const std::string b = wide ? "b64" : "b32";
    std::ostringstream s;
    s << ".version 6.4\n.target sm_75\n.address_size " << (wide ? 64 : 32) << "\n\n";
    s << ".global .u32 kept[4];\n\n";
    s << ".visible .entry handshake(.param ." << p << " mine, .param ." << p << " theirs)\n{\n"
      << "    .reg .pred %p<2>;\n    .reg .b32 %r<4>;\n    .reg ." << b << " %a<4>;\n"
      << "    ld.param." << p << " %a1, [mine];\n    ld.param." << p << " %a2, [theirs];\n"
      << "    atom.global.exch.b32 %r1, [%a1], 1;\n"
      << "WAIT:\n    atom.global.or.b32 %r2, [%a2], 0;\n    setp.eq.u32 %p1, %r2, 0;\n    @%p1 bra WAIT;\n"
      << "    ret;\n}\n\n";
    s << ".visible .entry raise(.param ." << p << " flag)\n{\n"
      << "    .reg .b32 %r<2>;\n    .reg ." << b << " %a<2>;\n"
      << "    ld.param." << p << " %a1, [flag];\n    atom.global.exch.b32 %r1, [%a1], 1;\n    ret;\n}\n\n";
    s << ".visible .entry wait_then_store(.param ." << p << " flag, .param ." << p << " before, .param ." << p
      << " after, .param ." << p << " reached)\n{\n"
      << "    .reg .pred %p<3>;\n    .reg .b32 %r<4>;\n    .reg ." << b << " %a<5>;\n"
      << "    ld.param." << p << " %a1, [flag];\n    ld.param." << p << " %a2, [before];\n"
      << "    ld.param." << p << " %a3, [after];\n    ld.param." << p << " %a4, [reached];\n"
      << "    setp.eq." << p << " %p1, %a2, 0;\n    @%p1 bra REACHED;\n    mov.u32 %r3, 1;\n"
      << "    st.global.u32 [%a2], %r3;\n"
      << "REACHED:\n    atom.global.exch.b32 %r1, [%a4], 1;\n"
      << "WAIT:\n    atom.global.or.b32 %r2, [%a1], 0;\n    setp.eq.u32 %p2, %r2, 0;\n    @%p2 bra WAIT;\n"
      << "    mov.u32 %r3, 2;\n    st.global.u32 [%a3], %r3;\n    ret;\n}\n";
    return s.str();
}

class SimcudaConcurrency : public SimcudaTest {
protected:
    // `steps`: instructions a kernel thread may run, the bound on a wait that
    // is never answered.
    void restart(unsigned threads, unsigned long long steps)
    {
        simcuda_settings settings{1, 1ull << 30, threads, nullptr, nullptr, 0, 0, 0, steps, 0};
        ASSERT_EQ(simcuda_reset_with(&settings), 0);
        ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
        const std::string text = waiting_ptx();
        ASSERT_EQ(cu.cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&handshake, module, "handshake"), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&raise, module, "raise"), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&wait_then_store, module, "wait_then_store"), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuMemAlloc_v2(&flags, 16), CUDA_SUCCESS);
    }

    CUresult launch(CUfunction f, std::vector<CUdeviceptr> args, CUstream stream = nullptr)
    {
        std::vector<void*> params;
        for (CUdeviceptr& a : args) params.push_back(&a);
        return cu.cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, stream, params.data(), nullptr);
    }

    // Runs `f` on a thread of its own with `context` current there.
    std::thread on_thread(CUcontext context, std::function<void()> f)
    {
        return std::thread([this, context, f] {
            ASSERT_EQ(cu.cuCtxPushCurrent_v2(context), CUDA_SUCCESS);
            f();
            CUcontext popped = nullptr;
            cu.cuCtxPopCurrent_v2(&popped);
        });
    }

    // Until a launch runs on `stream` (null: in the current context), or
    // `done` says the launching thread has finished; true for the first.
    bool running(CUstream stream, const std::atomic<bool>& done)
    {
        while (!done.load()) {
            if (cu.cuStreamQuery(stream) == CUDA_ERROR_NOT_READY) return true;
            std::this_thread::yield();
        }
        return false;
    }

    std::uint32_t word(CUdeviceptr at)
    {
        std::uint32_t v = 0;
        EXPECT_EQ(cu.cuMemcpyDtoH_v2(&v, at, 4), CUDA_SUCCESS);
        return v;
    }

    CUmodule module = nullptr;
    CUfunction handshake = nullptr, raise = nullptr, wait_then_store = nullptr;
    CUdeviceptr flags = 0;
};

// Each kernel ends only once the other has started: only overlapping
// launches pass, serialised ones end at the step bound.
TEST_F(SimcudaConcurrency, KernelsOfTwoThreadsOverlap)
{
    for (unsigned threads : {1u, 2u}) {
        restart(threads, 20'000'000);
        CUresult first = CUDA_ERROR_UNKNOWN;
        std::thread other = on_thread(ctx, [&] { first = launch(handshake, {flags, flags + 4}); });
        const CUresult second = launch(handshake, {flags + 4, flags});
        other.join();
        EXPECT_EQ(first, CUDA_SUCCESS) << threads;
        EXPECT_EQ(second, CUDA_SUCCESS) << threads;
        EXPECT_EQ(simcuda_launches(), 2);
    }
}

// A kernel that waits for a flag: frees, allocations, copies and another
// launch go on meanwhile. Freed memory faults for the kernel's next lookup
// (700), but bytes it had already reached stay its own until it ends: no
// other allocation is written, nothing freed is touched.
TEST_F(SimcudaConcurrency, AFreeDuringALaunchFaultsOnlyForLaterLookups)
{
    for (bool reached : {true, false}) {
        restart(1, 20'000'000);
        if (!reached) start_trace();
        CUdeviceptr freed = 0, fresh = 0;
        ASSERT_EQ(cu.cuMemAlloc_v2(&freed, 256), CUDA_SUCCESS);
        CUresult waited = CUDA_ERROR_UNKNOWN;
        std::thread waiter = on_thread(ctx, [&] { waited = launch(wait_then_store, {flags, reached ? freed : 0, freed, flags + 4}); });
        // Returns once the kernel has reached its wait.
        EXPECT_EQ(launch(handshake, {flags + 8, flags + 4}), CUDA_SUCCESS);
        const long long live = simcuda_live(SIMCUDA_DEVICE_BUFFER);
        EXPECT_EQ(cu.cuMemFree_v2(freed), CUDA_SUCCESS);
        EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), live - 1); // counted at the free
        ASSERT_EQ(cu.cuMemAlloc_v2(&fresh, 256), CUDA_SUCCESS);
        EXPECT_EQ(launch(raise, {flags}), CUDA_SUCCESS);
        waiter.join();
        if (reached) {
            EXPECT_EQ(waited, CUDA_SUCCESS);
            EXPECT_EQ(word(fresh), 0u);
        } else {
            EXPECT_EQ(waited, CUDA_ERROR_ILLEGAL_ADDRESS);
            // The note belongs to the launch that failed, whatever ran meanwhile.
            const std::string trace = trace_text();
            EXPECT_NE(trace.find("= 700 CUDA_ERROR_ILLEGAL_ADDRESS # kernel 'wait_then_store': illegal address"),
                      std::string::npos)
                << trace;
            EXPECT_NE(trace.find("cuMemFree_v2(dptr="), std::string::npos);
        }
    }
}

// An unload waits for the module's running launch and refuses new work
// meanwhile; the launch that ends it comes from another module.
TEST_F(SimcudaConcurrency, AnUnloadWaitsForTheModulesLaunches)
{
    restart(2, 20'000'000);
    CUmodule other = nullptr;
    CUfunction other_raise = nullptr;
    const std::string text = waiting_ptx();
    ASSERT_EQ(cu.cuModuleLoadData(&other, text.c_str()), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuModuleGetFunction(&other_raise, other, "raise"), CUDA_SUCCESS);
    CUdeviceptr kept = 0;
    ASSERT_EQ(cu.cuModuleGetGlobal_v2(&kept, nullptr, module, "kept"), CUDA_SUCCESS);

    CUresult waited = CUDA_ERROR_UNKNOWN, unloaded = CUDA_ERROR_UNKNOWN;
    // Stores into the module's own variable, before and after its wait.
    std::thread waiter = on_thread(ctx, [&] { waited = launch(wait_then_store, {flags, kept, kept + 4, flags + 4}); });
    EXPECT_EQ(launch(handshake, {flags + 8, flags + 4}), CUDA_SUCCESS);
    std::thread unloader = on_thread(ctx, [&] { unloaded = cu.cuModuleUnload(module); });
    // The unload has begun once the module takes no more work.
    CUfunction f = nullptr;
    while (cu.cuModuleGetFunction(&f, module, "raise") == CUDA_SUCCESS) std::this_thread::yield();
    EXPECT_EQ(launch(raise, {flags}), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(launch(other_raise, {flags}), CUDA_SUCCESS);
    unloader.join();
    waiter.join();
    EXPECT_EQ(waited, CUDA_SUCCESS);
    EXPECT_EQ(unloaded, CUDA_SUCCESS);
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 1);
    EXPECT_EQ(cu.cuModuleUnload(module), CUDA_ERROR_INVALID_HANDLE);
}

// A context destroyed, a primary context released for the last time, or the
// whole driver reset while its kernel runs: the kernel ends first (here at
// the step bound, as nothing can release it), then everything goes.
TEST_F(SimcudaConcurrency, ADestroyWaitsForTheContextsLaunches)
{
    enum class How { destroy, release, reset };
    for (How how : {How::destroy, How::release, How::reset}) {
        SCOPED_TRACE(static_cast<int>(how));
        restart(2, 2'000'000);
        CUcontext target = ctx;
        CUfunction f = wait_then_store;
        CUdeviceptr flag = flags;
        if (how == How::release) {
            ASSERT_EQ(cu.cuDevicePrimaryCtxRetain(&target, 0), CUDA_SUCCESS);
            ASSERT_EQ(cu.cuCtxPushCurrent_v2(target), CUDA_SUCCESS);
            CUmodule m = nullptr;
            const std::string text = waiting_ptx();
            ASSERT_EQ(cu.cuModuleLoadData(&m, text.c_str()), CUDA_SUCCESS);
            ASSERT_EQ(cu.cuModuleGetFunction(&f, m, "wait_then_store"), CUDA_SUCCESS);
            ASSERT_EQ(cu.cuMemAlloc_v2(&flag, 16), CUDA_SUCCESS);
        }
        CUresult waited = CUDA_ERROR_UNKNOWN;
        std::atomic<bool> done{false};
        std::thread waiter = on_thread(target, [&] {
            waited = launch(f, {flag, 0, flag + 4, flag + 8});
            done = true;
        });
        running(nullptr, done); // the launch may be over already under load: the same outcome
        if (how == How::release) {
            CUcontext popped = nullptr;
            ASSERT_EQ(cu.cuCtxPopCurrent_v2(&popped), CUDA_SUCCESS);
            EXPECT_EQ(cu.cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
        } else if (how == How::destroy) {
            EXPECT_EQ(cu.cuCtxDestroy(target), CUDA_SUCCESS);
        } else {
            simcuda_reset();
        }
        waiter.join();
        EXPECT_EQ(waited, CUDA_ERROR_LAUNCH_TIMEOUT);
        EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), how == How::release ? 1 : 0);
    }
}

// One stream's launches run in order, so the second, which would release the
// first, waits for it; synchronising and recording on the stream wait too.
TEST_F(SimcudaConcurrency, OneStreamsLaunchesStayInOrder)
{
    restart(2, 2'000'000);
    CUstream stream = nullptr;
    CUevent event = nullptr;
    ASSERT_EQ(cu.cuStreamCreate(&stream, 1), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuEventCreate(&event, 0), CUDA_SUCCESS);
    CUresult first = CUDA_ERROR_UNKNOWN, second = CUDA_ERROR_UNKNOWN;
    std::atomic<bool> done{false};
    std::thread a = on_thread(ctx, [&] {
        first = launch(wait_then_store, {flags, 0, flags + 4, flags + 8}, stream);
        done = true;
    });
    ASSERT_TRUE(running(stream, done));
    std::thread b = on_thread(ctx, [&] { second = launch(raise, {flags}, stream); });
    // Both see the first launch's end: its timeout, which leaves the context so.
    EXPECT_EQ(cu.cuEventRecord(event, stream), CUDA_ERROR_LAUNCH_TIMEOUT);
    EXPECT_EQ(cu.cuStreamSynchronize(stream), CUDA_ERROR_LAUNCH_TIMEOUT);
    a.join();
    b.join();
    EXPECT_EQ(first, CUDA_ERROR_LAUNCH_TIMEOUT);
    EXPECT_EQ(second, CUDA_ERROR_LAUNCH_TIMEOUT);
}

// Many threads at once, each with work of its own in a shared context or the
// primary one: modules loaded and unloaded, memory allocated, filled, run
// over, read back and freed, streams and events made and synchronised.
// Every result is checked; the sanitizers check the rest.
TEST_F(SimcudaConcurrency, ManyThreadsWorkAtOnce)
{
    restart(2, 0);
    const std::string text = test_kernels_ptx();
    constexpr int threads = 6, rounds = 12;
    constexpr unsigned n = 300;
    CUcontext primary = nullptr;
    ASSERT_EQ(cu.cuDevicePrimaryCtxRetain(&primary, 0), CUDA_SUCCESS);
    std::atomic<int> failures{0};
    const auto check = [&](bool ok) {
        if (!ok) ++failures;
        return ok;
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.push_back(on_thread(t % 2 ? primary : ctx, [&, t] {
            for (int round = 0; round < rounds; ++round) {
                CUmodule m = nullptr;
                CUfunction add_one = nullptr;
                CUstream s = nullptr;
                CUevent e = nullptr;
                CUdeviceptr data = 0;
                if (!check(cu.cuModuleLoadData(&m, text.c_str()) == CUDA_SUCCESS &&
                           cu.cuModuleGetFunction(&add_one, m, "add_one") == CUDA_SUCCESS &&
                           cu.cuStreamCreate(&s, 1) == CUDA_SUCCESS && cu.cuEventCreate(&e, 0) == CUDA_SUCCESS &&
                           cu.cuMemAlloc_v2(&data, n * 4) == CUDA_SUCCESS))
                    return;
                std::vector<std::uint32_t> host(n);
                for (unsigned i = 0; i < n; ++i) host[i] = static_cast<std::uint32_t>(t * 1000 + round + i);
                unsigned count = n;
                void* params[] = {&data, &count};
                check(cu.cuMemcpyHtoD_v2(data, host.data(), n * 4) == CUDA_SUCCESS);
                check(cu.cuLaunchKernel(add_one, (n + 63) / 64, 1, 1, 64, 1, 1, 0, round % 2 ? s : nullptr, params,
                                        nullptr) == CUDA_SUCCESS);
                check(cu.cuEventRecord(e, s) == CUDA_SUCCESS && cu.cuStreamSynchronize(s) == CUDA_SUCCESS);
                std::vector<std::uint32_t> back(n);
                check(cu.cuMemcpyDtoH_v2(back.data(), data, n * 4) == CUDA_SUCCESS);
                for (unsigned i = 0; i < n; ++i) check(back[i] == host[i] + 1);
                check(cu.cuMemFree_v2(data) == CUDA_SUCCESS && cu.cuEventDestroy(e) == CUDA_SUCCESS &&
                      cu.cuStreamDestroy(s) == CUDA_SUCCESS && cu.cuModuleUnload(m) == CUDA_SUCCESS);
            }
        }));
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(simcuda_launches(), threads * rounds);
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 1); // the fixture's own
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 1);
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 0);
    EXPECT_EQ(cu.cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
}

} // namespace
