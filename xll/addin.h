// The static registration object: it owns one description and puts it on the
// registration list of its width, which the entry points walk.
#pragma once

#include <exception>
#include <iterator>
#include <list>

#include "xll/args.h"

namespace xll {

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

using AddIn = XAddIn<XLOPER>;
using AddIn12 = XAddIn<XLOPER12>;

extern template class XAddIn<XLOPER>;
extern template class XAddIn<XLOPER12>;

} // namespace xll
