#include "addin/run/pool.h"

#include <iterator>

namespace run {

void call_pool::take(CUstream& stream, const bool* want, const std::size_t* bytes, CUdeviceptr* p,
                     std::size_t n) noexcept
{
    std::lock_guard lock(mutex_);
    stream = nullptr;
    if (!streams_.empty()) {
        stream = streams_.back();
        streams_.pop_back();
    }
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = 0;
        if (!want[i])
            continue;
        for (auto it = buffers_.rbegin(); it != buffers_.rend(); ++it)
            if (it->first == bytes[i]) {
                p[i] = it->second;
                buffers_.erase(std::next(it).base());
                bytes_ -= bytes[i];
                break;
            }
    }
}

void call_pool::give(CUstream& stream, const std::size_t* bytes, CUdeviceptr* p, std::size_t n) noexcept
{
    {
        std::lock_guard lock(mutex_);
        try {
            if (stream && streams_.size() < max_streams) {
                streams_.push_back(stream);
                stream = nullptr;
            }
            for (std::size_t i = 0; i < n; ++i)
                if (p[i] && buffers_.size() < max_buffers && bytes[i] <= max_bytes - bytes_) {
                    buffers_.emplace_back(bytes[i], p[i]);
                    bytes_ += bytes[i];
                    p[i] = 0;
                }
        }
        catch (...) {
            // No room to keep the rest: freed below.
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        if (p[i])
            cuMemFree_v2(std::exchange(p[i], 0));
    if (stream)
        cuStreamDestroy(std::exchange(stream, nullptr));
}

void call_pool::drain() noexcept
{
    std::vector<std::pair<std::size_t, CUdeviceptr>> buffers;
    std::vector<CUstream> streams;
    {
        std::lock_guard lock(mutex_);
        buffers.swap(buffers_);
        streams.swap(streams_);
        bytes_ = 0;
    }
    // In an unusable context these are refused; the context takes them
    // with it when it goes.
    for (const auto& b : buffers)
        cuMemFree_v2(b.second);
    for (CUstream s : streams)
        cuStreamDestroy(s);
}

call_pool::counts call_pool::held() const
{
    std::lock_guard lock(mutex_);
    return {buffers_.size(), bytes_, streams_.size()};
}

} // namespace run
