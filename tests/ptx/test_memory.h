// Device memory for tests and fuzz targets: allocations spaced apart so
// that a step past the end of one never lands in the next, kept out of the
// windows of shared and local memory, and within an optional cap on the
// total (the fuzz targets' guard against exhausting memory).
#pragma once

#include "simcuda/ptx/ptx.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace ptx_test {

class TestMemory : public simcuda::ptx::DeviceMemory {
public:
    explicit TestMemory(std::uint64_t cap = std::numeric_limits<std::uint64_t>::max()) : cap_(cap) {}

    std::byte* resolve(std::uint64_t address, std::uint64_t size) override
    {
        const Extent e = extent(address, size);
        return e.host == nullptr ? nullptr : e.host + (address - e.address);
    }
    Extent extent(std::uint64_t address, std::uint64_t size) override
    {
        std::lock_guard lock(mutex_);
        auto it = blocks_.upper_bound(address);
        if (it == blocks_.begin())
            return {};
        --it;
        const std::uint64_t offset = address - it->first;
        if (offset > it->second.size() || size > it->second.size() - offset)
            return {};
        return {it->second.data(), it->first, it->second.size()};
    }
    std::uint64_t allocate(std::size_t size) override
    {
        std::lock_guard lock(mutex_);
        if (size > cap_ - used_ || next_ + size >= simcuda::ptx::shared_window)
            return 0;
        used_ += size;
        const std::uint64_t address = next_;
        next_ += (size + 0xFFFF) / 0x10000 * 0x10000 + 0x10000;
        blocks_[address].resize(size);
        return address;
    }
    void release(std::uint64_t address) override { forget(address); }

    template <class T> std::uint64_t upload(const std::vector<T>& v)
    {
        const std::uint64_t a = allocate(v.size() * sizeof(T));
        if (!v.empty())
            std::memcpy(resolve(a, v.size() * sizeof(T)), v.data(), v.size() * sizeof(T));
        return a;
    }
    template <class T> std::vector<T> download(std::uint64_t address, std::size_t count)
    {
        std::vector<T> v(count);
        if (count)
            std::memcpy(v.data(), resolve(address, count * sizeof(T)), count * sizeof(T));
        return v;
    }
    std::size_t live() const
    {
        std::lock_guard lock(mutex_);
        return blocks_.size();
    }

    // Every allocation's bytes, to run a launch again from where it began.
    using Contents = std::map<std::uint64_t, std::vector<std::byte>>;
    Contents contents() const
    {
        std::lock_guard lock(mutex_);
        return blocks_;
    }
    void restore(const Contents& c)
    {
        std::lock_guard lock(mutex_);
        for (auto& [address, bytes] : blocks_)
            if (auto it = c.find(address); it != c.end() && it->second.size() == bytes.size())
                bytes = it->second;
    }

protected:
    // False for an address that was never given out (or is gone).
    bool forget(std::uint64_t address)
    {
        std::lock_guard lock(mutex_);
        auto it = blocks_.find(address);
        if (it == blocks_.end())
            return false;
        used_ -= it->second.size();
        blocks_.erase(it);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::vector<std::byte>> blocks_;
    std::uint64_t next_ = 0x100000;
    const std::uint64_t cap_;
    std::uint64_t used_ = 0;
};

} // namespace ptx_test
