// Per-width limits and host operations of the two host records.
#pragma once

#include "platform/xlcall.h"

#include <cstddef>
#include <cstdint>

namespace xll {

template <class X>
struct limits;

template <>
struct limits<XLOPER> {
    static constexpr int maxargs = 30;
    static constexpr int maxchars = 255;
    static constexpr int maxrows = 0xFFFF;
    static constexpr int maxcols = 0xFF;
    // Element counts and positions are 16-bit: a larger array could not be
    // addressed through its own counts.
    static constexpr long long maxsize = 0xFFFF;
};

template <>
struct limits<XLOPER12> {
    static constexpr int maxargs = 255;
    static constexpr int maxrows = 0xFFFFF;
    static constexpr int maxcols = 0x3FFF;
    // Counts and positions are signed 32-bit.
    static constexpr long long maxsize = 0x7FFFFFFF;
};

template <class X>
struct traits;

template <>
struct traits<XLOPER> {
    using xchar = char;
    using count_type = std::uint8_t; // first unit of a counted string
    using size_type = xl_word;        // element counts and positions
    // The template argument as failure texts name it.
    static constexpr const char* name = "struct xloper";

    // The raw host call: count record pointers (XLOPER*) follow. Returns the
    // host's code unchanged; throws only for a count the host cannot take.
    static int Excel(int xlfn, XLOPER* result, int count, ...);

    // Length of a zero-terminated text for a narrow string (a null text is
    // empty); fails past 255 bytes without scanning further.
    static count_type strlen(const char* s);
};

template <>
struct traits<XLOPER12> {
    using xchar = xl_xchar;
    using count_type = std::uint16_t;
    using size_type = std::int32_t;
    static constexpr const char* name = "struct xloper12";

    static int Excel(int xlfn, XLOPER12* result, int count, ...);
};

// The host process's wide entry, or null while it has none. Any thread may
// ask, calculation threads at once.
MdCallBack12_t wide_entry() noexcept;

// Returns for 0; throws std::runtime_error with the host's text otherwise.
void check_xlret(int code);

// The text check_xlret throws for a code (0 included, for completeness).
const char* xlret_text(int code);

} // namespace xll
