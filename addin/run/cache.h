// Modules compiled and loaded for cuRun, kept by source, options and
// device, the least recently used going first when the cache is full; and
// the device's primary context, kept retained with its pool. An
// optimisation only: a call gets the same module, cached or not.
#pragma once

#include "addin/run/primary.h"
#include "cuda/driver.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    // kept so that later calls ask the driver for neither. Kept for the
    // module's life: what found and keep return stays valid while it lives.
    struct kernel {
        CUfunction function;
        std::vector<std::size_t> sizes;
    };
    const kernel* found(std::string_view name) const;
    const kernel& keep(const std::string& name, kernel k) const;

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
    mutable std::shared_mutex kernels_mutex_; // shared for lookups, which every call makes
    mutable std::map<std::string, kernel, std::less<>> found_;
};

class module_cache {
public:
    module_cache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}
    ~module_cache() { clear(); }

    // The module of that key, made by `make` (which compiles and loads; it
    // runs outside the cache's lock) on a miss. The source is a key only:
    // any bytes that tell one text from another. A failure of make is not
    // kept: the next call tries again.
    std::shared_ptr<const loaded_module> get(std::string_view source, std::string_view options, CUdevice device,
                                             const std::function<std::shared_ptr<const loaded_module>()>& make);

    // The device's primary context, retained at the first call and kept
    // until the device is evicted or the cache cleared, so that a call
    // only pushes and pops it.
    std::shared_ptr<const retained_primary> primary(CUdevice device);
    // A call's lookups under one lock, since every calculation thread meets
    // here: the one primary context kept (cuRun runs on one device; a call
    // that finds it asks the driver for no device) and, on its device, the
    // module of that key; either null when not kept (a module not found is
    // not counted: the get that follows counts the miss).
    struct kept {
        std::shared_ptr<const retained_primary> primary;
        std::shared_ptr<const loaded_module> module;
    };
    kept kept_call(std::string_view source, std::string_view options);

    // Lets every module and kept context go (each module is unloaded, and
    // each context released, when its last call ends).
    void clear();

    // Lets the device's modules and its kept context go: after a fault has
    // left its primary context unusable, so that their retains no longer
    // keep it alive.
    void evict(CUdevice device);

    struct counts {
        std::size_t entries, bytes, hits, misses, evictions;
    };
    counts stats() const;

    // What the kept contexts' pools hold, in all.
    call_pool::counts pooled() const;

    // The one cache of the add-in: 64 modules, 64 MiB of text.
    static module_cache& shared();

private:
    // A key as a call looks it up, or viewing an entry's own strings.
    struct key_view {
        CUdevice device;
        std::string_view options, source;
        bool operator==(const key_view&) const = default;
    };
    struct key_hash {
        std::size_t operator()(const key_view& k) const noexcept;
    };
    struct entry {
        CUdevice device;
        std::string options, source;
        std::shared_ptr<const loaded_module> module;
        key_view key() const noexcept { return {device, options, source}; }
    };
    static std::size_t bytes_of(const entry& e) { return e.source.size() + e.options.size() + e.module->ptx().size(); }

    const std::size_t max_entries_, max_bytes_;
    mutable std::shared_mutex mutex_; // shared: a cached call that changes no order
    std::list<entry> order_; // most recently used first
    // Views of the entries' own keys: list nodes stay where they are.
    std::unordered_map<key_view, std::list<entry>::iterator, key_hash> index_;
    std::vector<std::pair<CUdevice, std::shared_ptr<const retained_primary>>> primaries_;
    std::size_t bytes_ = 0, misses_ = 0, evictions_ = 0;
    std::atomic<std::size_t> hits_{0};
};

} // namespace run
