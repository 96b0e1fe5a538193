// The driver's objects by handle, in one flat array: a lookup of one of many
// live objects costs one cache miss where a node-based map costs three
// (bucket, previous node, node). Open addressing with linear probing;
// deletion shifts the run back, so there are no tombstones. Handles are
// never 0, which marks a free slot. Entries move when the table grows or an
// entry is erased: keep no reference into it across either.
#pragma once

#include "simcuda/objects.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace simcuda {

template <class T>
class IdMap {
public:
    using value_type = std::pair<Id, T>;

    template <class Slot>
    class basic_iterator {
    public:
        basic_iterator(Slot* at, Slot* end) : at_(at), end_(end) { skip(); }
        Slot& operator*() const { return *at_; }
        Slot* operator->() const { return at_; }
        basic_iterator& operator++()
        {
            ++at_;
            skip();
            return *this;
        }
        bool operator==(const basic_iterator& o) const { return at_ == o.at_; }

    private:
        void skip()
        {
            while (at_ != end_ && at_->first == 0) ++at_;
        }
        Slot* at_;
        Slot* end_;
        friend class IdMap;
    };
    using iterator = basic_iterator<value_type>;
    using const_iterator = basic_iterator<const value_type>;

    iterator begin() { return {slots_.data(), slots_.data() + slots_.size()}; }
    iterator end() { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }
    const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
    const_iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

    std::size_t size() const { return size_; }

    iterator find(Id id)
    {
        if (id == 0 || slots_.empty()) return end();
        for (std::size_t i = home(id);; i = next(i)) {
            if (slots_[i].first == id) return {&slots_[i], slots_.data() + slots_.size()};
            if (slots_[i].first == 0) return end();
        }
    }

    // A new id only: ids are never reused.
    void emplace(Id id, T value)
    {
        if (2 * (size_ + 1) > slots_.size()) grow(); // at most half full: short probes
        std::size_t i = home(id);
        while (slots_[i].first != 0) i = next(i);
        slots_[i] = {id, std::move(value)};
        ++size_;
    }

    void erase(iterator it) { remove(static_cast<std::size_t>(it.at_ - slots_.data())); }
    void erase(Id id)
    {
        auto it = find(id);
        if (it != end()) erase(it);
    }

    void clear()
    {
        slots_.clear();
        bits_ = 3;
        size_ = 0;
    }

private:
    std::size_t home(Id id) const
    {
        // Handles step by 16: Fibonacci hashing spreads them over the table.
        const std::uint64_t h = (static_cast<std::uint64_t>(id) >> 4) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h >> (64 - bits_));
    }
    std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

    void grow()
    {
        std::vector<value_type> old(std::size_t{1} << (bits_ + 1));
        old.swap(slots_);
        ++bits_;
        size_ = 0;
        for (value_type& s : old)
            if (s.first != 0) emplace(s.first, std::move(s.second));
    }

    // Backward-shift deletion: later entries of the run move up into the
    // hole when their home allows, so every probe still ends at a free slot.
    void remove(std::size_t hole)
    {
        for (std::size_t i = next(hole); slots_[i].first != 0; i = next(i)) {
            const std::size_t h = home(slots_[i].first);
            // Whether h lies cyclically in (hole, i]: then the entry stays.
            const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
            if (!stays) {
                slots_[hole] = std::move(slots_[i]);
                hole = i;
            }
        }
        slots_[hole] = value_type{};
        --size_;
    }

    std::vector<value_type> slots_;
    unsigned bits_ = 3; // the table has 2^bits_ slots once it has any
    std::size_t size_ = 0;
};

// Removes the entries `pred` holds for; returns how many.
template <class T, class Pred>
std::size_t erase_if(IdMap<T>& map, Pred pred)
{
    std::vector<Id> doomed;
    for (const auto& entry : map)
        if (pred(entry)) doomed.push_back(entry.first);
    for (Id id : doomed) map.erase(id);
    return doomed.size();
}

} // namespace simcuda
