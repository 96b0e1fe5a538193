// Owning wrappers over the driver's objects and the kernel launch object.
// Each wrapper acquires one driver object in its constructor and releases it
// in its destructor; a failed driver call becomes an ensure failure
// (std::runtime_error) naming the wrapper function and the failed check.
//
// Destructors that check their release are noexcept(false): they throw when
// their scope ends normally, and never while the scope is being left by
// another failure. Then the second failure goes to the dropped-failure
// handler (by default it is dropped) and the first one travels on. Destroy
// them with a plain delete, not through a noexcept path such as
// std::unique_ptr::reset or a shared owner's release: a throwing destructor
// there ends the process.
#pragma once

#include "cuda/driver.h"

#include <cstddef>
#include <string>

namespace cu {

// Receives the text of a release failure that could not be thrown because
// another failure was leaving the scope. Null (the default) drops it.
// Returns the previous handler.
using dropped_failure_handler = void (*)(const char* text);
dropped_failure_handler set_dropped_failure_handler(dropped_failure_handler handler) noexcept;

// Initialises the driver: cuInit(0).
class Init {
public:
    Init();
};

class Device {
public:
    // The number of devices; initialises the driver on the first successful
    // call (a failed cuInit is tried again by the next call).
    static int Count();

    // The device of that ordinal: ordinal < Count() (signed, so a negative
    // ordinal is left for the driver to refuse), then cuDeviceGet.
    explicit Device(int ordinal);

    operator CUdevice() const noexcept { return device_; }

private:
    CUdevice device_;
};

class Ctx {
public:
    // Creates a context; the driver makes it current on the calling thread.
    Ctx(unsigned flags, CUdevice device);
    ~Ctx() noexcept(false);
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;

    // Forgets the driver object without destroying it; the destructor then
    // makes no driver call.
    void Abandon() noexcept { context_ = nullptr; }

    operator CUcontext() const noexcept { return context_; }
    CUdevice Device() const noexcept { return device_; }

private:
    CUcontext context_;
    CUdevice device_;
    int uncaught_;
};

class Stream {
public:
    Stream();
    ~Stream() noexcept(false);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Forgets the driver object without destroying it: for one the driver
    // has already destroyed with its context. The destructor then makes no
    // driver call.
    void Abandon() noexcept { stream_ = nullptr; }

    operator CUstream() const noexcept { return stream_; }

private:
    CUstream stream_;
    int uncaught_;
};

class Event {
public:
    explicit Event(unsigned flags);
    ~Event() noexcept(false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Forgets the driver object without destroying it: for one the driver
    // has already destroyed with its context. The destructor then makes no
    // driver call.
    void Abandon() noexcept { event_ = nullptr; }

    operator CUevent() const noexcept { return event_; }

private:
    CUevent event_;
    int uncaught_;
};

class Module {
public:
    // Loads a cubin or PTX file into the current context.
    explicit Module(const char* file);
    // Loads a module image in memory (PTX text ending in a NUL, or a cubin)
    // into the current context; bytes is only told in a failure's text.
    struct Image {
        const void* data;
        std::size_t bytes;
    };
    explicit Module(Image image);
    ~Module() noexcept(false);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Forgets the driver object without destroying it: for one the driver
    // has already destroyed with its context. The destructor then makes no
    // driver call.
    void Abandon() noexcept { module_ = nullptr; }

    // The kernel of that name; valid while the module lives.
    CUfunction GetFunction(const char* name) const;

    operator CUmodule() const noexcept { return module_; }

private:
    CUmodule module_;
    int uncaught_;
};

namespace Mem {

// Byte element types only: element counts and byte counts are the same.
template <class T>
concept Byte = sizeof(T) == 1;

// Page-locked host memory of count elements. Freed without a check.
template <class T>
    requires Byte<T>
class Host {
public:
    explicit Host(unsigned count);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    unsigned Size() const noexcept { return count_; }
    T* Data() const noexcept { return data_; }

private:
    T* data_;
    unsigned count_;
};

// Device memory of count elements. Freed without a check.
template <class T>
    requires Byte<T>
class Device {
public:
    explicit Device(unsigned count);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // As for the objects above: memory the driver freed with its context.
    void Abandon() noexcept { pointer_ = 0; }

    unsigned Size() const noexcept { return count_; }
    operator CUdeviceptr() const noexcept { return pointer_; }

private:
    CUdeviceptr pointer_;
    unsigned count_;
};

extern template class Host<unsigned char>;
extern template class Device<unsigned char>;

} // namespace Mem

// h << d: copies all of d into the start of h (device to host); h must be at
// least as large. h >> d: copies all of h into the start of d (host to
// device); d must be at least as large. The size check comes first: a failed
// check copies nothing.
template <class T>
Mem::Host<T>& operator<<(Mem::Host<T>& h, const Mem::Device<T>& d);
template <class T>
const Mem::Host<T>& operator>>(const Mem::Host<T>& h, Mem::Device<T>& d);

extern template Mem::Host<unsigned char>& operator<<(Mem::Host<unsigned char>&,
                                                     const Mem::Device<unsigned char>&);
extern template const Mem::Host<unsigned char>& operator>>(const Mem::Host<unsigned char>&,
                                                           Mem::Device<unsigned char>&);

namespace Mem {
// Found by argument-dependent lookup from the buffers, which live here.
using cu::operator<<;
using cu::operator>>;
} // namespace Mem

// One kernel launch through the parameter-block interface. Parameters are
// set one by one, each at the next offset aligned for its type; the launch
// happens when the object goes out of scope: cuParamSetSize, then
// cuLaunchGridAsync (grid and stream), cuLaunchGrid (grid) or cuLaunch (no
// grid: width or height 0).
//
// When the scope is left by a failure (a failed ParamSet, SetBlockShape,
// SetSharedSize or anything else), nothing is launched: a kernel run with
// part of its parameters would write wrong results.
class Launch {
public:
    Launch(CUfunction function, int grid_width = 0, int grid_height = 0, CUstream stream = nullptr);
    ~Launch() noexcept(false);
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    void ParamSet(unsigned value); // cuParamSeti
    void ParamSet(int value) { ParamSet(static_cast<unsigned>(value)); }
    void ParamSet(float value); // cuParamSetf
    // The pointer's own value, pointer-sized (4 or 8 bytes) and aligned to
    // its size, through cuParamSetv.
    void ParamSet(void* value);

    void SetBlockShape(int x, int y, int z);
    void SetSharedSize(unsigned bytes);
    // The kernel's name, for the text of a failed launch.
    void SetName(std::string name) { name_ = std::move(name); }

    // Bytes of the parameter block used so far.
    int Offset() const noexcept { return offset_; }

private:
    CUfunction function_;
    int grid_width_;
    int grid_height_;
    CUstream stream_;
    int offset_;
    int block_[3] = {0, 0, 0}; // as set, for the failure text
    unsigned shared_ = 0;
    std::string name_;
    int uncaught_;
};

// The kernel's static shared memory in bytes, as the driver reports it, for
// the text of a launch out of resources; says why when it cannot tell.
std::string static_shared_text(CUfunction function);

// The driver start-up at load: Device(0) and Count(), with any failure kept
// instead of thrown, so that static initialisation never fails. A static
// object of this type in a source unit runs the start-up there.
class Startup {
public:
    Startup() noexcept;
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

    bool ok() const noexcept { return ok_; }
    // The failure's text; empty when the start-up succeeded.
    const std::string& failure() const noexcept { return failure_; }

private:
    bool ok_ = true;
    std::string failure_;
};

} // namespace cu
