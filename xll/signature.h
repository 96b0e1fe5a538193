// Which C++ types a registration type code stands for, per width: the
// compile-time half of a description, so that a type text that does not fit
// its procedure's signature fails the build instead of registering wrongly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "platform/xlcall.h"
#include "xll/oper.h"

namespace xll::signature {

// The base type of a code, the host's meaning of each letter. A pointer
// argument may point to const: the host's memory is never written through it.
template <class T, class U> constexpr bool is_pointer_to = std::is_pointer_v<T> &&
    std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, U>;

template <class T, int bits, bool is_signed> constexpr bool integer()
{
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
        return sizeof(T) * 8 == bits && std::is_signed_v<T> == is_signed;
    else
        return false;
}
template <class T, int bits, bool is_signed> constexpr bool is_integer = integer<T, bits, is_signed>();

// A host record by pointer: the record itself or the owning value over it
// (layout-identical).
template <class T, class X> constexpr bool is_record =
    is_pointer_to<T, X> || is_pointer_to<T, XOPER<X>>;

// One code without its modifiers: a letter, and '%' after C, D, F and G for
// the wide strings.
template <class T, class X> constexpr bool fits(char letter, bool wide_string)
{
    constexpr bool wide = std::is_same_v<X, XLOPER12>;
    if (wide_string) {
        if (!wide)
            return false;
        return (letter == 'C' || letter == 'D' || letter == 'F' || letter == 'G') &&
               is_pointer_to<T, xl_xchar>;
    }
    switch (letter) {
    case 'A':
    case 'I':
        return is_integer<T, 16, true>;
    case 'B':
        return std::is_same_v<T, double>;
    case 'C':
    case 'F':
        return is_pointer_to<T, char>;
    case 'D':
    case 'G':
        return is_pointer_to<T, unsigned char>;
    case 'E':
        return is_pointer_to<T, double>;
    case 'H':
        return is_integer<T, 16, false>;
    case 'J':
        return is_integer<T, 32, true>;
    case 'K':
        return is_pointer_to<T, FP>;
    case 'L':
    case 'M':
        return std::is_pointer_v<T> && is_integer<std::remove_cv_t<std::remove_pointer_t<T>>, 16, true>;
    case 'N':
        return std::is_pointer_v<T> && is_integer<std::remove_cv_t<std::remove_pointer_t<T>>, 32, true>;
    case 'P':
    case 'R':
        return is_record<T, XLOPER>;
    case 'Q':
    case 'U':
    case 'X':
        return wide && is_record<T, XLOPER12>;
    default:
        return false;
    }
}

// Modifiers after a code: '#' (may read its own cell), '!' (volatile); in the
// wide interface also '$' (thread-safe) and '&' (cluster-safe).
template <class X> constexpr bool is_modifier(char c)
{
    if (c == '#' || c == '!')
        return true;
    return std::is_same_v<X, XLOPER12> && (c == '$' || c == '&');
}

// The code of one argument or of the result: one base code, then modifiers.
// '>' stands for a result of void.
template <class T, class X, class C> constexpr bool fits_text(const C* text)
{
    if (!text || !text[0])
        return false;
    std::size_t i = 0;
    bool ok;
    if (text[0] == '>') {
        ok = std::is_void_v<T>;
        i = 1;
    }
    else {
        const char letter = static_cast<char>(text[0]);
        const bool wide_string = text[1] == '%';
        ok = text[0] < 0x80 && fits<T, X>(letter, wide_string);
        i = wide_string ? 2 : 1;
    }
    for (; text[i]; ++i)
        ok = ok && text[i] < 0x80 && is_modifier<X>(static_cast<char>(text[i]));
    return ok;
}

// A consteval call that reaches this function is not a constant expression:
// the compiler's error names it, and the argument's place in the source.
void type_text_does_not_fit_the_procedure_signature();

// A type code checked against the C++ type it describes. The check runs
// when the code is converted from its literal, at compile time.
template <class T, class X> struct code {
    using xchar = typename traits<X>::xchar;
    const xchar* text;

    template <std::size_t N>
    consteval code(const xchar (&literal)[N]) : text(literal)
    {
        if (!fits_text<T, X>(literal))
            type_text_does_not_fit_the_procedure_signature();
    }
};

// What a procedure's type is made of.
template <class F> struct parts;
template <class R, class... A> struct parts<R XLL_STDCALL(A...)> {
    using result = R;
    using arguments = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};

// No argument of that place: a type no code fits, so that a description
// with more arguments than its procedure fails like any other mismatch.
struct no_such_argument {};

template <class F, std::size_t N> struct argument {
    using type = no_such_argument;
};
template <class F, std::size_t N>
    requires(N < parts<F>::arity)
struct argument<F, N> {
    using type = std::tuple_element_t<N, typename parts<F>::arguments>;
};

} // namespace xll::signature
