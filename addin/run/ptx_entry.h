// A kernel's own parameters, read from its PTX text: the sizes the driver
// will copy, checked against the Signature before anything runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace run {

// The parameter sizes in bytes of the entry of that name; nullopt when the
// text has no such entry. Comments are skipped; an unreadable parameter
// list reads as nullopt too.
std::optional<std::vector<std::size_t>> entry_parameters(std::string_view ptx, std::string_view kernel);

// Whether a source is PTX: its first line that is not blank or a comment
// starts with ".version".
bool is_ptx(std::string_view source);

} // namespace run
