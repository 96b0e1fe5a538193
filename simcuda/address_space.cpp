#include "simcuda/address_space.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace simcuda {
namespace {

// Well away from 0, so that a null or small integer is never a device
// address; in 64-bit builds above 4 GiB, so that truncation shows.
constexpr bool wide = sizeof(std::uintptr_t) == 8;
constexpr std::uint64_t space_base = wide ? 0x7000'0000'0000ull : 0x1000'0000ull;
constexpr std::uint64_t space_limit = wide ? 0x7f00'0000'0000ull : 0xf000'0000ull;

std::uint64_t round_up(std::uint64_t n, std::uint64_t to)
{
    return (n + to - 1) / to * to;
}

} // namespace

AddressSpace::AddressSpace() : base_(space_base), limit_(space_limit), cursor_(space_base) {}

std::uint64_t AddressSpace::find_gap(std::uint64_t from, std::uint64_t size) const
{
    std::uint64_t candidate = from;
    auto it = allocations_.upper_bound(from);
    if (it != allocations_.begin()) {
        auto prev = std::prev(it);
        candidate = std::max(candidate, round_up(prev->first + prev->second.size, alignment));
    }
    for (;; ++it) {
        std::uint64_t gap_end = it == allocations_.end() ? limit_ : it->first;
        if (candidate <= gap_end && gap_end - candidate >= size) return candidate;
        if (it == allocations_.end()) return 0;
        candidate = round_up(it->first + it->second.size, alignment);
    }
}

std::uint64_t AddressSpace::allocate(std::uint64_t size, std::uint64_t owner, bool module_variable)
{
    if (size == 0 || size > limit_ - base_ || size > SIZE_MAX) return 0;
    // Taken and touched before the lock, so that kernels' lookups never wait
    // for it; touched now, so that copies and kernels never pay the
    // first-touch faults.
    // On a cache line's start, as the device's 256-byte alignment would
    // have it, so that a warp's 128 consecutive bytes span two lines, not three.
    constexpr std::size_t line = 64;
    if (size > SIZE_MAX - line) return 0;
    std::unique_ptr<std::byte[]> bytes(new (std::nothrow) std::byte[static_cast<std::size_t>(size) + line - 1]);
    if (!bytes) return 0;
    std::byte* data = bytes.get() + (line - reinterpret_cast<std::uintptr_t>(bytes.get()) % line) % line;
    std::memset(data, 0, static_cast<std::size_t>(size));
    std::uint64_t reserved = round_up(size, alignment);
    std::unique_lock lock(mutex_);
    std::uint64_t address = find_gap(cursor_, reserved);
    if (address == 0) address = find_gap(base_, reserved);
    if (address == 0) {
        lock.unlock();
        return 0;
    }
    allocations_.emplace(address, Allocation{size, owner, module_variable, std::move(bytes), data});
    cursor_ = address + reserved;
    return address;
}

const Allocation* AddressSpace::at(std::uint64_t address) const
{
    std::shared_lock lock(mutex_);
    auto it = allocations_.find(address);
    return it == allocations_.end() ? nullptr : &it->second;
}

bool AddressSpace::release(std::uint64_t address, Freed& freed)
{
    std::unique_lock lock(mutex_);
    auto it = allocations_.find(address);
    if (it == allocations_.end()) return false;
    std::unique_lock uses(uses_mutex_);
    retire(std::move(it->second.bytes), freed);
    uses.unlock();
    allocations_.erase(it);
    return true;
}

void AddressSpace::retire(std::unique_ptr<std::byte[]> bytes, std::vector<std::unique_ptr<std::byte[]>>& freed)
{
    try {
        if (users_.empty())
            freed.push_back(std::move(bytes));
        else
            retired_.push_back({tickets_, std::move(bytes)});
    } catch (const std::bad_alloc&) {
        // No room to note it: left to the process rather than freed under a
        // launch that may still hold it.
        if (!users_.empty()) static_cast<void>(bytes.release());
    }
}

std::uint64_t AddressSpace::begin_use()
{
    std::lock_guard lock(uses_mutex_);
    users_.push_back(tickets_ + 1); // tickets only grow: the vector stays in order
    return ++tickets_;
}

void AddressSpace::end_use(std::uint64_t ticket, Freed& freed) noexcept
{
    std::lock_guard lock(uses_mutex_);
    if (auto it = std::find(users_.begin(), users_.end(), ticket); it != users_.end()) users_.erase(it);
    const std::uint64_t oldest = users_.empty() ? ~std::uint64_t{0} : users_.front();
    // Kept bytes go once every launch that could hold them has ended.
    const auto held = std::partition(retired_.begin(), retired_.end(),
                                     [&](const Retired& r) { return r.last_user >= oldest; });
    for (auto it = held; it != retired_.end(); ++it) {
        try {
            freed.push_back(std::move(it->bytes));
        } catch (const std::bad_alloc&) {
            it->bytes.reset(); // given back here, then
        }
    }
    retired_.erase(held, retired_.end());
}

std::byte* AddressSpace::resolve(std::uint64_t address, std::uint64_t size)
{
    std::uint64_t start = 0, length = 0;
    return resolve(address, size, start, length);
}

std::byte* AddressSpace::resolve(std::uint64_t address, std::uint64_t size, std::uint64_t& start, std::uint64_t& length)
{
    return resolve_owned(0, address, size, start, length);
}

std::byte* AddressSpace::resolve_owned(std::uint64_t owner, std::uint64_t address, std::uint64_t size)
{
    std::uint64_t start = 0, length = 0;
    return resolve_owned(owner, address, size, start, length);
}

// owner 0: any.
std::byte* AddressSpace::resolve_owned(std::uint64_t owner, std::uint64_t address, std::uint64_t size,
                                       std::uint64_t& start, std::uint64_t& length)
{
    std::shared_lock lock(mutex_);
    auto it = allocations_.upper_bound(address);
    if (it == allocations_.begin()) return nullptr;
    --it;
    if (owner != 0 && it->second.owner != owner) return nullptr;
    std::uint64_t offset = address - it->first;
    if (offset > it->second.size || size > it->second.size - offset) return nullptr;
    start = it->first;
    length = it->second.size;
    return it->second.data + offset;
}

} // namespace simcuda
