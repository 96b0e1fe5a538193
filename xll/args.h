// The description of one worksheet function or command: the argument row of
// the host's registration call, one record per argument and the
// documentation that stays with the add-in.
#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <string>
#include <string_view>

#include "platform/xlcall.h"
#include "xll/ensure.h"
#include "xll/host_call.h"
#include "xll/oper.h"
#include "xll/traits.h"
#include "xll/xloper.h"

namespace xll {

// The literal texts of the help topic, per width.
template <class X> struct help_texts;
template <> struct help_texts<XLOPER> {
    static constexpr const char* search = ".?ll";
    static constexpr const char* chm = "chm!";
};
template <> struct help_texts<XLOPER12> {
    static constexpr const xl_xchar* search = u".?ll";
    static constexpr const xl_xchar* chm = u"chm!";
};

// Bernstein's hash over bytes (narrow) or 16-bit units (wide).
template <class C> constexpr std::uint32_t djb2(std::basic_string_view<C> s)
{
    std::uint32_t h = 5381;
    for (C c : s)
        h = h * 33 + static_cast<std::make_unsigned_t<C>>(c);
    return h;
}

namespace args_detail {

template <class C> std::basic_string_view<C> view(const C* s)
{
    return s ? std::basic_string_view<C>(s) : std::basic_string_view<C>();
}

// The counted characters of a host string; nothing for any other value.
template <class X> auto chars(const X& x)
{
    using C = typename traits<X>::xchar;
    if (x.xltype != xltypeStr || !x.val.str)
        return std::basic_string_view<C>();
    using U = std::make_unsigned_t<C>;
    return std::basic_string_view<C>(x.val.str + 1, static_cast<U>(x.val.str[0]));
}

inline OPER text(const char* s) { return OPER(s ? s : ""); }

// Wide strings enter an OPER12 only through its string realloc.
inline OPER12 text(std::u16string_view s)
{
    XLL_ENSURE_TEXT("xll::XArgs<struct xloper12>::text", s.size() <= 0xFFFF,
                    "n <= 0xFFFF");
    OPER12 o;
    o.xltype = xltypeStr;
    o.val.str = nullptr;
    o.realloc(s.data(), static_cast<std::uint16_t>(s.size()));
    return o;
}
inline OPER12 text(const xl_xchar* s) { return text(view(s)); }

inline void append(OPER& o, const char* s) { o.append(s); }
inline void append(OPER12& o, const xl_xchar* s)
{
    if (view(s).empty())
        return;
    // As the narrow append: only a string grows.
    XLL_ENSURE_TEXT("XOPER<struct xloper12>::append", o.xltype == xltypeStr,
                    "xltype == xltypeStr");
    std::u16string joined(chars<XLOPER12>(o));
    joined.append(view(s));
    o = text(joined);
}

// A Nil-filled one-row array.
template <class X> XOPER<X> row(int n)
{
    XOPER<X> o;
    o.xltype = xltypeMulti;
    o.val.array.lparray = nullptr;
    o.val.array.rows = 0;
    o.val.array.columns = 0;
    o.realloc(1, n);
    return o;
}

template <class X> bool is_number(const X& x, double n)
{
    switch (x.xltype) {
    case xltypeNum:
        return x.val.num == n;
    case xltypeInt:
        return x.val.w == n;
    case xltypeMulti:
        return x.val.array.rows * x.val.array.columns == 1 &&
               x.val.array.lparray[0].xltype == xltypeNum && x.val.array.lparray[0].val.num == n;
    default:
        return false;
    }
}

} // namespace args_detail

template <class X> struct XArgInfo {
    XOPER<X> type;
    XOPER<X> name;
    XOPER<X> help;
};

template <class X> class XArgs {
public:
    using xchar = typename traits<X>::xchar;
    using text_type = std::basic_string<xchar>;

    // Positions in the registration row.
    enum Field : int {
        ModuleField,
        ProcedureField,
        TypeField,
        FunctionField,
        ArgumentsField,
        MacroTypeField,
        CategoryField,
        ShortcutField,
        HelpTopicField,
        FunctionHelpField,
        ArgumentHelpField, // the first of one per argument
    };

    static XArgs Function(const xchar* type, const xchar* procedure, const xchar* function_text)
    {
        XArgs a(10);
        a.guard([&] {
            a.at(ProcedureField) = args_detail::text(procedure);
            a.at(TypeField) = args_detail::text(type);
            a.at(FunctionField) = args_detail::text(function_text);
            a.at(ArgumentsField) = args_detail::text(empty());
            a.at(MacroTypeField) = XOPER<X>(1.);
        });
        return a;
    }

    static XArgs Command(const xchar* procedure, const xchar* command_text)
    {
        XArgs a(10);
        a.guard([&] {
            a.at(ProcedureField) = args_detail::text(procedure);
            a.at(FunctionField) = args_detail::text(command_text);
            a.at(MacroTypeField) = XOPER<X>(2.);
        });
        return a;
    }

    // Describes a category; it is listed with the others but never registered.
    static XArgs Topic(const xchar* category)
    {
        XArgs a(7);
        a.guard([&] {
            a.at(MacroTypeField) = XOPER<X>(-1.);
            a.at(CategoryField) = args_detail::text(category);
            a.help_context_ = djb2(args_detail::view(category));
        });
        return a;
    }

    // Null category or function help leaves the element empty.
    XArgs(const xchar* procedure, const xchar* type, const xchar* function_text,
          const xchar* argument_text, const xchar* category = nullptr,
          const xchar* function_help = nullptr)
        : XArgs(10)
    {
        guard([&] {
            at(ProcedureField) = args_detail::text(procedure);
            at(TypeField) = args_detail::text(type);
            at(FunctionField) = args_detail::text(function_text);
            at(ArgumentsField) = args_detail::text(argument_text ? argument_text : empty());
            at(MacroTypeField) = XOPER<X>(1.);
            if (category)
                at(CategoryField) = args_detail::text(category);
            if (function_help)
                at(FunctionHelpField) = args_detail::text(function_help);
        });
    }

    XArgs& Arg(const xchar* type, const xchar* name, const xchar* help)
    {
        guard([&] {
            XArgInfo<X> info{args_detail::text(type), args_detail::text(name),
                             args_detail::text(help)};
            args_detail::append(at(TypeField), type);
            // One without name or help (an asynchronous call's handle,
            // which the host never shows) is its type code alone.
            if (*name || *help) {
                if (to_double(at(ArgumentsField)) != 0)
                    args_detail::append(at(ArgumentsField), separator());
                args_detail::append(at(ArgumentsField), name);
                push_help(info.help);
            }
            arginfo_.push_back(std::move(info));
        });
        return *this;
    }

    XArgs& Category(const xchar* category)
    {
        guard([&] { at(CategoryField) = args_detail::text(category); });
        return *this;
    }

    XArgs& FunctionHelp(const xchar* help)
    {
        guard([&] { at(FunctionHelpField) = args_detail::text(help); });
        return *this;
    }

    // Plain texts, not limited to a host string's length.
    XArgs& Documentation(const xchar* documentation = empty(), const xchar* remarks = empty())
    {
        guard([&] {
            documentation_ = args_detail::view(documentation);
            remarks_ = args_detail::view(remarks);
            if (help_context_ == 0)
                help_context_ = djb2(args_detail::chars<X>(at(FunctionField)));
        });
        return *this;
    }

    // A further function text under which the same procedure is registered.
    XArgs& Alias(const xchar* function_text)
    {
        guard([&] { aliases_.push_back(args_detail::text(function_text)); });
        return *this;
    }

    // An argument help without an argument record (the positional form).
    XArgs& ArgHelp(const xchar* help)
    {
        guard([&] { push_help(args_detail::text(help)); });
        return *this;
    }

    int size() const { return static_cast<int>(xll::size(args_)); }
    bool is_function() const { return macro_type_is(1); }
    bool is_command() const { return macro_type_is(2); }

    // The argument array for the host's registration call: the module's path
    // in place of element 0 and, with a help context, the generated help
    // topic in element 8 of this description. Valid until the next call of
    // the same width.
    X** pointers() { return pointers(args_, help_context_); }

    // The same over a copy of a registration row, so that registering leaves
    // the stored description as it is.
    static X** pointers(XOPER<X>& row, std::uint32_t help_context)
    {
        const int n = static_cast<int>(xll::size(row));
        XLL_ENSURE_TEXT(pointers_function(), n < limits<X>::maxargs,
                        "size() < limits<X>::maxargs");
        static const XOPER<X> module = XOPER<X>(host_call<X>(xlGetName).value());
        static X* p[limits<X>::maxargs];
        if (help_context != 0 && n > HelpTopicField)
            index(row, HelpTopicField) = help_topic(module, help_context);
        p[0] = const_cast<XOPER<X>*>(&module);
        for (int i = 1; i < n; ++i)
            p[i] = &index(row, i);
        return p;
    }

    const std::list<XArgInfo<X>>& arginfo() const { return arginfo_; }
    const XOPER<X>& args() const { return args_; }
    const text_type& documentation() const { return documentation_; }
    const text_type& remarks() const { return remarks_; }
    std::uint32_t help_context() const { return help_context_; }
    const std::list<XOPER<X>>& aliases() const { return aliases_; }
    // Element i of the registration row (i < size()).
    const XOPER<X>& arg(int i) const { return static_cast<const XOPER<X>&>(index(args_, i)); }
    XOPER<X>& arg(int i) { return static_cast<XOPER<X>&>(index(args_, i)); }

    // The first builder failure, kept because a builder runs during static
    // construction where nothing can report it; registration raises it.
    const std::string& error() const { return error_; }

private:
    explicit XArgs(int n)
    {
        guard([&] { args_ = args_detail::row<X>(n); });
    }

    static std::string pointers_function()
    {
        return std::string("xll::XArgs<") + traits<X>::name + ">::pointers";
    }

    static constexpr const xchar* empty()
    {
        if constexpr (sizeof(xchar) == 1)
            return "";
        else
            return u"";
    }
    static constexpr const xchar* separator()
    {
        if constexpr (sizeof(xchar) == 1)
            return ", ";
        else
            return u", ";
    }

    XOPER<X>& at(int i) { return static_cast<XOPER<X>&>(args_.val.array.lparray[i]); }
    const XOPER<X>& at(int i) const
    {
        return static_cast<const XOPER<X>&>(args_.val.array.lparray[i]);
    }

    // Builders run during static construction, where an exception would end
    // the host process; the first failure is kept instead.
    template <class F> void guard(F&& f) noexcept
    {
        if (!error_.empty())
            return;
        try {
            f();
        } catch (const std::exception& e) {
            try {
                error_ = e.what();
            } catch (...) {
                std::terminate();
            }
        }
    }

    bool macro_type_is(double n) const
    {
        return args_.xltype == xltypeMulti && size() > MacroTypeField &&
               args_detail::is_number<X>(at(MacroTypeField), n);
    }

    void push_help(const XOPER<X>& help)
    {
        const int n = size();
        args_.realloc(1, n + 1);
        at(n) = help;
    }

    // The module path up to and including its first ".?ll" match, "chm!",
    // and the context number written unsigned. A topic past the host's limit
    // (a deep install folder) is Nil: the row registers without help.
    static XOPER<X> help_topic(const XOPER<X>& module, std::uint32_t context)
    {
        static const XOPER<X> chm = args_detail::text(help_texts<X>::chm);
        static const XOPER<X> pattern = args_detail::text(help_texts<X>::search);
        XOPER<X> t(module);
        const XResult<X> search = host_call<X>(xlfSearch, pattern, t);
        XLL_ENSURE_TEXT(pointers_function(), search.value().xltype == xltypeNum,
                        "search.xltype == xltypeNum");
        t = host_call<X>(xlfLeft, t, search).value();
        XOPER<X> topic(
            host_call<X>(xlfConcatenate, t, chm, XOPER<X>(static_cast<double>(context))).value());
        // A narrow host answers a join past one string with an error value.
        if (args_detail::chars<X>(topic).size() > max_help_topic || topic.xltype != xltypeStr)
            return XOPER<X>();
        return topic;
    }

    // The host takes no longer help topic, in either width.
    static constexpr std::size_t max_help_topic = 255;

    std::list<XArgInfo<X>> arginfo_;
    XOPER<X> args_;
    text_type documentation_;
    text_type remarks_;
    std::uint32_t help_context_ = 0;
    std::list<XOPER<X>> aliases_;
    std::string error_;
};

using Args = XArgs<XLOPER>;
using Args12 = XArgs<XLOPER12>;

} // namespace xll
