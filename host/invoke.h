// Calling an exported procedure whose signature is known only at run time.
//
// On every ABI we build, an argument is either a double or an integer or
// pointer of the machine word, so a dispatch over the sequence of argument
// classes reaches every signature up to max_mixed_args. 32-bit Windows procedures
// are called __stdcall, whatever the module declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xlhost {

// Any mix of doubles and words up to max_mixed_args; words alone (pointers
// and integers: the wide interface's value arguments) up to max_args.
constexpr std::size_t max_mixed_args = 8;
constexpr std::size_t max_args = 32;

struct Slot {
    bool is_double = false;
    double d = 0;
    std::intptr_t w = 0;
};

enum class Returns { real, int16, uint16, int32, pointer };

struct Returned {
    double real = 0;
    std::intptr_t word = 0;
    // 32-bit Windows: false when the procedure left its arguments on the
    // stack (declared __cdecl); the host's stack is restored either way.
    bool cleaned = true;
};

using Procedure = void (*)();

// Whether invoke takes these arguments.
bool invocable(const std::vector<Slot>& args) noexcept;

// invocable(args) must hold.
Returned invoke(Procedure f, Returns r, const std::vector<Slot>& args);

} // namespace xlhost
