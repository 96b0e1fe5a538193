// Loads the software GPU as a host program would, runs a launch on several
// pool workers and then unloads the library, exits with it loaded, or exits
// while an endless launch runs: each must end the pool's threads without
// hanging (CTest's TIMEOUT) or crashing. Unloading leaves no thread behind.
#include "platform/cuda_driver.h"

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int threads_now()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

template <class F> F entry(void* library, const char* name)
{
    return reinterpret_cast<F>(dlsym(library, name));
}

bool check(CUresult r, const char* what)
{
    if (r != CUDA_SUCCESS)
        std::fprintf(stderr, "%s failed: %d\n", what, r);
    return r == CUDA_SUCCESS;
}

// The entry points the checks call, found in the loaded library.
struct Entries {
    cuInit_pfn init;
    cuCtxCreate_v2_pfn ctx_create;
    cuCtxDestroy_pfn ctx_destroy;
    cuModuleLoad_pfn module_load;
    cuModuleGetFunction_pfn get_function;
    cuMemAlloc_v2_pfn mem_alloc;
    cuMemcpyHtoD_v2_pfn to_device;
    cuMemcpyDtoH_v2_pfn to_host;
    cuParamSeti_pfn param_i;
    cuParamSetf_pfn param_f;
    cuParamSetv_pfn param_v;
    cuParamSetSize_pfn param_size;
    cuFuncSetBlockShape_pfn block_shape;
    cuLaunchGrid_pfn launch_grid;

    explicit Entries(void* lib)
        : init(entry<cuInit_pfn>(lib, "cuInit")), ctx_create(entry<cuCtxCreate_v2_pfn>(lib, "cuCtxCreate_v2")),
          ctx_destroy(entry<cuCtxDestroy_pfn>(lib, "cuCtxDestroy")), module_load(entry<cuModuleLoad_pfn>(lib, "cuModuleLoad")),
          get_function(entry<cuModuleGetFunction_pfn>(lib, "cuModuleGetFunction")),
          mem_alloc(entry<cuMemAlloc_v2_pfn>(lib, "cuMemAlloc_v2")), to_device(entry<cuMemcpyHtoD_v2_pfn>(lib, "cuMemcpyHtoD_v2")),
          to_host(entry<cuMemcpyDtoH_v2_pfn>(lib, "cuMemcpyDtoH_v2")), param_i(entry<cuParamSeti_pfn>(lib, "cuParamSeti")),
          param_f(entry<cuParamSetf_pfn>(lib, "cuParamSetf")), param_v(entry<cuParamSetv_pfn>(lib, "cuParamSetv")),
          param_size(entry<cuParamSetSize_pfn>(lib, "cuParamSetSize")),
          block_shape(entry<cuFuncSetBlockShape_pfn>(lib, "cuFuncSetBlockShape")),
          launch_grid(entry<cuLaunchGrid_pfn>(lib, "cuLaunchGrid"))
    {
    }
    bool complete() const
    {
        return init && ctx_create && ctx_destroy && module_load && get_function && mem_alloc && to_device && to_host && param_i
               && param_f && param_v && param_size && block_shape && launch_grid;
    }
};

// One saxpy over 64 blocks; true when it ran and gave the right answer.
bool saxpy_once(const Entries& e, const std::string& kernels)
{
    constexpr int n = 64 * 128;
    std::vector<float> x(n, 2.0f), y(n, 1.0f);
    CUcontext ctx = nullptr;
    CUmodule module = nullptr;
    CUfunction f = nullptr;
    CUdeviceptr dx = 0, dy = 0;
    bool ok = check(e.init(0), "cuInit") && check(e.ctx_create(&ctx, 0, 0), "cuCtxCreate")
              && check(e.module_load(&module, (kernels + "/saxpy.ptx").c_str()), "cuModuleLoad")
              && check(e.get_function(&f, module, "saxpy"), "cuModuleGetFunction")
              && check(e.mem_alloc(&dx, n * sizeof(float)), "cuMemAlloc") && check(e.mem_alloc(&dy, n * sizeof(float)), "cuMemAlloc")
              && check(e.to_device(dx, x.data(), n * sizeof(float)), "cuMemcpyHtoD")
              && check(e.to_device(dy, y.data(), n * sizeof(float)), "cuMemcpyHtoD");
    std::uint64_t px = dx, py = dy;
    ok = ok && check(e.param_i(f, 0, n), "cuParamSeti") && check(e.param_f(f, 4, 0.5f), "cuParamSetf")
         && check(e.param_v(f, 8, &px, 8), "cuParamSetv") && check(e.param_v(f, 16, &py, 8), "cuParamSetv")
         && check(e.param_size(f, 24), "cuParamSetSize") && check(e.block_shape(f, 128, 1, 1), "cuFuncSetBlockShape")
         && check(e.launch_grid(f, 64, 1), "cuLaunchGrid") && check(e.to_host(y.data(), dy, n * sizeof(float)), "cuMemcpyDtoH");
    if (ctx)
        e.ctx_destroy(ctx);
    if (ok && (y.front() != 2.0f || y.back() != 2.0f)) {
        std::fprintf(stderr, "wrong result %g\n", static_cast<double>(y.back()));
        ok = false;
    }
    return ok;
}

// Each thread loops 3 * 10^7 times: just under the driver's step limit per
// thread, so that only stopping the launch ends it early.
constexpr char spin_ptx[] = R"(.version 7.0
.target sm_75
.address_size 64
.visible .entry spin()
{
    .reg .b32 %r<2>;
    .reg .pred %p<2>;
    mov.u32 %r1, 0;
LOOP:
    add.s32 %r1, %r1, 1;
    setp.lt.u32 %p1, %r1, 30000000;
    @%p1 bra LOOP;
    ret;
}
)";

// Launches 100000 long blocks, hours of work, and sets `started` first.
void spin(const Entries& e, const std::string& file, std::atomic<bool>& started)
{
    if (FILE* out = std::fopen(file.c_str(), "w")) {
        std::fputs(spin_ptx, out);
        std::fclose(out);
    }
    CUcontext ctx = nullptr;
    CUmodule module = nullptr;
    CUfunction f = nullptr;
    if (!check(e.init(0), "cuInit") || !check(e.ctx_create(&ctx, 0, 0), "cuCtxCreate")
        || !check(e.module_load(&module, file.c_str()), "cuModuleLoad") || !check(e.get_function(&f, module, "spin"), "cuModuleGetFunction")
        || !check(e.param_size(f, 0), "cuParamSetSize") || !check(e.block_shape(f, 32, 1, 1), "cuFuncSetBlockShape"))
        std::exit(1);
    std::remove(file.c_str());
    started = true;
    e.launch_grid(f, 100000, 1);
    // Stopped at exit, the launch returns while the process is being torn
    // down; this thread stays, as a host's busy thread would, so that every
    // run checks the same thing (ending it raced the leak check at exit).
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 4 ? argv[3] : "";
    if (mode != "unload" && mode != "exit" && mode != "exit-busy") {
        std::fprintf(stderr, "usage: %s LIBRARY KERNELS unload|exit|exit-busy\n", argv[0]);
        return 2;
    }
    setenv("SIMCUDA_THREADS", "4", 1);
    const int before = threads_now();
    // Twice, so that a pool made again after an unload is checked too.
    for (int round = 0; round < (mode == "unload" ? 2 : 1); ++round) {
        void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return 1;
        }
        const Entries e(lib);
        if (!e.complete()) {
            std::fprintf(stderr, "missing entry point\n");
            return 1;
        }
        if (mode == "exit-busy") {
            // Exit while a long launch runs on the pool: it is stopped, not waited for.
            static std::atomic<bool> started{false};
            std::thread([&e, file = std::string(argv[0]) + ".spin.ptx"] { spin(e, file, started); }).detach();
            while (!started)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return 0;
        }
        if (!saxpy_once(e, argv[2]))
            return 1;
        if (threads_now() <= before) {
            std::fprintf(stderr, "the launch started no pool thread\n");
            return 1;
        }
        if (mode == "exit")
            return 0; // exit with the library loaded and its pool idle
        dlclose(lib);
        if (threads_now() != before) {
            std::fprintf(stderr, "%d threads left after unloading\n", threads_now() - before);
            return 1;
        }
    }
    return 0;
}
