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

    // What one call needs, under one lock (calls on every calculation
    // thread meet here): a stream with nothing queued in `stream`, null when
    // none is kept, and for each i with want[i] a buffer of exactly bytes[i]
    // bytes in p[i], 0 when none is kept.
    void take(CUstream& stream, const bool* want, const std::size_t* bytes, CUdeviceptr* p, std::size_t n) noexcept;
    // The stream (null: none) and every nonzero p[i] kept, or freed when
    // the pool is full; p[i] and `stream` are cleared as they are kept.
    void give(CUstream& stream, const std::size_t* bytes, CUdeviceptr* p, std::size_t n) noexcept;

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
