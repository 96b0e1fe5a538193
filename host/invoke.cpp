#include "host/invoke.h"

#include "platform/xlcall.h" // XLL_STDCALL

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace xlhost {

namespace {

template <class R, class... T> R call(Procedure f, const Slot* slots, std::size_t n, T... done)
{
    if constexpr (sizeof...(T) == max_mixed_args) {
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

// Words alone: all max_args of them passed, those past n as 0. The caller
// pops its arguments on these ABIs (cdecl, System V, Win64), so a procedure
// declared with fewer never reads the rest.
template <class R, std::size_t... I>
R call_words(Procedure f, const Slot* slots, std::size_t n, std::index_sequence<I...>)
{
    using words = R (*)(decltype(I, std::intptr_t{})...);
    return reinterpret_cast<words>(f)((I < n ? slots[I].w : std::intptr_t{0})...);
}

template <class R> R dispatch(Procedure f, const Slot* slots, std::size_t n)
{
    if (n <= max_mixed_args)
        return call<R>(f, slots, n);
    return call_words<R>(f, slots, n, std::make_index_sequence<max_args>{});
}

} // namespace

bool invocable(const std::vector<Slot>& args) noexcept
{
    if (args.size() <= max_mixed_args)
        return true;
    if (args.size() > max_args)
        return false;
    for (const Slot& s : args)
        if (s.is_double)
            return false;
    return true;
}

#if defined(_WIN32) && !defined(_WIN64)

// Calls f __stdcall with the argument bytes copied to the stack, and measures
// how much of them the callee popped. The stack is rebuilt from the frame
// pointer, so a callee that pops nothing cannot unbalance it.
struct ThunkOut {
    std::uint32_t eax;
    std::uint32_t edx;
    alignas(8) double st0;
    std::int32_t popped;
};
static_assert(offsetof(ThunkOut, st0) == 8 && offsetof(ThunkOut, popped) == 16);

extern "C" void xlhost_stdcall_thunk(Procedure f, const void* args, unsigned bytes, ThunkOut* out,
                                     int real);

__asm__(".text\n"
        ".globl _xlhost_stdcall_thunk\n"
        "_xlhost_stdcall_thunk:\n"
        "  pushl %ebp\n"
        "  movl %esp, %ebp\n"
        "  pushl %esi\n"
        "  pushl %edi\n"
        "  pushl %ebx\n"
        "  movl 16(%ebp), %ecx\n"
        "  subl %ecx, %esp\n"
        "  andl $-16, %esp\n"
        "  movl %esp, %edi\n"
        "  movl 12(%ebp), %esi\n"
        "  cld\n"
        "  rep movsb\n"
        "  movl %esp, %ebx\n"
        "  call *8(%ebp)\n"
        "  movl 20(%ebp), %ecx\n"
        "  movl %eax, 0(%ecx)\n"
        "  movl %edx, 4(%ecx)\n"
        "  cmpl $0, 24(%ebp)\n"
        "  je 1f\n"
        "  fstpl 8(%ecx)\n"
        "1:\n"
        "  movl %esp, %eax\n"
        "  subl %ebx, %eax\n"
        "  movl %eax, 16(%ecx)\n"
        "  leal -12(%ebp), %esp\n"
        "  popl %ebx\n"
        "  popl %edi\n"
        "  popl %esi\n"
        "  popl %ebp\n"
        "  ret\n");

Returned invoke(Procedure f, Returns r, const std::vector<Slot>& args)
{
    if (!invocable(args))
        throw std::length_error("too many arguments");
    unsigned char bytes[max_args * 8];
    unsigned n = 0;
    for (const Slot& s : args) {
        if (s.is_double) {
            std::memcpy(bytes + n, &s.d, 8);
            n += 8;
        } else {
            std::int32_t w = std::int32_t(s.w);
            std::memcpy(bytes + n, &w, 4);
            n += 4;
        }
    }
    ThunkOut t{};
    xlhost_stdcall_thunk(f, bytes, n, &t, r == Returns::real);
    Returned out;
    out.cleaned = unsigned(t.popped) == n;
    switch (r) {
    case Returns::real:
        out.real = t.st0;
        break;
    case Returns::int16:
        out.word = std::int16_t(t.eax & 0xFFFF);
        break;
    case Returns::uint16:
        out.word = std::uint16_t(t.eax & 0xFFFF);
        break;
    case Returns::int32:
    case Returns::pointer:
        out.word = std::int32_t(t.eax);
        break;
    }
    return out;
}

#else

Returned invoke(Procedure f, Returns r, const std::vector<Slot>& args)
{
    if (!invocable(args))
        throw std::length_error("too many arguments");
    Returned out;
    const Slot* s = args.data();
    std::size_t n = args.size();
    switch (r) {
    case Returns::real:
        out.real = dispatch<double>(f, s, n);
        break;
    case Returns::int16:
        out.word = dispatch<std::int16_t>(f, s, n);
        break;
    case Returns::uint16:
        out.word = dispatch<std::uint16_t>(f, s, n);
        break;
    case Returns::int32:
        out.word = dispatch<std::int32_t>(f, s, n);
        break;
    case Returns::pointer:
        out.word = reinterpret_cast<std::intptr_t>(dispatch<void*>(f, s, n));
        break;
    }
    return out;
}

#endif

} // namespace xlhost
