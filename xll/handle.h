// Ownership of objects created from cells, and the numbers that name them.
//
// Each type T has one table that owns every live T. A cell refers to an
// object by its handle, a double that encodes the object's address. When the
// cell that created an object is calculated again and creates another, the
// object it showed before is released, so recalculation does not pile up
// objects.
#pragma once

#include "xll/ensure.h"
#include "xll/host_call.h"
#include "xll/oper.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

namespace xll {

// The type text of T as failure texts show it ("class cu::Ctx"); specialised
// by the code that keeps T in a table.
template <class T>
const char* handle_type_text();

// Handle values. 32-bit builds read the address as a signed 32-bit integer;
// 64-bit builds use the address itself (user-space addresses are below 2^47,
// exact in a double). Both read a value back by truncation toward zero; a
// value that cannot be an address reads as 0.
inline double handle_encode(const void* p)
{
    const auto address = reinterpret_cast<std::uintptr_t>(p);
#if UINTPTR_MAX == 0xFFFFFFFFu
    return static_cast<double>(static_cast<std::int32_t>(address));
#else
    return static_cast<double>(address);
#endif
}

inline std::uintptr_t handle_decode(double h)
{
    if (!(h == h))
        return 0;
    h = std::trunc(h);
#if UINTPTR_MAX == 0xFFFFFFFFu
    if (h < -2147483648.0 || h > 2147483647.0)
        return 0;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(h));
#else
    if (h < 0 || h >= 18446744073709551616.0)
        return 0;
    return static_cast<std::uintptr_t>(h);
#endif
}

// The address named by the number the calling cell shows now (the result of
// its previous calculation), or 0 when it shows anything but a number.
inline std::uintptr_t caller_handle()
{
    XResult<XLOPER> caller = host_call<XLOPER>(xlfCaller);
    OPER shown(host_call<XLOPER>(xlCoerce, caller).value());
    if (shown.xltype != xltypeNum)
        return 0;
    return handle_decode(shown.val.num);
}

template <class T>
class handle {
    // Destroys what the table lets go of. An armed deleter never lets a
    // failure out (the table's own operations and unload cannot report one);
    // removal disarms it and destroys the object itself, so that a failure
    // reaches the caller after the table is consistent again.
    struct deleter {
        bool armed = true;
        void operator()(T* p) const noexcept
        {
            if (!armed)
                return;
            try {
                delete p;
            }
            catch (const std::exception&) {
                // Unload, or an entry dropped inside a failure: nobody to tell.
            }
        }
    };

    struct by_address {
        using is_transparent = void;
        bool operator()(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) const
        {
            return std::less<const T*>()(a.get(), b.get());
        }
        bool operator()(const std::shared_ptr<T>& a, const T* b) const
        {
            return std::less<const T*>()(a.get(), b);
        }
        bool operator()(const T* a, const std::shared_ptr<T>& b) const
        {
            return std::less<const T*>()(a, b.get());
        }
    };

    using set_type = std::set<std::shared_ptr<T>, by_address>;

    // The ordered set owns the objects; a hashed index beside it finds an
    // address in constant time, however many objects are alive. Destroyed at
    // unload from the highest address to the lowest.
    struct table_type {
        set_type set;
        std::unordered_map<const T*, typename set_type::iterator> index;
        table_type() = default;
        table_type(const table_type&) = delete;
        table_type& operator=(const table_type&) = delete;
        ~table_type()
        {
            index.clear();
            while (!set.empty())
                set.erase(std::prev(set.end()));
        }
    };

    static table_type& tables()
    {
        static table_type t;
        return t;
    }

    T* p_ = nullptr;

public:
    static set_type& table()
    {
        return tables().set;
    }

    static typename set_type::iterator find(std::uintptr_t address)
    {
        table_type& t = tables();
        auto i = t.index.find(reinterpret_cast<const T*>(address));
        return i == t.index.end() ? t.set.end() : i->second;
    }

    // Called with an object that erase() is about to destroy, so that what
    // depends on it can go first; null: nothing to do.
    static inline void (*on_release)(T*) = nullptr;

    // Removes the entry at `i` and destroys its object. A failure of the
    // destructor is raised after the entry is gone.
    static void erase(typename set_type::iterator i)
    {
        std::shared_ptr<T> owner = *i;
        tables().index.erase(owner.get());
        table().erase(i);
        std::get_deleter<deleter>(owner)->armed = false;
        T* p = owner.get();
        owner.reset();
        std::unique_ptr<T, void (*)(T*)> pending(p, [](T* q) {
            try {
                delete q;
            }
            catch (const std::exception&) {
                // Only reached while another failure is leaving.
            }
        });
        if (on_release)
            on_release(p);
        delete pending.release();
    }

    static void insert(T* p)
    {
        // Should making the owner fail, the armed deleter destroys p.
        std::shared_ptr<T> owner(p, deleter{});
        table_type& t = tables();
        auto ib = t.set.insert(owner);
        if (!ib.second) {
            // p is the object the existing entry owns: destroying it here
            // would leave that entry dangling.
            std::get_deleter<deleter>(owner)->armed = false;
        }
        XLL_ENSURE(std::string("xll::handle<") + handle_type_text<T>() + ">::insert",
                   ib.second == true);
        try {
            t.index.emplace(p, ib.first);
        }
        catch (...) {
            t.set.erase(ib.first); // the last owner goes with the failure: p is destroyed
            throw;
        }
    }

    // Adopts a new object for the calling cell: the object the cell showed
    // before, if this table holds it, is destroyed after the new one exists.
    // Should adoption fail, the new object is destroyed too, never leaked.
    explicit handle(T* p)
    {
        if (!p)
            return;
        std::unique_ptr<T> pending(p);
        if (std::uintptr_t previous = caller_handle()) {
            auto i = find(previous);
            if (i != table().end())
                erase(i);
        }
        insert(pending.release());
        p_ = p;
    }

    // Looks an object up by its handle value; holds null when the table does
    // not hold one at that address.
    explicit handle(double h)
    {
        auto i = find(handle_decode(h));
        if (i != table().end())
            p_ = i->get();
    }

    T* ptr() const
    {
        return p_;
    }
    T& operator*() const
    {
        return *p_;
    }
    T* operator->() const
    {
        return p_;
    }
    double get() const
    {
        return p_ ? handle_encode(p_) : 0;
    }
};

} // namespace xll
