// The compiler options a workbook may give. Options come from cells, so
// only those that change how code is compiled pass: some of the compiler's
// others write files at paths they name (precompiled headers, timing
// traces), which a workbook must never choose.
#pragma once

#include <string>
#include <vector>

namespace cu::compiling {

// Throws std::runtime_error naming the first option that is not allowed.
void check_options(const std::vector<std::string>& arguments);

} // namespace cu::compiling
