#include "addin/run/engine.h"

#include "addin/run/cache.h"
#include "addin/run/failure.h"
#include "addin/run/primary.h"
#include "addin/run/ptx_entry.h"
#include "cuda/compile.h"
#include "cuda/failure.h"
#include "cuda/nvrtc.h"

#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace run {
namespace {

std::shared_ptr<const loaded_module> make_module(const request& r, CUdevice device)
{
    std::string source = r.source_text();
    if (is_ptx(source))
        return std::make_shared<const loaded_module>(device, std::move(source));
    if (!cu::nvrtc::entries().loaded)
        throw failure(failure_kind::missing,
                      std::string("Source is CUDA C, but there is no run-time compiler: ") +
                          cu::nvrtc::load_failure());
    int major = 0, minor = 0;
    CU_ENSURE_RESULT("cuRun", cuDeviceComputeCapability(&major, &minor, device),
                     "CUDA_SUCCESS == cuDeviceComputeCapability(&major, &minor, device)");
    std::string ptx;
    try {
        ptx = cu::compile(source, r.options, major, minor);
    }
    catch (const cu::driver_error&) {
        throw;
    }
    catch (const std::runtime_error& e) {
        throw failure(failure_kind::device, std::string("the source did not compile: ") + e.what());
    }
    return std::make_shared<const loaded_module>(device, std::move(ptx));
}

std::string joined(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : ", ") + n;
    return s.empty() ? "none" : s;
}

// The kernel's parameter sizes as the driver tells them; none when it
// cannot (a driver without cuFuncGetParamInfo), and the PTX text tells.
std::optional<std::vector<std::size_t>> driver_sizes(CUfunction f)
{
    std::vector<std::size_t> sizes;
    // A kernel's parameters fit in 32 KiB, so far fewer than this.
    for (std::size_t i = 0; i < 32768; ++i) {
        std::size_t offset = 0, size = 0;
        const CUresult result = cuFuncGetParamInfo(f, i, &offset, &size);
        if (result == CUDA_ERROR_INVALID_VALUE)
            return sizes; // past the last
        if (result != CUDA_SUCCESS)
            return std::nullopt;
        sizes.push_back(size);
    }
    return std::nullopt;
}

// The kernel's function and parameter sizes, from the driver the first time.
const loaded_module::kernel& find_kernel(const request& r, const loaded_module& module)
{
    if (const loaded_module::kernel* known = module.found(r.kernel))
        return *known;
    CUfunction f = nullptr;
    const CUresult found = cuModuleGetFunction(&f, module.module(), r.kernel.c_str());
    if (found == CUDA_ERROR_NOT_FOUND)
        refuse("Kernel \"" + r.kernel + "\" is not in the module; its kernels: " + joined(module.kernels()) +
               ". (CUDA C kernels need extern \"C\" to keep their names.)");
    CU_ENSURE_RESULT("cuRun", found, "CUDA_SUCCESS == cuModuleGetFunction(&function, module, kernel)",
                     {{"kernel", r.kernel}});
    auto sizes = driver_sizes(f);
    if (!sizes)
        sizes = module.parameters(r.kernel);
    if (!sizes)
        refuse("the parameters of kernel " + r.kernel + " cannot be read from its PTX, so the Signature cannot be "
               "checked against them.");
    return module.keep(r.kernel, {f, *std::move(sizes)});
}

// The kernel, and the Signature against its own parameters: count and sizes.
CUfunction check_kernel(const request& r, const loaded_module& module)
{
    const loaded_module::kernel& k = find_kernel(r, module);
    const std::vector<std::size_t>* sizes = &k.sizes;
    const std::vector<parameter>& params = r.params();
    if (sizes->size() != params.size())
        refuse("Signature has " + std::to_string(params.size()) + " parameters, but kernel " + r.kernel + " has " +
               std::to_string(sizes->size()) + ".");
    for (std::size_t i = 0; i < sizes->size(); ++i) {
        const parameter& p = params[i];
        const std::size_t want = p.array ? sizeof(CUdeviceptr) : size_of(p.type);
        if ((*sizes)[i] != want)
            refuse("Signature " + label(p, i) + " is " + name_of(p.type) + (p.array ? "[] (a device pointer, " : " (") +
                   std::to_string(want) + " bytes), but the kernel's parameter " + std::to_string(i + 1) + " has " +
                   std::to_string((*sizes)[i]) + " bytes.");
    }
    return k.function;
}

void check_shape(const request& r, const loaded_module::limits& limits)
{
    const char* axis[] = {"x", "y", "z"};
    for (int k = 0; k < 3; ++k) {
        if (r.block[k] > limits.block[k])
            refuse(std::string("Block ") + axis[k] + " is " + std::to_string(r.block[k]) + ", more than the device's " +
                   std::to_string(limits.block[k]) + ".");
        if (r.grid[k] > limits.grid[k])
            refuse(std::string("Grid ") + axis[k] + " is " + std::to_string(r.grid[k]) + ", more than the device's " +
                   std::to_string(limits.grid[k]) + ".");
    }
    const long long threads = static_cast<long long>(r.block[0]) * r.block[1] * r.block[2];
    if (threads > limits.threads)
        refuse("Block has " + std::to_string(threads) + " threads, more than the device's " +
               std::to_string(limits.threads) + " per block.");
}

// The call's stream and device memory, taken from the pool at once and
// given back when the call ends however it ends; what the pool lacks is
// made. The stream goes back only when nothing is left queued on it.
struct call_memory {
    call_pool& pool;
    CUstream stream = nullptr;
    bool idle = true;
    std::array<bool, max_arguments> array{};
    std::array<std::size_t, max_arguments> bytes{};
    std::array<CUdeviceptr, max_arguments> p{};
    std::size_t n = 0;
    explicit call_memory(call_pool& from) : pool(from) {}
    ~call_memory()
    {
        if (!idle && stream)
            cuStreamDestroy(std::exchange(stream, nullptr));
        pool.give(stream, bytes.data(), p.data(), n);
    }
    call_memory(const call_memory&) = delete;
    call_memory& operator=(const call_memory&) = delete;

    // Apart from the constructor, so that what was taken goes back when
    // making the rest fails.
    void take(const request& r)
    {
        const std::vector<parameter>& params = r.params();
        n = params.size();
        for (std::size_t i = 0; i < n; ++i) {
            array[i] = params[i].array;
            bytes[i] = array[i] ? r.args[i].bytes.size() : 0;
        }
        pool.take(stream, array.data(), bytes.data(), p.data(), n);
        // Non-blocking: the call's copies on the legacy stream never wait
        // for other calls' kernels.
        if (!stream)
            CU_ENSURE_RESULT("cuRun", cuStreamCreate(&stream, 1), "CUDA_SUCCESS == cuStreamCreate(&stream, 1)");
        for (std::size_t i = 0; i < n; ++i)
            if (array[i] && !p[i])
                alloc(i);
    }
    void alloc(std::size_t i)
    {
        CUresult result = cuMemAlloc_v2(&p[i], bytes[i]);
        if (result == CUDA_ERROR_OUT_OF_MEMORY) {
            // What the pool keeps may be what is missing.
            pool.drain();
            result = cuMemAlloc_v2(&p[i], bytes[i]);
        }
        if (result != CUDA_SUCCESS)
            p[i] = 0;
        CU_ENSURE_RESULT("cuRun", result, "CUDA_SUCCESS == cuMemAlloc_v2(&pointer, bytes)",
                         {{"bytes", std::to_string(bytes[i])}});
    }
};

void check(const std::atomic<bool>* cancelled)
{
    if (cancelled && cancelled->load())
        throw failure(failure_kind::device, "the calculation was cancelled.");
}

void run_on_device(request& r, CUdevice device, std::shared_ptr<const retained_primary> primary,
                   std::shared_ptr<const loaded_module> module, const std::atomic<bool>* cancelled)
{
    module_cache& cache = module_cache::shared();
    if (!primary)
        primary = cache.primary(device);
    primary_scope scope(*primary);
    if (!module)
        module = cache.get(r.source_key(), r.options, device, [&] { return make_module(r, device); });
    const CUfunction f = check_kernel(r, *module);
    resolve_grid(r);
    check_shape(r, module->device_limits());
    check(cancelled);

    const std::vector<parameter>& params = r.params();
    if (params.size() > static_cast<std::size_t>(max_arguments))
        refuse("Signature has " + std::to_string(params.size()) + " parameters; cuRun takes at most " +
               std::to_string(max_arguments) + ".");
    call_memory memory(primary->pool());
    memory.take(r);
    std::array<std::uint64_t, max_arguments> slots{};
    std::array<void*, max_arguments + 1> pointers{};
    for (std::size_t i = 0; i < params.size(); ++i) {
        argument& a = r.args[i];
        if (params[i].array) {
            const CUdeviceptr d = memory.p[i];
            // An out array starts as zeros, so that a kernel that leaves an
            // element gives the same result every time.
            CU_ENSURE_RESULT("cuRun", cuMemcpyHtoD_v2(d, a.bytes.data(), a.bytes.size()),
                             "CUDA_SUCCESS == cuMemcpyHtoD_v2(device, host, bytes)",
                             {{"bytes", std::to_string(a.bytes.size())}});
            static_assert(sizeof(CUdeviceptr) <= sizeof(std::uint64_t));
            std::memcpy(&slots[i], &d, sizeof d);
        } else {
            slots[i] = a.scalar;
        }
        pointers[i] = &slots[i];
    }
    check(cancelled);
    memory.idle = false;
    CU_ENSURE_RESULT("cuRun",
                     cuLaunchKernel(f, r.grid[0], r.grid[1], r.grid[2], r.block[0], r.block[1], r.block[2], 0,
                                    memory.stream, pointers.data(), nullptr),
                     "CUDA_SUCCESS == cuLaunchKernel(...)",
                     {{"kernel", r.kernel},
                      {"grid", std::to_string(r.grid[0]) + " x " + std::to_string(r.grid[1]) + " x " +
                                   std::to_string(r.grid[2])},
                      {"block", std::to_string(r.block[0]) + " x " + std::to_string(r.block[1]) + " x " +
                                    std::to_string(r.block[2])}});
    CU_ENSURE_RESULT("cuRun", cuStreamSynchronize(memory.stream), "CUDA_SUCCESS == cuStreamSynchronize(stream)");
    memory.idle = true;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!params[i].array || params[i].dir == direction::in)
            continue;
        argument& a = r.args[i];
        CU_ENSURE_RESULT("cuRun", cuMemcpyDtoH_v2(a.bytes.data(), memory.p[i], a.bytes.size()),
                         "CUDA_SUCCESS == cuMemcpyDtoH_v2(host, device, bytes)",
                         {{"bytes", std::to_string(a.bytes.size())}});
    }
}

} // namespace

void execute(request& r, const std::atomic<bool>* cancelled)
{
    try {
        module_cache::kept k = module_cache::shared().kept_call(r.source_key(), r.options);
        const CUdevice device = k.primary ? k.primary->device() : first_device();
        try {
            run_on_device(r, device, std::move(k.primary), std::move(k.module), cancelled);
        }
        catch (const cu::driver_error& e) {
            // The primary context is unusable for good: once the cache's
            // modules, its kept retain with the pool, and every call in it
            // let go, the driver destroys it with everything in it, and the
            // next call gets a fresh one.
            if (cu::leaves_context_unusable(e.result()))
                module_cache::shared().evict(device);
            throw;
        }
    }
    catch (const failure&) {
        throw;
    }
    catch (const cu::no_driver& e) {
        throw failure(failure_kind::missing, e.what());
    }
    catch (const std::bad_alloc&) {
        throw failure(failure_kind::device, "the add-in ran out of memory.");
    }
    catch (const std::exception& e) {
        throw failure(failure_kind::device, e.what());
    }
}

} // namespace run
