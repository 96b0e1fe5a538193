// Loads the software GPU as a host program would, runs a launch on several
// pool workers and then either unloads the library or exits with it loaded:
// both must end the pool's threads without hanging (CTest's TIMEOUT) or
// crashing. Unloading must leave no thread behind.
#include "platform/cuda_driver.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// One saxpy over 64 blocks; true when it ran and gave the right answer.
bool launch_once(void* lib, const std::string& kernels)
{
    auto init = entry<cuInit_pfn>(lib, "cuInit");
    auto ctx_create = entry<cuCtxCreate_v2_pfn>(lib, "cuCtxCreate_v2");
    auto ctx_destroy = entry<cuCtxDestroy_pfn>(lib, "cuCtxDestroy");
    auto module_load = entry<cuModuleLoad_pfn>(lib, "cuModuleLoad");
    auto get_function = entry<cuModuleGetFunction_pfn>(lib, "cuModuleGetFunction");
    auto mem_alloc = entry<cuMemAlloc_v2_pfn>(lib, "cuMemAlloc_v2");
    auto to_device = entry<cuMemcpyHtoD_v2_pfn>(lib, "cuMemcpyHtoD_v2");
    auto to_host = entry<cuMemcpyDtoH_v2_pfn>(lib, "cuMemcpyDtoH_v2");
    auto param_i = entry<cuParamSeti_pfn>(lib, "cuParamSeti");
    auto param_f = entry<cuParamSetf_pfn>(lib, "cuParamSetf");
    auto param_v = entry<cuParamSetv_pfn>(lib, "cuParamSetv");
    auto param_size = entry<cuParamSetSize_pfn>(lib, "cuParamSetSize");
    auto block_shape = entry<cuFuncSetBlockShape_pfn>(lib, "cuFuncSetBlockShape");
    auto launch_grid = entry<cuLaunchGrid_pfn>(lib, "cuLaunchGrid");
    if (!init || !ctx_create || !ctx_destroy || !module_load || !get_function || !mem_alloc || !to_device || !to_host
        || !param_i || !param_f || !param_v || !param_size || !block_shape || !launch_grid) {
        std::fprintf(stderr, "missing entry point\n");
        return false;
    }
    constexpr int n = 64 * 128;
    std::vector<float> x(n, 2.0f), y(n, 1.0f);
    CUcontext ctx = nullptr;
    CUmodule module = nullptr;
    CUfunction f = nullptr;
    CUdeviceptr dx = 0, dy = 0;
    bool ok = check(init(0), "cuInit") && check(ctx_create(&ctx, 0, 0), "cuCtxCreate")
              && check(module_load(&module, (kernels + "/saxpy.ptx").c_str()), "cuModuleLoad")
              && check(get_function(&f, module, "saxpy"), "cuModuleGetFunction")
              && check(mem_alloc(&dx, n * sizeof(float)), "cuMemAlloc") && check(mem_alloc(&dy, n * sizeof(float)), "cuMemAlloc")
              && check(to_device(dx, x.data(), n * sizeof(float)), "cuMemcpyHtoD")
              && check(to_device(dy, y.data(), n * sizeof(float)), "cuMemcpyHtoD");
    std::uint64_t px = dx, py = dy;
    ok = ok && check(param_i(f, 0, n), "cuParamSeti") && check(param_f(f, 4, 0.5f), "cuParamSetf")
         && check(param_v(f, 8, &px, 8), "cuParamSetv") && check(param_v(f, 16, &py, 8), "cuParamSetv")
         && check(param_size(f, 24), "cuParamSetSize") && check(block_shape(f, 128, 1, 1), "cuFuncSetBlockShape")
         && check(launch_grid(f, 64, 1), "cuLaunchGrid") && check(to_host(y.data(), dy, n * sizeof(float)), "cuMemcpyDtoH");
    if (ctx)
        ctx_destroy(ctx);
    if (ok && (y.front() != 2.0f || y.back() != 2.0f)) {
        std::fprintf(stderr, "wrong result %g\n", static_cast<double>(y.back()));
        ok = false;
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[3], "unload") != 0 && std::strcmp(argv[3], "exit") != 0)) {
        std::fprintf(stderr, "usage: %s LIBRARY KERNELS unload|exit\n", argv[0]);
        return 2;
    }
    const bool unload = std::strcmp(argv[3], "unload") == 0;
    setenv("SIMCUDA_THREADS", "4", 1);
    const int before = threads_now();
    // Twice, so that a pool made again after an unload is checked too.
    for (int round = 0; round < (unload ? 2 : 1); ++round) {
        void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return 1;
        }
        if (!launch_once(lib, argv[2]))
            return 1;
        if (threads_now() <= before) {
            std::fprintf(stderr, "the launch started no pool thread\n");
            return 1;
        }
        if (!unload)
            return 0; // exit with the library loaded and its pool idle
        dlclose(lib);
        if (threads_now() != before) {
            std::fprintf(stderr, "%d threads left after unloading\n", threads_now() - before);
            return 1;
        }
    }
    return 0;
}
