// Texts that the worksheet functions and cuRun's engine both make: what kind
// of value a cell holds, and a wide text in UTF-8.
#pragma once

#include "platform/xlcall.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace addin {

// What a cell holds, for a message that says why it was refused; `type`
// without the memory ownership bits.
inline const char* kind_text(unsigned type) noexcept
{
    switch (type) {
    case xltypeNum:
    case xltypeInt:
        return "a number";
    case xltypeStr:
        return "a text";
    case xltypeBool:
        return "TRUE or FALSE";
    case xltypeErr:
        return "an error value";
    case xltypeNil:
    case xltypeMissing:
        return "empty";
    default:
        return "not a value";
    }
}

// Appends n units of UTF-16 as UTF-8; a lone half of a pair becomes U+FFFD.
inline void append_utf8(std::string& out, const xl_xchar* s, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00u);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

} // namespace addin
