// The static registration object: it owns one description and puts it on the
// registration list of its width, which the entry points walk.
#pragma once

#include <cstddef>
#include <exception>
#include <iterator>
#include <initializer_list>
#include <list>
#include <string>
#include <vector>

#include "xll/args.h"

namespace xll {

template <class X, class F, std::size_t N> class Described;

template <class X> class XAddIn {
public:
    using xchar = typename XArgs<X>::xchar;
    using list_type = std::list<const XArgs<X>*>;

    // Created on first use, so registration objects in any source file may
    // append to it during static construction.
    static list_type& List()
    {
        static list_type list;
        return list;
    }

    explicit XAddIn(const XArgs<X>& args) : args_(args) { enlist(); }

    // A description checked against its procedure's signature
    // (xll/procedure.h).
    template <class F, std::size_t N> explicit XAddIn(Described<X, F, N>&& described);

    // The positional form: argument helps are appended without argument
    // records; a documentation text also sets the help context.
    XAddIn(const xchar* procedure, const xchar* type, const xchar* function_text,
           const xchar* argument_text, const xchar* category, const xchar* function_help,
           int count = 0, const xchar* const* argument_helps = nullptr,
           const xchar* documentation = nullptr)
        : args_(procedure, type, function_text, argument_text, category, function_help)
    {
        for (int i = 0; i < count && argument_helps; ++i)
            args_.ArgHelp(argument_helps[i]);
        if (documentation)
            args_.Documentation(documentation);
        enlist();
    }

    // The list holds this object's address.
    XAddIn(const XAddIn&) = delete;
    XAddIn& operator=(const XAddIn&) = delete;

    // Leaves no dangling entry behind when an object goes before the list.
    ~XAddIn()
    {
        list_type& list = List();
        for (auto i = list.rbegin(); i != list.rend(); ++i) {
            if (*i == &args_) {
                list.erase(std::next(i).base());
                break;
            }
        }
    }

    const XArgs<X>& args() const { return args_; }

    // The order in which the list is registered and unregistered, when the
    // add-in gives one (XCatalogue): one key per entry, a procedure name, a
    // topic's category, or a prefix ending in '*' that takes every
    // description it matches in their order of construction. Empty: the
    // order of construction.
    static std::vector<std::string>& Order()
    {
        static std::vector<std::string> order;
        return order;
    }

    // The list in that order. A description that no key takes, or a key
    // that takes none, fails, naming it: the catalogue and the descriptions
    // cannot part unnoticed.
    static std::vector<const XArgs<X>*> Ordered();

    // The list walks: 1 when every description was handled, 0 at the first
    // that was not. A description whose builders failed is shown, naming
    // it, and left out; the walk goes on.
    static int Register();
    static int Unregister();

private:
    void enlist() noexcept
    {
        // Runs during static construction: nothing may leave it.
        try {
            List().push_back(&args_);
        } catch (...) {
            std::terminate();
        }
    }

    XArgs<X> args_;
};

// The add-in's one catalogue list: a static object that gives the order of
// its width's registration list.
template <class X> class XCatalogue {
public:
    XCatalogue(std::initializer_list<const char*> keys) noexcept
    {
        // Runs during static construction: nothing may leave it.
        try {
            XAddIn<X>::Order().assign(keys.begin(), keys.end());
        } catch (...) {
            std::terminate();
        }
    }
    ~XCatalogue() { XAddIn<X>::Order().clear(); }
    XCatalogue(const XCatalogue&) = delete;
    XCatalogue& operator=(const XCatalogue&) = delete;
};

using AddIn = XAddIn<XLOPER>;
using AddIn12 = XAddIn<XLOPER12>;
using Catalogue = XCatalogue<XLOPER>;
using Catalogue12 = XCatalogue<XLOPER12>;

extern template class XAddIn<XLOPER>;
extern template class XAddIn<XLOPER12>;

} // namespace xll
