// A worksheet procedure described once: its export, its description's
// procedure name and its C++ signature come from one declaration, and the
// description's type text is checked against that signature when it
// compiles. How to write one: xll/README.md.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "platform/export.h"
#include "xll/addin.h"
#include "xll/args.h"
#include "xll/signature.h"

namespace xll {

namespace signature {

// The procedure's type as the host calls it (stdcall on 32-bit Windows).
template <class F> struct as_called;
template <class R, class... A> struct as_called<R(A...)> {
    using type = R XLL_STDCALL(A...);
};
template <class F> using as_called_t = typename as_called<F>::type;

} // namespace signature

// A description under construction, with N of its procedure's arguments
// described so far. Each Arg's type code must fit the next argument; the
// registration object takes the description only once every argument is.
template <class X, class F, std::size_t N = 0> class Described {
public:
    using xchar = typename XArgs<X>::xchar;
    using parts = signature::parts<F>;
    using next_code = signature::code<typename signature::argument<F, N>::type, X>;
    static constexpr bool complete = N == parts::arity;

    explicit Described(XArgs<X>&& args) : args_(std::move(args)) {}

    Described<X, F, N + 1> Arg(next_code type, const xchar* name, const xchar* help) &&
    {
        args_.Arg(type.text, name, help);
        return Described<X, F, N + 1>(std::move(args_));
    }

    Described&& Category(const xchar* category) &&
    {
        args_.Category(category);
        return std::move(*this);
    }

    Described&& FunctionHelp(const xchar* help) &&
    {
        args_.FunctionHelp(help);
        return std::move(*this);
    }

    Described&& Documentation() &&
    {
        args_.Documentation();
        return std::move(*this);
    }

    Described&& Documentation(const xchar* documentation) &&
    {
        args_.Documentation(documentation);
        return std::move(*this);
    }

    Described&& Documentation(const xchar* documentation, const xchar* remarks) &&
    {
        args_.Documentation(documentation, remarks);
        return std::move(*this);
    }

    Described&& Alias(const xchar* function_text) &&
    {
        args_.Alias(function_text);
        return std::move(*this);
    }

    const XArgs<X>& args() const { return args_; }

private:
    XArgs<X> args_;
};

// The start of a description: the procedure's exact name, and whether it is
// a worksheet function (a result code that fits the result type) or a
// command (no arguments, an integer result).
template <class X, class F> class Procedure {
public:
    using xchar = typename XArgs<X>::xchar;
    using result_code = signature::code<typename signature::parts<F>::result, X>;

    explicit constexpr Procedure(const xchar* name) : name_(name) {}

    Described<X, F> Function(result_code type, const xchar* function_text) const
    {
        return Described<X, F>(XArgs<X>::Function(type.text, name_, function_text));
    }

    Described<X, F> Command(const xchar* command_text) const
    {
        static_assert(signature::parts<F>::arity == 0 &&
                          std::is_integral_v<typename signature::parts<F>::result>,
                      "a command takes no arguments and returns an integer");
        return Described<X, F>(XArgs<X>::Command(name_, command_text));
    }

private:
    const xchar* name_;
};

template <class X>
template <class F, std::size_t N>
XAddIn<X>::XAddIn(Described<X, F, N>&& described) : XAddIn(described.args())
{
    static_assert(Described<X, F, N>::complete,
                  "the description has fewer arguments than its procedure");
}

} // namespace xll

// XLL_FUNCTION(sig, internal, "name", description): the registration
// object of the procedure `internal`, exported as "name", with the C++
// signature `sig` (such as double(short, double)); the description is
// the rest of a chain on xll::Procedure, starting with Function(...) or
// Command(...). The procedure itself is defined further down the file with
// XLL_PROCEDURE, which fails to compile when its signature is another.
#define XLL_DESCRIBE_(X, sig, internal, windows_name, linux_name, name, ...)                  \
    using internal##_signature = ::xll::signature::as_called_t<sig>;                         \
    XLL_EXPORT_DIRECTIVE(internal, windows_name, linux_name)                                 \
    ::xll::XAddIn<X> internal##_description(                                                 \
        ::xll::Procedure<X, internal##_signature>(name).__VA_ARGS__)

// A narrow procedure whose name has no '@'.
#define XLL_FUNCTION(sig, internal, name, ...)                                         \
    XLL_DESCRIBE_(XLOPER, sig, internal, name, name, name, __VA_ARGS__)

// A narrow procedure without arguments named `base` followed by "@0" (the
// stdcall spelling the host's catalogue uses for argument-less procedures).
#define XLL_FUNCTION_AT0(sig, internal, base, ...)                                     \
    XLL_DESCRIBE_(XLOPER, sig, internal, base "@0", base "$0", base "@0", __VA_ARGS__)

// A wide procedure whose name has no '@'; its texts are u"..." literals.
#define XLL_FUNCTION12(sig, internal, name, ...)                                       \
    XLL_DESCRIBE_(XLOPER12, sig, internal, name, name, u"" name, __VA_ARGS__)

// The definition of a described procedure: XLL_PROCEDURE(ret, internal,
// (params)) { body }.
#define XLL_PROCEDURE(ret, internal, params)                                                 \
    extern "C" ret XLL_STDCALL internal params __asm__(XLL_ASM_PREFIX #internal);            \
    static_assert(std::is_same_v<decltype(internal), internal##_signature>,                   \
                  #internal ": the definition's signature is not its description's");         \
    extern "C" ret XLL_STDCALL internal params
