// Device memory for the PTX targets: allocations spaced apart so that a step
// past one never lands in the next, and a cap on the total, so that a
// declared `.global .b8 x[4000000000]` fails to load instead of exhausting
// the fuzzer's memory.
#pragma once

#include "simcuda/ptx/ptx.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace fuzz {

class Memory : public simcuda::ptx::DeviceMemory {
public:
    static constexpr std::uint64_t cap = 1u << 20;

    std::byte* resolve(std::uint64_t address, std::uint64_t size) override
    {
        std::lock_guard lock(mutex_);
        auto it = blocks_.upper_bound(address);
        if (it == blocks_.begin())
            return nullptr;
        --it;
        const std::uint64_t offset = address - it->first;
        if (offset > it->second.size() || size > it->second.size() - offset)
            return nullptr;
        return it->second.data() + offset;
    }
    std::uint64_t allocate(std::size_t size) override
    {
        std::lock_guard lock(mutex_);
        // Never into the windows of shared and local memory.
        if (size > cap - used_ || next_ + size >= simcuda::ptx::shared_window)
            return 0;
        used_ += size;
        const std::uint64_t address = next_;
        next_ += (size + 0xFFFF) / 0x10000 * 0x10000 + 0x10000;
        blocks_[address].resize(size);
        return address;
    }
    void release(std::uint64_t address) override
    {
        std::lock_guard lock(mutex_);
        auto it = blocks_.find(address);
        if (it == blocks_.end())
            __builtin_trap(); // a module gave back memory it was never given
        used_ -= it->second.size();
        blocks_.erase(it);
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

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::vector<std::byte>> blocks_;
    std::uint64_t next_ = 0x100000;
    std::uint64_t used_ = 0;
};

} // namespace fuzz
