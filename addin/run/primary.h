// The device's primary context: retained while a retained_primary lives,
// with the memory and streams its calls give back, and made current around one call by a primary_scope, pushed on
// construction and popped on destruction, so that the context the calling
// thread had current (a cuCtx cell's, or none) is the current one again
// afterwards.
#pragma once

#include "addin/run/pool.h"
#include "cuda/driver.h"

namespace run {

class retained_primary {
public:
    explicit retained_primary(CUdevice device);
    ~retained_primary();
    retained_primary(const retained_primary&) = delete;
    retained_primary& operator=(const retained_primary&) = delete;

    CUcontext context() const noexcept { return context_; }
    CUdevice device() const noexcept { return device_; }
    call_pool& pool() const noexcept { return pool_; }

private:
    CUdevice device_;
    CUcontext context_ = nullptr;
    mutable call_pool pool_; // freed before the context is released
};

class primary_scope {
public:
    explicit primary_scope(const retained_primary& primary);
    ~primary_scope();
    primary_scope(const primary_scope&) = delete;
    primary_scope& operator=(const primary_scope&) = delete;
};

// The driver initialised and the device of ordinal 0: throws failure
// (missing) when there is no driver or no device.
CUdevice first_device();

} // namespace run
