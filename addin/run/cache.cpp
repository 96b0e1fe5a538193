#include "addin/run/cache.h"

#include "addin/run/ptx_entry.h"
#include "cuda/failure.h"

#include <iterator>
#include <vector>

namespace run {

loaded_module::loaded_module(CUdevice device, std::string ptx)
    : device_(device), ptx_(std::move(ptx)), kernels_(entry_names(ptx_))
{
    for (const std::string& k : kernels_)
        parameters_.emplace(k, entry_parameters(ptx_, k));
    const auto attribute = [&](CUdevice_attribute a) {
        int v = 0;
        CU_ENSURE_RESULT("cuRun", cuDeviceGetAttribute(&v, a, device_),
                         "CUDA_SUCCESS == cuDeviceGetAttribute(&value, attribute, device)");
        return static_cast<long long>(v);
    };
    for (int k = 0; k < 3; ++k) {
        limits_.block[k] = attribute(CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X + k);
        limits_.grid[k] = attribute(CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X + k);
    }
    limits_.threads = attribute(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK);
    CU_ENSURE_RESULT("cuRun", cuDevicePrimaryCtxRetain(&context_, device_),
                     "CUDA_SUCCESS == cuDevicePrimaryCtxRetain(&context, device)");
    const CUresult loaded = cuModuleLoadData(&module_, ptx_.c_str());
    if (loaded != CUDA_SUCCESS) {
        cuDevicePrimaryCtxRelease_v2(device_);
        CU_ENSURE_RESULT("cuRun", loaded, "CUDA_SUCCESS == cuModuleLoadData(&module, image)",
                         {{"image bytes", std::to_string(ptx_.size() + 1)}});
    }
}

loaded_module::~loaded_module()
{
    // The module belongs to the primary context, which this object kept
    // alive; a failed unload leaves nothing to do but let the context go.
    if (cuCtxPushCurrent_v2(context_) == CUDA_SUCCESS) {
        cuModuleUnload(module_);
        CUcontext popped = nullptr;
        cuCtxPopCurrent_v2(&popped);
    }
    cuDevicePrimaryCtxRelease_v2(device_);
}

std::optional<std::vector<std::size_t>> loaded_module::parameters(const std::string& kernel) const
{
    const auto found = parameters_.find(kernel);
    return found == parameters_.end() ? std::nullopt : found->second;
}

std::optional<loaded_module::kernel> loaded_module::found(const std::string& name) const
{
    std::lock_guard lock(kernels_mutex_);
    const auto k = found_.find(name);
    return k == found_.end() ? std::nullopt : std::optional<kernel>(k->second);
}

void loaded_module::keep(const std::string& name, kernel k) const
{
    std::lock_guard lock(kernels_mutex_);
    found_.emplace(name, std::move(k));
}

std::shared_ptr<const loaded_module> module_cache::get(const std::string& source, const std::string& options,
                                                       CUdevice device,
                                                       const std::function<std::shared_ptr<const loaded_module>()>& make)
{
    std::string key = std::to_string(device);
    key += '\0';
    key += options;
    key += '\0';
    key += source;
    {
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(key); found != index_.end()) {
            order_.splice(order_.begin(), order_, found->second);
            ++hits_;
            return found->second->second;
        }
        ++misses_;
    }
    std::shared_ptr<const loaded_module> made = make();
    std::vector<std::shared_ptr<const loaded_module>> evicted; // let go outside the lock
    {
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(key); found != index_.end())
            return found->second->second; // another call made it meanwhile
        order_.emplace_front(std::move(key), made);
        index_.emplace(order_.front().first, order_.begin());
        bytes_ += bytes_of(order_.front());
        // The newest stays even when it alone is past the bound.
        while (order_.size() > 1 && (order_.size() > max_entries_ || bytes_ > max_bytes_)) {
            bytes_ -= bytes_of(order_.back());
            evicted.push_back(std::move(order_.back().second));
            index_.erase(order_.back().first);
            order_.pop_back();
            ++evictions_;
        }
    }
    return made;
}

void module_cache::clear()
{
    std::list<entry> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(order_);
        index_.clear();
        bytes_ = 0;
    }
}

void module_cache::evict(CUdevice device)
{
    std::list<entry> gone; // let go outside the lock
    {
        std::lock_guard lock(mutex_);
        for (auto it = order_.begin(); it != order_.end();) {
            const auto next = std::next(it);
            if (it->second->device() == device) {
                bytes_ -= bytes_of(*it);
                index_.erase(it->first);
                gone.splice(gone.end(), order_, it);
                ++evictions_;
            }
            it = next;
        }
    }
}

module_cache::counts module_cache::stats() const
{
    std::lock_guard lock(mutex_);
    return {order_.size(), bytes_, hits_, misses_, evictions_};
}

module_cache& module_cache::shared()
{
    static module_cache cache(64, std::size_t{64} << 20);
    return cache;
}

} // namespace run
