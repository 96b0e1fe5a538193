// Exporting a procedure from a module under an exact name.
//
// Host procedure names hold characters that no C++ identifier can ('?', '@').
// The function is defined under an internal C name and published under its
// host name: on Windows by a linker directive next to the definition, on
// Linux as a global alias symbol. ELF names cannot hold '@' (the linker reads
// it as a symbol version), so the Linux name writes each '@' as '$'.
//
// XLL_EXPORT(ret, internal, (params), "windows name", "linux name") { body }
// The internal name must differ from the published one. The internal symbol
// is undecorated on every build, so the Windows directive finds it without
// knowing the size of the stdcall arguments.
#pragma once

#include "platform/xlcall.h" // XLL_STDCALL

#if defined(_WIN32) && !defined(_WIN64)
#define XLL_ASM_PREFIX "_"
#else
#define XLL_ASM_PREFIX ""
#endif

#if defined(_WIN32)
#define XLL_EXPORT_DIRECTIVE(internal, windows_name, linux_name)                         \
    __asm__(".section .drectve\n\t.ascii \" -export:\\\"" windows_name "\\\"=" #internal \
            "\"\n\t.text\n");
#else
#define XLL_EXPORT_DIRECTIVE(internal, windows_name, linux_name)                         \
    __asm__(".globl \"" linux_name "\"\n\t.type \"" linux_name "\", @function\n\t.set \"" \
            linux_name "\", " #internal "\n");
#endif

#define XLL_EXPORT(ret, internal, params, windows_name, linux_name)                      \
    extern "C" ret XLL_STDCALL internal params __asm__(XLL_ASM_PREFIX #internal);        \
    XLL_EXPORT_DIRECTIVE(internal, windows_name, linux_name)                             \
    extern "C" ret XLL_STDCALL internal params

// The common case: a name without '@'.
#define XLL_EXPORT_AS(ret, internal, params, name) XLL_EXPORT(ret, internal, params, name, name)

// A procedure without arguments whose name ends in "@0" (the stdcall spelling
// that the host's catalogue uses for argument-less procedures).
#define XLL_EXPORT_AT0(ret, internal, base) XLL_EXPORT(ret, internal, (), base "@0", base "$0")
