#include "addin/run/cache.h"

#include "addin/run/ptx_entry.h"
#include "cuda/failure.h"
#include "cuda/ptx_text.h"

#include <cstring>
#include <iterator>
#include <vector>

namespace run {

loaded_module::loaded_module(CUdevice device, std::string ptx)
    : device_(device), ptx_(std::move(ptx)), kernels_(cu::ptx_entry_names(ptx_))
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

const loaded_module::kernel* loaded_module::found(std::string_view name) const
{
    std::shared_lock lock(kernels_mutex_);
    const auto k = found_.find(name);
    return k == found_.end() ? nullptr : &k->second;
}

const loaded_module::kernel& loaded_module::keep(const std::string& name, kernel k) const
{
    std::lock_guard lock(kernels_mutex_);
    return found_.emplace(name, std::move(k)).first->second;
}

namespace {

std::size_t mix(std::size_t h, std::size_t v) noexcept
{
    return h ^ (v + 0x9E3779B9u + (h << 6) + (h >> 2));
}

// A long text's hash from its length, both ends and words spread between:
// hashing all of it would cost more than the rest of a cached call. Texts
// that agree on these differ in the bucket only, where whole texts are
// compared.
std::size_t sampled(std::string_view s) noexcept
{
    constexpr std::size_t end = 64, words = 16, word = 8, whole = 2 * end + words * word;
    if (s.size() <= whole)
        return std::hash<std::string_view>{}(s);
    char sample[whole];
    std::memcpy(sample, s.data(), end);
    std::memcpy(sample + end, s.data() + s.size() - end, end);
    const std::size_t step = (s.size() - 2 * end - word) / words;
    for (std::size_t k = 0; k < words; ++k)
        std::memcpy(sample + 2 * end + k * word, s.data() + end + k * step, word);
    return mix(std::hash<std::string_view>{}(std::string_view(sample, whole)), s.size());
}

} // namespace

std::size_t module_cache::key_hash::operator()(const key_view& k) const noexcept
{
    return mix(mix(std::hash<std::string_view>{}(k.options), static_cast<std::size_t>(k.device)), sampled(k.source));
}

std::shared_ptr<const loaded_module> module_cache::get(std::string_view source, std::string_view options,
                                                       CUdevice device,
                                                       const std::function<std::shared_ptr<const loaded_module>()>& make)
{
    const key_view key{device, options, source};
    {
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(key); found != index_.end()) {
            order_.splice(order_.begin(), order_, found->second);
            ++hits_;
            return found->second->module;
        }
        ++misses_;
    }
    std::shared_ptr<const loaded_module> made = make();
    std::list<entry> made_entry;
    made_entry.push_back({device, std::string(options), std::string(source), made});
    std::list<entry> evicted; // let go outside the lock
    {
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(key); found != index_.end())
            return found->second->module; // another call made it meanwhile
        order_.splice(order_.begin(), made_entry);
        index_.emplace(order_.front().key(), order_.begin());
        bytes_ += bytes_of(order_.front());
        // The newest stays even when it alone is past the bound.
        while (order_.size() > 1 && (order_.size() > max_entries_ || bytes_ > max_bytes_)) {
            bytes_ -= bytes_of(order_.back());
            index_.erase(order_.back().key());
            evicted.splice(evicted.end(), order_, std::prev(order_.end()));
            ++evictions_;
        }
    }
    return made;
}

std::shared_ptr<const retained_primary> module_cache::primary(CUdevice device)
{
    {
        std::lock_guard lock(mutex_);
        for (const auto& [d, p] : primaries_)
            if (d == device)
                return p;
    }
    auto made = std::make_shared<const retained_primary>(device);
    std::shared_ptr<const retained_primary> other; // let go outside the lock
    std::lock_guard lock(mutex_);
    for (auto& [d, p] : primaries_)
        if (d == device) {
            other = made; // another call kept one meanwhile
            return p;
        }
    primaries_.emplace_back(device, made);
    return made;
}

module_cache::kept module_cache::kept_call(std::string_view source, std::string_view options)
{
    kept k;
    {
        // The module most recently used, as every call of one formula finds
        // it, changes no order: calculation threads look it up side by side.
        std::shared_lock lock(mutex_);
        if (primaries_.empty())
            return k;
        k.primary = primaries_.front().second;
        const auto found = index_.find(key_view{primaries_.front().first, options, source});
        if (found == index_.end())
            return k;
        if (found->second == order_.begin()) {
            ++hits_;
            k.module = found->second->module;
            return k;
        }
    }
    k = {}; // looked up again: the cache may have changed meanwhile
    std::lock_guard lock(mutex_);
    if (primaries_.empty())
        return k;
    k.primary = primaries_.front().second;
    if (auto found = index_.find(key_view{primaries_.front().first, options, source}); found != index_.end()) {
        order_.splice(order_.begin(), order_, found->second);
        ++hits_;
        k.module = found->second->module;
    }
    return k;
}

void module_cache::clear()
{
    std::list<entry> gone;
    std::vector<std::pair<CUdevice, std::shared_ptr<const retained_primary>>> released;
    {
        std::lock_guard lock(mutex_);
        gone.swap(order_);
        index_.clear();
        released.swap(primaries_);
        bytes_ = 0;
    }
}

void module_cache::evict(CUdevice device)
{
    std::list<entry> gone; // let go outside the lock
    std::shared_ptr<const retained_primary> released;
    {
        std::lock_guard lock(mutex_);
        for (auto it = order_.begin(); it != order_.end();) {
            const auto next = std::next(it);
            if (it->device == device) {
                bytes_ -= bytes_of(*it);
                index_.erase(it->key());
                gone.splice(gone.end(), order_, it);
                ++evictions_;
            }
            it = next;
        }
        for (auto it = primaries_.begin(); it != primaries_.end(); ++it)
            if (it->first == device) {
                released = std::move(it->second);
                primaries_.erase(it);
                break;
            }
    }
}

module_cache::counts module_cache::stats() const
{
    std::lock_guard lock(mutex_);
    return {order_.size(), bytes_, hits_.load(), misses_, evictions_};
}

call_pool::counts module_cache::pooled() const
{
    call_pool::counts all{0, 0, 0};
    std::lock_guard lock(mutex_);
    for (const auto& [device, p] : primaries_) {
        const call_pool::counts c = p->pool().held();
        all.buffers += c.buffers;
        all.bytes += c.bytes;
        all.streams += c.streams;
    }
    return all;
}

module_cache& module_cache::shared()
{
    static module_cache cache(64, std::size_t{64} << 20);
    return cache;
}

} // namespace run
