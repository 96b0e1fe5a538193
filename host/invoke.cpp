#include "host/invoke.h"

#include "platform/xlcall.h" // XLL_STDCALL

#include <stdexcept>

namespace xlhost {

namespace {

template <class R, class... T> R call(Procedure f, const Slot* slots, std::size_t n, T... done)
{
    if constexpr (sizeof...(T) == max_args) {
        return reinterpret_cast<R(XLL_STDCALL*)(T...)>(f)(done...);
    } else {
        if (sizeof...(T) == n)
            return reinterpret_cast<R(XLL_STDCALL*)(T...)>(f)(done...);
        const Slot& s = slots[sizeof...(T)];
        if (s.is_double)
            return call<R>(f, slots, n, done..., s.d);
        return call<R>(f, slots, n, done..., s.w);
    }
}

} // namespace

Returned invoke(Procedure f, Returns r, const std::vector<Slot>& args)
{
    if (args.size() > max_args)
        throw std::length_error("too many arguments");
    Returned out;
    const Slot* s = args.data();
    std::size_t n = args.size();
    switch (r) {
    case Returns::real:
        out.real = call<double>(f, s, n);
        break;
    case Returns::int16:
        out.word = call<std::int16_t>(f, s, n);
        break;
    case Returns::uint16:
        out.word = call<std::uint16_t>(f, s, n);
        break;
    case Returns::int32:
        out.word = call<std::int32_t>(f, s, n);
        break;
    case Returns::pointer:
        out.word = reinterpret_cast<std::intptr_t>(call<void*>(f, s, n));
        break;
    }
    return out;
}

} // namespace xlhost
