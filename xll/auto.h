// Hooks that other code runs when the host opens, closes, adds or removes
// the add-in. A hook returns nonzero for success.
#pragma once

#include <exception>
#include <iterator>
#include <list>

namespace xll {

// The six moments, in the order the entry points reach them.
struct Open;         // xlAutoOpen, before registering
struct OpenAfter;    // xlAutoOpen, after registering
struct Close;        // xlAutoClose
struct Add;          // xlAutoAdd
struct RemoveBefore; // xlAutoRemove, before unregistering
struct Remove;       // xlAutoRemove, after unregistering

// A static Auto<Kind> object appends its hook to the list of that kind.
template <class Kind> class Auto {
public:
    using hook = int (*)();
    using list_type = std::list<hook>;

    // Created on first use, so hooks in any source file may be appended
    // during static construction.
    static list_type& List()
    {
        static list_type list;
        return list;
    }

    // 1 with no hooks; 0 at the first hook that fails, the hooks after it
    // not run; otherwise what the last hook returned.
    static int Call()
    {
        int result = 1;
        for (hook h : List()) {
            result = h();
            if (result == 0)
                return 0;
        }
        return result;
    }

    explicit Auto(hook h) noexcept : hook_(h)
    {
        // Runs during static construction: nothing may leave it.
        try {
            List().push_back(h);
        } catch (...) {
            std::terminate();
        }
    }

    // The list holds no entry of an object that is gone.
    ~Auto()
    {
        list_type& list = List();
        for (auto i = list.rbegin(); i != list.rend(); ++i) {
            if (*i == hook_) {
                list.erase(std::next(i).base());
                break;
            }
        }
    }

    Auto(const Auto&) = delete;
    Auto& operator=(const Auto&) = delete;

private:
    hook hook_;
};

} // namespace xll
