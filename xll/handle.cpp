#include "xll/handle.h"

#include "xll/host_call.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>

namespace xll {

std::optional<owner> calling_owner()
{
    XResult<XLOPER> caller = host_call<XLOPER>(xlfCaller);
    const XLOPER& x = caller.value();
    switch (x.xltype & ~(xlbitXLFree | xlbitDLLFree)) {
    case xltypeRef:
        if (x.val.mref.lpmref && x.val.mref.lpmref->count > 0) {
            const XLREF& r = x.val.mref.lpmref->reftbl[0];
            return owner{static_cast<std::uintptr_t>(x.val.mref.idSheet), r.rwFirst, r.rwLast, r.colFirst,
                         r.colLast};
        }
        return std::nullopt;
    case xltypeSRef: {
        const XLREF& r = x.val.sref.ref;
        return owner{0, r.rwFirst, r.rwLast, r.colFirst, r.colLast};
    }
    default:
        return std::nullopt;
    }
}

namespace {

std::string column_letters(std::int32_t column)
{
    std::string letters;
    for (std::int64_t c = static_cast<std::int64_t>(column) + 1; c > 0; c = (c - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
    return letters;
}

std::string address(std::int32_t row, std::int32_t column)
{
    return column_letters(column) + std::to_string(static_cast<std::int64_t>(row) + 1);
}

// The sheet's name as the host gives it; empty when it gives none.
std::string sheet_name(std::uintptr_t sheet)
{
    XLMREF one{};
    one.count = 1;
    XLOPER ref{};
    ref.xltype = xltypeRef;
    ref.val.mref.idSheet = static_cast<decltype(ref.val.mref.idSheet)>(sheet);
    ref.val.mref.lpmref = &one;
    try {
        XResult<XLOPER> name = host_call<XLOPER>(xlSheetNm, ref);
        const XLOPER& x = name.value();
        if ((x.xltype & ~(xlbitXLFree | xlbitDLLFree)) == xltypeStr && x.val.str)
            return std::string(x.val.str + 1, static_cast<unsigned char>(x.val.str[0]));
    }
    catch (...) {
        // A host without the call: the address alone.
    }
    return {};
}

} // namespace

std::string cell_name(const owner& o)
{
    std::string text = address(o.row1, o.col1);
    if (o.row2 != o.row1 || o.col2 != o.col1)
        text += ":" + address(o.row2, o.col2);
    if (o.sheet == 0)
        return text;
    const std::string sheet = sheet_name(o.sheet);
    return sheet.empty() ? text + " (sheet " + std::to_string(o.sheet) + ")" : sheet + "!" + text;
}

number number_of(double value) noexcept
{
    if (!std::isfinite(value))
        return 0;
    value = std::trunc(value);
#if UINTPTR_MAX == 0xFFFFFFFFu
    if (value < 1 || value > 2147483647.0)
        return 0;
#else
    if (value < 1 || value >= 9007199254740992.0)
        return 0;
#endif
    return static_cast<number>(value);
}

handles& handles::instance()
{
    static handles graph;
    return graph;
}

handles::~handles()
{
    clear();
}

std::uint32_t handles::slot_of(number n) const noexcept
{
    const std::uint64_t s = n & slot_mask;
    if (s >= hot_.size() || hot_[static_cast<std::size_t>(s)].generation != (n >> slot_bits) ||
        hot_[static_cast<std::size_t>(s)].is == state::none)
        return none;
    return static_cast<std::uint32_t>(s);
}

std::uint32_t handles::take_slot()
{
    if (!free_.empty()) {
        const std::uint32_t s = free_.back();
        free_.pop_back();
        return s;
    }
    // Slot indexes 0 to 2^20 - 2: at most 2^20 - 1 objects at once.
    if (hot_.size() >= slot_mask)
        throw std::runtime_error("xll::handles::insert: every handle number is in use; release objects "
                                 "(recalculate or close workbooks) and try again.");
    hot_.emplace_back();
    try {
        cold_.emplace_back();
        // Room for every slot in the free list, so that freeing never allocates.
        // Grown by doubling: reserving one more each time copies it each time.
        if (free_.capacity() < hot_.size())
            free_.reserve(std::max<std::size_t>(hot_.size(), 2 * free_.capacity()));
    }
    catch (...) {
        if (cold_.size() == hot_.size())
            cold_.pop_back();
        hot_.pop_back();
        throw;
    }
    return static_cast<std::uint32_t>(hot_.size() - 1);
}

number handles::insert(const kind& k, void* object, number parent, const std::optional<owner>& by)
{
    std::uint32_t owner_index = none;
    if (by) {
        auto i = owners_.find(*by);
        if (i == owners_.end()) {
            owned_head_.push_back(none);
            try {
                i = owners_.emplace(*by, static_cast<std::uint32_t>(owned_head_.size() - 1)).first;
            }
            catch (...) {
                owned_head_.pop_back();
                throw;
            }
        }
        owner_index = i->second;
    }
    const std::uint32_t s = take_slot();
    hot& h = hot_[s];
    // A fresh slot starts at generation 1, a freed one at its next.
    const number n = (static_cast<number>(h.generation + 1) << slot_bits) | s;
    const void* handle = k.handle ? k.handle(object) : nullptr;
    if (k.keyed) {
        try {
            keys_[handle] = n;
        }
        catch (...) {
            free_.push_back(s); // never used: it keeps its generation
            throw;
        }
    }
    ++h.generation;
    h.object = object;
    h.handle = handle;
    h.kind = k.id;
    h.is = state::live;
    cold& c = cold_[s];
    c = cold{};
    c.what = &k;
    c.order = ++order_;
    c.calculation = calculation_;
    if (const std::uint32_t p = slot_of(parent); p != none) {
        c.parent = parent;
        c.parent_kind = cold_[p].what;
        c.parent_slot = p;
        c.next_sibling = cold_[p].first_child;
        if (c.next_sibling != none)
            cold_[c.next_sibling].prev_sibling = s;
        cold_[p].first_child = s;
    }
    if (owner_index != none) {
        c.owner_index = owner_index;
        c.next_owned = owned_head_[owner_index];
        if (c.next_owned != none)
            cold_[c.next_owned].prev_owned = s;
        owned_head_[owner_index] = s;
    }
    ++live_;
    return n;
}

handles::found handles::lookup(number n) const noexcept
{
    found f;
    const std::uint64_t s = n & slot_mask;
    if (n == 0 || s >= hot_.size())
        return f;
    const hot& h = hot_[static_cast<std::size_t>(s)];
    const cold& c = cold_[static_cast<std::size_t>(s)];
    const std::uint64_t generation = n >> slot_bits;
    if (generation == 0 || generation > h.generation)
        return f;
    if (generation < h.generation || h.is == state::none) {
        // Handed out once; the slot remembers the kind of its last entry.
        f.released = true;
        if (generation == h.generation)
            f.what = c.what;
        return f;
    }
    f.is = h.is;
    f.what = c.what;
    f.object = h.is == state::live ? h.object : nullptr;
    f.parent = c.parent;
    f.parent_kind = c.parent_kind;
    return f;
}

number handles::find_key(const kind& k, const void* key) const noexcept
{
    auto i = keys_.find(key);
    if (i == keys_.end())
        return 0;
    return find(i->second, k) ? i->second : 0;
}

// Takes the entry out of its parent's children and its owner's list.
void handles::unlink(std::uint32_t s) noexcept
{
    cold& c = cold_[s];
    if (c.parent_slot != none) {
        if (c.prev_sibling != none)
            cold_[c.prev_sibling].next_sibling = c.next_sibling;
        else
            cold_[c.parent_slot].first_child = c.next_sibling;
        if (c.next_sibling != none)
            cold_[c.next_sibling].prev_sibling = c.prev_sibling;
        c.parent_slot = none;
        c.prev_sibling = c.next_sibling = none;
    }
    if (c.owner_index != none) {
        if (c.prev_owned != none)
            cold_[c.prev_owned].next_owned = c.next_owned;
        else
            owned_head_[c.owner_index] = c.next_owned;
        if (c.next_owned != none)
            cold_[c.next_owned].prev_owned = c.prev_owned;
        c.owner_index = none;
        c.prev_owned = c.next_owned = none;
    }
}

// A live entry whose object its parent took along: freed without platform
// calls, kept as dead for its owner to forget.
void handles::kill(std::uint32_t s) noexcept
{
    kill_descendants(s);
    hot& h = hot_[s];
    cold& c = cold_[s];
    if (h.is == state::live) {
        if (c.what->keyed)
            keys_.erase(h.handle);
        c.what->abandon(h.object);
        h.object = nullptr;
        h.is = state::dead;
        --live_;
        ++dead_;
    }
    if (c.owner_index == none) {
        // Nobody will ask for it again by recalculating: forget it now.
        unlink(s);
        free_slot(s);
    }
}

// Children are listed newest first: that is the order they go in.
void handles::kill_descendants(std::uint32_t s) noexcept
{
    std::uint32_t child = cold_[s].first_child;
    while (child != none) {
        const std::uint32_t next = cold_[child].next_sibling;
        cold& c = cold_[child];
        // Detached from the parent first: the parent is going.
        c.parent_slot = none;
        c.prev_sibling = c.next_sibling = none;
        kill(child);
        child = next;
    }
    cold_[s].first_child = none;
}

void handles::free_slot(std::uint32_t s) noexcept
{
    hot& h = hot_[s];
    if (h.is == state::dead)
        --dead_;
    h.is = state::none;
    h.object = nullptr;
    h.handle = nullptr;
    // A slot that has used up its generations is never handed out again.
    if (h.generation < last_generation)
        free_.push_back(s); // capacity reserved: free_ never outgrows the slots
}

// The children of `s` move to its parent, newest first as before; without
// a parent they become roots.
void handles::adopt_children(std::uint32_t s) noexcept
{
    cold& c = cold_[s];
    const std::uint32_t p = c.parent_slot;
    std::uint32_t child = c.first_child;
    c.first_child = none;
    // The children in their order, appended after the parent's own.
    std::uint32_t tail = none;
    if (p != none)
        for (std::uint32_t t = cold_[p].first_child; t != none; t = cold_[t].next_sibling)
            tail = t;
    while (child != none) {
        cold& k = cold_[child];
        const std::uint32_t next = k.next_sibling;
        k.prev_sibling = k.next_sibling = none;
        if (p == none) {
            k.parent_slot = none;
        }
        else {
            k.parent_slot = p;
            k.parent = c.parent;
            k.parent_kind = c.parent_kind;
            k.prev_sibling = tail;
            if (tail != none)
                cold_[tail].next_sibling = child;
            else
                cold_[p].first_child = child;
            tail = child;
        }
        child = next;
    }
}

// The number and the owning cell of a refused entry, for its alert.
std::string handles::told(std::uint32_t s) const
{
    const number n = (static_cast<number>(hot_[s].generation) << slot_bits) | s;
    std::string text = "\nhandle: " + std::to_string(n);
    const std::uint32_t o = cold_[s].owner_index;
    if (o != none)
        for (const auto& [who, index] : owners_)
            if (index == o) {
                text += "\ncell: " + cell_name(who);
                break;
            }
    return text;
}

std::string handles::release_slot(std::uint32_t s, bool tell)
{
    std::string failure;
    hot& h = hot_[s];
    cold& c = cold_[s];
    if (h.is == state::live) {
        void* object = h.object;
        const kind* what = c.what;
        if (what->keyed)
            keys_.erase(h.handle);
        // Out of the graph before the platform call, so that a failure
        // leaves it consistent and nothing is destroyed twice.
        h.object = nullptr;
        h.is = state::dead;
        --live_;
        ++dead_;
        try {
            what->destroy(object);
            kill_descendants(s);
        }
        catch (const std::exception& e) {
            // The platform refused: its children may still be alive there,
            // so they stay live and follow its parent (the platform takes
            // them along with it), or become roots.
            adopt_children(s);
            try {
                failure = e.what();
                if (tell)
                    failure += told(s);
            }
            catch (...) {
                // No room for the whole text: what was made of it, so that
                // the entry still leaves the graph below.
            }
        }
        catch (...) {
            failure = "unknown failure";
            kill_descendants(s);
        }
    }
    unlink(s);
    free_slot(s);
    return failure;
}

std::string handles::release(number n)
{
    const std::uint32_t s = slot_of(n);
    return s == none ? std::string() : release_slot(s, true);
}

bool handles::is_ancestor(std::uint32_t a, std::uint32_t of) const noexcept
{
    for (std::uint32_t s = of; s != none; s = cold_[s].parent_slot)
        if (s == a)
            return true;
    return false;
}

std::string handles::release_owned(const owner& by, number keep, bool spare_this_calculation)
{
    auto i = owners_.find(by);
    if (i == owners_.end())
        return {};
    const std::uint32_t index = i->second;
    const std::uint32_t kept = slot_of(keep);
    const auto spared = [&](std::uint32_t s) {
        return (kept != none && is_ancestor(s, kept)) ||
               (spare_this_calculation && cold_[s].calculation == calculation_);
    };
    std::string failures;
    // The list is newest first. Entries released here may kill others of
    // the same list (children the cell also owns); those stay listed as
    // dead and go in their turn.
    std::uint32_t s = owned_head_[index];
    while (s != none) {
        if (spared(s)) {
            s = cold_[s].next_owned;
            continue;
        }
        std::string failure = release_slot(s, true);
        if (!failure.empty()) {
            if (!failures.empty())
                failures += "\n\n";
            failures += failure;
        }
        // Released entries leave the list: start again from its head,
        // skipping what is kept.
        s = owned_head_[index];
        while (s != none && spared(s))
            s = cold_[s].next_owned;
    }
    return failures;
}

void handles::clear() noexcept
{
    // Newest first, roots only: each takes its descendants along. A refused
    // destroy leaves its children as new roots, so passes repeat until the
    // graph is empty; each pass releases at least one root.
    auto go = [this](std::uint32_t s) noexcept {
        if (hot_[s].is == state::none || cold_[s].parent_slot != none)
            return;
        try {
            release_slot(s, false);
        }
        catch (...) {
            // A failure text that could not be made: nobody to tell at unload.
        }
    };
    std::vector<std::uint32_t> roots;
    for (std::size_t left = live_ + dead_, before = left + 1; left > 0 && left < before;
         before = left, left = live_ + dead_) {
        try {
            roots.clear();
            for (std::uint32_t s = 0; s < hot_.size(); ++s)
                if (hot_[s].is != state::none && cold_[s].parent_slot == none)
                    roots.push_back(s);
            std::sort(roots.begin(), roots.end(),
                      [this](std::uint32_t a, std::uint32_t b) { return cold_[a].order > cold_[b].order; });
            for (std::uint32_t s : roots)
                go(s);
        }
        catch (const std::bad_alloc&) {
            // No room to sort: newest slots first is the next best order.
            for (std::uint32_t s = static_cast<std::uint32_t>(hot_.size()); s-- > 0;)
                go(s);
        }
    }
    owners_.clear();
    owned_head_.clear();
    keys_.clear();
}

} // namespace xll
