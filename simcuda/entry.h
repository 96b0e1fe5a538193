// The driver's entry points as an enumeration, in the order of the shared
// list, so that failure rules, call counts and trace lines index by entry.
#pragma once

#include "platform/cuda_driver.h"
#include "simcuda/results.h"

#include <cstddef>
#include <string_view>

namespace simcuda {

#define SIMCUDA_ENTRY_ENUM(name, params) name,
enum class Entry : int { XLL_CUDA_ENTRY_POINTS(SIMCUDA_ENTRY_ENUM) };
#undef SIMCUDA_ENTRY_ENUM

#define SIMCUDA_ENTRY_COUNT(name, params) +1
inline constexpr std::size_t entry_count = 0 XLL_CUDA_ENTRY_POINTS(SIMCUDA_ENTRY_COUNT);
#undef SIMCUDA_ENTRY_COUNT

std::string_view entry_name(Entry entry);

// The entry named `name`, also without its "_v2" suffix; false when none is.
bool find_entry(std::string_view name, Entry& entry);

// The code an injected failure returns when its rule names none.
CUresult default_failure(Entry entry);

} // namespace simcuda
