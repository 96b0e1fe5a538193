// The host's own worksheet functions that workbooks use beside the
// module's: a few mathematical ones, as the host defines them.
#pragma once

#include "host/value.h"

#include <optional>
#include <string>
#include <vector>

namespace xlhost {

// Whether the host has a built-in function of that name (case-insensitive).
bool is_worksheet_function(const std::string& name);

// The result of the built-in function `name` (case-insensitive) on values
// (references already read); nullopt when the host has no such function.
// A wrong number of arguments sets `problem` and gives #VALUE!.
std::optional<Value> worksheet_function(const std::string& name, const std::vector<Value>& args,
                                        std::string& problem);

} // namespace xlhost
