// Modules compiled and loaded for cuRun, kept by source, options and
// device, the least recently used going first when the cache is full. An
// optimisation only: a call gets the same module, cached or not.
#pragma once

#include "cuda/driver.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace run {

// A module loaded in a device's primary context, which it keeps retained;
// unloaded when the last call using it lets go.
class loaded_module {
public:
    // Loads the PTX into the current context, the device's primary one.
    loaded_module(CUdevice device, std::string ptx);
    ~loaded_module();
    loaded_module(const loaded_module&) = delete;
    loaded_module& operator=(const loaded_module&) = delete;

    CUmodule module() const noexcept { return module_; }
    CUdevice device() const noexcept { return device_; }
    const std::string& ptx() const noexcept { return ptx_; }

    // The parameter sizes of a kernel of the module, as its PTX declares
    // them (read once, at load); nullopt for no such kernel.
    std::optional<std::vector<std::size_t>> parameters(const std::string& kernel) const;
    const std::vector<std::string>& kernels() const noexcept { return kernels_; }

    // A kernel as a call checked it: its function and parameter sizes,
    // kept so that later calls ask the driver for neither.
    struct kernel {
        CUfunction function;
        std::vector<std::size_t> sizes;
    };
    std::optional<kernel> found(const std::string& name) const;
    void keep(const std::string& name, kernel k) const;

    // The device's launch limits, read once.
    struct limits {
        long long block[3], grid[3], threads;
    };
    const limits& device_limits() const noexcept { return limits_; }

private:
    CUdevice device_;
    CUcontext context_ = nullptr;
    CUmodule module_ = nullptr;
    std::string ptx_;
    std::vector<std::string> kernels_;
    std::map<std::string, std::optional<std::vector<std::size_t>>> parameters_;
    limits limits_{};
    mutable std::mutex kernels_mutex_;
    mutable std::map<std::string, kernel, std::less<>> found_;
};

class module_cache {
public:
    module_cache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}
    ~module_cache() { clear(); }

    // The module of that key, made by `make` (which compiles and loads; it
    // runs outside the cache's lock) on a miss. A failure of make is not
    // kept: the next call tries again.
    std::shared_ptr<const loaded_module> get(const std::string& source, const std::string& options, CUdevice device,
                                             const std::function<std::shared_ptr<const loaded_module>()>& make);

    // Lets every module go (each is unloaded when its last call ends).
    void clear();

    // Lets the device's modules go: after a fault has left its primary
    // context unusable, so that their retains no longer keep it alive.
    void evict(CUdevice device);

    struct counts {
        std::size_t entries, bytes, hits, misses, evictions;
    };
    counts stats() const;

    // The one cache of the add-in: 64 modules, 64 MiB of text.
    static module_cache& shared();

private:
    using entry = std::pair<std::string, std::shared_ptr<const loaded_module>>;
    static std::size_t bytes_of(const entry& e) { return e.first.size() + e.second->ptx().size(); }

    const std::size_t max_entries_, max_bytes_;
    mutable std::mutex mutex_;
    std::list<entry> order_; // most recently used first
    std::unordered_map<std::string, std::list<entry>::iterator> index_;
    std::size_t bytes_ = 0, hits_ = 0, misses_ = 0, evictions_ = 0;
};

} // namespace run
