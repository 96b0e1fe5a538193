// The device memory and streams that calls in one context give back, kept
// for the next calls instead of freed: a cached call then allocates
// nothing. Memory is taken back only at the exact size given, so that a
// kernel's bounds stay its own arrays'; a call writes every byte of its
// arrays before its kernel runs, so nothing of an earlier call shows.
// Bounded; everything is freed when the pool goes (its context's last
// call, a fault that left the context unusable, or the add-in's unload).
#pragma once

#include "cuda/driver.h"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace run {

class call_pool {
public:
    static constexpr std::size_t max_buffers = 32, max_bytes = std::size_t{16} << 20, max_streams = 16;

    call_pool() = default;
    ~call_pool() { drain(); }
    call_pool(const call_pool&) = delete;
    call_pool& operator=(const call_pool&) = delete;

    // A buffer of exactly that many bytes, or 0 when none is kept.
    CUdeviceptr take(std::size_t bytes) noexcept;
    // Kept, or freed when the pool is full.
    void give(CUdeviceptr p, std::size_t bytes) noexcept;

    // A stream with nothing queued, or null when none is kept.
    CUstream take_stream() noexcept;
    void give_stream(CUstream s) noexcept;

    // Frees everything kept.
    void drain() noexcept;

    struct counts {
        std::size_t buffers, bytes, streams;
    };
    counts held() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::size_t, CUdeviceptr>> buffers_;
    std::vector<CUstream> streams_;
    std::size_t bytes_ = 0;
};

} // namespace run
