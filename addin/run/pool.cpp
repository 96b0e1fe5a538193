#include "addin/run/pool.h"

namespace run {

CUdeviceptr call_pool::take(std::size_t bytes) noexcept
{
    std::lock_guard lock(mutex_);
    for (auto it = buffers_.rbegin(); it != buffers_.rend(); ++it)
        if (it->first == bytes) {
            const CUdeviceptr p = it->second;
            buffers_.erase(std::next(it).base());
            bytes_ -= bytes;
            return p;
        }
    return 0;
}

void call_pool::give(CUdeviceptr p, std::size_t bytes) noexcept
{
    {
        std::lock_guard lock(mutex_);
        if (buffers_.size() < max_buffers && bytes <= max_bytes - bytes_) {
            try {
                buffers_.emplace_back(bytes, p);
                bytes_ += bytes;
                return;
            }
            catch (...) {
                // No room to keep it: freed below.
            }
        }
    }
    cuMemFree_v2(p);
}

CUstream call_pool::take_stream() noexcept
{
    std::lock_guard lock(mutex_);
    if (streams_.empty())
        return nullptr;
    const CUstream s = streams_.back();
    streams_.pop_back();
    return s;
}

void call_pool::give_stream(CUstream s) noexcept
{
    {
        std::lock_guard lock(mutex_);
        if (streams_.size() < max_streams) {
            try {
                streams_.push_back(s);
                return;
            }
            catch (...) {
            }
        }
    }
    cuStreamDestroy(s);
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
