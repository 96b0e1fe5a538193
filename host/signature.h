// A registered type text read as the host reads it: the result's type code,
// one code per argument, and the flags.
#pragma once

#include <string>
#include <vector>

namespace xlhost {

struct Signature {
    std::string result;            // "B", "C%", "Q", ...
    std::vector<std::string> args; // one type code each
    bool macro_equivalent = false; // '#'
    bool is_volatile = false;      // '!'
    bool thread_safe = false;      // '$'
    bool cluster_safe = false;     // '&'
    int async_handle = -1;         // the argument that is the 'X' handle
};

// False with a reason when the text is not a type text the host takes
// (wide codes and flags only through the wide interface; the combinations
// the host refuses at registration), or names a code this host cannot call.
bool parse_type_text(const std::string& text, bool wide, Signature& out, std::string& reason);

} // namespace xlhost
