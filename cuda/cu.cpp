#include "cuda/cu.h"

#include "cuda/compile.h"
#include "cuda/driver.h"
#include "cuda/failure.h"
#include "xll/ensure.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <new>

namespace cu {
namespace {

std::atomic<dropped_failure_handler> dropped_handler{nullptr};

// A release failure during another failure's unwinding: throwing would end
// the process, so its text goes to the handler, if any, and no further.
void drop(const char* file, int line, const char* function, const char* expression, CUresult result) noexcept
{
    const dropped_failure_handler handler = dropped_handler.load();
    if (!handler) return;
    try {
        handler((xll::ensure_text(file, line, function, expression) + "\n" + failure_details(result, {})).c_str());
    } catch (...) {
    }
}

// Whether the object is being destroyed by the unwinding of a failure that
// began after it was made.
bool unwinding(int uncaught_at_construction) noexcept
{
    return std::uncaught_exceptions() > uncaught_at_construction;
}

// The release check of a destructor: throws as XLL_ENSURE does, unless the
// destructor runs during unwinding.
#define CU_ENSURE_RELEASE(function, uncaught, result)                                      \
    do {                                                                                   \
        if (result != CUDA_SUCCESS) [[unlikely]] {                                         \
            if (unwinding(uncaught))                                                       \
                drop(__FILE__, __LINE__, function, "CUDA_SUCCESS == result", result);      \
            else                                                                           \
                driver_failed(__FILE__, __LINE__, function, "CUDA_SUCCESS == result", result); \
        }                                                                                  \
    } while (0)

template <class T>
struct type_text;
template <>
struct type_text<unsigned char> {
    static constexpr const char* host = "cu::Mem::Host<unsigned char>::Host";
    static constexpr const char* device = "cu::Mem::Device<unsigned char>::Device";
};

} // namespace

dropped_failure_handler set_dropped_failure_handler(dropped_failure_handler handler) noexcept
{
    return dropped_handler.exchange(handler);
}

Init::Init()
{
    CU_ENSURE_RESULT("cu::Init::Init", cuInit(0), "CUDA_SUCCESS == cuInit(0)");
}

int Device::Count()
{
    // Left unconstructed when cuInit fails, so the next call tries again.
    static Init init;
    int count = 0;
    CUresult result = cuDeviceGetCount(&count);
    CU_ENSURE_RESULT("cu::Device::Count", result, "CUDA_SUCCESS == result");
    return count;
}

Device::Device(int ordinal)
{
    XLL_ENSURE("cu::Device::Device", ordinal < Count());
    CUresult result = cuDeviceGet(&device_, ordinal);
    CU_ENSURE_RESULT("cu::Device::Device", result, "CUDA_SUCCESS == result", {{"device", std::to_string(ordinal)}});
}

Ctx::Ctx(unsigned flags, CUdevice device)
    : context_(nullptr), device_(device), uncaught_(std::uncaught_exceptions())
{
    CUresult result = cuCtxCreate_v2(&context_, flags, device);
    CU_ENSURE_RESULT("cu::Ctx::Ctx", result, "CUDA_SUCCESS == result",
                     {{"flags", std::to_string(flags)}, {"device", std::to_string(device)}});
}

Ctx::~Ctx() noexcept(false)
{
    if (!context_)
        return;
    CUresult result = cuCtxDestroy(context_);
    if (result == CUDA_SUCCESS)
        context_destroyed(context_);
    CU_ENSURE_RELEASE("cu::Ctx::~Ctx", uncaught_, result);
}

Stream::Stream() : stream_(nullptr), uncaught_(std::uncaught_exceptions())
{
    CUresult result = cuStreamCreate(&stream_, 0);
    CU_ENSURE_RESULT("cu::Stream::Stream", result, "CUDA_SUCCESS == result");
}

Stream::~Stream() noexcept(false)
{
    if (!stream_)
        return;
    CUresult result = cuStreamDestroy(stream_);
    CU_ENSURE_RELEASE("cu::Stream::~Stream", uncaught_, result);
}

Event::Event(unsigned flags) : event_(nullptr), uncaught_(std::uncaught_exceptions())
{
    CUresult result = cuEventCreate(&event_, flags);
    CU_ENSURE_RESULT("cu::Event::Event", result, "CUDA_SUCCESS == result", {{"flags", std::to_string(flags)}});
}

Event::~Event() noexcept(false)
{
    if (!event_)
        return;
    CUresult result = cuEventDestroy(event_);
    CU_ENSURE_RELEASE("cu::Event::~Event", uncaught_, result);
}

Module::Module(const char* file) : module_(nullptr), uncaught_(std::uncaught_exceptions())
{
    CUresult result = cuModuleLoad(&module_, file);
    CU_ENSURE_RESULT("cu::Module::Module", result, "CUDA_SUCCESS == result", {{"module file", file}});
}

Module::Module(Image image) : module_(nullptr), uncaught_(std::uncaught_exceptions())
{
    // The extended load hands back the driver's reason for refusing an image
    // (for PTX, the line and what is wrong there); a driver without it loads
    // the plain way.
    std::array<char, 4096> log{};
    CUresult result;
    if (driver::entries().cuModuleLoadDataEx) {
        CUjit_option options[] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
        void* values[] = {log.data(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(log.size()))};
        result = cuModuleLoadDataEx(&module_, image.data, 2, options, values);
        log.back() = '\0';
    } else {
        result = cuModuleLoadData(&module_, image.data);
    }
    if (result != CUDA_SUCCESS && log[0] != '\0') {
        CU_ENSURE_RESULT("cu::Module::Module", result, "CUDA_SUCCESS == result",
                         {{"image bytes", std::to_string(image.bytes)}, {"driver log", compiling::cut_log(log.data())}});
    }
    CU_ENSURE_RESULT("cu::Module::Module", result, "CUDA_SUCCESS == result",
                     {{"image bytes", std::to_string(image.bytes)}});
}

Module::~Module() noexcept(false)
{
    if (!module_)
        return;
    CUresult result = cuModuleUnload(module_);
    CU_ENSURE_RELEASE("cu::Module::~Module", uncaught_, result);
}

CUfunction Module::GetFunction(const char* name) const
{
    CUfunction function = nullptr;
    CUresult result = cuModuleGetFunction(&function, module_, name);
    CU_ENSURE_RESULT("cu::Module::GetFunction", result, "CUDA_SUCCESS == result", {{"kernel", name}});
    return function;
}

namespace Mem {

template <class T>
    requires Byte<T>
Host<T>::Host(unsigned count) : data_(nullptr), count_(count)
{
    void* p = nullptr;
    CUresult result = cuMemHostAlloc(&p, count, 0);
    CU_ENSURE_RESULT(type_text<T>::host, result, "CUDA_SUCCESS == result",
                     {{"page-locked bytes", std::to_string(count)}});
    data_ = static_cast<T*>(p);
}

template <class T>
    requires Byte<T>
Host<T>::~Host()
{
    cuMemFreeHost(data_);
}

template <class T>
    requires Byte<T>
Device<T>::Device(unsigned count) : pointer_(0), count_(count)
{
    CUresult result = cuMemAlloc_v2(&pointer_, count);
    CU_ENSURE_RESULT(type_text<T>::device, result, "CUDA_SUCCESS == result", {{"device bytes", std::to_string(count)}});
}

template <class T>
    requires Byte<T>
Device<T>::~Device()
{
    if (pointer_)
        cuMemFree_v2(pointer_);
}

template class Host<unsigned char>;
template class Device<unsigned char>;

} // namespace Mem

template <class T>
Mem::Host<T>& operator<<(Mem::Host<T>& h, const Mem::Device<T>& d)
{
    XLL_ENSURE("cu::operator <<", h.Size() >= d.Size());
    CUresult result = cuMemcpyDtoH_v2(h.Data(), d, d.Size());
    CU_ENSURE_RESULT("cu::operator <<", result, "CUDA_SUCCESS == result", {{"bytes", std::to_string(d.Size())}});
    return h;
}

template <class T>
const Mem::Host<T>& operator>>(const Mem::Host<T>& h, Mem::Device<T>& d)
{
    XLL_ENSURE("cu::operator >>", h.Size() <= d.Size());
    CUresult result = cuMemcpyHtoD_v2(d, h.Data(), h.Size());
    CU_ENSURE_RESULT("cu::operator >>", result, "CUDA_SUCCESS == result", {{"bytes", std::to_string(h.Size())}});
    return h;
}

template Mem::Host<unsigned char>& operator<<(Mem::Host<unsigned char>&,
                                              const Mem::Device<unsigned char>&);
template const Mem::Host<unsigned char>& operator>>(const Mem::Host<unsigned char>&,
                                                    Mem::Device<unsigned char>&);

namespace {

constexpr int align_up(int offset, int alignment) noexcept
{
    return (offset + alignment - 1) & ~(alignment - 1);
}

} // namespace

Launch::Launch(CUfunction function, int grid_width, int grid_height, CUstream stream)
    : function_(function), grid_width_(grid_width), grid_height_(grid_height), stream_(stream),
      offset_(0), uncaught_(std::uncaught_exceptions())
{
}

void Launch::ParamSet(unsigned value)
{
    offset_ = align_up(offset_, alignof(unsigned));
    CUresult result = cuParamSeti(function_, offset_, value);
    CU_ENSURE_RESULT("cu::Launch::ParamSet", result, "CUDA_SUCCESS == result", {{"offset", std::to_string(offset_)}});
    offset_ += sizeof value;
}

void Launch::ParamSet(float value)
{
    offset_ = align_up(offset_, alignof(float));
    CUresult result = cuParamSetf(function_, offset_, value);
    CU_ENSURE_RESULT("cu::Launch::ParamSet", result, "CUDA_SUCCESS == result", {{"offset", std::to_string(offset_)}});
    offset_ += sizeof value;
}

void Launch::ParamSet(void* value)
{
    offset_ = align_up(offset_, alignof(void*));
    CUresult result = cuParamSetv(function_, offset_, &value, sizeof value);
    CU_ENSURE_RESULT("cu::Launch::ParamSet", result, "CUDA_SUCCESS == result", {{"offset", std::to_string(offset_)}});
    offset_ += sizeof value;
}

void Launch::SetBlockShape(int x, int y, int z)
{
    CUresult result = cuFuncSetBlockShape(function_, x, y, z);
    CU_ENSURE_RESULT("cu::Launch::SetBlockShape", result, "CUDA_SUCCESS == result",
                     {{"block", std::to_string(x) + " x " + std::to_string(y) + " x " + std::to_string(z)}});
    block_[0] = x;
    block_[1] = y;
    block_[2] = z;
}

void Launch::SetSharedSize(unsigned bytes)
{
    CUresult result = cuFuncSetSharedSize(function_, bytes);
    CU_ENSURE_RESULT("cu::Launch::SetSharedSize", result, "CUDA_SUCCESS == result",
                     {{"shared memory bytes", std::to_string(bytes)}});
    shared_ = bytes;
}

Launch::~Launch() noexcept(false)
{
    if (unwinding(uncaught_)) return;
    CUresult result = cuParamSetSize(function_, offset_);
    CU_ENSURE_RESULT("cu::Launch::~Launch", result, "CUDA_SUCCESS == result",
                     {{"parameter bytes", std::to_string(offset_)}});
    const bool grid = grid_width_ != 0 && grid_height_ != 0;
    if (grid)
        result = stream_ ? cuLaunchGridAsync(function_, grid_width_, grid_height_, stream_)
                         : cuLaunchGrid(function_, grid_width_, grid_height_);
    else
        result = cuLaunch(function_);
    if (result == CUDA_SUCCESS)
        return;
    const std::string grid_text = grid ? std::to_string(grid_width_) + " x " + std::to_string(grid_height_) : "1 block";
    const std::string block_text = block_[0] ? std::to_string(block_[0]) + " x " + std::to_string(block_[1]) + " x " +
                                                   std::to_string(block_[2])
                                             : "as set before";
    const std::string kernel = name_.empty() ? "unnamed" : "'" + name_ + "'";
    if (result == CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES)
        CU_ENSURE_RESULT("cu::Launch::~Launch", result, "CUDA_SUCCESS == result",
                         {{"kernel", kernel},
                          {"grid", grid_text},
                          {"block", block_text},
                          {"shared memory bytes", std::to_string(shared_)},
                          {"the kernel's static shared memory bytes", static_shared_text(function_)}});
    CU_ENSURE_RESULT("cu::Launch::~Launch", result, "CUDA_SUCCESS == result",
                     {{"kernel", kernel},
                      {"grid", grid_text},
                      {"block", block_text},
                      {"shared memory bytes", std::to_string(shared_)}});
}

std::string static_shared_text(CUfunction function)
{
    int bytes = 0;
    const CUresult result = cuFuncGetAttribute(&bytes, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, function);
    if (result != CUDA_SUCCESS)
        return "not known (cuFuncGetAttribute: " + result_text(result) + ")";
    return std::to_string(bytes);
}

Startup::Startup() noexcept
{
    try {
        Device device(0);
        Device::Count();
    } catch (const std::exception& e) {
        ok_ = false;
        try {
            failure_ = e.what();
        } catch (const std::bad_alloc&) {
        }
    } catch (...) {
        ok_ = false;
    }
}

} // namespace cu
