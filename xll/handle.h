// The objects cells create, and the numbers that name them.
//
// One graph holds every object: its kind, the object itself, its parent (the
// object it lives in, which takes it along when it goes), its owner (the
// cell or array-formula range whose calculation made it) and whether it is
// live or dead. A dead entry is one whose parent took its object along: its
// number still tells what it was until its owner is calculated again.
//
// A number is a slot and that slot's generation; a freed slot comes back
// with the next generation, and a slot whose generations run out is retired,
// so no number ever names a second object while the process lives. Looking
// a number up is one indexed load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace xll {

// What a kind of object is called and how the graph lets one go. The
// add-in gives each kind its own id.
struct kind {
    std::uint8_t id;
    const char* name;    // "stream"
    const char* article; // "a"
    const char* made_by; // "cuStream": what returns such numbers
    // Destroys the object; throws when the platform refuses (the object is
    // gone either way).
    void (*destroy)(void* object);
    // Frees the object without platform calls: its parent took it along.
    void (*abandon)(void* object) noexcept;
    // The platform handle of an object, kept beside it so that calls that
    // need only the handle never touch the object; null: none.
    const void* (*handle)(const void* object) noexcept = nullptr;
    // Whether objects of this kind are also found by their platform handle.
    bool keyed = false;
};

// The calling cell or array-formula range, as the host names it.
struct owner {
    std::uintptr_t sheet = 0;
    std::int32_t row1 = 0, row2 = 0, col1 = 0, col2 = 0;
    bool operator==(const owner&) const = default;
};

struct owner_hash {
    std::size_t operator()(const owner& o) const noexcept
    {
        std::uint64_t h = o.sheet * 0x9E3779B97F4A7C15ull;
        for (std::int32_t v : {o.row1, o.row2, o.col1, o.col2})
            h = (h ^ static_cast<std::uint32_t>(v)) * 0x100000001B3ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// The caller of the running procedure: the cell or range whose formula is
// being calculated, or nothing when the caller is not a cell (a command, a
// dialog). A host that refuses the call throws.
std::optional<owner> calling_owner();

// "Sheet1!B2", "B2:C3" (no sheet name known): a cell or range as alerts
// name it. Asks the host for the sheet's name.
std::string cell_name(const owner& o);

// 0 names nothing.
using number = std::uint64_t;

// The number a cell shows, read back: truncated toward zero; 0 when it
// cannot be one (negative, too large, not finite).
number number_of(double value) noexcept;
inline double value_of(number n) noexcept
{
    return static_cast<double>(n);
}

class handles {
public:
    enum class state : std::uint8_t { none, live, dead };

    // What a number names, for lookups and failure texts.
    struct found {
        state is = state::none;
        bool released = false;     // none now, but the number was handed out
        const kind* what = nullptr; // for released ones, when still known
        void* object = nullptr;    // live entries only
        number parent = 0;         // the parent it had
        const kind* parent_kind = nullptr;
    };

    static handles& instance();

    handles() = default;
    handles(const handles&) = delete;
    handles& operator=(const handles&) = delete;
    ~handles();

    // Enters a new live object; the caller still owns it when this throws.
    number insert(const kind& k, void* object, number parent, const std::optional<owner>& by);

    // The live object `n` names when it is of kind `k`; null otherwise.
    void* find(number n, const kind& k) const noexcept
    {
        const hot* h = live_entry(n, k);
        return h ? h->object : nullptr;
    }

    // Its platform handle, without touching the object; null when `n`
    // names no live object of kind `k`.
    const void* find_handle(number n, const kind& k) const noexcept
    {
        const hot* h = live_entry(n, k);
        return h ? h->handle : nullptr;
    }

    found lookup(number n) const noexcept;

    // The live object of kind `k` whose platform handle is `key`; 0: none.
    number find_key(const kind& k, const void* key) const noexcept;

    // Releases what `by` owns, except `keep` and its ancestors, and, when
    // `spare_this_calculation`, what it made in the current calculation;
    // newest first. Every entry is dealt with whatever fails; the texts of
    // failed destroys (each with the entry's number and cell) come back,
    // empty when none failed. The children of a refused destroy live on
    // under its parent.
    std::string release_owned(const owner& by, number keep = 0, bool spare_this_calculation = false);

    // Entries are stamped with the calculation that made them; the add-in
    // moves on to the next one where the host says a calculation ended.
    void next_calculation() noexcept { ++calculation_; }

    // Releases one entry: a live object is destroyed (its descendants die
    // with it), a dead one forgotten. Returns the failure text, if any.
    std::string release(number n);

    // Everything, newest first; failures are dropped (nobody to tell).
    void clear() noexcept;

    std::size_t live() const noexcept { return live_; }
    std::size_t dead() const noexcept { return dead_; }

private:
    static constexpr int slot_bits = 20;
    static constexpr std::uint64_t slot_mask = (1u << slot_bits) - 1;
#if UINTPTR_MAX == 0xFFFFFFFFu
    // Numbers fit a signed 32-bit integer.
    static constexpr std::uint32_t last_generation = (1u << (31 - slot_bits)) - 1;
#else
    static constexpr std::uint32_t last_generation = 0xFFFFFFFFu;
#endif
    static constexpr std::uint32_t none = 0xFFFFFFFFu;

    // What a lookup reads, packed so that many entries share a cache line.
    struct hot {
        void* object = nullptr;
        const void* handle = nullptr;
        std::uint32_t generation = 0; // of the entry now in the slot (or the last one)
        std::uint8_t kind = 0;
        state is = state::none;
    };
    // The rest: the graph's links, all slot indexes (none: no link).
    struct cold {
        const xll::kind* what = nullptr;
        number parent = 0;
        const xll::kind* parent_kind = nullptr;
        std::uint32_t parent_slot = none;
        std::uint32_t first_child = none, next_sibling = none, prev_sibling = none;
        std::uint32_t next_owned = none, prev_owned = none;
        std::uint32_t owner_index = none;
        std::uint64_t order = 0; // creation order
        std::uint64_t calculation = 0; // the calculation that made it
    };

    const hot* live_entry(number n, const kind& k) const noexcept
    {
        const std::uint64_t s = n & slot_mask;
        if (s >= hot_.size())
            return nullptr;
        const hot& h = hot_[static_cast<std::size_t>(s)];
        if (h.generation != (n >> slot_bits) || h.is != state::live || h.kind != k.id)
            return nullptr;
        return &h;
    }
    std::uint32_t slot_of(number n) const noexcept;
    std::uint32_t take_slot();
    void free_slot(std::uint32_t s) noexcept;
    void unlink(std::uint32_t s) noexcept;
    void kill_descendants(std::uint32_t s) noexcept;
    void kill(std::uint32_t s) noexcept;
    bool is_ancestor(std::uint32_t a, std::uint32_t of) const noexcept;
    std::string release_slot(std::uint32_t s, bool tell);
    void adopt_children(std::uint32_t s) noexcept;
    std::string told(std::uint32_t s) const;

    std::vector<hot> hot_;
    std::vector<cold> cold_;
    std::vector<std::uint32_t> free_;
    std::vector<std::uint32_t> owned_head_; // per owner index
    std::unordered_map<owner, std::uint32_t, owner_hash> owners_;
    std::unordered_map<const void*, number> keys_;
    std::uint64_t order_ = 0;
    std::uint64_t calculation_ = 0;
    std::size_t live_ = 0, dead_ = 0;
};

} // namespace xll
