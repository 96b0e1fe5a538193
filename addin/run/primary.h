// The device's primary context made current around one call: retained and
// pushed on construction, popped and released on destruction, so that the
// context the calling thread had current (a cuCtx cell's, or none) is the
// current one again afterwards.
#pragma once

#include "cuda/driver.h"

namespace run {

class primary_scope {
public:
    explicit primary_scope(CUdevice device);
    ~primary_scope();
    primary_scope(const primary_scope&) = delete;
    primary_scope& operator=(const primary_scope&) = delete;

    CUcontext context() const noexcept { return context_; }
    CUdevice device() const noexcept { return device_; }

private:
    CUdevice device_;
    CUcontext context_ = nullptr;
};

// The driver initialised and the device of ordinal 0: throws failure
// (missing) when there is no driver or no device.
CUdevice first_device();

} // namespace run
