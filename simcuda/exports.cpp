// The driver entry points under their published names. Each is a boundary:
// it takes the driver mutex, applies injected failures, runs the operation,
// writes its trace line, does what the operation left for after the mutex
// and lets no exception out.
#include "platform/export.h"
#include "simcuda/driver.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace simcuda {
namespace {

// Maps each C entry point onto one operation of the single Driver, passing it as a set of lambdas:
// one performs the operation, one writes the arguments to a trace line, and for launches one
// yields the function. call() runs them with the driver mutex held exclusively. shared_call()
// first tries a cheaper form under a shared lock and falls back to call() when that form declines
// or throws. The trace lambda runs after the operation and under the same lock, so it may look at
// driver state, but it may read an out-value only when told that the call succeeded. NoFunction
// fills the launch slot for entry points that launch nothing.
struct NoFunction {
    CUfunction operator()() const { return nullptr; }
};

// launched: for the launch entry points, the function, so that an injected
// failure leaves its context unusable as the same failure of the device would.
template <class Body, class Args, class Launched = NoFunction>
CUresult call(Entry entry, Body&& body, Args&& args, Launched launched = {}) noexcept
{
    // Both variables live outside the try block because they are needed after the lock is gone.
    // `made` stays null when Driver::instance() itself throws, and then there is no driver to
    // finish with.
    Driver* made = nullptr;
    Driver::AfterLock after;
    CUresult code = CUDA_SUCCESS;
    try {
        // `made` is set before the mutex is taken, so from here on finish() runs on every way out,
        // including a failed lock, in which case `after` is still in its default state.
        Driver& driver = *(made = &Driver::instance());
        // The lock is declared before `take`, and destruction runs in reverse: `take` collects the
        // leftover work first, then the mutex is released. With the two swapped, take_after_lock()
        // would touch the driver without the lock.
        std::lock_guard lock(driver.mutex);
        // Taken before the mutex goes, also when the body throws.
        struct Take {
            Driver& driver;
            Driver::AfterLock& after;
            // Destructors are noexcept by default, so take_after_lock() must not throw: an
            // exception here would end the program instead of reaching the handlers below.
            ~Take() { after = driver.take_after_lock(); }
        } take{driver, after};
        // A code other than CUDA_SUCCESS replaces the operation: the body is skipped, so the
        // caller's out-values stay as they were. The trace block below still runs in that case,
        // with ok false.
        code = driver.enter(entry);
        if (code != CUDA_SUCCESS) {
            driver.note = "injected";
            driver.injected_launch_failure(launched(), code);
        } else {
            code = body(driver);
        }
        // The args lambda runs only while tracing is on, so it must have no effect the operation
        // depends on. Writing the line with the mutex still held keeps the lines of exclusive
        // calls in the order in which the calls ran.
        if (driver.tracing()) {
            TraceLine line(entry_name(entry));
            args(line, code == CUDA_SUCCESS, driver);
            driver.trace(line, code);
        }
    } catch (const std::bad_alloc&) {
        // C callers cannot receive a C++ exception, so a throw becomes a result code. Control has
        // then jumped past whatever followed the throwing step, and `take` and the lock have
        // already been unwound.
        code = CUDA_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        code = CUDA_ERROR_UNKNOWN;
    }
    // The try block has ended, so the mutex is free here and finish() can do work that must not
    // hold it. This sits outside the handlers in a noexcept function, so an exception from
    // finish() would terminate the program.
    if (made) made->finish(after);
    return code;
}

// The calls many threads make at once: first their shared form, with the
// mutex held shared (see driver.h); when it declines, the call made alone.
template <class Shared, class Body, class Args, class Launched = NoFunction>
CUresult shared_call(Entry entry, Shared&& shared, Body&& body, Args&& args, Launched launched = {}) noexcept
{
    // The shared lock belongs to this block and is released before call() below asks for the same
    // mutex exclusively. Moving the lock out of the block would make the thread wait for itself.
    try {
        Driver& driver = Driver::instance();
        std::shared_lock lock(driver.mutex);
        CUresult code = CUDA_SUCCESS;
        // `code` starts as success, so a shared form that returns true without setting it reports
        // success. One that returns false or throws must have left nothing half done, because the
        // body then performs the whole operation from the start.
        if (driver.plain() && shared(driver, lock, code)) {
            // This route skips enter() and the trace block of call(), so the call has to be
            // counted here. A declined attempt is not counted here, as call() then goes through
            // enter().
            driver.count(entry);
            return code;
        }
    } catch (...) {
        // Out of memory, say: the call made alone answers it.
    }
    return call(entry, std::forward<Body>(body), std::forward<Args>(args), launched);
}

// An out-value as written, or "-" when the call wrote none.
template <class T>
void out(TraceLine& line, const char* name, bool ok, const T* p)
{
    // After a failure the caller's variable may never have been set, so it is not read. The type
    // tests then pick the format: handles are pointers, a CUdeviceptr is an address in hex, and
    // the rest is widened to a signed number. A size_t would end in that signed cast, or in hex
    // where CUdeviceptr is the same type, so the entry points with size_t results print them
    // through arg_unsigned themselves.
    if (!ok || !p)
        line.arg_none(name);
    else if constexpr (std::is_pointer_v<T>)
        line.arg_pointer(name, *p);
    else if constexpr (std::is_same_v<T, float>)
        line.arg_float(name, *p);
    else if constexpr (std::is_same_v<T, CUdeviceptr>)
        line.arg_hex(name, *p);
    else
        line.arg(name, static_cast<long long>(*p));
}

std::string shape(std::uint32_t x, std::uint32_t y)
{
    return std::to_string(x) + "x" + std::to_string(y);
}

// What a launch runs with: the block shape, shared size and declared
// parameter size set before it.
void launch_shape(TraceLine& line, const Driver& driver, CUfunction f)
{
    // The lookup reads driver state, which is sound because the trace lambdas run while call()
    // still holds the mutex. It also runs for failed launches, so the handle may be unknown; the
    // three fields are then written as absent, which keeps the same columns on each line.
    const Function* function = driver.find_function(f);
    if (!function) {
        line.arg_none("block").arg_none("shared").arg_none("param_size");
        return;
    }
    // shape() joins the first two sizes and the third is appended: a block of {16, 8, 1} gives
    // "16x8", then "16x8x1". The values are those stored in the function at the time of tracing,
    // that is, after the launch was attempted.
    line.arg_text("block", shape(function->block[0], function->block[1]) + "x" +
                               std::to_string(function->block[2]))
        .arg_unsigned("shared", function->shared)
        .arg_unsigned("param_size", function->param_size);
}

} // namespace
} // namespace simcuda

using namespace simcuda;
using std::size_t;

XLL_EXPORT_AS(CUresult, simcuda_cuInit, (unsigned int Flags), "cuInit")
{
    // The lambdas capture the parameters by reference, here and in the entry points below. That
    // holds because call() runs them before it returns and keeps none of them; a lambda stored for
    // later would need copies.
    return call(Entry::cuInit, [&](Driver& d) { return d.init(Flags); },
                [&](TraceLine& t, bool, const Driver&) { t.arg_unsigned("Flags", Flags); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuDeviceGetCount, (int* count), "cuDeviceGetCount")
{
    return call(Entry::cuDeviceGetCount, [&](Driver& d) { return d.device_count(count); },
                [&](TraceLine& t, bool ok, const Driver&) { out(t, "count", ok, count); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuDriverGetVersion, (int* driverVersion), "cuDriverGetVersion")
{
    return call(Entry::cuDriverGetVersion, [&](Driver& d) { return d.driver_version(driverVersion); },
                [&](TraceLine& t, bool ok, const Driver&) { out(t, "driverVersion", ok, driverVersion); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuDeviceGet, (CUdevice * device, int ordinal), "cuDeviceGet")
{
    // The out-value goes through out(), which checks both success and null, while the plain inputs
    // are written whatever the outcome, so a failed call still shows what it was asked for.
    return call(Entry::cuDeviceGet, [&](Driver& d) { return d.device_get(device, ordinal); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "device", ok, device);
                    t.arg("ordinal", ordinal);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuDeviceGetName, (char* name, int len, CUdevice dev), "cuDeviceGetName")
{
    return call(Entry::cuDeviceGetName, [&](Driver& d) { return d.device_name(name, len, dev); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    // The buffer belongs to the caller and may hold anything, without a
                    // terminating zero, until the operation has succeeded. Reading it as a string
                    // after a failure could run past its end.
                    if (ok)
                        t.arg_string("name", name);
                    else
                        t.arg_none("name");
                    t.arg("len", len).arg("dev", dev);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuDeviceComputeCapability, (int* major, int* minor, CUdevice dev),
              "cuDeviceComputeCapability")
{
    return call(Entry::cuDeviceComputeCapability,
                [&](Driver& d) { return d.compute_capability(major, minor, dev); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "major", ok, major);
                    out(t, "minor", ok, minor);
                    t.arg("dev", dev);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuDeviceTotalMem_v2, (size_t * bytes, CUdevice dev), "cuDeviceTotalMem_v2")
{
    return call(Entry::cuDeviceTotalMem_v2, [&](Driver& d) { return d.total_mem(bytes, dev); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    // Success alone is not enough to read the result: the pointer is tested too,
                    // so the trace does not rely on the operation having refused null.
                    if (ok && bytes)
                        t.arg_unsigned("bytes", *bytes);
                    else
                        t.arg_none("bytes");
                    t.arg("dev", dev);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuDeviceGetAttribute, (int* pi, CUdevice_attribute attrib, CUdevice dev),
              "cuDeviceGetAttribute")
{
    return call(Entry::cuDeviceGetAttribute, [&](Driver& d) { return d.attribute(pi, attrib, dev); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "pi", ok, pi);
                    t.arg("attrib", attrib).arg("dev", dev);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuCtxCreate_v2, (CUcontext * pctx, unsigned int flags, CUdevice dev),
              "cuCtxCreate_v2")
{
    return call(Entry::cuCtxCreate_v2, [&](Driver& d) { return d.ctx_create(pctx, flags, dev); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "pctx", ok, pctx);
                    t.arg_unsigned("flags", flags).arg("dev", dev);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuCtxDestroy, (CUcontext ctx), "cuCtxDestroy")
{
    // The trace lambda runs after the context was destroyed, so it may pass on only the handle's
    // value. Looking up the object behind it at that point would find it gone. The same goes for
    // the other destroy, unload and free entry points.
    return call(Entry::cuCtxDestroy, [&](Driver& d) { return d.ctx_destroy(ctx); },
                [&](TraceLine& t, bool, const Driver&) { t.arg_pointer("ctx", ctx); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuCtxGetCurrent, (CUcontext * pctx), "cuCtxGetCurrent")
{
    return call(Entry::cuCtxGetCurrent, [&](Driver& d) { return d.ctx_get_current(pctx); },
                [&](TraceLine& t, bool ok, const Driver&) { out(t, "pctx", ok, pctx); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuStreamCreate, (CUstream * phStream, unsigned int Flags), "cuStreamCreate")
{
    return call(Entry::cuStreamCreate, [&](Driver& d) { return d.stream_create(phStream, Flags); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "phStream", ok, phStream);
                    t.arg_unsigned("Flags", Flags);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuStreamDestroy, (CUstream hStream), "cuStreamDestroy")
{
    return call(Entry::cuStreamDestroy, [&](Driver& d) { return d.stream_destroy(hStream); },
                [&](TraceLine& t, bool, const Driver&) { t.arg_pointer("hStream", hStream); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuStreamSynchronize, (CUstream hStream), "cuStreamSynchronize")
{
    // The shared form has no way to report an error, as it ignores the code argument: true means
    // done with success, false sends the call to stream_synchronize() under the exclusive lock,
    // which then decides the result.
    return shared_call(
        Entry::cuStreamSynchronize,
        [&](Driver& d, std::shared_lock<DriverMutex>&, CUresult&) { return d.shared_stream_synchronize(hStream); },
        [&](Driver& d) { return d.stream_synchronize(hStream); },
        [&](TraceLine& t, bool, const Driver&) { t.arg_pointer("hStream", hStream); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuStreamQuery, (CUstream hStream), "cuStreamQuery")
{
    // CUDA answers CUDA_ERROR_NOT_READY for work still running, which is an ordinary answer to a
    // query. call() does not tell it from a failure, so a trace lambda that relied on `ok` would
    // treat a busy stream as an error; this one needs only the handle.
    return call(Entry::cuStreamQuery, [&](Driver& d) { return d.stream_query(hStream); },
                [&](TraceLine& t, bool, const Driver&) { t.arg_pointer("hStream", hStream); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuEventCreate, (CUevent * phEvent, unsigned int Flags), "cuEventCreate")
{
    return call(Entry::cuEventCreate, [&](Driver& d) { return d.event_create(phEvent, Flags); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "phEvent", ok, phEvent);
                    t.arg_unsigned("Flags", Flags);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuEventDestroy, (CUevent hEvent), "cuEventDestroy")
{
    return call(Entry::cuEventDestroy, [&](Driver& d) { return d.event_destroy(hEvent); },
                [&](TraceLine& t, bool, const Driver&) { t.arg_pointer("hEvent", hEvent); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuEventRecord, (CUevent hEvent, CUstream hStream), "cuEventRecord")
{
    return call(Entry::cuEventRecord, [&](Driver& d) { return d.event_record(hEvent, hStream); },
                [&](TraceLine& t, bool, const Driver&) {
                    t.arg_pointer("hEvent", hEvent).arg_pointer("hStream", hStream);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuEventSynchronize, (CUevent hEvent), "cuEventSynchronize")
{
    return call(Entry::cuEventSynchronize, [&](Driver& d) { return d.event_synchronize(hEvent); },
                [&](TraceLine& t, bool, const Driver&) { t.arg_pointer("hEvent", hEvent); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuEventQuery, (CUevent hEvent), "cuEventQuery")
{
    return call(Entry::cuEventQuery, [&](Driver& d) { return d.event_query(hEvent); },
                [&](TraceLine& t, bool, const Driver&) { t.arg_pointer("hEvent", hEvent); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuEventElapsedTime, (float* pMilliseconds, CUevent hStart, CUevent hEnd),
              "cuEventElapsedTime")
{
    // `pMilliseconds` points to a float, so out() picks its float branch. Without that branch the
    // value would be cast to an integer and 0.75 would be traced as 0.
    return call(Entry::cuEventElapsedTime,
                [&](Driver& d) { return d.event_elapsed(pMilliseconds, hStart, hEnd); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "pMilliseconds", ok, pMilliseconds);
                    t.arg_pointer("hStart", hStart).arg_pointer("hEnd", hEnd);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuModuleLoad, (CUmodule * module, const char* fname), "cuModuleLoad")
{
    return call(Entry::cuModuleLoad, [&](Driver& d) { return d.module_load(module, fname); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "module", ok, module);
                    t.arg_string("fname", fname);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuModuleUnload, (CUmodule hmod), "cuModuleUnload")
{
    return call(Entry::cuModuleUnload, [&](Driver& d) { return d.module_unload(hmod); },
                [&](TraceLine& t, bool, const Driver&) { t.arg_pointer("hmod", hmod); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuModuleGetFunction, (CUfunction * hfunc, CUmodule hmod, const char* name),
              "cuModuleGetFunction")
{
    return call(Entry::cuModuleGetFunction, [&](Driver& d) { return d.module_function(hfunc, hmod, name); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "hfunc", ok, hfunc);
                    t.arg_pointer("hmod", hmod).arg_string("name", name);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuMemHostAlloc, (void** pp, size_t bytesize, unsigned int Flags),
              "cuMemHostAlloc")
{
    // `pp` receives a host pointer, so out() sees a pointer type and writes the address stored in
    // *pp, not the address of the caller's variable.
    return call(Entry::cuMemHostAlloc, [&](Driver& d) { return d.host_alloc(pp, bytesize, Flags); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "pp", ok, pp);
                    t.arg_unsigned("bytesize", bytesize).arg_unsigned("Flags", Flags);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuMemFreeHost, (void* p), "cuMemFreeHost")
{
    return call(Entry::cuMemFreeHost, [&](Driver& d) { return d.host_free(p); },
                [&](TraceLine& t, bool, const Driver&) { t.arg_pointer("p", p); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuMemAlloc_v2, (CUdeviceptr * dptr, size_t bytesize), "cuMemAlloc_v2")
{
    return call(Entry::cuMemAlloc_v2, [&](Driver& d) { return d.mem_alloc(dptr, bytesize); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "dptr", ok, dptr);
                    t.arg_unsigned("bytesize", bytesize);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuMemFree_v2, (CUdeviceptr dptr), "cuMemFree_v2")
{
    return call(Entry::cuMemFree_v2, [&](Driver& d) { return d.mem_free(dptr); },
                [&](TraceLine& t, bool, const Driver&) { t.arg_hex("dptr", dptr); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuMemcpyHtoD_v2, (CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount),
              "cuMemcpyHtoD_v2")
{
    // Copies have a shared form so that several threads can transfer at once. It can only succeed
    // or decline; a copy that has to fail is declined and gets its error code from
    // copy_to_device() in the exclusive call.
    return shared_call(Entry::cuMemcpyHtoD_v2,
                [&](Driver& d, std::shared_lock<DriverMutex>&, CUresult&) {
                    return d.shared_copy_to_device(dstDevice, srcHost, ByteCount);
                },
                [&](Driver& d) { return d.copy_to_device(dstDevice, srcHost, ByteCount); },
                [&](TraceLine& t, bool, const Driver&) {
                    t.arg_hex("dstDevice", dstDevice).arg_pointer("srcHost", srcHost).arg_unsigned("ByteCount", ByteCount);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuMemcpyDtoH_v2, (void* dstHost, CUdeviceptr srcDevice, size_t ByteCount),
              "cuMemcpyDtoH_v2")
{
    // Works as the copy to the device does, with the host side as the destination. The trace gives
    // the host address and the size but not the copied bytes, so it never reads the caller's
    // buffer.
    return shared_call(Entry::cuMemcpyDtoH_v2,
                [&](Driver& d, std::shared_lock<DriverMutex>&, CUresult&) {
                    return d.shared_copy_to_host(dstHost, srcDevice, ByteCount);
                },
                [&](Driver& d) { return d.copy_to_host(dstHost, srcDevice, ByteCount); },
                [&](TraceLine& t, bool, const Driver&) {
                    t.arg_pointer("dstHost", dstHost).arg_hex("srcDevice", srcDevice).arg_unsigned("ByteCount", ByteCount);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuParamSeti, (CUfunction hfunc, int offset, unsigned int value), "cuParamSeti")
{
    // The address passed is that of this call's own parameter, so param_set() has to take the four
    // bytes before it returns. The setters for a float and for a block of bytes go through the
    // same operation with their own pointer and size.
    return call(Entry::cuParamSeti, [&](Driver& d) { return d.param_set(hfunc, offset, &value, sizeof value); },
                [&](TraceLine& t, bool, const Driver&) {
                    t.arg_pointer("hfunc", hfunc).arg("offset", offset).arg_unsigned("value", value);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuParamSetf, (CUfunction hfunc, int offset, float value), "cuParamSetf")
{
    // The bytes of the float are handed over unconverted: 1.0f reaches the parameter block as the
    // bit pattern 0x3F800000, not as the integer 1.
    return call(Entry::cuParamSetf, [&](Driver& d) { return d.param_set(hfunc, offset, &value, sizeof value); },
                [&](TraceLine& t, bool, const Driver&) {
                    t.arg_pointer("hfunc", hfunc).arg("offset", offset).arg_float("value", value);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuParamSetv, (CUfunction hfunc, int offset, void* ptr, unsigned int numbytes),
              "cuParamSetv")
{
    return call(Entry::cuParamSetv, [&](Driver& d) { return d.param_set(hfunc, offset, ptr, numbytes); },
                [&](TraceLine& t, bool, const Driver&) {
                    t.arg_pointer("hfunc", hfunc).arg("offset", offset).arg_pointer("ptr", ptr)
                        .arg_unsigned("numbytes", numbytes);
                    // Only a size the block can hold is read back, so a wild
                    // count never makes the trace read far past the value.
                    if (!ptr || numbytes > max_param_bytes) {
                        t.arg_none("bytes");
                        return;
                    }
                    // The trace lambda also runs when param_set() refused the call, so the limit
                    // above is checked here on its own account and does not lean on the result
                    // code.
                    t.arg_bytes("bytes", ptr, numbytes);
                    // Sizes of 4 and 8 are also shown as one unsigned number, in the byte order of
                    // the host. On a little-endian machine the bytes 2a 00 00 00 give 42. A float
                    // shows up as its bits, so 1.0f appears as 1065353216. For other sizes the
                    // bytes are the only form.
                    if (numbytes == 4) {
                        std::uint32_t v;
                        // memcpy is used because `ptr` may point at any address and any type;
                        // reading through a cast pointer would need proper alignment and a
                        // matching type.
                        std::memcpy(&v, ptr, 4);
                        t.arg_unsigned("value", v);
                    } else if (numbytes == 8) {
                        std::uint64_t v;
                        std::memcpy(&v, ptr, 8);
                        t.arg_unsigned("value", v);
                    }
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuParamSetSize, (CUfunction hfunc, unsigned int numbytes), "cuParamSetSize")
{
    return call(Entry::cuParamSetSize, [&](Driver& d) { return d.param_size(hfunc, numbytes); },
                [&](TraceLine& t, bool, const Driver&) {
                    t.arg_pointer("hfunc", hfunc).arg_unsigned("numbytes", numbytes);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuFuncSetBlockShape, (CUfunction hfunc, int x, int y, int z),
              "cuFuncSetBlockShape")
{
    return call(Entry::cuFuncSetBlockShape, [&](Driver& d) { return d.block_shape(hfunc, x, y, z); },
                [&](TraceLine& t, bool, const Driver&) {
                    t.arg_pointer("hfunc", hfunc).arg("x", x).arg("y", y).arg("z", z);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuFuncSetSharedSize, (CUfunction hfunc, unsigned int bytes),
              "cuFuncSetSharedSize")
{
    return call(Entry::cuFuncSetSharedSize, [&](Driver& d) { return d.shared_size(hfunc, bytes); },
                [&](TraceLine& t, bool, const Driver&) {
                    t.arg_pointer("hfunc", hfunc).arg_unsigned("bytes", bytes);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuLaunch, (CUfunction f), "cuLaunch")
{
    // A plain launch is a grid of one block by one on no particular stream, so it shares launch()
    // with the two grid forms. The last lambda hands call() the function, which it needs when a
    // failure is injected in place of the launch.
    return call(Entry::cuLaunch, [&](Driver& d) { return d.launch(f, 1, 1, nullptr); },
                [&](TraceLine& t, bool, const Driver& d) {
                    t.arg_pointer("f", f).arg_text("grid", "1x1");
                    launch_shape(t, d, f);
                },
                [&] { return f; });
}

XLL_EXPORT_AS(CUresult, simcuda_cuLaunchGrid, (CUfunction f, int grid_width, int grid_height), "cuLaunchGrid")
{
    // The grid sizes go to launch() as the signed values the caller gave, and the trace shows them
    // the same way, so a zero or negative size is visible as it was passed.
    return call(Entry::cuLaunchGrid, [&](Driver& d) { return d.launch(f, grid_width, grid_height, nullptr); },
                [&](TraceLine& t, bool, const Driver& d) {
                    t.arg_pointer("f", f).arg("grid_width", grid_width).arg("grid_height", grid_height);
                    launch_shape(t, d, f);
                },
                [&] { return f; });
}

XLL_EXPORT_AS(CUresult, simcuda_cuLaunchGridAsync, (CUfunction f, int grid_width, int grid_height, CUstream hStream),
              "cuLaunchGridAsync")
{
    // Differs from the plain grid launch only in passing the caller's stream on. The block shape,
    // shared size and parameter size are not arguments here, so launch_shape() fetches them from
    // the function for the trace.
    return call(Entry::cuLaunchGridAsync,
                [&](Driver& d) { return d.launch(f, grid_width, grid_height, hStream); },
                [&](TraceLine& t, bool, const Driver& d) {
                    t.arg_pointer("f", f).arg("grid_width", grid_width).arg("grid_height", grid_height)
                        .arg_pointer("hStream", hStream);
                    launch_shape(t, d, f);
                },
                [&] { return f; });
}

namespace {

// The error texts need no cuInit: a program may name the code of a failed
// cuInit itself.
CUresult error_text(Entry entry, CUresult error, const char** pStr, bool description)
{
    // The usual `ok` test does not fit here, since the text pointer can be written although the
    // call returns an error. The flag is set by the body instead: it stays false when an injected
    // failure skips the body or when `pStr` is null, and then *pStr is not read.
    bool written = false; // null counts as written: the driver documents it for unknown codes
    return call(entry,
                [&](Driver& d) {
                    // Set before the operation runs, on the understanding that error_text() writes
                    // through any non-null pointer whatever code it returns. If that operation
                    // gains a path that leaves *pStr alone, this flag must follow it.
                    written = pStr != nullptr;
                    return d.error_text(error, pStr, description);
                },
                [&](TraceLine& t, bool, const Driver&) {
                    t.arg("error", error);
                    if (written)
                        t.arg_string("pStr", *pStr);
                    else
                        t.arg_none("pStr");
                });
}

} // namespace

XLL_EXPORT_AS(CUresult, simcuda_cuGetErrorName, (CUresult error, const char** pStr), "cuGetErrorName")
{
    // The last argument selects between the two kinds of text: false asks for the name of the
    // code, true for its description.
    return error_text(Entry::cuGetErrorName, error, pStr, false);
}

XLL_EXPORT_AS(CUresult, simcuda_cuGetErrorString, (CUresult error, const char** pStr), "cuGetErrorString")
{
    return error_text(Entry::cuGetErrorString, error, pStr, true);
}

XLL_EXPORT_AS(CUresult, simcuda_cuModuleLoadData, (CUmodule * module, const void* image), "cuModuleLoadData")
{
    return call(Entry::cuModuleLoadData, [&](Driver& d) { return d.module_load_data(module, image); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "module", ok, module);
                    t.arg_pointer("image", image);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuModuleLoadDataEx,
              (CUmodule * module, const void* image, unsigned int numOptions, CUjit_option* options,
               void** optionValues),
              "cuModuleLoadDataEx")
{
    // The options go to the operation in full, but the trace records only their count. The two
    // arrays are as long as `numOptions` claims, and the trace does not rely on that number to
    // read them.
    return call(Entry::cuModuleLoadDataEx,
                [&](Driver& d) { return d.module_load_data_ex(module, image, numOptions, options, optionValues); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "module", ok, module);
                    t.arg_pointer("image", image).arg_unsigned("numOptions", numOptions);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuModuleGetGlobal_v2,
              (CUdeviceptr * dptr, size_t* bytes, CUmodule hmod, const char* name), "cuModuleGetGlobal_v2")
{
    // A caller may want only the address or only the size, so the two out-pointers are checked
    // separately: a null one is traced as absent while the other still shows its value.
    return call(Entry::cuModuleGetGlobal_v2, [&](Driver& d) { return d.module_global(dptr, bytes, hmod, name); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "dptr", ok, dptr);
                    if (ok && bytes)
                        t.arg_unsigned("bytes", *bytes);
                    else
                        t.arg_none("bytes");
                    t.arg_pointer("hmod", hmod).arg_string("name", name);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuLaunchKernel,
              (CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
               unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ, unsigned int sharedMemBytes,
               CUstream hStream, void** kernelParams, void** extra),
              "cuLaunchKernel")
{
    // The sizes are packed in x, y, z order into arrays that both forms of the launch take. The
    // lambdas refer to these locals, which outlive them because shared_call() returns first.
    const unsigned grid[3] = {gridDimX, gridDimY, gridDimZ};
    const unsigned block[3] = {blockDimX, blockDimY, blockDimZ};
    return shared_call(Entry::cuLaunchKernel,
                [&](Driver& d, std::shared_lock<DriverMutex>& lock, CUresult& code) {
                    // A launch with `extra` is declined before the shared form is tried, as that
                    // form has no argument for it; the exclusive call passes it on. This is the
                    // one shared form that receives the lock and the code, so it can act on the
                    // lock itself and can also answer with an error instead of declining.
                    return !extra &&
                           d.shared_launch_kernel(lock, code, f, grid, block, sharedMemBytes, hStream, kernelParams);
                },
                [&](Driver& d) { return d.launch_kernel(f, grid, block, sharedMemBytes, hStream, kernelParams, extra); },
                [&](TraceLine& t, bool, const Driver&) {
                    // The block shape and shared size are arguments of this call, so they are
                    // traced as given and launch_shape() is not used. The parameter array is shown
                    // by address only, since its length is not among the arguments.
                    t.arg_pointer("f", f)
                        .arg_unsigned("gridDimX", gridDimX)
                        .arg_unsigned("gridDimY", gridDimY)
                        .arg_unsigned("gridDimZ", gridDimZ)
                        .arg_unsigned("blockDimX", blockDimX)
                        .arg_unsigned("blockDimY", blockDimY)
                        .arg_unsigned("blockDimZ", blockDimZ)
                        .arg_unsigned("sharedMemBytes", sharedMemBytes)
                        .arg_pointer("hStream", hStream)
                        .arg_pointer("kernelParams", kernelParams)
                        .arg_pointer("extra", extra);
                },
                [&] { return f; });
}

XLL_EXPORT_AS(CUresult, simcuda_cuFuncGetParamInfo,
              (CUfunction func, size_t paramIndex, size_t* paramOffset, size_t* paramSize), "cuFuncGetParamInfo")
{
    return call(Entry::cuFuncGetParamInfo,
                [&](Driver& d) { return d.param_info(func, paramIndex, paramOffset, paramSize); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    t.arg_pointer("func", func).arg_unsigned("paramIndex", paramIndex);
                    // Both results are size_t and either pointer may be null, so one loop applies
                    // the same test to each. std::pair deduces const char* for both names although
                    // the literals differ in length, which gives the list the single element type
                    // it needs.
                    for (auto [name, p] : {std::pair{"paramOffset", paramOffset}, std::pair{"paramSize", paramSize}})
                        if (ok && p)
                            t.arg_unsigned(name, *p);
                        else
                            t.arg_none(name);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuFuncGetAttribute, (int* pi, CUfunction_attribute attrib, CUfunction hfunc),
              "cuFuncGetAttribute")
{
    return call(Entry::cuFuncGetAttribute, [&](Driver& d) { return d.function_attribute(pi, attrib, hfunc); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "pi", ok, pi);
                    t.arg("attrib", attrib).arg_pointer("hfunc", hfunc);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuDevicePrimaryCtxRetain, (CUcontext * pctx, CUdevice dev),
              "cuDevicePrimaryCtxRetain")
{
    // The context handle is an out-value and goes through out(), so a failed retain shows it as
    // absent, next to the device it was asked for.
    return call(Entry::cuDevicePrimaryCtxRetain, [&](Driver& d) { return d.primary_retain(pctx, dev); },
                [&](TraceLine& t, bool ok, const Driver&) {
                    out(t, "pctx", ok, pctx);
                    t.arg("dev", dev);
                });
}

XLL_EXPORT_AS(CUresult, simcuda_cuDevicePrimaryCtxRelease_v2, (CUdevice dev), "cuDevicePrimaryCtxRelease_v2")
{
    return call(Entry::cuDevicePrimaryCtxRelease_v2, [&](Driver& d) { return d.primary_release(dev); },
                [&](TraceLine& t, bool, const Driver&) { t.arg("dev", dev); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuCtxPushCurrent_v2, (CUcontext ctx), "cuCtxPushCurrent_v2")
{
    // Making a context current is something threads do around their other calls, hence the shared
    // form. It declines by returning false, and ctx_push() then repeats the push under the
    // exclusive lock, so a declined attempt must not have pushed anything.
    return shared_call(Entry::cuCtxPushCurrent_v2,
                       [&](Driver& d, std::shared_lock<DriverMutex>&, CUresult&) { return d.shared_ctx_push(ctx); },
                       [&](Driver& d) { return d.ctx_push(ctx); },
                [&](TraceLine& t, bool, const Driver&) { t.arg_pointer("ctx", ctx); });
}

XLL_EXPORT_AS(CUresult, simcuda_cuCtxPopCurrent_v2, (CUcontext * pctx), "cuCtxPopCurrent_v2")
{
    // The same rule holds for the pop: a shared attempt that returns false must leave the current
    // context in place, or ctx_pop() would remove a second one. The popped handle is traced only
    // after success and only if the caller gave somewhere to store it.
    return shared_call(Entry::cuCtxPopCurrent_v2,
                       [&](Driver& d, std::shared_lock<DriverMutex>&, CUresult&) { return d.shared_ctx_pop(pctx); },
                       [&](Driver& d) { return d.ctx_pop(pctx); },
                [&](TraceLine& t, bool ok, const Driver&) { out(t, "pctx", ok, pctx); });
}
